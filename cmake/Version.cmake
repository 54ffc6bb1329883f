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
configure_file(${CMAKE_CURRENT_LIST_DIR}/BrackwaterVersion.h.in
               ${PROJECT_BINARY_DIR}/generated/BrackwaterVersion.h @ONLY)
add_library(brackwater_version INTERFACE)
target_include_directories(brackwater_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
