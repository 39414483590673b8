// A wallet: one JSON file per name holding the address, the public key hex and
// the Ed25519 private key as encrypted PKCS#8 PEM.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

struct Wallet {
  std::shared_ptr<EVP_PKEY> key;  // freed with EVP_PKEY_free by the last owner
  std::string address;
  std::string public_key_hex;
};

// Opens DIR/wallet_NAME.json with the password. Throws std::runtime_error with
// the wallet's own message texts, or the JSON library's errors.
Wallet load_wallet(const std::string& directory, const std::string& name,
                   const std::string& password);

// Makes a new key pair and writes a new wallet file (never overwrites one).
Wallet create_wallet(const std::string& directory, const std::string& name,
                     const std::string& password);
