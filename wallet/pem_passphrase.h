// The pass phrase of a wallet's encrypted PEM key.
#pragma once

#include <openssl/pem.h>

#include <cstddef>

// The PEM reader hands its pass-phrase callback a buffer of PEM_BUFSIZE bytes,
// so only that many password bytes can ever take part in opening a wallet.
// create_wallet refuses longer passwords: the key would be encrypted under
// bytes that the loader can never supply.
inline constexpr size_t kMaxWalletPasswordBytes = PEM_BUFSIZE;
static_assert(kMaxWalletPasswordBytes == 1024, "the refusal message names 1024 bytes");

// Pass-phrase callback for PEM_read_bio_PrivateKey. `userdata` points at the
// std::string holding the password. Copies min(size, password length) bytes
// into `buffer` without a terminating NUL, ignores `rwflag` and returns the
// number of bytes copied.
int wallet_pem_password_cb(char* buffer, int size, int rwflag, void* userdata);
