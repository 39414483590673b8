// Addresses, hex text and Ed25519 message signatures.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

// Lower-case hex, two digits a byte, first byte first.
std::string to_hex(const unsigned char* data, size_t length);

// "VEL" + the first 20 bytes of SHA-256(raw public key) in hex: 43 characters.
std::string derive_address(const unsigned char* public_key32);

// True when the text is "VEL" followed by exactly 40 lower-case hex digits.
bool is_valid_address(const std::string& text);

// Pure Ed25519 signature of the message bytes, as one 88-character Base64 line.
std::string sign_message_b64(EVP_PKEY* key, const std::string& message);
