# SPDX-License-Identifier: MIT
# The zip of a Windows build, Brackwater-<version>-win32.zip or -win64.zip, unpacked as it is
# installed: Brackwater.dll alone at the top; tools/ with tavres.exe and the stand-in
# TavCommon.dll; include/ and lib/ for host and driver authors; docs/ with the protocol, the
# Windows page and the accounts; README.txt and LICENSE.txt with CR LF line ends.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(BRACKWATER_WINDOWS_NAME "64-bit Windows")
    set(architecture win64)
else()
    set(BRACKWATER_WINDOWS_NAME "32-bit Windows")
    set(architecture win32)
endif()
set(title "Brackwater ${PROJECT_VERSION} for ${BRACKWATER_WINDOWS_NAME}")
string(LENGTH "${title}" length)
string(REPEAT "=" ${length} BRACKWATER_README_UNDERLINE)
set(readme ${CMAKE_CURRENT_BINARY_DIR}/README.txt)
configure_file(README-windows.txt.in ${readme} @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${readme} ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/windows.md
              ${PROJECT_SOURCE_DIR}/docs/accounts.md
        DESTINATION docs)

# CPack installs the tree into its staging folder and zip.cmake makes the zip of it, its
# members sorted by name, each with the commit's time and nothing of this machine's.
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/zip.cmake)
set(CPACK_PACKAGE_FILE_NAME Brackwater-${PROJECT_VERSION}-${architecture})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
