# SPDX-License-Identifier: MIT
# The Wine limits that brackwater-check.exe prints (--wine-limits), written to OUTPUT as the
# list of allowed skips that the runs under Wine take: each reason a line of its own that
# starts "Wine: ", once, after a comment line that says what Wine does there.
#   cmake -DEMULATOR=... -DCHECK=brackwater-check.exe -DOUTPUT=wine-limits.txt -P wine_limits.cmake
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${EMULATOR} ${CHECK} --wine-limits
                OUTPUT_VARIABLE printed RESULT_VARIABLE status)
string(REPLACE "\r" "" printed "${printed}")
string(REGEX MATCHALL "[^\n]+" lines "${printed}")
set(reasons)
set(previous "")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^#")
        if(NOT line MATCHES "^Wine: " OR NOT previous MATCHES "^# ." OR line IN_LIST reasons)
            message(FATAL_ERROR "brackwater-check --wine-limits: [${line}] after [${previous}]")
        endif()
        list(APPEND reasons "${line}")
    endif()
    set(previous "${line}")
endforeach()
if(NOT status EQUAL 0 OR NOT reasons)
    message(FATAL_ERROR "brackwater-check --wine-limits (status ${status}):\n${printed}")
endif()
file(WRITE ${OUTPUT} "${printed}")
