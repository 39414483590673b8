#include "wallet/wallet.h"

#include "platform/os_words.h"
#include "wallet/address.h"
#include "wallet/bounded_json.h"
#include "wallet/password_input.h"
#include "wallet/pem_passphrase.h"
#include "wallet/private_file.h"
#include "wallet/secret.h"
#include "wallet/wallet_directory.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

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
  std::string why;
  // Owner-only like the key it holds: a wallet file that others can read can
  // be copied and its password guessed at leisure.
  switch (read_secret_file(path, SecretFileRules{MAX_WALLET_FILE_BYTES}, text, why)) {
    case ReadSecretResult::read:
      return text;
    case ReadSecretResult::not_found:
      break;
    case ReadSecretResult::refused:
      fail("cannot read wallet file " + display_path(path) + ": it " + why);
  }
  fail("Wallet '" + name + "' not found at " + display_path(path) + ". Create one with: velquor-wallet create " + name);
}

[[noreturn]] void damaged(const std::string& path, const std::string& what) {
  fail("wallet file " + display_path(path) + " is damaged (" + what + "); restore it from your backup");
}

// The parser's words without its "[json.exception.parse_error.101] " tag
// and without the text it last read (which may be a piece of the key).
std::string parser_words(const nlohmann::json::exception& error) {
  std::string text = error.what();
  const size_t tag_end = text.find("] ");
  if (tag_end != std::string::npos) text.erase(0, tag_end + 2);
  const size_t last_read = text.find("; last read:");
  if (last_read != std::string::npos) text.erase(last_read);
  return text;
}

nlohmann::json parse_wallet_document(const std::string& path, const std::string& text) {
  nlohmann::json document;
  try {
    document = parse_bounded_json(text);
  } catch (const nlohmann::json::parse_error& error) {
    // The parser stopped at the end of the text: a file cut short, as a
    // crash or a full disk leaves it.
    if (error.byte > text.size()) damaged(path, "truncated after " + std::to_string(text.size()) + " bytes");
    damaged(path, "not JSON: " + parser_words(error));
  } catch (const nlohmann::json::exception& error) {
    damaged(path, "not JSON: " + parser_words(error));
  }
  if (!document.is_object()) damaged(path, "not a JSON object");
  return document;
}

std::string string_member(const std::string& path, const nlohmann::json& document, const char* member) {
  const auto found = document.find(member);
  if (found == document.end()) damaged(path, std::string("no member '") + member + "'");
  if (!found->is_string()) damaged(path, std::string("member '") + member + "' is not a string");
  return found->get<std::string>();
}

struct X509SigFree {
  void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

[[noreturn]] void refuse_password_length() {
  throw std::runtime_error(PASSWORD_TOO_LONG_TEXT);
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
  return "A wallet named '" + name + "' already exists at " + display_path(path) + ". Choose another name.";
}

}  // namespace

Wallet load_wallet(const std::string& directory, const std::string& name,
                   const std::string& password) {
  // A longer password is never cut to fit: a wallet made by another program
  // under the whole of it would then fail as a wrong password.
  if (password.size() > kMaxWalletPasswordBytes) refuse_password_length();
  const std::string path = wallet_file_path(directory, name);
  const nlohmann::json document = parse_wallet_document(path, read_wallet_file(name, path));
  // Both members are read before the password is used, so a damaged file is
  // reported as such and not as a wrong password.
  const std::string pem = string_member(path, document, "encrypted_private_key_pem");
  const std::string file_address = string_member(path, document, "address");

  // An unencrypted key would open with any password: whoever swapped the file
  // would redirect the mining income without the user ever seeing a password
  // fail.
  const std::string label = first_pem_label(pem);
  if (label.empty()) damaged(path, "its private key is not a PEM text");
  if (label != PEM_STRING_PKCS8) {
    fail("The wallet's private key is not an encrypted PKCS#8 key (ENCRYPTED PRIVATE KEY); "
         "refusing to open it.");
  }
  if (pem.size() > static_cast<size_t>(INT_MAX)) damaged(path, "its private key is too long");

  // In two steps, so that the two causes stay apart. First the PEM text and
  // the encrypted structure inside it, which need no password: a failure here
  // is damage (cut short, bad base64, bad DER).
  std::unique_ptr<X509_SIG, X509SigFree> encrypted;
  {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::bad_alloc();
    encrypted.reset(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!encrypted) damaged(path, "its private key is not a readable encrypted PEM key");
  // Then the decryption: with a well-formed structure, a failure is the
  // password (the padding check of the cipher, or the key text that a wrong
  // key yields, fails).
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      PKCS8_decrypt(encrypted.get(), password.data(), static_cast<int>(password.size())));
  if (!info) {
    ERR_clear_error();
    throw IncorrectPassword();
  }
  EVP_PKEY* loaded = EVP_PKCS82PKEY(info.get());
  if (loaded == nullptr) fail("wallet key isn't a valid Ed25519 key");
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
  std::string why;
  if (make_private_directory(directory, why) == MakeDirectoryResult::failed) {
    fail("couldn't create wallet directory " + display_path(directory) + ": " + why);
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

  switch (write_new_private_file(path, content, why)) {
    case WriteNewFileResult::written:
      break;
    case WriteNewFileResult::already_exists:
      fail(already_exists_text(name, path));
    case WriteNewFileResult::failed:
      fail("couldn't write wallet file " + display_path(path) + ": " + why);
  }
  return wallet;
}
