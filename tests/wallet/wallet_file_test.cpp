#include "wallet/wallet.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "wallet/address.h"
#include "wallet/pem_passphrase.h"
#include "tests/support/process_memory.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using namespace test_support;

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
  // Wallet files are read only when their owner alone can read them; the
  // files written here are made so.
  void SetUp() override { saved_umask_ = ::umask(077); }
  void TearDown() override { ::umask(saved_umask_); }
  mode_t saved_umask_ = 0;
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
            "couldn't create wallet directory " + deep + ": No such file or directory");
  // A file where the directory should be: the wallet cannot be written, and
  // that is reported instead of handing back a key that was never saved.
  const std::string not_a_dir = tmp / "plain-file";
  write_file(not_a_dir, "");
  EXPECT_EQ(error_text([&] { create_wallet(not_a_dir, "a", "pw"); }),
            "couldn't write wallet file " + wallet_file_path(not_a_dir, "a") + ": Not a directory");
  // A write that fails part-way (here the file size limit, the same path as
  // a full disk or a quota) names the cause and leaves nothing behind, under
  // the final name or a temporary one.
  Child::Options o;
  o.function = [&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit size = {100, 100};
    setrlimit(RLIMIT_FSIZE, &size);
    const std::string text = error_text([&] { create_wallet(dir, "big", "pw"); });
    return write(STDOUT_FILENO, text.data(), text.size()) < 0 ? 2 : 0;
  };
  Child child(o);
  ASSERT_EQ(child.wait_exit(60s), 0);
  EXPECT_EQ(child.out(), "couldn't write wallet file " + path("big") + ": " + std::strerror(EFBIG));
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string(), "wallet_a.json");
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
    // Longer passwords are refused as such, not cut to the bytes the reader
    // could pass on (a wrong password to the user's eyes).
    const std::string expected = length <= kMaxWalletPasswordBytes
                                     ? "(no exception)"
                                     : "The password is too long: a wallet password can have at most 1024 bytes.";
    EXPECT_EQ(error_text([&] { load_wallet(dir, "full", password); }), expected);
  }
}

TEST_F(WalletFile, LoadFailures) {
  EXPECT_EQ(error_text([&] { load_wallet(dir, "nobody", "pw"); }),
            "Wallet 'nobody' not found at " + path("nobody") +
                ". Create one with: velquor-wallet create nobody");

  const Wallet wallet = create_wallet(dir, "w", "right");
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "wrong"); }), "Incorrect password.");

  const std::string original = read_file(path("w"));
  rewrite("w", [](json& d) {
    const std::string pem = d["encrypted_private_key_pem"];
    d["encrypted_private_key_pem"] = pem.substr(0, pem.size() / 2);
  });
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "right"); }),
            "wallet file " + path("w") + " is damaged (its private key is not a readable encrypted PEM key); "
            "restore it from your backup");

  write_file(path("w"), original);
  rewrite("w", [](json& d) {
    std::string address = d["address"];
    for (size_t i = 3; i < address.size(); ++i) address[i] = static_cast<char>(std::toupper(address[i]));
    d["address"] = address;
  });
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "right"); }),
            "Wallet address doesn't match the key -- corrupted file?");
}

// Damage is told apart from a wrong password: each damaged form is reported
// as damage with what is wrong, whatever the password; only a well-formed key
// that the password does not decrypt is a wrong password.
TEST_F(WalletFile, DamagedFilesAreToldApartFromAWrongPassword) {
  create_wallet(dir, "w", "pw");
  const std::string original = read_file(path("w"));
  const json document = json::parse(original);
  const std::string pem = document.at("encrypted_private_key_pem");
  auto with = [&](const std::function<void(json&)>& edit) {
    json changed = document;
    edit(changed);
    return changed.dump(2);
  };
  // The PEM's base64 body with one line replaced by characters outside base64.
  std::string bad_base64 = pem;
  bad_base64.replace(pem.find('\n') + 1, 8, "!!!!!!!!");
  const struct {
    std::string name, content, what;
  } cases[] = {
      {"truncated", original.substr(0, original.size() / 2),
       "truncated after " + std::to_string(original.size() / 2) + " bytes"},
      {"cut at the first byte", original.substr(0, 1), "truncated after 1 bytes"},
      {"empty object", "{}", "no member 'encrypted_private_key_pem'"},
      {"not JSON", "not json", "not JSON: "},
      {"an array", "[1, 2]", "not a JSON object"},
      {"no address", with([](json& d) { d.erase("address"); }), "no member 'address'"},
      {"address a number", with([](json& d) { d["address"] = 5; }), "member 'address' is not a string"},
      {"key not PEM", with([](json& d) { d["encrypted_private_key_pem"] = "garbage"; }),
       "its private key is not a PEM text"},
      {"PEM cut short", with([&](json& d) { d["encrypted_private_key_pem"] = pem.substr(0, pem.size() / 2); }),
       "its private key is not a readable encrypted PEM key"},
      {"PEM body not base64", with([&](json& d) { d["encrypted_private_key_pem"] = bad_base64; }),
       "its private key is not a readable encrypted PEM key"},
      {"PEM of no key",
       with([](json& d) {
         d["encrypted_private_key_pem"] =
             "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
       }),
       "its private key is not a readable encrypted PEM key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("w"), c.content);
    for (const char* password : {"pw", "not the password"}) {
      const std::string text = error_text([&] { load_wallet(dir, "w", password); });
      const std::string head = "wallet file " + path("w") + " is damaged (" + c.what;
      EXPECT_EQ(text.rfind(head, 0), 0u) << text;
      EXPECT_NE(text.find("); restore it from your backup"), std::string::npos) << text;
      EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
      EXPECT_EQ(text.find("MII"), std::string::npos) << "a piece of the key in the message: " << text;
    }
  }
  write_file(path("w"), original);
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "not the password"); }), "Incorrect password.");
  EXPECT_EQ(error_text([&] { load_wallet(dir, "w", "pw"); }), "(no exception)");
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


using test_support::peak_rss_kib;

struct ChildLoad {
  std::string message;   // the error text, or "(no exception)", or "(killed)"
  long peak_growth_kib;  // the child's peak RSS over what it had before loading
};

using test_support::sanitized_build;

// load_wallet in a forked child with 1 GiB of address space (not under a
// sanitizer) and 10 seconds:
// a file that the loader read without bound would end it (or hang it) there,
// not the test run. Reports the error text and the child's own memory figure.
ChildLoad load_in_child(const std::string& dir, const std::string& name) {
  Child::Options o;
  o.function = [&] {
    // AddressSanitizer reserves terabytes of address space for its shadow.
    if (!sanitized_build()) {
      const rlimit space = {1L << 30, 1L << 30};
      setrlimit(RLIMIT_AS, &space);
    }
    alarm(10);
    const long before = peak_rss_kib();
    std::string message = "(no exception)";
    try {
      load_wallet(dir, name, "anything");
    } catch (const std::exception& error) {
      message = error.what();
    }
    const std::string report = std::to_string(peak_rss_kib() - before) + " " + message;
    return write(STDOUT_FILENO, report.data(), report.size()) < 0 ? 2 : 0;
  };
  Child child(o);
  child.wait_exit(60s);
  const std::string report = child.out();
  if (report.empty()) return {"(killed)", -1};
  const size_t space = report.find(' ');
  return {report.substr(space + 1), std::stol(report.substr(0, space))};
}

// Files at the wallet path that are not a wallet file of sane size: each is
// refused with a message naming the file, before it is read, whatever it
// would cost to read it.
TEST_F(WalletFile, HostileFilesAreRefusedBeforeTheyAreRead) {
  std::filesystem::create_directories(dir);
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", path("zero"));
  std::filesystem::create_directories(path("folder"));
  write_file(path("big"), "");
  std::filesystem::resize_file(path("big"), 300u << 20);  // 300 MB, sparse
  write_file(path("brackets"), std::string(60000, '['));  // under the size limit
  const Wallet wallet = create_wallet(dir, "nul", "pw");
  write_file(path("nul"), read_file(path("nul")) + std::string(1, '\0'));

  const struct {
    std::string name, message;
  } cases[] = {
      {"fifo", "cannot read wallet file " + path("fifo") + ": it is not a regular file (a FIFO)"},
      {"zero", "cannot read wallet file " + path("zero") + ": it is not a regular file (a character device)"},
      {"folder", "cannot read wallet file " + path("folder") + ": it is a directory"},
      {"big", "cannot read wallet file " + path("big") + ": it is longer than 65536 bytes"},
      {"brackets", "wallet file " + path("brackets") + " is damaged (not JSON: parse error at byte 65: syntax error: "
                   "nesting deeper than 64 levels); restore it from your backup"},
      {"nul", "syntax error: unexpected NUL byte in the JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildLoad result = load_in_child(dir, c.name);
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    EXPECT_GE(result.peak_growth_kib, 0);
    EXPECT_LE(result.peak_growth_kib, sanitized_build() ? 32768 : 4096) << "KiB of peak memory to refuse it";
  }
  // One byte under the limit is still read (and fails as JSON, not as a file).
  write_file(path("edge"), std::string(65536, ' '));
  EXPECT_NE(error_text([&] { load_wallet(dir, "edge", "pw"); }).find(" is damaged (truncated after 65536 bytes)"), std::string::npos);
}

// A key that is not encrypted would open with any password at all.
TEST_F(WalletFile, UnencryptedKeyIsRefused) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  unsigned char raw[32];
  size_t length = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw, &length), 1);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  BUF_MEM* buffer = nullptr;
  BIO_get_mem_ptr(bio.get(), &buffer);
  const std::string plain(buffer->data, buffer->length);
  ASSERT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  std::filesystem::create_directories(dir);
  const std::string refusal =
      "The wallet's private key is not an encrypted PKCS#8 key (ENCRYPTED PRIVATE KEY); refusing to open it.";
  // Plain, and plain in front of an encrypted block (the reader takes the first).
  for (const std::string& pem : {plain, plain + pem_of(key.get(), "pw")}) {
    write_file(path("plain"), json{{"address", derive_address(raw)}, {"encrypted_private_key_pem", pem}}.dump());
    EXPECT_EQ(error_text([&] { load_wallet(dir, "plain", "anything"); }), refusal);
  }
  write_file(path("plain"),
             json{{"address", derive_address(raw)}, {"encrypted_private_key_pem", pem_of(key.get(), "pw")}}.dump());
  EXPECT_EQ(load_wallet(dir, "plain", "pw").address, derive_address(raw));
  EXPECT_EQ(error_text([&] { load_wallet(dir, "plain", "anything"); }), "Incorrect password.");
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
