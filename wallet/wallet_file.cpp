#include "wallet/wallet.h"

#include "wallet/address.h"
#include "wallet/bounded_json.h"
#include "wallet/pem_passphrase.h"
#include "wallet/private_file.h"
#include "wallet/secret.h"
#include "wallet/wallet_directory.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const std::string& text) {
  // Drop the library's queued errors so that they cannot be mistaken later
  // for a failure of some unrelated call on this thread.
  ERR_clear_error();
  throw std::runtime_error(text);
}

std::shared_ptr<EVP_PKEY> own_key(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The 32-byte raw Ed25519 public key; false for a key of any other size.
bool raw_public_key(EVP_PKEY* key, unsigned char (&out)[32]) {
  size_t length = sizeof out;
  return EVP_PKEY_get_raw_public_key(key, out, &length) == 1 && length == sizeof out;
}

Wallet make_record(std::shared_ptr<EVP_PKEY> key, const unsigned char (&public_key)[32]) {
  Wallet wallet;
  wallet.key = std::move(key);
  wallet.address = derive_address(public_key);
  wallet.public_key_hex = to_hex(public_key, sizeof public_key);
  return wallet;
}

// A wallet file is a few hundred bytes; anything much larger is not one, and
// is refused before it is read.
constexpr size_t MAX_WALLET_FILE_BYTES = 65536;

std::string read_wallet_file(const std::string& name, const std::string& path) {
  std::string text;
  switch (read_small_regular_file(path, MAX_WALLET_FILE_BYTES, text)) {
    case ReadSmallFileResult::read:
      return text;
    case ReadSmallFileResult::cannot_open:
      break;
    case ReadSmallFileResult::not_regular:
      fail("Wallet file " + path + " is not a regular file; refusing to read it.");
    case ReadSmallFileResult::too_large:
      fail("Wallet file " + path + " is larger than " + std::to_string(MAX_WALLET_FILE_BYTES) +
           " bytes; it is not a wallet file.");
    case ReadSmallFileResult::failed:
      fail("couldn't read wallet file " + path);
  }
  fail("Wallet '" + name + "' not found at " + path + ". Create one with: velquor-wallet create " + name);
}

// The label of the first PEM block in the text, or empty when there is none.
// The key reader takes the first block that holds a private key of any form,
// so the first block decides.
std::string first_pem_label(const std::string& pem) {
  static constexpr char begin[] = "-----BEGIN ";
  const size_t at = pem.find(begin);
  if (at == std::string::npos) return "";
  const size_t label = at + std::strlen(begin);
  const size_t end = pem.find("-----", label);
  if (end == std::string::npos) return "";
  return pem.substr(label, end - label);
}

std::string already_exists_text(const std::string& name, const std::string& path) {
  return "A wallet named '" + name + "' already exists at " + path + ". Choose another name.";
}

}  // namespace

Wallet load_wallet(const std::string& directory, const std::string& name,
                   const std::string& password) {
  const std::string path = wallet_file_path(directory, name);
  const nlohmann::json document = parse_bounded_json(read_wallet_file(name, path));
  // Both members are read before the password is used, so a damaged file is
  // reported as such and not as a wrong password.
  const std::string pem = document.at("encrypted_private_key_pem").get<std::string>();
  const std::string file_address = document.at("address").get<std::string>();

  // An unencrypted key would open with any password: whoever swapped the file
  // would redirect the mining income without the user ever seeing a password
  // fail.
  if (first_pem_label(pem) != PEM_STRING_PKCS8) {
    fail("The wallet's private key is not an encrypted PKCS#8 key (ENCRYPTED PRIVATE KEY); "
         "refusing to open it.");
  }

  EVP_PKEY* loaded = nullptr;
  if (pem.size() <= static_cast<size_t>(INT_MAX)) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::bad_alloc();
    std::string password_copy = password;
    ScopedWipe wipe(password_copy);
    loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, wallet_pem_password_cb, &password_copy);
  }
  // A wrong password, a damaged PEM text and a key form the library cannot
  // read all end here: the decryption cannot tell them apart.
  if (loaded == nullptr) fail("Incorrect password.");
  std::shared_ptr<EVP_PKEY> key = own_key(loaded);

  // An X25519 key also has a 32-byte raw public key and would pass the
  // address check, but it cannot sign: the miner would stop at its first hit.
  unsigned char public_key[32];
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519 || !raw_public_key(key.get(), public_key))
    fail("wallet key isn't a valid Ed25519 key");
  Wallet wallet = make_record(std::move(key), public_key);
  // Byte for byte: the address is what the node pays, so a spelling that
  // differs in case is not the same address.
  if (wallet.address != file_address) fail("Wallet address doesn't match the key -- corrupted file?");
  return wallet;
}

Wallet create_wallet(const std::string& directory, const std::string& name,
                     const std::string& password) {
  if (password.size() > kMaxWalletPasswordBytes) {
    throw std::runtime_error(
        "The password is too long: a wallet password can have at most 1024 bytes, "
        "or the wallet could not be opened again.");
  }
  if (make_private_directory(directory) == MakeDirectoryResult::failed) {
    fail("couldn't create wallet directory " + directory);
  }
  const std::string path = wallet_file_path(directory, name);
  // Refuse before a key is made; the exclusive creation below still guards
  // against a file that appears in between.
  if (path_exists(path)) fail(already_exists_text(name, path));

  EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (generated == nullptr) fail("Ed25519 key generation failed");
  std::shared_ptr<EVP_PKEY> key = own_key(generated);

  unsigned char public_key[32];
  if (!raw_public_key(key.get(), public_key)) fail("failed to extract the generated public key");

  std::string pem;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw std::bad_alloc();
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), password.data(),
                                      static_cast<int>(password.size()), nullptr, nullptr) == 0) {
      fail("failed to encrypt the private key");
    }
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio.get(), &buffer);
    pem.assign(buffer->data, buffer->length);
  }

  Wallet wallet = make_record(std::move(key), public_key);

  nlohmann::json document;
  document["name"] = name;
  document["address"] = wallet.address;
  document["public_key_hex"] = wallet.public_key_hex;
  document["encrypted_private_key_pem"] = pem;
  // Rendered before the file is created: a name the serializer rejects (not
  // UTF-8) leaves nothing on disk.
  const std::string content = document.dump(2);

  switch (write_new_private_file(path, content)) {
    case WriteNewFileResult::written:
      break;
    case WriteNewFileResult::already_exists:
      fail(already_exists_text(name, path));
    case WriteNewFileResult::failed:
      fail("couldn't write wallet file " + path);
  }
  return wallet;
}
