# SPDX-License-Identifier: MIT
# The installed files that name installed paths (the manual pages, the pkg-config file) are made
# again when they are installed, for the prefix of that installation: `cmake --install --prefix
# DIR` gets pages that name DIR, and the Debian package pages that name /usr, whatever prefix the
# build was configured with. The build tree keeps its own copy, made for CMAKE_INSTALL_PREFIX,
# for the tests.
#
# brackwater_install_for_prefix(NAME DESTINATION COMPONENT CODE): installs NAME into DESTINATION
# (in COMPONENT), made at install time by CODE: CMake code that writes the file ${OUTPUT} for
# the installation's prefix, ${PREFIX}. A NAME ending in .gz is compressed as Debian keeps
# manual pages (gzip -9n: no name or time in its header).
function(brackwater_install_for_prefix name destination component code)
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/for-prefix)
    string(REGEX REPLACE "\\.gz$" "" plain "${name}")
    set(script ${folder}/${plain}.cmake)
    file(WRITE ${script} "set(OUTPUT \"${folder}/${plain}\")\n${code}\n")
    if(NOT plain STREQUAL name)
        file(APPEND ${script}
             "execute_process(COMMAND gzip -9nf \"\${OUTPUT}\" COMMAND_ERROR_IS_FATAL ANY)\n")
    endif()
    # The prefix as an absolute path without a trailing slash ("" for /).
    install(CODE "get_filename_component(PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
string(REGEX REPLACE \"/+$\" \"\" PREFIX \"\${PREFIX}\")
include(\"${script}\")"
            COMPONENT ${component})
    install(FILES ${folder}/${name} DESTINATION ${destination} COMPONENT ${component})
endfunction()
