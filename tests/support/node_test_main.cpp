// Entry of the test programs that talk to the test node through the
// transport: the throwaway PKI is made, and the HTTP library initialised,
// once per process before any test (and any thread) runs, as the miner's
// start-up does.
#include "tests/support/certificates.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) test_support::test_pki();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return RUN_ALL_TESTS();
}
