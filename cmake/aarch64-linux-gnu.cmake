# Cross build for 64-bit ARM Linux with Debian's cross compiler and the arm64
# multiarch libraries (dpkg --add-architecture arm64; see scripts/cross-arm64).
# Programs built here run under qemu-user: CTest starts every test through the
# emulator, and tests that start our own programs start them through it too
# (cmake/test_programs.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELQUOR_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${VELQUOR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELQUOR_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELQUOR_TRIPLET})

# Libraries and headers from the target's multiarch folders only; programs
# (openssl, node) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELQUOR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VELQUOR_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The programs run on the arm64 multiarch runtime (libc6:arm64 and the -dev
# packages' libraries under /lib/aarch64-linux-gnu), loader included: "-L /".
# The cross toolchain's own copy in /usr/aarch64-linux-gnu is only for
# linking; its loader is a different glibc build from the multiarch libc that
# the programs' other libraries need, and with the two mixed every
# pthread_create spins forever.
find_program(VELQUOR_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELQUOR_QEMU} -L /)
