# SPDX-License-Identifier: MIT
# Checks for the test scripts run with cmake -P: each failed check is kept in
# `failures`, and expect_no_failures() reports them all at the end.
set(failures "")

function(expect_equal actual expected what)
    if(NOT "${actual}" STREQUAL "${expected}")
        set(failures ${failures} "${what}: [${actual}], expected [${expected}]" PARENT_SCOPE)
    endif()
endfunction()

function(expect_match actual regex what)
    if(NOT "${actual}" MATCHES "${regex}")
        set(failures ${failures} "${what}: [${actual}] does not match [${regex}]" PARENT_SCOPE)
    endif()
endfunction()

function(expect_text actual text what)
    string(FIND "${actual}" "${text}" found)
    if(found EQUAL -1)
        string(STRIP "${text}" shown)
        set(failures ${failures} "${what}: no ${shown}" PARENT_SCOPE)
    endif()
endfunction()

function(expect_no_failures title)
    if(failures)
        list(JOIN failures "\n  " shown)
        message(FATAL_ERROR "${title}:\n  ${shown}")
    endif()
endfunction()
