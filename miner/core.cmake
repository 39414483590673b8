# The mining core: shared state, node selection and publication, share
# submission, workers, supervisor and the wallet unlock that starts them.
# The node-level procedures that read and write the shared state (net/submit,
# net/selection) are part of it.
#
# The trust anchors are the program's choice: the miner links the embedded
# public roots (velquor_ca_bundle), test programs the test bundle, each named
# after velquor_net on the link line.
add_library(velquor_miner_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shared_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rom_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_reports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_server.cpp
  ${PROJECT_SOURCE_DIR}/net/submit.cpp
  ${PROJECT_SOURCE_DIR}/net/selection.cpp)
target_include_directories(velquor_miner_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velquor_miner_core
  PUBLIC velquor_hash velquor_code_memory velquor_thread_manners velquor_api_address velquor_payload velquor_net
         velquor_wallet
         nlohmann_json::nlohmann_json OpenSSL::Crypto CURL::libcurl Threads::Threads)
if(WIN32)
  # The monitoring API's sockets.
  target_link_libraries(velquor_miner_core PUBLIC ws2_32)
endif()
