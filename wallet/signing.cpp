#include "wallet/address.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFreeAll {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

[[noreturn]] void fail(const char* text) {
  // Leave no stale entries in this thread's error queue for the next caller
  // of the library (the HTTPS client reads it too).
  ERR_clear_error();
  throw std::runtime_error(text);
}

// Standard Base64 on a single line: the encoder's usual break after 64
// characters is switched off because the signature travels as one JSON value.
std::string base64_one_line(const unsigned char* data, size_t length) {
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    throw std::bad_alloc();
  }
  std::unique_ptr<BIO, BioFreeAll> chain(BIO_push(b64, mem));
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_write(chain.get(), data, static_cast<int>(length));
  (void)BIO_flush(chain.get());
  BUF_MEM* buffer = nullptr;
  BIO_get_mem_ptr(mem, &buffer);
  return std::string(buffer->data, buffer->length);
}

}  // namespace

std::string sign_message_b64(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) fail("EVP_MD_CTX_new failed");
  // No digest: an Ed25519 key then signs the message itself (pure Ed25519,
  // no prehash). Each call has its own context, so worker threads can share
  // the key without a lock.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    fail("EVP_DigestSignInit failed");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  size_t length = 0;
  EVP_DigestSign(ctx.get(), nullptr, &length, bytes, message.size());
  std::vector<unsigned char> signature(length, 0);
  const int signed_ok =
      EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, message.size());
  ctx.reset();
  if (signed_ok != 1) fail("EVP_DigestSign failed");
  return base64_one_line(signature.data(), length);
}
