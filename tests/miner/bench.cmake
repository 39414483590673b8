# The ROM memory's huge-page report, the code memory of the compiled machine,
# and the velquor-bench tool run as a real process (threads, so labelled "threaded" and run under ThreadSanitizer too).

add_executable(rom_memory_test ${CMAKE_CURRENT_LIST_DIR}/rom_memory_test.cpp)
target_link_libraries(rom_memory_test PRIVATE velquor_platform GTest::gtest_main)
gtest_discover_tests(rom_memory_test)
add_executable(process_stats_test ${CMAKE_CURRENT_LIST_DIR}/process_stats_test.cpp)
target_link_libraries(process_stats_test PRIVATE velquor_platform GTest::gtest_main)
gtest_discover_tests(process_stats_test)

add_executable(velquor_compiled_choice ${CMAKE_CURRENT_LIST_DIR}/compiled_choice.cpp)
target_link_libraries(velquor_compiled_choice PRIVATE velquor_platform)
add_executable(code_memory_test ${CMAKE_CURRENT_LIST_DIR}/code_memory_test.cpp)
target_link_libraries(code_memory_test PRIVATE velquor_platform velquor_test_support GTest::gtest_main)
velquor_program_path(compiled_choice_path velquor_compiled_choice)
target_compile_definitions(code_memory_test PRIVATE VELQUOR_COMPILED_CHOICE="${compiled_choice_path}")
add_dependencies(code_memory_test velquor_compiled_choice)
gtest_discover_tests(code_memory_test)

add_executable(bench_tool_test ${CMAKE_CURRENT_LIST_DIR}/bench_tool_test.cpp)
target_link_libraries(bench_tool_test PRIVATE velquor_bench_check velquor_bench_host velquor_platform
  velquor_test_support nlohmann_json::nlohmann_json GTest::gtest_main)
velquor_program_path(bench_path velquor-bench)
target_compile_definitions(bench_tool_test PRIVATE VELQUOR_BENCH_EXE="${bench_path}")
add_dependencies(bench_tool_test velquor-bench)
gtest_discover_tests(bench_tool_test PROPERTIES LABELS "threaded" TIMEOUT 300)
