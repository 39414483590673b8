// The real velquor-miner against a real velquor-testnode whose certificate a
// private CA signed, both made with the openssl command for the run: refused
// without --ca-file, and told what to do; mining with it, every share
// verified by the node; a CA file that cannot serve refused at the start;
// and the pinned public key of --tls-pin.
#include "tests/support/certificates.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <string>
#include <vector>

namespace {

using namespace test_support;

const char kPassword[] = "private ca 3";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

// The Base64 SHA-256 of a certificate's public key, as curl pins it.
std::string key_pin(const std::string& cert_file) {
  const std::string o = VELQUOR_OPENSSL_COMMAND;
  const ProcessResult r = run_process({"/bin/sh", "-c",
                                       "\"$0\" x509 -in \"$1\" -pubkey -noout | \"$0\" pkey -pubin -outform der | "
                                       "\"$0\" dgst -sha256 -binary | \"$0\" base64 -A",
                                       o, cert_file});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return "sha256//" + r.out;
}

class PrivateCa : public testing::Test {
 protected:
  void SetUp() override { create_wallet(dir.path(), "pca", kPassword); }

  // The miner with the password in its environment, one thread, log output.
  Child::Options miner(const std::vector<std::string>& more) const {
    Child::Options o;
    o.argv = {VELQUOR_MINER_EXE, "--wallet", "pca", "--wallet-dir", dir.path(), "--wallet-password-env",
              "VELQUOR_PCA_PASSWORD", "--threads", "1", "--output", "log"};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.env_set["VELQUOR_PCA_PASSWORD"] = kPassword;
    // The test programs' own switch must not make the miner trust anything.
    o.env_unset.push_back("VELQUOR_TEST_CA_FILE");
    return o;
  }

  const Pki& pki = test_pki();
  TempDir dir;
};

TEST_F(PrivateCa, WithoutTheCaFileTheCertificateCheckFailsAndTheMinerSaysWhatToDo) {
  TestNode node({"--http-port", "0", "--https-port", "0", "--target", "2^250"}, &pki.trusted_server());
  Child m(miner({"--nodes", node.https_url()}));
  ASSERT_TRUE(m.wait_for_text("] no work: certificate check failed\n", kLong)) << m.out() << m.err();
  ASSERT_TRUE(m.wait_for_text("needs --ca-file PATH with that CA's certificate)\n", 10s)) << m.out();
  EXPECT_EQ(node.stats().at("work_served"), 0);
  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
  // Once a run: the walk that comes back after five seconds says the line
  // again a minute later at most, and never the hint.
  EXPECT_EQ(m.out().find("needs --ca-file"), m.out().rfind("needs --ca-file")) << m.out();
}

// The same node and, with the CA's certificate, work over HTTPS: the shares
// go to the node, which checks every one (hash, target and signature).
TEST_F(PrivateCa, WithTheCaFileItMinesAndTheNodeVerifiesEveryShare) {
  TestNode node({"--http-port", "0", "--https-port", "0", "--target", "2^250"}, &pki.trusted_server());
  Child m(miner({"--nodes", node.https_url(), "--ca-file", pki.trusted_ca_file()}));
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return node.stats().at("valid").get<int>() >= 3; }, kLong))
      << m.out() << m.err();
  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM) << m.out() << m.err();
  const nlohmann::json stats = node.stats();
  EXPECT_EQ(stats.at("invalid"), 0) << stats.dump();
  EXPECT_EQ(m.out().find("certificate check failed"), std::string::npos) << m.out();
  EXPECT_NE(m.out().find(" accepted, 0 rejected"), std::string::npos) << m.out();
}

// A file that cannot serve as CA file ends the start with status 2 and its
// reason, on a terminal where a password would be asked: none is, and no
// node is asked anything.
TEST_F(PrivateCa, AFileThatHoldsNoCaCertificateIsRefusedBeforeAPasswordIsAsked) {
  TestNode node({"--http-port", "0"});
  const std::string node_cert = pki.trusted_server().cert_file;
  write_file(dir / "notes.txt", "the CA is on the wiki\n");
  write_file(dir / "empty.pem", "");
  write_file(dir / "ca-then-node.pem", read_file(pki.trusted_ca_file()) + read_file(node_cert));
  write_file(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {dir / "notes.txt", ": it holds no certificate (PEM text beginning \"-----BEGIN CERTIFICATE-----\""},
      {dir / "empty.pem", ": it is empty"},
      {node_cert, ": certificate 1 in it (CN=127.0.0.1) is not a CA certificate (basicConstraints CA:TRUE)"},
      {dir / "ca-then-node.pem", ": certificate 2 in it (CN=127.0.0.1) is not a CA certificate"},
      {pki.trusted_server().key_file, ": it holds a PEM block that is not a certificate (PRIVATE KEY)"},
      {dir / "broken.pem", ": PEM block 1 in it cannot be read"},
      {dir / "absent.pem", ": No such file or directory"},
      {dir.path(), ": it is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PtyProcess m({VELQUOR_MINER_EXE, "--wallet", "pca", "--wallet-dir", dir.path(), "--nodes", node.http_url(),
                  "--ca-file", c.file});
    EXPECT_EQ(m.finish(), 2) << m.transcript();
    EXPECT_NE(m.transcript().find("cannot use the CA file " + c.file + c.reason), std::string::npos)
        << m.transcript();
    EXPECT_EQ(m.transcript().find("Password"), std::string::npos) << m.transcript();
  }
  EXPECT_EQ(node.stats().at("work_served"), 0);
}

// A pin adds to the verification: the node's own key mines, another key
// (the CA's) makes every request fail, and a pin that is no pin is a usage
// error.
TEST_F(PrivateCa, TlsPinAcceptsTheNodesKeyAndRefusesAnother) {
  TestNode node({"--http-port", "0", "--https-port", "0", "--target", "2^250"}, &pki.trusted_server());
  {
    Child m(miner({"--nodes", node.https_url(), "--ca-file", pki.trusted_ca_file(), "--tls-pin",
                   key_pin(pki.trusted_ca_file())}));
    ASSERT_TRUE(m.wait_for_text("] no work: public key not the one of --tls-pin\n", kLong)) << m.out() << m.err();
    m.send_signal(SIGTERM);
    EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
    EXPECT_EQ(node.stats().at("work_served"), 0);
  }
  {
    // Several pins: any one of them will do.
    Child m(miner({"--nodes", node.https_url(), "--ca-file", pki.trusted_ca_file(), "--tls-pin",
                   key_pin(pki.trusted_ca_file()) + ";" + key_pin(pki.trusted_server().cert_file)}));
    ASSERT_TRUE(m.wait_for([&](const std::string&) { return node.stats().at("valid").get<int>() >= 1; }, kLong))
        << m.out() << m.err();
    m.send_signal(SIGTERM);
    EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
  }
  const ProcessResult bad = run_process(miner({"--nodes", node.https_url(), "--tls-pin", "AAAA"}).argv,
                                        {{"VELQUOR_PCA_PASSWORD", kPassword}});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find("invalid --tls-pin value: each pin is sha256// followed by"), std::string::npos) << bad.err;
}

}  // namespace
