# SPDX-License-Identifier: MIT
# The Wine limits that brackwater-check.exe prints (--wine-limits) are exactly the reasons that
# LIST allows, in its order: a reason added to the program is added to the list, and the
# other way round.
#   cmake -DEMULATOR=... -DCHECK=brackwater-check.exe -DLIST=wine-limits.txt -P wine_limits.cmake
execute_process(COMMAND ${EMULATOR} ${CHECK} --wine-limits
                OUTPUT_VARIABLE printed RESULT_VARIABLE status)
string(REPLACE "\r" "" printed "${printed}")
file(STRINGS ${LIST} listed REGEX "^[^#]")
list(JOIN listed "\n" listed)
if(NOT status EQUAL 0 OR NOT "${printed}" STREQUAL "${listed}\n")
    message(FATAL_ERROR "brackwater-check --wine-limits (status ${status}):\n${printed}\n"
                        "differs from ${LIST}:\n${listed}")
endif()
