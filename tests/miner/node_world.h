// What the tests of one program against the test node share: the trust
// anchor of the node's certificate (read once by the test bundle) and a
// wallet identity, made once for the whole program.
#pragma once

#include "tests/support/certificates.h"
#include "tests/support/temp_dir.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <memory>

struct NodeWorld : testing::Environment {
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<test_support::TempDir> dir;
  const test_support::ServerCertificate* cert = nullptr;
  Wallet wallet;
};

// The program's one world, set up before its first test.
NodeWorld* node_world();
