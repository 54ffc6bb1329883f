# SPDX-License-Identifier: MIT
# The manual page tavres(1) against the tool itself:
#   - groff renders it with every warning enabled, and warns of nothing;
#   - it has the sections a manual page is read by;
#   - every command and option that the tool's help and its commands' help list is a tagged
#     entry of the page's COMMANDS or OPTIONS, and every entry there is one the tool knows.
# Run as: cmake [-DEMULATOR=...] -DTAVRES=... -DPAGE=.../tavres.1 -P check_manpage.cmake
# (EMULATOR: what runs a cross build's tavres here, as CMAKE_CROSSCOMPILING_EMULATOR.)
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)

execute_process(COMMAND groff -man -ww -z ${PAGE} RESULT_VARIABLE status ERROR_VARIABLE warnings)
expect_equal("${status}|${warnings}" "0|" "groff -man -ww")

# The page's source, each line a list item; the roff escapes that options are written with dropped.
file(STRINGS ${PAGE} lines)
set(sections "")
set(section "")
set(tagged FALSE)
foreach(line IN LISTS lines)
    string(REPLACE "\\-" "-" line "${line}")
    if(line MATCHES "^\\.SH \"?([^\"]+)\"?$")
        set(section "${CMAKE_MATCH_1}")
        list(APPEND sections "${section}")
    elseif(line STREQUAL ".TP")
        set(tagged TRUE)
    elseif(tagged)
        set(tagged FALSE)
        # The first word of the tag line: ".B name", ".BI --temp \" dir\"".
        if(line MATCHES "^\\.[A-Z]+ \"?([^ \"]+)")
            list(APPEND tags_${section} "${CMAKE_MATCH_1}")
        endif()
    endif()
    if(section STREQUAL "ENVIRONMENT")
        string(APPEND environment "${line}\n")
    endif()
endforeach()
expect_equal("${sections}"
    "NAME;SYNOPSIS;DESCRIPTION;COMMANDS;OPTIONS;EXIT STATUS;ENVIRONMENT;FILES;EXAMPLES;SEE ALSO"
    "the page's sections")
expect_text("${environment}" "TAVCOMMON_LOG" "ENVIRONMENT")

# What the tool lists: the commands of its help, and the options of every help it gives.
function(help out_var)
    execute_process(COMMAND ${EMULATOR} ${TAVRES} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "tavres ${ARGN} --help failed (${status})")
    endif()
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
help(tool_help)
string(REGEX REPLACE ".*\ncommands:\n" "" command_lines "${tool_help}")
string(REGEX REPLACE "\n\n.*" "" command_lines "${command_lines}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" commands "${command_lines}")
list(TRANSFORM commands STRIP)
set(all_help "${tool_help}")
foreach(command IN LISTS commands)
    help(command_help ${command})
    string(APPEND all_help "${command_help}")
endforeach()
string(REGEX MATCHALL "--[a-z][a-z-]*" options "${all_help}")
list(REMOVE_DUPLICATES options)

if(NOT commands OR NOT options)
    list(APPEND failures "no commands or options found in the help: ${all_help}")
endif()
foreach(command IN LISTS commands)
    if(NOT command IN_LIST tags_COMMANDS)
        list(APPEND failures "command ${command} is not an entry of COMMANDS")
    endif()
endforeach()
foreach(option IN LISTS options)
    if(NOT option IN_LIST tags_OPTIONS)
        list(APPEND failures "option ${option} is not an entry of OPTIONS")
    endif()
endforeach()
foreach(tag IN LISTS tags_COMMANDS tags_OPTIONS)
    if(NOT tag IN_LIST commands AND NOT tag IN_LIST options)
        list(APPEND failures "the page documents ${tag}, which the tool does not list")
    endif()
endforeach()

expect_no_failures("${PAGE}")
message(STATUS "tavres(1): commands ${commands}; options ${options}")
