/*
 * Sets OpenSSL up explicitly, without a configuration file on Windows, and throws if the library
 * refuses.
 */
#include "platform/crypto_init.h"

#include <openssl/crypto.h>

#include <stdexcept>

void init_crypto_library() {
#ifdef _WIN32
  const uint64_t options = OPENSSL_INIT_NO_LOAD_CONFIG;
#else
  const uint64_t options = 0;
#endif
  if (OPENSSL_init_crypto(options, nullptr) != 1) {
    throw std::runtime_error("cannot initialise OpenSSL");
  }
}
