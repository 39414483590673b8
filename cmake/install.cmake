# Installation and the Debian package.
#
#   cmake --install build/release [--prefix DIR]
#       the programs in bin/, the manual pages in share/man/man1/, the
#       Prometheus and Grafana files of contrib/ in share/velquor-miner/, the
#       service unit in lib/systemd/system/, the copyright, changelog and
#       README in share/doc/velquor-miner/;
#   cpack -G DEB --config build/release/CPackConfig.cmake
#       the same under /usr (the unit in /lib/systemd/system), as
#       velquor-miner_VERSION_ARCH.deb.
include(GNUInstallDirs)

set(velquor_programs velquor-miner velquor-wallet velquor-bench velquor-testnode)
set(velquor_installed_programs "")
foreach(program IN LISTS velquor_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND velquor_installed_programs ${program})
  endif()
endforeach()
# The Windows programs are packed as a zip by scripts/cross windows.
if(WIN32)
  return()
endif()
if(VELQUOR_BUILD_TESTS)
  include(${PROJECT_SOURCE_DIR}/tests/package/hardening.cmake)
endif()

# Manual pages and the changelog go in compressed, without a time stamp in the
# gzip header, so that the same sources give the same package bytes. The
# pages are laid out as a manual tree (build/man/man1) that `man` and the
# tests can be pointed at.
find_program(VELQUOR_GZIP gzip REQUIRED)
set(velquor_compressed "")
function(velquor_compress source output)
  get_filename_component(dir ${output} DIRECTORY)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${VELQUOR_GZIP} -9nf ${plain}
    DEPENDS ${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY VELQUOR_COMPRESSED ${output})
endfunction()
set(VELQUOR_MAN_TREE ${PROJECT_BINARY_DIR}/man)
foreach(program IN LISTS velquor_installed_programs)
  velquor_compress(${PROJECT_SOURCE_DIR}/man/${program}.1 ${VELQUOR_MAN_TREE}/man1/${program}.1.gz)
  install(FILES ${VELQUOR_MAN_TREE}/man1/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
velquor_compress(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
velquor_compress(${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/doc/README.md.gz)
get_property(velquor_compressed GLOBAL PROPERTY VELQUOR_COMPRESSED)
add_custom_target(velquor_compressed_docs ALL DEPENDS ${velquor_compressed})

set(velquor_docdir ${CMAKE_INSTALL_DATADIR}/doc/velquor-miner)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
  ${PROJECT_BINARY_DIR}/doc/README.md.gz DESTINATION ${velquor_docdir})

# contrib/ as it is, but for the service unit, which goes where systemd looks
# for the units of installed software: /lib/systemd/system for the package
# (and any install to /usr), PREFIX/lib/systemd/system otherwise (systemd
# reads /usr/local/lib/systemd/system too). There it names the miner by its
# installed path. (Edited where it was installed, so that installs running at
# once, such as a package build beside a test install, share no file.)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velquor-miner
  PATTERN systemd EXCLUDE)
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /lib/systemd/system)
  endif()
  file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"${PROJECT_SOURCE_DIR}/contrib/systemd/velquor-miner.service\")
  set(unit \"\$ENV{DESTDIR}\${unit_dir}/velquor-miner.service\")
  file(READ \"\${unit}\" text)
  string(REPLACE \"ExecStart=/usr/bin/velquor-miner \" \"ExecStart=\${bindir}/velquor-miner \" text \"\${text}\")
  file(WRITE \"\${unit}\" \"\${text}\")
")

# The Debian package. Its dependencies are read from the shared libraries the
# programs link (dpkg-shlibdeps); the binaries are stripped on the way in.
set(VELQUOR_DEB_MAINTAINER "Velquor Miner Developers <developers@velquor.network>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquor-miner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velquor")
set(CPACK_PACKAGE_CONTACT "${VELQUOR_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CPU miner for the Velquor proof-of-work network")
set(CPACK_PACKAGE_DESCRIPTION
"velquor-miner opens a wallet's Ed25519 key with its password, takes work
from the first node that hands it out, hashes it on every core with the
memory-hard velquor hash and submits the signed hits over HTTPS. It runs
on a terminal with a live hash-rate line or unattended under systemd.

The package also holds velquor-wallet (creates and shows wallets),
velquor-bench (measures the hash rate offline) and velquor-testnode (a
local node to try the miner against), a systemd unit and files for
watching a fleet with Prometheus and Grafana.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The unit's maintainer scripts, as dh_installsystemd --no-enable --no-start
# writes them: installing or upgrading never enables, starts or restarts the
# service; removing stops it and masks what an administrator enabled, purging
# removes those links.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)

if(VELQUOR_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/package/tests.cmake)
endif()
