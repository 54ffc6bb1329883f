# SPDX-License-Identifier: MIT
# How a test or a benchmark starts a program of this build: through the emulator of a
# cross build (CMAKE_CROSSCOMPILING_EMULATOR, its program found on this machine), or as it
# is. CTest puts the emulator before each test's own program itself; a program that a test
# starts, tavres say, is started through the words of the generated header
# BrackwaterEmulator.h (target brackwater_emulator).
set(BRACKWATER_EMULATOR_WORDS "")
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32)
    set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(POP_FRONT emulator program)
    find_program(BRACKWATER_EMULATOR ${program} REQUIRED)
    foreach(word IN ITEMS ${BRACKWATER_EMULATOR} ${emulator})
        string(APPEND BRACKWATER_EMULATOR_WORDS "\"${word}\", ")
    endforeach()
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/BrackwaterEmulator.h CONTENT [[
/* The words that start a program of this build before its own path: the emulator and
 * its options, each a string followed by a comma; none where programs run as they are. */
#ifndef BRACKWATER_EMULATOR_H
#define BRACKWATER_EMULATOR_H
#define BRACKWATER_EMULATOR_WORDS @BRACKWATER_EMULATOR_WORDS@
#endif
]] @ONLY)
add_library(brackwater_emulator INTERFACE)
target_include_directories(brackwater_emulator INTERFACE ${PROJECT_BINARY_DIR}/generated)
