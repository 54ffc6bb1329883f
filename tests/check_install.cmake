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
set(installed ${WORK}/installed)

# The manual pages name the installed driver and documents, and nothing of the build.
function(page_text page out_var)
    execute_process(COMMAND gzip -dc ${installed}/${MAN_DIR}/${page} OUTPUT_VARIABLE text)
    string(REPLACE "\\:" "" text "${text}") # the break points after a folder's slash
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
foreach(page IN ITEMS man1/tavres.1.gz man3/brackwater.3.gz)
    page_text(${page} text)
    string(REGEX MATCHALL "[^ \n\"(]*/Brackwater\\.so" drivers "${text}")
    list(FILTER drivers INCLUDE REGEX "^/")
    list(REMOVE_DUPLICATES drivers)
    expect_equal("${drivers}" "${installed}/${DRIVER_DIR}/Brackwater.so" "the driver that ${page} names")
    string(REGEX MATCHALL "${installed}/${DOC_DIR}/[^ \n\"]+" documents "${text}")
    if(NOT documents)
        list(APPEND failures "${page} names no document")
    endif()
    foreach(document IN LISTS documents)
        if(NOT EXISTS "${document}")
            list(APPEND failures "${page} names ${document}, which is not installed")
        endif()
    endforeach()
endforeach()
page_text(man1/tavres.1.gz text)
expect_text("${text}" "${installed}/${DOC_DIR}/docs/accounts.md.gz" "tavres(1)'s pointer to the accounts")

# Every relative link of the shipped documents names a file of the tree.
file(GLOB_RECURSE documents RELATIVE ${installed}/${DOC_DIR} ${installed}/${DOC_DIR}/*.md
     ${installed}/${DOC_DIR}/*.md.gz)
set(links 0)
foreach(document IN LISTS documents)
    if(document MATCHES "\\.gz$")
        execute_process(COMMAND gzip -dc ${installed}/${DOC_DIR}/${document} OUTPUT_VARIABLE text)
    else()
        file(READ ${installed}/${DOC_DIR}/${document} text)
    endif()
    get_filename_component(folder ${installed}/${DOC_DIR}/${document} DIRECTORY)
    # Brackets and semicolons would be read as list syntax; none is needed to find a link.
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "[" "<" text "${text}")
    string(REPLACE "]" ">" text "${text}")
    string(REGEX MATCHALL ">\\([^) \n]+\\)" targets "${text}")
    foreach(target IN LISTS targets)
        string(REGEX REPLACE "^>\\(([^)#]*).*$" "\\1" file "${target}")
        if(file STREQUAL "" OR file MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:")
            continue()
        endif()
        math(EXPR links "${links} + 1")
        if(NOT EXISTS ${folder}/${file})
            list(APPEND failures "${document} links ${file}, which is not installed")
        endif()
    endforeach()
endforeach()
if(links LESS 20)
    list(APPEND failures "the shipped documents hold only ${links} links to files")
endif()

# pkg-config names the installed header and driver by clean paths.
find_program(PKG_CONFIG NAMES pkgconf pkg-config)
if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${installed}/${LIB_DIR}/pkgconfig)
    execute_process(COMMAND ${PKG_CONFIG} --cflags brackwater
                    OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    execute_process(COMMAND ${PKG_CONFIG} --variable=driver brackwater
                    OUTPUT_VARIABLE driver OUTPUT_STRIP_TRAILING_WHITESPACE)
    expect_equal("${status}|${cflags}|${driver}"
        "0|-I${installed}/${INCLUDE_DIR}/brackwater|${installed}/${DRIVER_DIR}/Brackwater.so"
        "what pkg-config names in the installed tree")
endif()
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
    ${MAN_DIR}/man1/tavres.1.gz ${MAN_DIR}/man3/brackwater.3.gz
    share/bash-completion/completions/tavres
    ${DOC_DIR}/SECURITY.md ${DOC_DIR}/docs/accounts.md.gz ${DOC_DIR}/docs/hardening.md.gz
    ${DOC_DIR}/docs/install.md.gz ${DOC_DIR}/docs/protocol.md.gz ${DOC_DIR}/docs/windows.md.gz
    share/doc/brackwater-dev/changelog.gz share/doc/brackwater-dev/copyright)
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

# The installed bash completion: commands, a command's options, a value's folders.
function(complete out_var)
    list(LENGTH ARGN count)
    math(EXPR current "${count}")
    list(JOIN ARGN " " words)
    execute_process(COMMAND bash -c "source '${WORK}/moved/share/bash-completion/completions/tavres'
COMP_WORDS=(tavres ${words}); COMP_CWORD=${current}; _tavres; printf '%s\\n' \"\${COMPREPLY[@]}\""
                    WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE completed RESULT_VARIABLE status)
    string(STRIP "${completed}" completed)
    string(REPLACE "\n" ";" completed "${completed}")
    set(${out_var} "${status}|${completed}" PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${WORK}/folder-one)
complete(commands pr)
expect_equal("${commands}" "0|probe" "the completion of a command")
complete(commands "''")
foreach(command IN ITEMS copy probe help)
    if(NOT "${commands};" MATCHES "[|;]${command};")
        list(APPEND failures "the completion of no word offers no ${command}: ${commands}")
    endif()
endforeach()
complete(options --)
foreach(option IN ITEMS --help --version --user --temp)
    if(NOT "${options};" MATCHES "[|;]${option};")
        list(APPEND failures "the completion of an option before the command offers no ${option}: ${options}")
    endif()
endforeach()
complete(options copy source.txt --re)
expect_equal("${options}" "0|--response" "the completion of copy's options")
complete(options probe x --)
expect_equal("${options}"
             "0|--driver;--log;--help;--quiet;--verbose;--json;--user;--domain;--password-file;--logon-type;--logon-provider"
             "the completion of probe's options")
complete(folders copy source.txt --temp folder-)
expect_equal("${folders}" "0|folder-one" "the completion of --temp's folder")

# The moved tree's pkg-config file, with --define-prefix, and CMake package: its header and its driver.
set(moved ${WORK}/moved)
if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${moved}/${LIB_DIR}/pkgconfig)
    set(pkg_config_paths "")
    foreach(variable IN ITEMS includedir driver)
        execute_process(COMMAND ${PKG_CONFIG} --define-prefix --variable=${variable} brackwater
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
        list(APPEND pkg_config_paths "${status}:${path}")
    endforeach()
    expect_equal("${pkg_config_paths}"
        "0:${moved}/${INCLUDE_DIR}/brackwater;0:${moved}/${DRIVER_DIR}/Brackwater.so"
        "what pkg-config --define-prefix names in the moved tree")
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
