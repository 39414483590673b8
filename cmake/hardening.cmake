# Hardened programs by default, in every tree (native, ARM64, Windows): the
# miner is a network client that holds a wallet key and generates machine code
# at run time, so a stack overrun should end in an abort, not in a jump.
#
#   -fstack-protector-strong   a canary in every function with a local array
#                              or an address-taken local;
#   -D_FORTIFY_SOURCE=2        the checked __*_chk forms of memcpy, snprintf and
#                              the rest where the size is known (it needs the
#                              optimiser, so only in the optimised build types);
#   -z relro -z now            relocations done at start, then read-only (ELF);
#   PIE                        programs load at a random address (ELF), and on
#                              Windows the linker's dynamic-base and
#                              high-entropy address space.
#
# VELQUOR_HARDENING=OFF gives the plain build, to compare against.
option(VELQUOR_HARDENING "stack protector, fortified calls, RELRO/BIND_NOW and PIE" ON)
if(NOT VELQUOR_HARDENING OR MSVC)
  return()
endif()

include(CheckPIESupported)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(OUTPUT_VARIABLE velquor_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED AND NOT WIN32)
  message(WARNING "the linker cannot make position-independent programs: ${velquor_pie_output}")
endif()

add_compile_options(-fstack-protector-strong)
# Fortification is a checked libc: under a sanitizer, which intercepts the
# same calls, it only gets in the way. A -D_FORTIFY_SOURCE given from outside
# (dpkg-buildflags' CPPFLAGS) is left as it is.
if(VELQUOR_SANITIZER STREQUAL "" AND NOT VELQUOR_FUZZ
   AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

if(WIN32)
  # MinGW: the stack protector's and the fortified calls' runtime is libssp,
  # which -fstack-protector-strong on the link line pulls in (statically, with
  # the rest). PE has no RELRO; dynamic base and high entropy are the loader's
  # address randomisation.
  add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat)
else()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
