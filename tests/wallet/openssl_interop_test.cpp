// The wallet's formats checked against the real openssl command.
#include "wallet/address.h"
#include "wallet/wallet.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

using namespace test_support;

namespace {

const std::string kOpenssl = VELQUOR_OPENSSL_COMMAND;
// openssl takes the password from this variable through its "env:" source, so it never stands on a
// command line.
const char kPasswordVariable[] = "VELQUOR_TEST_PASSWORD";
// DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw key follows it.
const std::string kEd25519SpkiPrefix = "302a300506032b6570032100";

// The size is passed explicitly because DER output is binary and may hold zero bytes.
std::string hex_of(const std::string& bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The raw public key of a PEM private key, in hex, as openssl reads it.
std::string openssl_public_key_hex(const std::string& pem_path, const std::string& password) {
  // openssl decrypts the PEM itself and writes only the public half to standard output, so the
  // result owes nothing to the wallet's own key reading.
  const ProcessResult r = run_process(
      {kOpenssl, "pkey", "-in", pem_path, "-passin", std::string("env:") + kPasswordVariable, "-pubout",
       "-outform", "DER"},
      {{kPasswordVariable, password}});
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string der = hex_of(r.out);
  // The prefix is 24 hex digits, 12 bytes. A 44-byte DER gives 88 digits, which leaves 64 for the
  // 32-byte key.
  EXPECT_EQ(der.substr(0, kEd25519SpkiPrefix.size()), kEd25519SpkiPrefix);
  return der.substr(kEd25519SpkiPrefix.size());
}

}  // namespace

// Three views of one public key must agree: what openssl derives from the encrypted PEM, what the
// wallet file records, and what create_wallet returned.
TEST(OpensslInterop, CreatedWalletKeyDecodesWithOpenssl) {
  TempDir tmp;
  const std::string password = "interop password";
  const Wallet wallet = create_wallet(tmp.path(), "w", password);
  const auto document = nlohmann::json::parse(read_file(wallet_file_path(tmp.path(), "w")));
  write_file(tmp / "key.pem", document.at("encrypted_private_key_pem").get<std::string>());

  EXPECT_EQ(openssl_public_key_hex(tmp / "key.pem", password), document.at("public_key_hex").get<std::string>());
  EXPECT_EQ(document.at("public_key_hex").get<std::string>(), wallet.public_key_hex);

  // AES-256-CBC under PBES2, as the format says.
  const ProcessResult info = run_process({kOpenssl, "asn1parse", "-in", tmp / "key.pem"});
  // No password is needed here: the algorithm identifiers stand in clear beside the encrypted key.
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_NE(info.out.find("PBES2"), std::string::npos);
  EXPECT_NE(info.out.find("aes-256-cbc"), std::string::npos);
}

// The opposite direction: openssl makes and encrypts the key, and load_wallet has to open it.
TEST(OpensslInterop, KeyMadeByOpensslLoadsAsAWallet) {
  TempDir tmp;
  const std::string password = "made elsewhere";
  const Environment env = {{kPasswordVariable, password}};
  const std::string pass = std::string("env:") + kPasswordVariable;
  ProcessResult r = run_process({kOpenssl, "genpkey", "-algorithm", "ED25519", "-out", tmp / "plain.pem"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The unencrypted copy stays in place, so the public key below is read from it without going
  // through the encryption under test.
  r = run_process({kOpenssl, "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", tmp / "plain.pem", "-out",
                   tmp / "encrypted.pem", "-passout", pass},
                  env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run_process({kOpenssl, "pkey", "-in", tmp / "plain.pem", "-pubout", "-outform", "DER"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The raw key is the last 32 bytes of the 44-byte DER, after the 12-byte prefix.
  const std::string public_key = r.out.substr(r.out.size() - 32);

  const std::string address = derive_address(reinterpret_cast<const unsigned char*>(public_key.data()));
  // The document has no public_key_hex, so the value compared at the end cannot have been copied
  // from the file.
  write_file(wallet_file_path(tmp.path(), "imported"),
             nlohmann::json{{"address", address}, {"encrypted_private_key_pem", read_file(tmp / "encrypted.pem")},
                            {"name", "imported"}}
                 .dump(2));
  // Wallet files are read only when their owner alone can read them.
  std::filesystem::permissions(wallet_file_path(tmp.path(), "imported"), std::filesystem::perms::owner_read |
                                                                              std::filesystem::perms::owner_write);
  const Wallet wallet = load_wallet(tmp.path(), "imported", password);
  EXPECT_EQ(wallet.address, address);
  EXPECT_EQ(wallet.public_key_hex, hex_of(public_key));
}

TEST(OpensslInterop, SignatureVerifiesWithOpenssl) {
  TempDir tmp;
  const Wallet wallet = create_wallet(tmp.path(), "w", "pw");
  const std::string message = "00000000a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff";
  const std::string signature_b64 = sign_message_b64(wallet.key.get(), message);
  unsigned char signature[66];
  // A 64-byte signature is 88 base64 characters, the last two being padding. EVP_DecodeBlock
  // counts padding as zero bytes, so it returns 88 / 4 * 3 = 66; the buffer must hold all 66, and
  // only the first 64 are written out.
  ASSERT_EQ(EVP_DecodeBlock(signature, reinterpret_cast<const unsigned char*>(signature_b64.data()), 88), 66);
  write_file(tmp / "sig.bin", std::string(reinterpret_cast<char*>(signature), 64));
  write_file(tmp / "message.txt", message);
  // Same length, with only the last character changed: "eeff" becomes "eef0".
  write_file(tmp / "tampered.txt", message.substr(0, message.size() - 1) + "0");

  const auto document = nlohmann::json::parse(read_file(wallet_file_path(tmp.path(), "w")));
  write_file(tmp / "key.pem", document.at("encrypted_private_key_pem").get<std::string>());
  // The password must be the one given to create_wallet above.
  ProcessResult r = run_process({kOpenssl, "pkey", "-in", tmp / "key.pem", "-passin",
                                 std::string("env:") + kPasswordVariable, "-pubout", "-out", tmp / "pub.pem"},
                                {{kPasswordVariable, "pw"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // Ed25519 signs the message itself, not a digest made beforehand, hence -rawin. The file's bytes
  // count exactly, so even an added line feed would make verification fail.
  auto verify = [&](const std::string& file) {
    return run_process({kOpenssl, "pkeyutl", "-verify", "-pubin", "-inkey", tmp / "pub.pem", "-rawin", "-in",
                        tmp / file, "-sigfile", tmp / "sig.bin"});
  };
  r = verify("message.txt");
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos);
  // Shows that the success above depends on the message's content, with key and signature
  // unchanged.
  EXPECT_NE(verify("tampered.txt").exit_status, 0);
}
