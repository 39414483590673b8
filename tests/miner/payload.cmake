# The hashed payload text and the ROM seed.

add_executable(payload_test canonical_json_test.cpp rom_seed_test.cpp)
target_link_libraries(payload_test PRIVATE velquor_payload GTest::gtest_main)
gtest_discover_tests(payload_test)
