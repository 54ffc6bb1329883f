# SPDX-License-Identifier: MIT
# Warnings are errors on the project's own code (not on what it builds from others).
function(brackwater_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /WX)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
    endif()
endfunction()
