# cmake -DNM=<nm> -DOBJECTS=<a.o;b.o> -P check_isa_linkage.cmake
# Fails when an object compiled with AVX2 or AVX-512 enabled defines code with
# external linkage. The linker keeps one copy of a weak (inline) function for
# the whole program, and if it kept the vector object's copy every caller
# would run AVX-512 code, also on CPUs without it. The objects come from an
# unoptimised build, where inline functions are not folded away.
set(bad)
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C --defined-only ${object}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # T: code, W: weak code (inline functions), i: indirect functions.
    if(line MATCHES "^[0-9a-fA-F]* +[TWi] +(.+)$")
      list(APPEND bad "${object}: ${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "code with external linkage in vector objects:\n  ${shown}")
endif()
list(LENGTH OBJECTS n)
message(STATUS "no code with external linkage in ${n} vector objects")
