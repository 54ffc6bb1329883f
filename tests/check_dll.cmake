# SPDX-License-Identifier: MIT
# Checks the built Brackwater.dll as the service host and its installer see it:
#   - an image of the build's architecture, and a DLL: PE32 for i386 (loaded
#     by 32-bit hosts), PE32+ for x86-64 (loaded by 64-bit hosts);
#   - exports exactly the names of Main/Brackwater.def, undecorated;
#   - imports only the system's own DLLs and TavCommon.dll, and from
#     TavCommon.dll only the names of common/TavCommon.def;
#   - the version record of VERSION (5.3.0: 5,3,0,0 and "R.5.03.00"), with the company
#     and the copyright of LICENSE, and the manifest; given TAVRES and STANDIN, the version
#     records of tavres.exe and the stand-in TavCommon.dll.
# Run as: cmake -DDLL=... -DDEF=... -DOBJDUMP=... -DPROCESSOR=i686|x86_64 -DVERSION=...
#         [-DWINDRES=...] [-DTAVRES=... -DSTANDIN=...] -P check_dll.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/DefExports.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)

# What the DLL may import: the system's file services, its security services (the temporary
# file's access), the C runtime, and the common library.
set(EXPECTED_IMPORTS ADVAPI32.dll KERNEL32.dll msvcrt.dll TavCommon.dll)

function(run out_var)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE errors
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed (${status}): ${errors}")
    endif()
    set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# The lines of one section of objdump -p's report, from a heading to the next blank-line block.
function(section_lines text first_line out_var)
    string(FIND "${text}" "${first_line}" start)
    if(start EQUAL -1)
        set(${out_var} "" PARENT_SCOPE)
        return()
    endif()
    string(SUBSTRING "${text}" ${start} -1 rest)
    string(FIND "${rest}" "\n\n" end)
    string(SUBSTRING "${rest}" 0 ${end} block)
    string(REGEX MATCHALL "[^\n]+" lines "${block}")
    set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# What objdump calls each architecture's image: its file format, its machine, its optional
# header's magic number and the name of that.
if(PROCESSOR STREQUAL "i686")
    set(image_format pei-i386)
    set(image_machine "i386")
    set(image_magic "010b[\t ]+\\(PE32\\)")
elseif(PROCESSOR STREQUAL "x86_64")
    set(image_format pei-x86-64)
    set(image_machine "i386:x86-64")
    set(image_magic "020b[\t ]+\\(PE32\\+\\)")
else()
    message(FATAL_ERROR "check_dll.cmake: PROCESSOR is i686 or x86_64, not '${PROCESSOR}'")
endif()

run(report ${OBJDUMP} -p ${DLL})
run(header ${OBJDUMP} -f ${DLL})

# ---- The image.
expect_text("${report}" "file format ${image_format}\n" "not an image for ${PROCESSOR}")
expect_text("${header}" "architecture: ${image_machine}," "not machine code for ${PROCESSOR}")
string(REGEX MATCH "Magic[^\n]*" magic "${report}")
expect_match("${magic}" "^Magic[\t ]+${image_magic}$" "not the optional header of ${PROCESSOR}")
string(REGEX MATCH "Characteristics [^\n]*\n([\t ]+[^\n]+\n)*" characteristics "${report}")
expect_match("${characteristics}" "\n[\t ]+DLL\n" "not a DLL")

# ---- Exports: the .def's names, by name, and nothing else.
section_lines("${report}" "[Ordinal/Name Pointer] Table" export_lines)
set(exported "")
foreach(line IN LISTS export_lines)
    if(line MATCHES "^[\t ]+\\[ *[0-9]+\\] (.+)$")
        list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT exported)
brackwater_def_exports(${DEF} expected_exports)
list(SORT expected_exports)
expect_equal("${exported}" "${expected_exports}" "exports")

# ---- Imports: which DLLs, and what of TavCommon.dll.
string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${report}")
set(imported "")
foreach(line IN LISTS dll_lines)
    string(REPLACE "DLL Name: " "" name "${line}")
    list(APPEND imported "${name}")
endforeach()
list(SORT imported CASE INSENSITIVE)
set(expected_imports ${EXPECTED_IMPORTS})
list(SORT expected_imports CASE INSENSITIVE)
expect_equal("${imported}" "${expected_imports}" "imported DLLs")

# Nothing the start-up code runs under the loader lock loads a library: the driver imports no
# LoadLibrary at all (the 32-bit start files' frame registration would).
if(report MATCHES "[\t ](LoadLibrary[A-Za-z]*)\n")
    list(APPEND failures "the driver imports ${CMAKE_MATCH_1}")
endif()

section_lines("${report}" "DLL Name: TavCommon.dll" tavcommon_lines)
set(from_tavcommon "")
foreach(line IN LISTS tavcommon_lines)
    if(line MATCHES "^[\t ]+[0-9a-f]+[\t ]+[0-9]+[\t ]+([A-Za-z_][A-Za-z0-9_]*)$")
        list(APPEND from_tavcommon "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT from_tavcommon)
brackwater_def_exports(${CMAKE_CURRENT_LIST_DIR}/../common/TavCommon.def tavcommon_names)
list(SORT tavcommon_names)
expect_equal("${from_tavcommon}" "${tavcommon_names}" "imported from TavCommon.dll")

# ---- The version record and the manifest, as the resource compiler reads them back.
if(NOT WINDRES)
    string(REGEX REPLACE "objdump$" "windres" WINDRES "${OBJDUMP}")
endif()
execute_process(COMMAND ${WINDRES} --input-format=coff --output-format=rc -i ${DLL}
                OUTPUT_VARIABLE resources ERROR_VARIABLE windres_errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    list(APPEND failures "no resources: ${windres_errors}")
endif()
string(REPLACE "." ";" numbers "${VERSION}")
list(GET numbers 0 major)
list(GET numbers 1 minor)
list(GET numbers 2 patch)
set(record "${major}, ${minor}, ${patch}, 0")
string(REGEX REPLACE "^(.)$" "0\\1" minor "${minor}")
string(REGEX REPLACE "^(.)$" "0\\1" patch "${patch}")
set(record_text "R.${major}.${minor}.${patch}")
# The copyright notice and its holder, as LICENSE has them.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9, -]+ " "" holder "${copyright}")

# expect_version_record(RESOURCES FILETYPE DESCRIPTION INTERNAL_NAME FILE_NAME): the product's
# version record with a program's own type and names.
function(expect_version_record resources file_type description internal_name file_name)
    expect_text("${resources}" " FILEVERSION ${record}\n" "version record of ${file_name}")
    expect_text("${resources}" " PRODUCTVERSION ${record}\n" "version record of ${file_name}")
    expect_text("${resources}" " FILETYPE ${file_type}\n" "file type of ${file_name}")
    foreach(value IN ITEMS
            "\"CompanyName\", \"${holder}\""
            "\"FileDescription\", \"${description}\""
            "\"FileVersion\", \"${record_text}\""
            "\"InternalName\", \"${internal_name}\""
            "\"LegalCopyright\", \"${copyright}. MIT License.\""
            "\"OriginalFilename\", \"${file_name}\""
            "\"ProductName\", \"Brackwater Library\""
            "\"ProductVersion\", \"${record_text}\"")
        expect_text("${resources}" "VALUE ${value}\n" "version strings of ${file_name}")
    endforeach()
    set(failures "${failures}" PARENT_SCOPE)
endfunction()

# resources_of(FILE OUT_VAR): a PE's resources as the resource compiler reads them back.
function(resources_of file out_var)
    execute_process(COMMAND ${WINDRES} --input-format=coff --output-format=rc -i ${file}
                    OUTPUT_VARIABLE resources ERROR_VARIABLE windres_errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(APPEND failures "no resources in ${file}: ${windres_errors}")
    endif()
    set(${out_var} "${resources}" PARENT_SCOPE)
    set(failures "${failures}" PARENT_SCOPE)
endfunction()

expect_version_record("${resources}" 0x2 "Brackwater Library" Brackwater Brackwater.dll)
# The tools beside it, when given: tavres.exe (VFT_APP) and the stand-in TavCommon.dll.
if(TAVRES)
    resources_of(${TAVRES} tavres_resources)
    expect_version_record("${tavres_resources}" 0x1 "Brackwater host tool" tavres tavres.exe)
endif()
if(STANDIN)
    resources_of(${STANDIN} standin_resources)
    expect_version_record("${standin_resources}" 0x2 "TavCommon stand-in for the Brackwater tools"
                          TavCommon TavCommon.dll)
endif()
# The manifest is resource 2 of type 24; windres shows its text with doubled quotes.
expect_text("${resources}" "2 24 /* RT_MANIFEST */" "manifest")
expect_text("${resources}" "<requestedExecutionLevel level=\"\"asInvoker\"\" uiAccess=\"\"false\"\"/>"
            "manifest")

expect_no_failures("${DLL} is not as shipped")
message(STATUS "exports: ${exported}")
message(STATUS "imports: ${imported} (from TavCommon.dll: ${from_tavcommon})")
