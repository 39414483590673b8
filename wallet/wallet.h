// A wallet: one JSON file per name holding the address, the public key hex and
// the Ed25519 private key as encrypted PKCS#8 PEM.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

struct Wallet {
  std::shared_ptr<EVP_PKEY> key;  // freed with EVP_PKEY_free by the last owner
  std::string address;
  std::string public_key_hex;
};

// The well-formed key that the password given does not decrypt; its text is
// "Incorrect password.".
struct IncorrectPassword : std::runtime_error {
  IncorrectPassword() : std::runtime_error("Incorrect password.") {}
};

// Opens DIR/wallet_NAME.json with the password. Throws std::runtime_error with
// the wallet's own message texts: "Incorrect password." only when the key is
// well formed and the password does not decrypt it; "wallet file PATH is
// damaged (WHAT); restore it from your backup" for a file cut short, not
// JSON, without its members or with a key that is not a readable PEM key; a
// file that cannot be read, with its cause; a password over
// kMaxWalletPasswordBytes, refused and not cut.
Wallet load_wallet(const std::string& directory, const std::string& name,
                   const std::string& password);

// Makes a new key pair and writes a new wallet file (never overwrites one).
Wallet create_wallet(const std::string& directory, const std::string& name,
                     const std::string& password);
