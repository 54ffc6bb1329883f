# SPDX-License-Identifier: MIT
# Runs the other host against the built driver and holds its transcript to
# the one that both builds share.
# Run as: cmake -DHOST=... -DDRIVER=... -DWORK=... -DEXPECTED=... [-DEMULATOR=wine;...]
#         -P check_host.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/../native_paths.cmake)
native(driver ${DRIVER})
native(work ${WORK})

execute_process(COMMAND ${EMULATOR} ${HOST} ${driver} ${work}
                OUTPUT_VARIABLE transcript ERROR_VARIABLE errors RESULT_VARIABLE status)
string(REPLACE "\r" "" transcript "${transcript}")
file(WRITE ${WORK}/transcript.txt "${transcript}")
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0 OR NOT transcript STREQUAL expected)
    message(FATAL_ERROR "the host's transcript (status ${status}, ${errors}) differs from "
                        "${EXPECTED}:\n${transcript}")
endif()
message(STATUS "${errors}the same transcript as ${EXPECTED}")
