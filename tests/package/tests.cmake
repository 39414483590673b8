# Tests of what gets installed: the manual pages, the service unit and the
# Debian package. They start the programs of this build, so a cross build
# (whose programs need an emulator, and whose package is for another
# architecture) leaves them out. None of them adds anything a sanitizer could
# check, so the sanitizer runs leave them out too (label no_asan).
set(velquor_package_tests ${PROJECT_SOURCE_DIR}/tests/package)

add_test(NAME package.manual_pages
  COMMAND bash ${velquor_package_tests}/manual_pages.sh ${PROJECT_SOURCE_DIR}/man
    $<TARGET_FILE:velquor-miner> $<TARGET_FILE:velquor-wallet>
    $<TARGET_FILE:velquor-bench> $<TARGET_FILE:velquor-testnode>)

add_test(NAME package.service_unit
  COMMAND bash ${velquor_package_tests}/service_unit.sh
    ${PROJECT_SOURCE_DIR}/contrib/systemd/velquor-miner.service $<TARGET_FILE:velquor-miner>
    ${VELQUOR_MAN_TREE})

add_test(NAME package.install_tree
  COMMAND bash ${velquor_package_tests}/install_tree.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
    ${PROJECT_SOURCE_DIR}/contrib)

# Packs the release tree as it is: the build is done when ctest runs.
add_test(NAME package.debian_package
  COMMAND bash ${velquor_package_tests}/debian_package.sh ${PROJECT_BINARY_DIR}/CPackConfig.cmake
    ${CMAKE_CPACK_COMMAND} ${PROJECT_SOURCE_DIR}/README.md)

add_test(NAME package.maintainer_scripts
  COMMAND bash ${velquor_package_tests}/maintainer_scripts.sh
    ${PROJECT_SOURCE_DIR}/contrib/systemd/velquor-miner.service ${PROJECT_SOURCE_DIR}/packaging/debian)

set_tests_properties(package.manual_pages package.service_unit package.install_tree package.debian_package
  package.maintainer_scripts PROPERTIES LABELS "package;no_asan" SKIP_RETURN_CODE 77 TIMEOUT 120)
