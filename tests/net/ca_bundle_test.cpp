// The embedded trust anchors: the data file byte for byte, PEM blocks only,
// and every block a certificate that OpenSSL reads.
#include "net/ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Checks the text from embedded_ca_bundle_pem() in three ways: against the file at
// VELQUOR_CA_BUNDLE_FILE, line by line for its layout, and block by block through OpenSSL.
// data_file reads in binary mode so that no line ending is altered before the comparison, and
// count gives the number of blocks that the parser has to match.
std::string data_file() {
  std::ifstream in(VELQUOR_CA_BUNDLE_FILE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CaBundle, IsTheDataFile) {
  const std::string file = data_file();
  // A file that cannot be opened reads as an empty string, and an empty bundle would then compare
  // equal to it.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::string(embedded_ca_bundle_pem()), file);
}

TEST(CaBundle, HoldsPemBlocksAndNothingElse) {
  const std::string pem(embedded_ca_bundle_pem());
  ASSERT_FALSE(pem.empty());
  // The walk below needs this newline: after the last line, end + 1 equals pem.size() and the loop
  // ends.
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  EXPECT_EQ(pem.find("\n\n"), std::string::npos);
  bool inside = false;
  size_t start = 0;
  while (start < pem.size()) {
    const size_t end = pem.find('\n', start);
    const std::string line = pem.substr(start, end - start);
    if (line == "-----BEGIN CERTIFICATE-----") {
      EXPECT_FALSE(inside);
      inside = true;
    } else if (line == "-----END CERTIFICATE-----") {
      EXPECT_TRUE(inside);
      inside = false;
    } else {
      EXPECT_TRUE(inside) << "outside a block: " << line;
    }
    start = end + 1;
  }
  EXPECT_FALSE(inside);
}

TEST(CaBundle, EveryBlockIsAnX509Certificate) {
  const std::string_view pem = embedded_ca_bundle_pem();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  ASSERT_TRUE(bio);
  size_t parsed = 0;
  // PEM_read_bio_X509 returns null at the end of the input but also at a block it cannot parse, so
  // only the comparison with the block count shows that every block was read.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(cert);
  }
  const size_t blocks = count(data_file(), "-----BEGIN CERTIFICATE-----");
  EXPECT_GT(blocks, 100u);
  EXPECT_EQ(parsed, blocks);
  EXPECT_EQ(count(std::string(pem), "-----END CERTIFICATE-----"), blocks);
}

}  // namespace
