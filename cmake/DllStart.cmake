# SPDX-License-Identifier: MIT
# brackwater_dll_start(TARGET): a DLL that a host loads does nothing under the loader lock
# that the system forbids there. The 32-bit MinGW start files register the unwind tables
# through a constructor that calls LoadLibraryA when another module's libgcc DLL is loaded;
# so a 32-bit DLL is linked with the runtime's DLL entry alone and throws nothing. The 64-bit
# start files register nothing (its unwind tables are the image's own).
function(brackwater_dll_start target)
    if(NOT WIN32 OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
        return()
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=dllcrt2.o
                    OUTPUT_VARIABLE dll_start OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_compile_options(${target} PRIVATE -fno-exceptions)
    target_link_options(${target} PRIVATE -nostartfiles ${dll_start})
endfunction()
