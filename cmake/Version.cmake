# SPDX-License-Identifier: MIT
# The project's one version, project(... VERSION), as the code reads it: a
# generated header for tavres and the Windows version record, whose text form
# is R.<major>.<minor, two digits>.<patch, two digits> (5.3.0 is R.5.03.00).
function(brackwater_two_digits number out_var)
    if(number LESS 10)
        set(number "0${number}")
    endif()
    set(${out_var} "${number}" PARENT_SCOPE)
endfunction()

brackwater_two_digits(${PROJECT_VERSION_MINOR} minor)
brackwater_two_digits(${PROJECT_VERSION_PATCH} patch)
set(BRACKWATER_VERSION_RECORD_TEXT "R.${PROJECT_VERSION_MAJOR}.${minor}.${patch}")
# The copyright notice, as LICENSE has it, and its holder: for the version records and the
# packages' copyright files.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE BRACKWATER_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9, -]+ " "" BRACKWATER_COPYRIGHT_HOLDER "${BRACKWATER_COPYRIGHT}")
string(REGEX MATCH "[0-9][0-9, -]*[0-9]" BRACKWATER_COPYRIGHT_YEARS "${BRACKWATER_COPYRIGHT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/BrackwaterVersion.h.in
               ${PROJECT_BINARY_DIR}/generated/BrackwaterVersion.h @ONLY)
add_library(brackwater_version INTERFACE)
# The version record of each Windows program, VersionInfo.rc, is found beside this file.
target_include_directories(brackwater_version INTERFACE ${PROJECT_BINARY_DIR}/generated
                                                        ${CMAKE_CURRENT_LIST_DIR})
