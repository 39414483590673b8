// A test suite that shares one velquor-testnode (HTTPS with the trusted
// certificate of test_pki) across its tests: started before the first,
// reset before each, stopped after the last.
#ifndef VELQUOR_TESTS_SUPPORT_SHARED_NODE_TEST_H
#define VELQUOR_TESTS_SUPPORT_SHARED_NODE_TEST_H

#include "tests/support/certificates.h"
#include "tests/support/test_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

// Suite is the derived fixture (each suite its own node); it may declare a
// static node_options() for the node's command line.
template <class Suite>
class SharedNodeTest : public testing::Test {
 public:
  static void SetUpTestSuite() { node_ = std::make_unique<TestNode>(Suite::node_options(), &test_pki().trusted_server()); }
  static void TearDownTestSuite() { node_.reset(); }
  static std::vector<std::string> node_options() { return {}; }

 protected:
  void SetUp() override { node_->control({{"reset", true}}); }

  static inline std::unique_ptr<TestNode> node_;
};

}  // namespace test_support

#endif
