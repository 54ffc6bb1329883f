# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.20)
# The log record's one list (common/LogCalls.h) against the driver and the
# protocol's table: every row is logged by the driver, the driver logs through
# the rows alone, and docs/protocol.md's table lists each call with its step,
# no more and no fewer. The documents show a record's line as
# Brackwater.cpp:NNN, never a real number, which moves with the code.
#   cmake -DSOURCE_DIR=<the project> -P check_log_calls.cmake
# SOURCE_DIR may be a fixture tree with the same three files.
file(READ ${SOURCE_DIR}/common/LogCalls.h list_text)
file(READ ${SOURCE_DIR}/docs/protocol.md protocol)
file(GLOB driver_sources ${SOURCE_DIR}/Main/*.cpp ${SOURCE_DIR}/Main/*/*.cpp)
set(driver "")
foreach(source IN LISTS driver_sources)
    file(READ ${source} text)
    string(APPEND driver "${text}")
endforeach()

set(problems "")

# The steps' words, by their macro's name.
string(REGEX MATCHALL "#define BRACKWATER_STEP_[A-Z_]+ +\"[^\"]+\"" step_lines "${list_text}")
foreach(line IN LISTS step_lines)
    string(REGEX MATCH "BRACKWATER_STEP_([A-Z_]+) +\"([^\"]+)\"" _ "${line}")
    set(step_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

# The rows: X(identifier, "call", format..., BRACKWATER_STEP_NAME), one a line once the
# macro's continuations and comments are gone.
string(FIND "${list_text}" "#define BRACKWATER_LOG_CALLS(X)" body_start)
string(SUBSTRING "${list_text}" ${body_start} -1 body)
string(REGEX REPLACE "\\\\\n" " " body "${body}")
string(REGEX REPLACE "/\\*[^*]*\\*/" " " body "${body}")
string(REGEX REPLACE "[ ]+X\\(" "\nX(" body "${body}")
string(REGEX MATCHALL "\nX\\([^\n]*BRACKWATER_STEP_[A-Z_]+\\)" rows "${body}")
list(LENGTH rows row_count)
if(row_count EQUAL 0)
    message(FATAL_ERROR "no rows found in common/LogCalls.h")
endif()
set(listed "")
foreach(row IN LISTS rows)
    string(REGEX MATCH "X\\(([A-Za-z]+), \"([A-Za-z_]+)\"" _ "${row}")
    set(identifier ${CMAKE_MATCH_1})
    set(call ${CMAKE_MATCH_2})
    string(REGEX MATCH "BRACKWATER_STEP_([A-Z_]+)\\)$" _ "${row}")
    set(step "${step_${CMAKE_MATCH_1}}")
    if(step STREQUAL "")
        string(APPEND problems "  row ${identifier}: no step words for BRACKWATER_STEP_${CMAKE_MATCH_1}\n")
    endif()
    # The driver logs the row: Log<identifier>( or LOG_OPEN(<identifier>,
    string(REGEX MATCH "(Log${identifier}\\(|LOG_OPEN\\(${identifier},)" used "${driver}")
    if(NOT used)
        string(APPEND problems "  row ${identifier} (${call}, ${step}): the driver never logs it\n")
    endif()
    list(APPEND listed "${call} | ${step}")
endforeach()
list(REMOVE_DUPLICATES listed)

# The driver reaches TavLog only through the helper made from the list.
string(REGEX MATCHALL "TavLog\\(" direct "${driver}")
list(LENGTH direct direct_count)
if(NOT direct_count EQUAL 1)
    string(APPEND problems "  Main/ calls TavLog ${direct_count} times; only the list's helper may\n")
endif()

# The protocol's table: the rows after the log-calls marker, `Call(...)` | step | when.
string(FIND "${protocol}" "<!-- log-calls:" marker)
if(marker EQUAL -1)
    message(FATAL_ERROR "docs/protocol.md has no <!-- log-calls: --> table")
endif()
string(SUBSTRING "${protocol}" ${marker} -1 after)
string(REGEX MATCH "\\| Record \\| Step \\| When \\|\n\\|---\\|---\\|---\\|\n(\\|[^\n]*\n)+" table
       "${after}")
string(REPLACE ";" "," table "${table}") # a list's separator, in CMake
string(REGEX MATCHALL "\\| `[A-Za-z_]+\\([^\n]*\n" table_rows "${table}")
set(documented "")
foreach(row IN LISTS table_rows)
    string(REGEX MATCH "^\\| `([A-Za-z_]+)\\([^|]*\\| ([^|]+) \\|" _ "${row}")
    list(APPEND documented "${CMAKE_MATCH_1} | ${CMAKE_MATCH_2}")
endforeach()
list(REMOVE_DUPLICATES documented)

foreach(entry IN LISTS listed)
    if(NOT entry IN_LIST documented)
        string(APPEND problems "  in common/LogCalls.h but not in docs/protocol.md's table: ${entry}\n")
    endif()
endforeach()
foreach(entry IN LISTS documented)
    if(NOT entry IN_LIST listed)
        string(APPEND problems "  in docs/protocol.md's table but not in common/LogCalls.h: ${entry}\n")
    endif()
endforeach()

# A record in a document shows Brackwater.cpp:NNN.
file(GLOB_RECURSE documents ${SOURCE_DIR}/*.md ${SOURCE_DIR}/include/*.in ${SOURCE_DIR}/host/*.in)
foreach(document IN LISTS documents)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${document})
    if(shown MATCHES "^(build|out|dist|tests/fixtures)/")
        continue()
    endif()
    file(READ ${document} text)
    if(text MATCHES "Brackwater\\.cpp:[0-9]")
        string(APPEND problems "  ${shown} shows a real line (Brackwater.cpp:NNN is the form)\n")
    endif()
endforeach()

if(NOT problems STREQUAL "")
    message(FATAL_ERROR "The log record's list, the driver and the protocol disagree:\n${problems}")
endif()
list(LENGTH listed count)
message(STATUS "${row_count} rows, ${count} calls with their steps, the same in the driver and the table")
