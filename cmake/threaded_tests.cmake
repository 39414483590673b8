# velquor_threaded_tests: the programs of every test labelled "threaded" and,
# through their own dependencies, every program those tests start. The
# ThreadSanitizer step runs only those tests (ctest -L threaded), so it builds
# this target instead of the whole tree, about a quarter less compiling.
#
# The list is gathered where the tests are declared: gtest_discover_tests is
# wrapped so that a program whose tests carry the label joins the target.
# Tests that get the label some other way (add_test, or set_tests_properties
# in a file ctest reads) must belong to a program that also passes it here;
# otherwise ctest finds no program, or no discovered tests, for them.
add_custom_target(velquor_threaded_tests)

function(gtest_discover_tests target)
  # A call forwarded through ARGN loses the bounds of an argument that is a
  # list itself ("threaded;api"); refuse one rather than mis-forward it.
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    if(ARGV${i} MATCHES ";")
      message(FATAL_ERROR "gtest_discover_tests(${target}): list argument \"${ARGV${i}}\" cannot be forwarded")
    endif()
  endforeach()
  list(FIND ARGN LABELS labels_at)
  list(FIND ARGN threaded threaded_at)
  if(labels_at GREATER_EQUAL 0 AND threaded_at GREATER labels_at)
    add_dependencies(velquor_threaded_tests ${target})
  endif()
  _gtest_discover_tests(${target} ${ARGN})
endfunction()
