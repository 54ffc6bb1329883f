# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit Windows with Debian's x86_64 MinGW-w64 compilers;
# the programs run under 64-bit Wine. A 64-bit host process loads this build.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRACKWATER_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW.cmake)
