# SPDX-License-Identifier: MIT
# The Windows build's test setting, included by tests/CMakeLists.txt.
#
# GoogleTest is built from Debian's sources with the cross compiler. Every
# test program runs under the Wine of the build's architecture, through
# CMake's crosscompiling emulator (gtest_discover_tests and add_test honour
# it), in a Wine prefix of this build tree's own that the build makes quietly:
# no display, no Mono or Gecko installer, no menu entries, no network.
set(BRACKWATER_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${BRACKWATER_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${BRACKWATER_GOOGLETEST_SOURCE}: "
                        "run scripts/install-deps windows")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${BRACKWATER_GOOGLETEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)

# The test programs and the test TavCommon.dll share a folder of their own.
set(BRACKWATER_TEST_BIN ${PROJECT_BINARY_DIR}/bin/tests)

# The Wine of the build's architecture: a 64-bit build runs under the 64-bit
# loader, wine64, in a 64-bit prefix (Debian keeps that loader off the PATH,
# in /usr/lib/wine); a 32-bit build under the wine command's 32-bit loader.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(wine_names wine64)
    set(wine_architecture WINEARCH=win64)
else()
    set(wine_names wine)
    set(wine_architecture "")
endif()

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(BRACKWATER_WINE NAMES ${wine_names} PATHS /usr/lib/wine REQUIRED)
    find_program(BRACKWATER_WINESERVER wineserver REQUIRED)
    set(BRACKWATER_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
    if(wine_architecture)
        # The programs that Wine itself starts (wineboot's) take the same loader.
        list(APPEND wine_architecture WINELOADER=${BRACKWATER_WINE})
    endif()
    set(wine_environment
        ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
        WINEPREFIX=${BRACKWATER_WINEPREFIX} ${wine_architecture} WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_environment} ${BRACKWATER_WINE})
    # Test discovery runs the programs as CTest starts, so the prefix is made by the build.
    add_custom_command(OUTPUT ${BRACKWATER_WINEPREFIX}/system.reg
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i
        COMMAND ${wine_environment} ${BRACKWATER_WINESERVER} -w
        COMMENT "Making the Wine prefix of the tests"
        USES_TERMINAL)
    add_custom_target(wine_prefix ALL DEPENDS ${BRACKWATER_WINEPREFIX}/system.reg)

    # The first program of a Wine session starts the server and its service
    # processes, and they keep that program's output open until the session
    # ends: CTest would charge the whole suite's time (minutes on a busy
    # machine) to whichever test came first, and could time it out. So a
    # fixture starts the session first, writing nowhere, and ends it after
    # the last test. Should CTest itself be killed, the server still ends a
    # minute after its last program.
    add_test(NAME wine_session_start
        COMMAND ${wine_environment} sh -c "exec </dev/null >/dev/null 2>&1 && \
'${BRACKWATER_WINESERVER}' -p60 && '${BRACKWATER_WINE}' wineboot")
    add_test(NAME wine_session_end
        COMMAND ${wine_environment} ${BRACKWATER_WINESERVER} -k)
    set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session)
    set_tests_properties(wine_session_end PROPERTIES FIXTURES_CLEANUP wine_session)
    set(BRACKWATER_TEST_FIXTURES wine_session)
endif()

# brackwater-check.exe (made before this file is read, so run through the emulator by name)
# as an operator runs it, here under Wine: no check may FAIL, and each SKIP must be for one of
# the Wine limits that the program itself lists (--wine-limits, written to a file first).
# Given no allowed reason at all, the same run must count its skips as not allowed.
set(wine_limits ${CMAKE_CURRENT_BINARY_DIR}/wine-limits.txt)
add_test(NAME brackwater_check_lists_the_wine_limits
    COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DCHECK=$<TARGET_FILE:brackwater_check> -DOUTPUT=${wine_limits}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check/wine_limits.cmake)
set_tests_properties(brackwater_check_lists_the_wine_limits PROPERTIES
    FIXTURES_SETUP brackwater_check_wine_limits)
add_test(NAME brackwater_check_under_wine
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:brackwater_check>
            --allowed-skips ${wine_limits})
set_property(TEST brackwater_check_under_wine APPEND PROPERTY
    FIXTURES_REQUIRED brackwater_check_wine_limits)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/no-allowed-skips.txt "# no reason allowed\n")
add_test(NAME brackwater_check_counts_other_skips
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:brackwater_check>
            --allowed-skips ${CMAKE_CURRENT_BINARY_DIR}/no-allowed-skips.txt)
set_tests_properties(brackwater_check_counts_other_skips PROPERTIES
    PASS_REGULAR_EXPRESSION "\\(([1-9][0-9]*) of the skips for a reason not allowed\\)")
add_test(NAME brackwater_check_json_holds_every_result
    COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DCHECK=$<TARGET_FILE:brackwater_check> -P ${CMAKE_CURRENT_SOURCE_DIR}/check/json.cmake)
if(BRACKWATER_TEST_FIXTURES)
    set_property(TEST brackwater_check_under_wine brackwater_check_counts_other_skips
        brackwater_check_lists_the_wine_limits brackwater_check_json_holds_every_result
        APPEND PROPERTY FIXTURES_REQUIRED ${BRACKWATER_TEST_FIXTURES})
endif()
