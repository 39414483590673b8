// OpenSSL's one-time set-up, done by each program before anything else uses
// the library (the wallet, TLS through libcurl).
#pragma once

// Windows: OpenSSL reads no configuration file, ever. The only place it
// knows to look is the directory it was configured with, a path that means
// nothing on the user's machine; anything found there (a planted
// openssl.cnf) could load engines or providers or change TLS settings.
// Later requests to load the configuration (libcurl makes one) are then
// no-ops. POSIX: the system's OpenSSL keeps its own configuration, a file
// the administrator owns and sets the system's TLS policy in.
// Throws std::runtime_error when OpenSSL cannot be initialised.
void init_crypto_library();
