# SPDX-License-Identifier: MIT
# Two builds of one commit give the same bytes, wherever they are built:
#   - the time of the build is the commit's: SOURCE_DATE_EPOCH as the environment gives it,
#     else the commit's time from git. It dates the manual page and the Debian changelog, and
#     CPack takes the archives' file times from it;
#   - no build or source path goes into a binary (__FILE__, debug information);
#   - a Windows image carries no link time (its PE header's time stamp is zero).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(BRACKWATER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE status
                        OUTPUT_VARIABLE BRACKWATER_SOURCE_DATE_EPOCH ERROR_QUIET
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(NOT BRACKWATER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        string(TIMESTAMP BRACKWATER_SOURCE_DATE_EPOCH "%s" UTC)
        message(WARNING "No commit time from git and no SOURCE_DATE_EPOCH: the packages are "
                        "dated now, and two builds differ")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${BRACKWATER_SOURCE_DATE_EPOCH}") # for string(TIMESTAMP)
endif()
string(TIMESTAMP BRACKWATER_DATE "%Y-%m-%d" UTC)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(
        "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
        "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
endif()
if(MINGW)
    add_link_options(LINKER:--no-insert-timestamp)
endif()
