# SPDX-License-Identifier: MIT
# What the MinGW-w64 toolchain files share: Debian's cross compilers of one
# architecture (their posix-threads variant, which std::thread and std::mutex
# need), its binary tools, its sysroot, and static runtimes.
#
# The C and C++ runtimes and the threads library are linked statically, so
# that Brackwater.dll needs nothing beyond the system's own DLLs and
# TavCommon.dll. Programs built here run on this machine under Wine, which
# the tests use as their emulator.
#
# Set before including: CMAKE_SYSTEM_PROCESSOR and BRACKWATER_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${BRACKWATER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRACKWATER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRACKWATER_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${BRACKWATER_MINGW_TRIPLET}-dlltool)
set(CMAKE_OBJDUMP ${BRACKWATER_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${BRACKWATER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(brackwater_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${brackwater_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${brackwater_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${brackwater_static_runtime}")
unset(brackwater_static_runtime)
