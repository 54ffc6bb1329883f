# SPDX-License-Identifier: MIT
# The documents that the Debian package keeps in /usr/share/doc/brackwater: README.md and the
# pages it and the manual pages send an operator or a host author to, laid out as in the
# checkout (docs/protocol.md beside README.md), each compressed as Debian keeps documents over
# 4 KiB (README.md.gz). Their links are made to name what the package holds: a page it ships
# by its shipped name (docs/protocol.md.gz), LICENSE as the copyright file, CHANGES.md as the
# changelog; a link to what it does not ship becomes plain text that says where the checkout
# has it.
#
# brackwater_package_documents(FOLDER PAGES...): writes each page of PAGES (paths in the
# checkout) under FOLDER, its links so made, and sets BRACKWATER_PACKAGE_DOCUMENTS to the
# shipped files (relative to FOLDER) and BRACKWATER_PACKAGE_COMPRESSED to those to gzip.
set(BRACKWATER_COMPRESS_OVER 4096)

# The name under which the package ships a file of the checkout, or "" for none.
function(brackwater_shipped_name path pages out)
    if(path STREQUAL "LICENSE")
        set(name copyright)
    elseif(path STREQUAL "CHANGES.md")
        set(name changelog.gz)
    elseif(path IN_LIST pages)
        file(SIZE ${PROJECT_SOURCE_DIR}/${path} size)
        set(name ${path})
        if(size GREATER BRACKWATER_COMPRESS_OVER)
            set(name ${path}.gz)
        endif()
    else()
        set(name "")
    endif()
    set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(brackwater_package_documents folder)
    set(pages ${ARGN})
    set(documents "")
    set(compressed "")
    foreach(page IN LISTS pages)
        file(READ ${PROJECT_SOURCE_DIR}/${page} text)
        get_filename_component(page_folder "${page}" DIRECTORY)
        # Brackets and semicolons are list syntax to CMake: each stands for a character of its
        # own until the page is written.
        string(ASCII 1 open)
        string(ASCII 2 close)
        string(ASCII 3 semicolon)
        string(REPLACE ";" "${semicolon}" text "${text}")
        string(REPLACE "[" "${open}" text "${text}")
        string(REPLACE "]" "${close}" text "${text}")
        # [label](target): the label in square brackets (over lines, without brackets), then the
        # target up to a space or ")".
        set(pattern "^${open}([^${open}${close}]*)${close}\\(([^) \n]+)\\)$")
        string(REGEX MATCHALL "${open}[^${open}${close}]*${close}\\([^) \n]+\\)" links "${text}")
        list(REMOVE_DUPLICATES links)
        foreach(link IN LISTS links)
            string(REGEX REPLACE "${pattern}" "\\1" label "${link}")
            string(REGEX REPLACE "${pattern}" "\\2" target "${link}")
            if(target MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:" OR target MATCHES "^#")
                continue() # an address, or a place in the same page
            endif()
            string(REGEX MATCH "#.*$" fragment "${target}")
            string(REGEX REPLACE "#.*$" "" path "${target}")
            cmake_path(SET resolved NORMALIZE "./${page_folder}/${path}")
            brackwater_shipped_name("${resolved}" "${pages}" shipped)
            if(shipped STREQUAL "")
                if(label STREQUAL path OR label STREQUAL resolved)
                    set(replacement "${label} (in the checkout)")
                else()
                    set(replacement "${label} (in the checkout: ${resolved})")
                endif()
            else()
                file(RELATIVE_PATH relative /documents/${page_folder} /documents/${shipped})
                set(replacement "${open}${label}${close}(${relative}${fragment})")
            endif()
            string(REPLACE "${link}" "${replacement}" text "${text}")
        endforeach()
        string(REPLACE "${semicolon}" ";" text "${text}")
        string(REPLACE "${open}" "[" text "${text}")
        string(REPLACE "${close}" "]" text "${text}")
        brackwater_shipped_name("${page}" "${pages}" shipped)
        string(REGEX REPLACE "\\.gz$" "" written "${shipped}")
        file(WRITE ${folder}/${written}.new "${text}")
        file(COPY_FILE ${folder}/${written}.new ${folder}/${written} ONLY_IF_DIFFERENT)
        file(REMOVE ${folder}/${written}.new)
        list(APPEND documents ${shipped})
        if(NOT written STREQUAL shipped)
            list(APPEND compressed ${written})
        endif()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${page})
    endforeach()
    set(BRACKWATER_PACKAGE_DOCUMENTS "${documents}" PARENT_SCOPE)
    set(BRACKWATER_PACKAGE_COMPRESSED "${compressed}" PARENT_SCOPE)
endfunction()
