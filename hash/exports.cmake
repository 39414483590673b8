# velquor_read_exports(FILE ALL WASM): the names hash/exports.txt lists, all
# of them into ALL and those marked "wasm" into WASM. Included by
# hash/CMakeLists.txt and by the export test, in script mode too.
function(velquor_read_exports file all_var wasm_var)
  file(STRINGS "${file}" lines REGEX "^[A-Za-z_]")
  set(all)
  set(wasm)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)([ \t]+wasm)?[ \t]*$")
      message(FATAL_ERROR "${file}: not a name (and \"wasm\"): ${line}")
    endif()
    list(APPEND all ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2)
      list(APPEND wasm ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${all_var} ${all} PARENT_SCOPE)
  set(${wasm_var} ${wasm} PARENT_SCOPE)
endfunction()
