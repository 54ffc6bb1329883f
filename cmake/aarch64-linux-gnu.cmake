# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit Arm Linux with Debian's aarch64 cross compilers.
# The programs link against the cross packages' C library and runtimes in
# /usr/aarch64-linux-gnu, and against GoogleTest and Google Benchmark from their
# arm64 multiarch packages in /usr/lib/aarch64-linux-gnu (headers in /usr/include).
# They run on this machine under qemu-user, which the tests use as their emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump)
set(CMAKE_STRIP aarch64-linux-gnu-strip)

# The arm64 multiarch packages' headers lie beside the host's own in /usr/include:
# searched after the cross C library's, so that only what the cross tree lacks
# (gtest/, benchmark/) comes from there.
set(CMAKE_C_FLAGS_INIT "-idirafter /usr/include")
set(CMAKE_CXX_FLAGS_INIT "-idirafter /usr/include")

# The cross tree first, then the multiarch folders of the whole system (programs
# from this machine: cmake, sh, clang-format).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run against the arm64 multiarch C library in /lib/aarch64-linux-gnu, as
# they would on an arm64 Debian system. -L / keeps qemu from looking up absolute paths
# in another tree first: with -L /usr/aarch64-linux-gnu, "/" itself and every path that
# also exists there (/lib, /etc) would open the cross tree's, not this machine's.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
