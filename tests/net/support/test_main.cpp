// Entry of the network test programs: the HTTP library is initialised once per
// process, before any test (and any thread) runs, as the miner's start-up does.
#include "tests/net/support/pki.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) testsupport::test_pki();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return RUN_ALL_TESTS();
}
