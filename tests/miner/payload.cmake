# The hashed payload text, the ROM seed, and the command line with its
# self-test gate.

add_executable(payload_test canonical_json_test.cpp rom_seed_test.cpp)
target_link_libraries(payload_test PRIVATE velquor_protocol GTest::gtest_main)
gtest_discover_tests(payload_test)

set(cli_links velquor_cli velquor_protocol Threads::Threads)

add_executable(cli_test cli_test.cpp)
target_link_libraries(cli_test PRIVATE ${cli_links} GTest::gtest_main)
gtest_discover_tests(cli_test)

# The miner's entry with a self-test that always fails: the gate's failure path
# as a real process, without any switch in the product.
add_executable(velquor-miner-failing-selftest failing_selftest_main.cpp)
target_link_libraries(velquor-miner-failing-selftest PRIVATE ${cli_links})

add_executable(cli_process_test cli_process_test.cpp)
target_link_libraries(cli_process_test PRIVATE velquor_test_support GTest::gtest_main)
velquor_program_path(miner_path velquor-miner)
velquor_program_path(miner_failing_selftest_path velquor-miner-failing-selftest)
# The other programs, for their --version.
velquor_program_path(wallet_tool_path velquor-wallet)
velquor_program_path(bench_tool_path velquor-bench)
velquor_program_path(testnode_tool_path velquor-testnode)
target_compile_definitions(cli_process_test PRIVATE
  VELQUOR_MINER_EXE="${miner_path}"
  VELQUOR_MINER_FAILING_SELFTEST_EXE="${miner_failing_selftest_path}"
  VELQUOR_WALLET_EXE="${wallet_tool_path}" VELQUOR_BENCH_EXE="${bench_tool_path}"
  VELQUOR_TESTNODE_EXE="${testnode_tool_path}" VELQUOR_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(cli_process_test velquor-miner velquor-miner-failing-selftest velquor-wallet velquor-bench
  velquor-testnode)
gtest_discover_tests(cli_process_test)

# Every program's --help: the text builders, and the programs run.
add_executable(help_test help_test.cpp)
target_link_libraries(help_test PRIVATE ${cli_links} velquor_wallet_help velquor_test_support GTest::gtest_main)
velquor_program_path(wallet_tool_path velquor-wallet)
velquor_program_path(bench_tool_path velquor-bench)
velquor_program_path(testnode_tool_path velquor-testnode)
target_compile_definitions(help_test PRIVATE
  VELQUOR_MINER_EXE="${miner_path}" VELQUOR_WALLET_EXE="${wallet_tool_path}"
  VELQUOR_BENCH_EXE="${bench_tool_path}" VELQUOR_TESTNODE_EXE="${testnode_tool_path}")
add_dependencies(help_test velquor-miner velquor-wallet velquor-bench velquor-testnode)
gtest_discover_tests(help_test)
