# SPDX-License-Identifier: MIT
# Paths between this machine and a Windows program that the test scripts run
# (EMULATOR set: under Wine, where the Unix root is drive Z:).

# native(OUT PATH): PATH as the Windows program sees it.
function(native out path)
    if(EMULATOR)
        string(REPLACE "/" "\\" path "Z:${path}")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

# unix(OUT PATH): a path that the Windows program wrote, as this machine sees it.
function(unix out path)
    if(EMULATOR)
        string(REGEX REPLACE "^[Zz]:" "" path "${path}")
        string(REPLACE "\\" "/" path "${path}")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()
