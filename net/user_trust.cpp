/*
 * Checks what a user supplies for TLS trust: a file of CA certificates and a list of public-key
 * pins. read_ca_file walks the PEM blocks in order and writes each certificate that passes into a
 * fresh PEM text, its result; one bad block throws TrustRefused and nothing is returned.
 * tls_pin_problem examines text alone and returns a reason, empty when it finds none. The two
 * share no state.
 */
#include "net/user_trust.h"

#include "wallet/private_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Subjects come from the user's file: shown as escaped ASCII, cut short.
constexpr size_t SUBJECT_SHOWN_BYTES = 200;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The result is for messages only: printable ASCII, never empty, and at most 203 bytes with the
// dots.
std::string subject_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) return "?";
  // Without the ESC_MSB flag, bytes above 0x7f come out raw instead of as backslash escapes, and
  // the loop below turns each into one "?".
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  std::string text;
  for (long i = 0; i < length && data != nullptr; ++i) {
    const char c = data[i];
    // Where char is signed, a high byte is negative and fails the first test; where it is
    // unsigned, it fails the second.
    text += c >= 0x20 && c < 0x7f ? c : '?';
  }
  if (text.size() > SUBJECT_SHOWN_BYTES) text = text.substr(0, SUBJECT_SHOWN_BYTES) + "...";
  return text.empty() ? "an empty subject" : text;
}

}  // namespace

std::string read_ca_file(const std::string& path) {
  const std::string prefix = "cannot use the CA file " + path + ": ";
  std::string content;
  std::string why;
  SecretFileRules rules{CA_FILE_MAX_BYTES};
  // Certificates are public, so the file need not be private to its owner.
  rules.owner_only = false;
  switch (read_secret_file(path, rules, content, why)) {
    case ReadSecretResult::read:
      break;
    case ReadSecretResult::not_found:
      throw TrustRefused(prefix + system_error_text(ENOENT));
    case ReadSecretResult::refused:
      throw TrustRefused(prefix + "it " + why);
  }

  // A BIO made this way reads content in place, so content must outlive it and stay unchanged.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) throw TrustRefused(prefix + "out of memory");
  int certificates = 0;
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    // Empties the error queue so that the error looked at after a failed read comes from this read
    // and not from an earlier call.
    ERR_clear_error();
    const int read = PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &length);
    // PEM_read_bio allocates all three buffers; owning them at once frees them on every break and
    // throw below.
    const std::unique_ptr<char, OpensslFree> name(raw_name), header(raw_header);
    const std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
    if (read == 0) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // Text after the last block (or a file without any) ends the loop.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      // The count holds only blocks already read, so after two good ones a damaged third is
      // reported as block 3.
      throw TrustRefused(prefix + "PEM block " + std::to_string(certificates + 1) + " in it cannot be read");
    }
    const std::string kind = name ? name.get() : "";
    // The label must match exactly: a private key is refused, and so is "TRUSTED CERTIFICATE".
    if (kind != "CERTIFICATE") {
      throw TrustRefused(prefix + "it holds a PEM block that is not a certificate (" +
                         kind.substr(0, 40) + "); a CA file holds CA certificates only");
    }
    ++certificates;
    const unsigned char* at = data.get();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &at, length));
    // d2i_X509 moves at past what it parsed, so stopping short of the end means extra bytes follow
    // the certificate inside the block.
    if (!cert || at != data.get() + length) {
      throw TrustRefused(prefix + "certificate " + std::to_string(certificates) + " in it is not a valid certificate");
    }
    // The CA flag of basicConstraints; X509_check_ca also takes old
    // certificates without the extension, which a CA file should not hold.
    if ((X509_get_extension_flags(cert.get()) & EXFLAG_CA) == 0) {
      throw TrustRefused(prefix + "certificate " + std::to_string(certificates) + " in it (" + subject_of(cert.get()) +
                         ") is not a CA certificate (basicConstraints CA:TRUE): give the certificate of the CA that "
                         "signed the node's certificate, not the node's own");
    }
    // Written again from the parsed certificate, so comments and other text between the blocks do
    // not reach the result.
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) throw TrustRefused(prefix + "out of memory");
  }
  if (certificates == 0) {
    throw TrustRefused(prefix + "it holds no certificate (PEM text beginning \"-----BEGIN CERTIFICATE-----\"; a DER "
                       "file converts with: openssl x509 -inform der -in FILE -out FILE.pem)");
  }
  char* pem = nullptr;
  const long pem_length = BIO_get_mem_data(out.get(), &pem);
  // The memory belongs to out, so it is copied before out is freed on return.
  return std::string(pem, static_cast<size_t>(pem_length));
}

std::string tls_pin_problem(const std::string& pins) {
  static const std::string scheme = "sha256//";
  if (pins.empty()) return "it is empty";
  size_t start = 0;
  for (;;) {
    // With no further ";" find gives npos, which min turns into the end of the text. A trailing
    // ";" leaves an empty last pin, which the scheme test refuses.
    const size_t end = std::min(pins.find(';', start), pins.size());
    const std::string pin = pins.substr(start, end - start);
    if (pin.compare(0, scheme.size(), scheme) != 0) {
      return "each pin is sha256// followed by the Base64 of the node's public-key digest";
    }
    const std::string encoded = pin.substr(scheme.size());
    unsigned char digest[48];
    // 32 bytes are 44 Base64 characters, the last one '='.
    if (encoded.size() != 44 || encoded.find('=') != 43 || encoded.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos ||
        EVP_DecodeBlock(digest, reinterpret_cast<const unsigned char*>(encoded.data()), 44) != 33) {
      return "the digest after sha256// is not the Base64 of 32 bytes";
    }
    if (end == pins.size()) return {};
    start = end + 1;
  }
}
