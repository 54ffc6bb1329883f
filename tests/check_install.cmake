# `cmake --install` to a prefix lays out the tree a package holds, and the tree runs wherever
# it is moved: tavres finds its driver, and the driver its libraries, from their own folders.
# Run as: cmake -DBUILD=... -DWORK=... -DDRIVER_DIR=... -DMAN_DIR=... -DDOC_DIR=...
#               [-DEMULATOR=...] -P check_install.cmake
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
    ${MAN_DIR}/man1/tavres.1.gz)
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

expect_no_failures("the installed tree")
