# SPDX-License-Identifier: MIT
# `cmake --install` to a prefix lays out the tree a package holds, and the tree runs wherever
# it is moved: tavres finds its driver, and the driver its libraries, from their own folders.
# Its pkg-config file and CMake package name the moved tree's header and driver.
# Run as: cmake -DBUILD=... -DWORK=... -DDRIVER_DIR=... -DMAN_DIR=... -DDOC_DIR=...
#               -DINCLUDE_DIR=... -DLIB_DIR=... [-DEMULATOR=...] -P check_install.cmake
# (EMULATOR: what runs a cross build's tavres here, as CMAKE_CROSSCOMPILING_EMULATOR.)
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/temp)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed
                OUTPUT_QUIET RESULT_VARIABLE status)
expect_equal("${status}" 0 "cmake --install")
file(RENAME ${WORK}/installed ${WORK}/moved)

file(GLOB_RECURSE files RELATIVE ${WORK}/moved ${WORK}/moved/*)
list(SORT files)
set(expected
    bin/tavres
    ${DOC_DIR}/README.md.gz ${DOC_DIR}/changelog.gz ${DOC_DIR}/copyright
    ${DRIVER_DIR}/Brackwater.so ${DRIVER_DIR}/libTavCommon.so ${DRIVER_DIR}/libwin32layer.so
    ${INCLUDE_DIR}/brackwater/Brackwater.h
    ${LIB_DIR}/cmake/Brackwater/BrackwaterConfig.cmake
    ${LIB_DIR}/cmake/Brackwater/BrackwaterConfigVersion.cmake
    ${LIB_DIR}/pkgconfig/brackwater.pc
    ${MAN_DIR}/man1/tavres.1.gz ${MAN_DIR}/man3/brackwater.3.gz)
list(SORT expected)
expect_equal("${files}" "${expected}" "the installed tree")

# The moved tree alone: no library path, the default driver.
file(WRITE ${WORK}/source.txt "the source's content\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD
                        ${EMULATOR} ${WORK}/moved/bin/tavres copy ${WORK}/source.txt --temp ${WORK}/temp
                OUTPUT_VARIABLE response ERROR_VARIABLE errors RESULT_VARIABLE status)
expect_match("${status}|${errors}|${response}" "^0\\|\\|${WORK}/temp/QRX[0-9A-F]+\\.TMP\nFileCopy\\.txt\n$"
             "a copy by the moved tree's tavres")
string(REGEX REPLACE "\n.*" "" copy "${response}")
if(EXISTS "${copy}")
    file(READ "${copy}" copied)
    expect_equal("${copied}" "the source's content\n" "the copy")
endif()

# What the loader took, as it reports it: the three libraries from the moved tree.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH LD_DEBUG=libs
                        ${EMULATOR} ${WORK}/moved/bin/tavres name
                OUTPUT_QUIET ERROR_VARIABLE loader RESULT_VARIABLE status)
string(REGEX MATCHALL "calling init: [^\n]*(Brackwater|TavCommon|win32layer)[^\n]*" loaded "${loader}")
set(libraries "")
foreach(line IN LISTS loaded)
    string(REPLACE "calling init: " "" path "${line}")
    cmake_path(NORMAL_PATH path)
    list(APPEND libraries "${path}")
endforeach()
list(SORT libraries)
expect_equal("${status}|${libraries}"
    "0|${WORK}/moved/${DRIVER_DIR}/Brackwater.so;${WORK}/moved/${DRIVER_DIR}/libTavCommon.so;${WORK}/moved/${DRIVER_DIR}/libwin32layer.so"
    "the libraries that the moved tree's tavres loads")

# The moved tree's pkg-config file and CMake package: its header and its driver.
set(moved ${WORK}/moved)
find_program(PKG_CONFIG NAMES pkgconf pkg-config)
if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${moved}/${LIB_DIR}/pkgconfig)
    foreach(variable IN ITEMS includedir driver)
        execute_process(COMMAND ${PKG_CONFIG} --variable=${variable} brackwater
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
        cmake_path(NORMAL_PATH path)
        list(APPEND pkg_config_paths "${status}:${path}")
    endforeach()
    expect_equal("${pkg_config_paths}"
        "0:${moved}/${INCLUDE_DIR}/brackwater;0:${moved}/${DRIVER_DIR}/Brackwater.so"
        "what pkg-config names in the moved tree")
endif()
file(WRITE ${WORK}/package/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(host NONE)
find_package(Brackwater 5 REQUIRED)
get_target_property(include Brackwater::Brackwater INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "found: ${include}|${Brackwater_DRIVER}")
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/package -B ${WORK}/package/build
                        -DCMAKE_PREFIX_PATH=${moved}
                OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status)
string(REGEX MATCH "found: [^\n]*" found "${found}")
expect_equal("${status}|${found}${errors}"
    "0|found: ${moved}/${INCLUDE_DIR}/brackwater|${moved}/${DRIVER_DIR}/Brackwater.so"
    "what find_package(Brackwater) finds in the moved tree")

expect_no_failures("the installed tree")
