# SPDX-License-Identifier: MIT
# Compares the names that a module defines in its dynamic symbol table with
# the EXPORTS list of its .def file; or, without DEF, checks that every name
# it exports is a C name (no C++ name, which would be an internal one).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/DefExports.cmake)
find_program(NM NAMES nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ ]+" name "${line}")
    list(APPEND exported ${name})
endforeach()
list(SORT exported)

if(NOT DEFINED DEF)
    list(FILTER exported INCLUDE REGEX "^_Z")
    if(exported)
        message(FATAL_ERROR "${MODULE} exports C++ names: [${exported}]")
    endif()
    return()
endif()
brackwater_def_exports(${DEF} expected)
list(SORT expected)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "${MODULE} exports [${exported}], expected [${expected}]")
endif()
message(STATUS "exports: ${exported}")
