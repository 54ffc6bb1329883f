# Run by CPack's External generator: zips the staged tree into CPACK_PACKAGE_FILE_NAME.zip.
# Reproducible: members in byte order of their paths, file entries only, each dated with
# SOURCE_DATE_EPOCH in UTC, without the extra fields of owner, group and access times (-X).
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(zip_file ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
find_program(ZIP zip REQUIRED)

file(GLOB_RECURSE members RELATIVE ${root} LIST_DIRECTORIES false ${root}/*)
list(SORT members COMPARE STRING)
execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${members}
                WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${zip_file})
set(ENV{TZ} UTC) # a zip's times are local times
execute_process(COMMAND ${ZIP} -X -D -9 -q ${zip_file} ${members}
                WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${zip_file})
