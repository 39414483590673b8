# cmake -DNM=<nm> -DLIBRARY=<libvelquor.so> -DEXPORTS=<hash/exports.txt> -P check_exports.cmake
# Fails unless the library's defined dynamic symbols are exactly the names
# hash/exports.txt lists (the entry points of hash/velquor.h).
get_filename_component(hash_dir "${EXPORTS}" DIRECTORY)
include(${hash_dir}/exports.cmake)
velquor_read_exports("${EXPORTS}" expected wasm_only)
if(NOT expected)
  message(FATAL_ERROR "no names in ${EXPORTS}")
endif()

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
