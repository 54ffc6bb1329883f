# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit Windows with Debian's i686 MinGW-w64 compilers;
# the programs run under 32-bit Wine. A 32-bit host process loads this build.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BRACKWATER_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW.cmake)
