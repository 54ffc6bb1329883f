# Runs the other host against the built driver and holds its transcript to
# the one that both builds share.
# Run as: cmake -DHOST=... -DDRIVER=... -DWORK=... -DEXPECTED=... [-DEMULATOR=wine;...]
#         -P check_host.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Paths as the Windows program sees them: under Wine the Unix root is drive Z:.
function(native out path)
    if(EMULATOR)
        string(REPLACE "/" "\\" path "Z:${path}")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()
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
