// The trust a user adds to the built-in roots: a file of CA certificates
// ("--ca-file") and the public keys a node must present ("--tls-pin"). Both
// are checked whole before the miner asks for anything, so a wrong file or a
// mistyped pin ends the start with its reason instead of failing every
// request later.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// A CA file holds a node operator's roots, not a bundle of the world's: a
// megabyte is several hundred certificates.
inline constexpr size_t CA_FILE_MAX_BYTES = 1024 * 1024;

struct TrustRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The CA certificates of a PEM file, written again as PEM blocks (nothing of
// the file but its certificates reaches the transport). Throws TrustRefused
// "cannot use the CA file PATH: ..." when the file cannot be read (the
// bounded reader of the secret files, which need not be owner-only here: a
// CA certificate is public), holds no certificate, holds another kind of PEM
// block (a private key given by mistake), or holds a certificate that is not
// a CA's (basicConstraints CA:TRUE).
std::string read_ca_file(const std::string& path);

// Empty when `pins` is one or more "sha256//" + the Base64 of a 32-byte
// SHA-256 digest of a public key (DER SubjectPublicKeyInfo), joined by ';';
// otherwise what is wrong with it.
std::string tls_pin_problem(const std::string& pins);
