# cmake -DNM=<nm> -DLIBRARY=<libvelquor.so> -P check_exports.cmake
# Fails unless the library's defined dynamic symbols are exactly the entry
# points of hash/velquor.h.
set(expected
  get_out_ptr get_rom_ptr get_salt_ptr
  velquor_build_rom velquor_hash velquor_hash_payload velquor_selftest
  velquor_batch_lanes velquor_simd_path velquor_hash_payload_batch
  velquor_code_size velquor_hash_payload_batch_compiled velquor_compiled_in_use
  wasm_build_rom wasm_hash wasm_hash_payload)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "libvelquor.so exports\n  ${found}\nexpected exactly\n  ${expected}")
endif()
message(STATUS "exports exactly: ${found}")
