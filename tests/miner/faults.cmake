# Node faults injected end to end (the real miner against the real test node)
# and velquor-soak, the long-running driver behind scripts/soak. Both use the
# fault harness: the miner watched from outside, a node that can be killed and
# restarted on its port.

add_library(velquor_fault_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/fault_harness.cpp)
# The harness talks to the test node through velquor_net; the programs on it
# name the test bundle, so that their trust anchors come from VELQUOR_TEST_CA_FILE.
target_link_libraries(velquor_fault_harness PUBLIC velquor_test_support velquor_wallet velquor_net)
velquor_program_path(miner_path velquor-miner)
target_compile_definitions(velquor_fault_harness PRIVATE VELQUOR_MINER_EXE="${miner_path}")
add_dependencies(velquor_fault_harness velquor-miner velquor-testnode)

# One ctest test per case, so that ctest -j runs them side by side; each
# starts its own miner (two threads) and nodes on their own ports.
add_executable(miner_fault_test
  ${CMAKE_CURRENT_LIST_DIR}/fault_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_peer_cap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_hostile_test.cpp)
# A /status answer at the cap comes from a small cpp-httplib front in the test
# itself (found by the test node's build).
target_include_directories(miner_fault_test PRIVATE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(miner_fault_test PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(miner_fault_test PRIVATE
  velquor_fault_harness velquor_test_ca_bundle ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(miner_fault_test PROPERTIES LABELS "threaded" TIMEOUT 400)

add_executable(velquor-soak ${CMAKE_CURRENT_LIST_DIR}/soak_main.cpp ${CMAKE_CURRENT_LIST_DIR}/soak_driver.cpp)
target_link_libraries(velquor-soak PRIVATE velquor_fault_harness velquor_test_ca_bundle)
