# The mining core's tests. Everything that runs threads, talks to the test node
# or starts the real executables is labelled "threaded" so that it also runs
# under ThreadSanitizer. A program that makes requests names
# velquor_test_ca_bundle itself: the trust anchors of VELQUOR_TEST_CA_FILE.

# Shared state, workers and supervisor without the network; ROM builds are
# real (the worker tests) or cheap stand-ins (the cache tests).
add_executable(miner_core_test
  ${CMAKE_CURRENT_LIST_DIR}/worker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rom_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_answer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_reports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_pause_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power_source_test.cpp)
target_link_libraries(miner_core_test PRIVATE velquor_miner_core velquor_test_support GTest::gtest_main)
# The idle source's busctl, played by shell scripts (POSIX).
add_executable(idle_source_test ${CMAKE_CURRENT_LIST_DIR}/idle_source_test.cpp)
target_link_libraries(idle_source_test PRIVATE velquor_desktop velquor_test_support GTest::gtest_main)
gtest_discover_tests(idle_source_test PROPERTIES LABELS "threaded")
gtest_discover_tests(miner_core_test PROPERTIES LABELS "threaded")

# The monitoring API in-process: real HTTP over loopback, the state set by
# hand; promtool (Debian's prometheus package) checks the exposition.
find_program(VELQUOR_PROMTOOL promtool)
set(velquor_promtool "")
if(VELQUOR_PROMTOOL)
  set(velquor_promtool ${VELQUOR_PROMTOOL})
endif()
add_executable(miner_api_test ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp)
target_link_libraries(miner_api_test PRIVATE velquor_miner_core velquor_test_support
  GTest::gtest_main)
target_compile_definitions(miner_api_test PRIVATE VELQUOR_PROMTOOL="${velquor_promtool}")
gtest_discover_tests(miner_api_test PROPERTIES LABELS "threaded" TIMEOUT 120)
# gtest_discover_tests takes one label; the API's tests carry a second one,
# "api", set by a file ctest reads after the discovered list.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/api_labels.cmake
  "foreach(t IN LISTS miner_api_test_TESTS)\n"
  "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"threaded;api\")\n"
  "endforeach()\n"
  "foreach(t IN LISTS miner_api_e2e_test_TESTS)\n"
  "  set(labels threaded api)\n"
  "  if(t MATCHES \"Prometheus|Contrib\")\n"
  "    list(APPEND labels prometheus)\n"
  "  endif()\n"
  "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"\${labels}\")\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/api_labels.cmake)

# Submission, selection and polling against the test node over HTTPS.
add_executable(miner_node_exchange_test ${CMAKE_CURRENT_LIST_DIR}/node_exchange_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/submitter_test.cpp)
target_link_libraries(miner_node_exchange_test PRIVATE
  velquor_miner_core velquor_test_support velquor_net velquor_test_ca_bundle GTest::gtest_main)
add_dependencies(miner_node_exchange_test velquor-testnode)
gtest_discover_tests(miner_node_exchange_test PROPERTIES LABELS "threaded" TIMEOUT 120)

# A test program that runs the real miner (and the real test node) as child
# processes; it makes requests of its own, so it names the test bundle.
velquor_program_path(miner_path velquor-miner)
function(velquor_miner_process_test name source)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
  target_link_libraries(${name} PRIVATE
    velquor_test_support velquor_net velquor_test_ca_bundle velquor_wallet GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VELQUOR_MINER_EXE="${miner_path}")
  add_dependencies(${name} velquor-miner velquor-testnode)
  gtest_discover_tests(${name} PROPERTIES LABELS "threaded" TIMEOUT 400)
endfunction()

# The real miner against the real test node.
velquor_miner_process_test(miner_e2e_test mining_e2e_test.cpp)

# --pause-on-battery with a fixture power-supply tree flipped under the
# running miner.
velquor_miner_process_test(miner_desktop_test desktop_e2e_test.cpp)

# Stopping, the log form, the password sources and the keys, as an
# operator meets them.
velquor_miner_process_test(miner_operator_test operator_e2e_test.cpp)

# The miner on a terminal of a given width, after a stop and a resize, and
# its log and journal forms.
velquor_miner_process_test(miner_terminal_test terminal_e2e_test.cpp)

# The monitoring API of the running miner: a real Prometheus scrapes it
# (Linux only), its token, its refusal of a public address, a flood.
# Labelled "api" (and "prometheus" for the scrape): ctest -L api.
find_program(VELQUOR_PROMETHEUS prometheus)
velquor_miner_process_test(miner_api_e2e_test api_e2e_test.cpp)
target_compile_definitions(miner_api_e2e_test PRIVATE
  VELQUOR_PROMETHEUS="$<IF:$<BOOL:${VELQUOR_PROMETHEUS}>,${VELQUOR_PROMETHEUS},>"
  VELQUOR_PROMTOOL="${velquor_promtool}" VELQUOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# A node whose certificate a private CA signed: --ca-file and --tls-pin.
velquor_miner_process_test(miner_private_ca_test private_ca_e2e_test.cpp)
target_compile_definitions(miner_private_ca_test PRIVATE VELQUOR_OPENSSL_COMMAND="${VELQUOR_OPENSSL_COMMAND}")

# The API's dashboard page in headless Chromium (Debian's chromium, found on
# PATH when the test runs; scripts/deps installs it), driven with Node.js.
velquor_miner_process_test(miner_dashboard_test dashboard_e2e_test.cpp)
target_compile_definitions(miner_dashboard_test PRIVATE
  VELQUOR_DASHBOARD_DRIVER="${CMAKE_CURRENT_LIST_DIR}/dashboard_driver.js")

# The password's ways in: the prompt on the controlling terminal, password
# files as Windows editors save them, the hints around a wallet.
velquor_miner_process_test(miner_password_test password_e2e_test.cpp)
