# The mining core's benchmarks: what a worker adds to the hash on every
# attempt, and how the hash rate scales with worker threads on one ROM.
if(TARGET velquor_miner_core)
  add_executable(miner_core_bench ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp)
  target_link_libraries(miner_core_bench PRIVATE
    velquor_miner_core velquor_net velquor_test_ca_bundle benchmark::benchmark)
endif()
