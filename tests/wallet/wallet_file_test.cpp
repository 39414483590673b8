#include "wallet/wallet.h"

#include "support.h"
#include "wallet/address.h"
#include "wallet/pem_passphrase.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using nlohmann::json;

namespace {

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no exception)";
}

std::string pem_of(EVP_PKEY* key, const std::string& password) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                          static_cast<int>(password.size()), nullptr, nullptr),
            1);
  BUF_MEM* buffer = nullptr;
  BIO_get_mem_ptr(bio.get(), &buffer);
  return std::string(buffer->data, buffer->length);
}

}  // namespace

class WalletFile : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp / "wallets";
  std::string path(const std::string& name) const { return wallet_file_path(dir, name); }

  // Writes a wallet file whose JSON was changed by `edit`.
  void rewrite(const std::string& name, const std::function<void(json&)>& edit) {
    json document = json::parse(read_file(path(name)));
    edit(document);
    write_file(path(name), document.dump());
  }
};

TEST_F(WalletFile, CreatedWalletLoadsWithItsPassword) {
  const std::string passwords[] = {
      "correct horse battery staple",
      "",  // the library accepts an empty pass phrase both ways
      " spaces and a carriage return\r",
      "p\xc3\xa4ssw\xc3\xb6rd",
      std::string(kMaxWalletPasswordBytes, 'k'),  // the longest the loader can supply
  };
  int n = 0;
  for (const std::string& password : passwords) {
    std::string name = "w";
    name += static_cast<char>('0' + n++);
    SCOPED_TRACE(name);
    const Wallet created = create_wallet(dir, name, password);
    EXPECT_TRUE(is_valid_address(created.address));
    EXPECT_EQ(created.public_key_hex.size(), 64u);
    const Wallet loaded = load_wallet(dir, name, password);
    EXPECT_EQ(loaded.address, created.address);
    EXPECT_EQ(loaded.public_key_hex, created.public_key_hex);
    // The same key: Ed25519 signatures are deterministic.
    EXPECT_EQ(sign_message_b64(loaded.key.get(), "hit"), sign_message_b64(created.key.get(), "hit"));
  }
}

TEST_F(WalletFile, Layout) {
  const mode_t saved_umask = ::umask(0);  // the mode must not depend on the umask
  const std::string name = "caf\xc3\xa9";
  const Wallet wallet = create_wallet(dir, name, "pw");
  ::umask(saved_umask);
  const std::string content = read_file(path(name));
  const std::string pem = json::parse(content).at("encrypted_private_key_pem").get<std::string>();
  EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  std::string escaped_pem;
  for (char c : pem) escaped_pem += (c == '\n') ? std::string("\\n") : std::string(1, c);
  // Sorted keys, two-space indent, UTF-8 written as is, no final newline.
  const std::string expected = "{\n"
                               "  \"address\": \"" + wallet.address + "\",\n"
                               "  \"encrypted_private_key_pem\": \"" + escaped_pem + "\",\n"
                               "  \"name\": \"" + name + "\",\n"
                               "  \"public_key_hex\": \"" + wallet.public_key_hex + "\"\n"
                               "}";
  EXPECT_EQ(content, expected);
  EXPECT_EQ(file_mode(path(name)), 0600u);
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST_F(WalletFile, ExistingNameIsRefusedAndLeftUntouched) {
  create_wallet(dir, "taken", "pw");
  write_file(path("taken"), "original content");
  EXPECT_EQ(error_text([&] { create_wallet(dir, "taken", "pw"); }),
            "A wallet named 'taken' already exists at " + path("taken") + ". Choose another name.");
  EXPECT_EQ(read_file(path("taken")), "original content");
}

TEST_F(WalletFile, SymbolicLinkAtThePathIsRefusedAndNotFollowed) {
  std::filesystem::create_directory(dir);
  const std::string target = tmp / "elsewhere.json";
  std::filesystem::create_symlink(target, path("linked"));
  EXPECT_EQ(error_text([&] { create_wallet(dir, "linked", "pw"); }),
            "A wallet named 'linked' already exists at " + path("linked") + ". Choose another name.");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(WalletFile, DirectoryAndWriteFailures) {
  // An existing directory is used as it is.
  std::filesystem::create_directory(dir);
  EXPECT_NO_THROW(create_wallet(dir, "a", "pw"));
  // Only one level is created.
  const std::string deep = tmp / "missing/wallets";
  EXPECT_EQ(error_text([&] { create_wallet(deep, "a", "pw"); }),
            "couldn't create wallet directory " + deep);
  // A file where the directory should be: the wallet cannot be written, and
  // that is reported instead of handing back a key that was never saved.
  const std::string not_a_dir = tmp / "plain-file";
  write_file(not_a_dir, "");
  EXPECT_EQ(error_text([&] { create_wallet(not_a_dir, "a", "pw"); }),
            "couldn't write wallet file " + wallet_file_path(not_a_dir, "a"));
}

TEST_F(WalletFile, NameTheJsonWriterRejectsLeavesNothingOnDisk) {
  EXPECT_THROW(create_wallet(dir, "bad\xff", "pw"), json::type_error);
  EXPECT_FALSE(std::filesystem::exists(path("bad\xff")));
}

TEST_F(WalletFile, PasswordLongerThanTheLoaderCanSupplyIsRefused) {
  const std::string too_long(kMaxWalletPasswordBytes + 1, 'k');
  const std::string text = error_text([&] { create_wallet(dir, "long", too_long); });
  EXPECT_EQ(text,
            "The password is too long: a wallet password can have at most 1024 bytes, "
            "or the wallet could not be opened again.");
  EXPECT_EQ(text.find(too_long.substr(0, 16)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("long")));
}

TEST_F(WalletFile, LoaderUsesNoMoreThan1024PasswordBytes) {
  // The reason for the refusal above. A key encrypted under every byte of the
  // password opens at 1024 bytes but not at 1025, because the PEM reader
  // offers its pass-phrase callback only 1024 bytes.
  std::filesystem::create_directory(dir);
  for (const size_t length : {kMaxWalletPasswordBytes, kMaxWalletPasswordBytes + 1}) {
    SCOPED_TRACE(length);
    const std::string password(length, 'k');
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    // The PBES2 writer takes the whole pass phrase, however long.
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> encrypted(
        PKCS8_encrypt(-1, EVP_aes_256_cbc(), password.data(), static_cast<int>(password.size()),
                      nullptr, 0, 0, info.get()),
        X509_SIG_free);
    ASSERT_TRUE(encrypted);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    ASSERT_EQ(PEM_write_bio_PKCS8(bio.get(), encrypted.get()), 1);
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio.get(), &buffer);

    unsigned char public_key[32];
    size_t key_length = sizeof public_key;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), public_key, &key_length), 1);
    write_file(path("full"), json{{"address", derive_address(public_key)},
                                  {"encrypted_private_key_pem", std::string(buffer->data, buffer->length)}}
                                 .dump());
    const std::string expected = length <= kMaxWalletPasswordBytes ? "(no exception)" : "Incorrect password.";
    EXPECT_EQ(error_text([&] { load_wallet(dir, "full", password); }), expected);
  }
}

TEST_F(WalletFile, LoadFailures) {
  EXPECT_EQ(error_text([&] { load_wallet(dir, "nobody", "pw"); }),
            "Wallet 'nobody' not found at " + path("nobody") +
                ". Create one with: python3 wallet.py create nobody");

  const Wallet wallet = create_wallet(dir, "w", "right");
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "wrong"); }), "Incorrect password.");

  const std::string original = read_file(path("w"));
  rewrite("w", [](json& d) {
    const std::string pem = d["encrypted_private_key_pem"];
    d["encrypted_private_key_pem"] = pem.substr(0, pem.size() / 2);
  });
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "right"); }), "Incorrect password.");

  write_file(path("w"), original);
  rewrite("w", [](json& d) {
    std::string address = d["address"];
    for (size_t i = 3; i < address.size(); ++i) address[i] = static_cast<char>(std::toupper(address[i]));
    d["address"] = address;
  });
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "right"); }),
            "Wallet address doesn't match the key -- corrupted file?");
}

TEST_F(WalletFile, DamagedDocumentsEndWithTheJsonLibrarysError) {
  // Loaded with a wrong password: the document is checked before the key is
  // decrypted, so the damage is reported and not a wrong password.
  create_wallet(dir, "w", "pw");
  const std::string original = read_file(path("w"));

  write_file(path("w"), "not json");
  EXPECT_THROW(load_wallet(dir, "w", "not the password"), json::parse_error);

  write_file(path("w"), original);
  rewrite("w", [](json& d) { d.erase("address"); });
  try {
    load_wallet(dir, "w", "not the password");
    FAIL() << "no exception";
  } catch (const json::out_of_range& error) {
    EXPECT_NE(std::string(error.what()).find("key 'address' not found"), std::string::npos);
  }

  write_file(path("w"), original);
  rewrite("w", [](json& d) { d["address"] = 5; });
  try {
    load_wallet(dir, "w", "not the password");
    FAIL() << "no exception";
  } catch (const json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("type must be string, but is "), std::string::npos);
  }
}

TEST_F(WalletFile, OnlyTheKeyAndTheAddressAreRead) {
  const Wallet wallet = create_wallet(dir, "w", "pw");
  rewrite("w", [](json& d) {
    d.erase("name");
    d["public_key_hex"] = "not checked";
    d["comment"] = {1, 2, 3};
  });
  const Wallet loaded = load_wallet(dir, "w", "pw");
  EXPECT_EQ(loaded.address, wallet.address);
  EXPECT_EQ(loaded.public_key_hex, wallet.public_key_hex);
}

TEST_F(WalletFile, KeyOfAnotherTypeIsRefused) {
  // X25519 has a 32-byte public key like Ed25519, so only its type gives it
  // away; the file's address is the one derived from that key.
  for (const char* type : {"ED448", "X25519"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, type),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::string address = "VEL" + std::string(40, '0');
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) == 1 && length == 32)
      address = derive_address(raw);
    std::filesystem::create_directories(dir);
    write_file(path(type), json{{"address", address}, {"encrypted_private_key_pem", pem_of(key.get(), "pw")}}.dump());
    EXPECT_EQ(error_text([&] { load_wallet(dir, type, "pw"); }), "wallet key isn't a valid Ed25519 key");
  }
}

TEST(PemPassphrase, CopiesAtMostTheBufferWithoutTerminator) {
  std::string password = "0123456789";
  char buffer[12];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(wallet_pem_password_cb(buffer, 4, 0, &password), 4);
  EXPECT_EQ(std::string(buffer, 5), "0123#");
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(wallet_pem_password_cb(buffer, sizeof buffer, 1, &password), 10);
  EXPECT_EQ(std::string(buffer, 11), "0123456789#");
}
