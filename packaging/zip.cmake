# SPDX-License-Identifier: MIT
# Run by CPack's External generator: zips the staged tree into CPACK_PACKAGE_FILE_NAME.zip.
# Reproducible: members in byte order of their paths, file entries only, each dated with
# SOURCE_DATE_EPOCH in UTC, without the extra fields of owner, group and access times (-X).
# Signed when scripts/package --sign asks for it: every program and DLL gets an Authenticode
# signature before it is zipped (packaging/authenticode.cmake).
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(zip_file ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
find_program(ZIP zip REQUIRED)

file(GLOB_RECURSE members RELATIVE ${root} LIST_DIRECTORIES false ${root}/*)
list(SORT members COMPARE STRING)
if("$ENV{BRACKWATER_AUTHENTICODE}" STREQUAL "sign")
    include(${CMAKE_CURRENT_LIST_DIR}/authenticode.cmake)
    set(programs ${members})
    list(FILTER programs INCLUDE REGEX "\\.([Ee][Xx][Ee]|[Dd][Ll][Ll])$")
    foreach(program IN LISTS programs)
        brackwater_authenticode_sign(${root}/${program} "${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}")
    endforeach()
endif()
execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${members}
                WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${zip_file})
set(ENV{TZ} UTC) # a zip's times are local times
execute_process(COMMAND ${ZIP} -X -D -9 -q ${zip_file} ${members}
                WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${zip_file})
