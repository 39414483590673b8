# The ROM memory's huge-page report, and the velquor-bench tool run as a real
# process (threads, so labelled "threaded" and run under ThreadSanitizer too).
if(NOT TARGET velquor_miner_core)
  return()
endif()

add_executable(rom_memory_test ${CMAKE_CURRENT_LIST_DIR}/rom_memory_test.cpp)
target_link_libraries(rom_memory_test PRIVATE velquor_miner_core GTest::gtest_main)
gtest_discover_tests(rom_memory_test)

if(TARGET velquor-bench)
  add_executable(bench_tool_test ${CMAKE_CURRENT_LIST_DIR}/bench_tool_test.cpp)
  target_link_libraries(bench_tool_test PRIVATE velquor_bench_check velquor_miner_core GTest::gtest_main)
  target_compile_definitions(bench_tool_test PRIVATE VELQUOR_BENCH_EXE="$<TARGET_FILE:velquor-bench>")
  add_dependencies(bench_tool_test velquor-bench)
  gtest_discover_tests(bench_tool_test PROPERTIES LABELS "threaded" TIMEOUT 300)
endif()
