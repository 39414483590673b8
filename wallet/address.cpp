#include "wallet/address.h"

#include <openssl/sha.h>

#include "hash/hex.h"

std::string to_hex(const unsigned char* data, size_t length) {
  std::string text(2 * length, '0');
  velquor::write_hex(data, length, text.data());
  return text;
}

std::string derive_address(const unsigned char* public_key32) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest is over the raw key bytes, not over their hex text.
  SHA256(public_key32, 32, digest);
  return "VEL" + to_hex(digest, SHA256_DIGEST_LENGTH).substr(0, 40);
}

bool is_valid_address(const std::string& text) {
  if (text.size() != 43) return false;
  if (text.compare(0, 3, "VEL") != 0) return false;
  for (size_t i = 3; i < text.size(); ++i) {
    const char c = text[i];
    // Only lower-case digits: an address is compared byte for byte elsewhere,
    // so an upper-case spelling would name a different payee.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
