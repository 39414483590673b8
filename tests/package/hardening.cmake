# The programs as they ship: position-independent, bound at start, with stack
# canaries and fortified calls. readelf reads any ELF target's programs, so the
# ARM64 cross tree runs it too. Only the optimised, unsanitized hardened
# trees have all four (fortification needs the optimiser and stays out of the
# sanitizer builds, cmake/hardening.cmake).
if(VELQUOR_HARDENING AND VELQUOR_SANITIZER STREQUAL "" AND NOT VELQUOR_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  add_test(NAME package.hardening
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/hardening.sh
      $<TARGET_FILE:velquor-miner> $<TARGET_FILE:velquor-wallet>
      $<TARGET_FILE:velquor-bench> $<TARGET_FILE:velquor-testnode>)
  set_tests_properties(package.hardening PROPERTIES LABELS "package;no_asan" SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
