/*
 * Supplies the password when a wallet's PEM key is decrypted, and reports zero bytes if the
 * buffer, size or password pointer is unusable.
 */
#include "wallet/pem_passphrase.h"

#include <algorithm>
#include <cstring>
#include <string>

int wallet_pem_password_cb(char* buffer, int size, int /*rwflag*/, void* userdata) {
  if (buffer == nullptr || size <= 0 || userdata == nullptr) return 0;
  const auto& password = *static_cast<const std::string*>(userdata);
  const size_t count = std::min(static_cast<size_t>(size), password.size());
  std::memcpy(buffer, password.data(), count);
  return static_cast<int>(count);
}
