# SPDX-License-Identifier: MIT
# The Debian packages, one per component of the installed tree:
#   brackwater_<version>_<arch>.deb      tavres, the driver and its libraries in their private
#                                        folder, tavres(1), the bash completion, and in
#                                        /usr/share/doc/brackwater the copyright, changelog.gz,
#                                        README.md.gz and the pages it points to (docs/);
#   brackwater-dev_<version>_<arch>.deb  for host builds: Brackwater.h, its pkg-config file and
#                                        CMake package, brackwater(3); it depends on the first.
set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
# The copyright file in Debian's machine-readable format: the licence's terms from LICENSE,
# each line indented by one space and each empty line a lone dot.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n" ";" licence_lines "${licence}")
list(FILTER licence_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
list(POP_FRONT licence_lines first)
while(first STREQUAL "")
    list(POP_FRONT licence_lines first)
endwhile()
set(BRACKWATER_LICENSE_TEXT " ${first}")
foreach(line IN LISTS licence_lines)
    if(line STREQUAL "")
        set(line ".")
    endif()
    string(APPEND BRACKWATER_LICENSE_TEXT "\n ${line}")
endforeach()
configure_file(copyright.in ${doc}/copyright @ONLY)

# The changelog of a native package, in Debian's format: this version's entry of CHANGES.md,
# one item per list item, dated with the commit's time.
file(READ ${PROJECT_SOURCE_DIR}/CHANGES.md changes)
string(REPLACE ";" "<semicolon>" changes "${changes}")
string(REPLACE "\n" ";" lines "${changes}")
set(items "")
set(in_entry FALSE)
foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
        string(COMPARE EQUAL "${line}" "## ${PROJECT_VERSION}" in_entry)
    elseif(in_entry AND line MATCHES "^- (.+)")
        string(APPEND items "  * ${CMAKE_MATCH_1}\n")
    elseif(in_entry AND line MATCHES "^  +(.+)")
        string(APPEND items "    ${CMAKE_MATCH_1}\n")
    endif()
endforeach()
if(items STREQUAL "")
    message(FATAL_ERROR "CHANGES.md has no entry for ${PROJECT_VERSION}")
endif()
string(REPLACE "<semicolon>" ";" items "${items}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${doc}/changelog CONTENT
     "brackwater (${PROJECT_VERSION}) unstable; urgency=medium\n\n${items}\n -- ${BRACKWATER_MAINTAINER}  ${date}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGES.md)

# README.md and the pages that it and the manual pages point an operator or a host author to;
# the pages for contributors and maintainers stay in the checkout.
include(${CMAKE_CURRENT_SOURCE_DIR}/documents.cmake)
brackwater_package_documents(${doc}/pages README.md SECURITY.md docs/protocol.md docs/accounts.md
                             docs/install.md docs/windows.md docs/hardening.md)
set(made ${doc}/changelog.gz)
brackwater_gzip(${doc}/changelog ${doc}/changelog.gz)
foreach(page IN LISTS BRACKWATER_PACKAGE_COMPRESSED)
    brackwater_gzip(${doc}/pages/${page} ${doc}/pages/${page}.gz)
    list(APPEND made ${doc}/pages/${page}.gz)
endforeach()
add_custom_target(debian_documents ALL DEPENDS ${made})
install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION ${BRACKWATER_DOC_DIR})
foreach(document IN LISTS BRACKWATER_PACKAGE_DOCUMENTS)
    get_filename_component(folder "${document}" DIRECTORY)
    install(FILES ${doc}/pages/${document} DESTINATION ${BRACKWATER_DOC_DIR}/${folder})
endforeach()
# Every Debian package has its copyright file and changelog in a folder of its own name.
install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brackwater-dev
        COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME brackwater)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME brackwater-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRACKWATER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's synopsis is the first line of its own description: CPack, which would put the
# project's summary before it, is given none.
file(APPEND ${CPACK_PROJECT_CONFIG_FILE} "unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)\n")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION [[
FILECOPY resource driver of the QRX Tavrel service
Brackwater is a small module that the host of the QRX Tavrel service loads
to do file work under the account that each request names: it copies a
source into a new, uniquely named temporary file and tells the host where
it lies, or probes that a file can be written at a place.

This package holds the Linux build of the driver, Brackwater.so, with its
two private libraries (a stand-in of the service's common library and a
small layer of Windows file services), and tavres, the host tool through
which a person runs requests.]])
set(CPACK_COMPONENT_DEV_DESCRIPTION [[
host interface of the Brackwater FILECOPY resource driver
Brackwater is a small module that the host of the QRX Tavrel service loads
to do file work under the account that each request names.

This package holds what a host is built with: the header Brackwater.h, its
pkg-config file and CMake package, which name the driver of the package
brackwater, and the protocol's manual page, brackwater(3).]])
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The runtime package recommends bash-completion, which loads tavres's completion; the
# development package needs the driver that its files name.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "brackwater (= ${PROJECT_VERSION})")
# The dependencies are those of the binaries, as dpkg-shlibdeps finds them; the driver's
# two libraries are the package's own, in its private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's package is of its target's Debian architecture (arm64 for aarch64-linux-gnu),
# not of this machine's; dpkg-shlibdeps then finds the target's libraries and their symbols
# files in their multiarch folders, from the :arch packages that scripts/install-deps installs.
if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${BRACKWATER_DRIVER_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
