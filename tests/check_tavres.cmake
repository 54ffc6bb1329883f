# SPDX-License-Identifier: MIT
# tavres.exe end to end, as a person runs it on Windows: the tool finds
# Brackwater.dll in the folder above its own, and the driver binds to the
# stand-in TavCommon.dll beside the tool, which impersonates the request's
# account and writes the log. Standard output is in text mode, so its lines end with CR LF.
# Run as: cmake -DTAVRES=... -DDRIVER=... -DDOUBLE=... -DRECORDING_TAVCOMMON=... -DWORK=...
#         -DVERSION=... [-DEMULATOR=wine;...] -P check_tavres.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/temp)

include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/native_paths.cmake)

# How many lines a file has, each ended by CR LF; -1 when a line feed comes without its CR.
# (CMake's text reading drops the CR, so the file is read as bytes.)
function(crlf_lines file out)
    file(READ ${file} hex HEX)
    string(REGEX MATCHALL ".." bytes "${hex}")
    set(previous "")
    set(count 0)
    foreach(byte IN LISTS bytes)
        if(byte STREQUAL "0a" AND NOT previous STREQUAL "0d")
            set(${out} -1 PARENT_SCOPE)
            return()
        elseif(byte STREQUAL "0a")
            math(EXPR count "${count} + 1")
        endif()
        set(previous ${byte})
    endforeach()
    set(${out} ${count} PARENT_SCOPE)
endfunction()

# tavres ARGUMENTS...: sets status, out (standard output, its CRs dropped), out_lines (its
# lines, as crlf_lines counts them) and err.
function(tavres)
    execute_process(COMMAND ${EMULATOR} ${TAVRES} ${ARGV} OUTPUT_FILE ${WORK}/stdout
                    RESULT_VARIABLE result ERROR_VARIABLE errors)
    file(READ ${WORK}/stdout output)
    crlf_lines(${WORK}/stdout lines)
    set(status "${result}" PARENT_SCOPE)
    set(out "${output}" PARENT_SCOPE)
    set(out_lines "${lines}" PARENT_SCOPE)
    set(err "${errors}" PARENT_SCOPE)
endfunction()

native(temp ${WORK}/temp)
native(log ${WORK}/tavcommon.log)
set(source_text "first line\nsecond line, no line end at the end")
file(WRITE ${WORK}/source.txt "${source_text}")
native(source ${WORK}/source.txt)

# ---- Version, name and usage; the help of copy with the Windows default of its folder.
tavres(--version)
expect_equal("${status}|${out}|${out_lines}" "0|tavres (Brackwater) ${VERSION}\n|1" "tavres --version")
tavres(copy --help)
expect_match("${status}|${out}" "^0\\|usage: tavres copy SOURCE .*GetTempPath" "tavres copy --help")
if(out MATCHES "TMPDIR|/tmp")
    list(APPEND failures "tavres.exe copy --help tells the Linux default: ${out}")
endif()
tavres(probe ${source} --temp ${temp})
expect_match("${status}|${err}" "^2\\|tavres: --temp does not apply to probe " "tavres probe --temp")
tavres(name)
expect_equal("${status}|${out}|${out_lines}" "0|FILECOPY\n|1" "tavres name")
tavres(usage)
string(LENGTH "${out}" usage_length)
expect_equal("${status}|${usage_length}|${out_lines}" "0|124|3" "tavres usage: its length and CR LF lines")
expect_equal("${out}"
    "QRX Tavrel Resource Driver 'FILECOPY'\nGet FileCopy.txt \nUsage : Brackwater.dll <Response File Name> <Temporary Folder Path>\n"
    "tavres usage")

# ---- A copy with a response file: two CR LF lines, the copy where the first names it.
native(response ${WORK}/response.txt)
tavres(copy ${source} --temp ${temp} --response ${response} --log ${log})
expect_equal("${status}|${err}" "0|" "tavres copy")
file(READ ${WORK}/response.txt lines)
crlf_lines(${WORK}/response.txt response_lines)
expect_equal("${response_lines}" 2 "the response's CR LF lines")
expect_match("${lines}" "^[^\n]+\\\\QRX[0-9A-Fa-f]+\\.(TMP|tmp)\nFileCopy\\.txt\n$" "the response")
string(REGEX REPLACE "\n.*" "" copy "${lines}")
unix(copy "${copy}")
if(EXISTS "${copy}")
    file(READ "${copy}" copied)
    expect_equal("${copied}" "${source_text}" "the copy")
else()
    list(APPEND failures "no copy at ${copy}")
endif()
file(SIZE ${WORK}/tavcommon.log log_size) # opened before the request, written only on a failure
expect_equal("${log_size}" 0 "the log of a successful copy")

# ---- Without a response file the two lines go to standard output.
tavres(copy ${source} --temp ${temp})
expect_match("${status}|${out_lines}|${out}" "^0\\|2\\|[^\n]+\\\\QRX[0-9A-Fa-f]+\\.(TMP|tmp)\nFileCopy\\.txt\n$"
             "tavres copy to standard output")

# ---- A failed copy: status 1, the step and the reason with the system's message, one log
# record, and the failed copy's file removed.
native(missing ${WORK}/missing.txt)
file(GLOB before ${WORK}/temp/*)
tavres(copy ${missing} --temp ${temp} --response ${response} --log ${log})
string(REPLACE "\\" "\\\\" missing_pattern "${missing}")
expect_match("${status}|${err}"
    "^1\\|tavres: the source ${missing_pattern} cannot be copied into [^\r\n]*QRX[^\r\n]*: error 2: [^\r\n]+\r?\n$"
    "tavres copy of a missing file")
file(GLOB after ${WORK}/temp/*)
expect_equal("${after}" "${before}" "the temporary folder after a failed copy")
# Without --response tavres receives the response itself: a failed copy prints none.
tavres(copy ${missing} --temp ${temp})
file(GLOB after ${WORK}/temp/*)
expect_equal("${status}|${out}|${after}" "1||${before}" "a failed copy to standard output")
file(READ ${WORK}/tavcommon.log records)
set(stamp "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]Z")
expect_match("${records}"
    "^${stamp} pid=[0-9]+ tid=[0-9]+ Brackwater\\.cpp:[0-9]+ error=2 CopyFile\\(\"[^\n]*missing\\.txt\", \"[^\n]*\", 0\\)\n$"
    "the log record")

# ---- Probes as the process's own account: absent, and, where the host opted in to its own
# account without a logon, by name and by name on "." (one SID; Wine's LookupAccountNameA,
# unlike Windows', tells the name's case, so the case stays the account's own here).
execute_process(COMMAND id -un OUTPUT_VARIABLE own OUTPUT_STRIP_TRAILING_WHITESPACE)
native(probe ${WORK}/probe.txt)
set(ENV{TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON} 1)
foreach(account IN ITEMS "" "--user;${own}" "--user;${own};--domain;.")
    tavres(probe ${probe} ${account})
    expect_equal("${status}|${err}" "0|" "tavres probe as the own account [${account}]")
    if(EXISTS ${WORK}/probe.txt)
        list(APPEND failures "the probe [${account}] left its file")
    endif()
endforeach()
unset(ENV{TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON})
# Without that choice the own account takes a logon like any other: no password, no token.
tavres(probe ${probe} --user ${own})
expect_match("${status}|${err}" "^1\\|" "tavres probe as the own account by name, without a logon")

# ---- Another account: logged on through the system, which refuses an unknown one. (Wine's
# logon is a stub whose token cannot be impersonated, so there the refusal is error 6.)
file(WRITE ${WORK}/password "not a password\n")
native(password ${WORK}/password)
tavres(probe ${probe} --user brackwater-nobody --password-file ${password} --logon-type 2)
expect_match("${status}|${err}" "^1\\|tavres: [^\r\n]+: error [0-9]+: " "another account")
if(EXISTS ${WORK}/probe.txt)
    list(APPEND failures "a refused account's probe made its file")
endif()

# ---- The driver's TavCommon.dll comes from the driver's own folder before the tool's:
# a driver in another folder, beside the test TavCommon.dll, binds to that one, which writes
# down the token request it gets. The password reaches it as the file's first line.
file(MAKE_DIRECTORY ${WORK}/elsewhere)
file(COPY ${DRIVER} ${DOUBLE} DESTINATION ${WORK}/elsewhere)
file(WRITE ${WORK}/password "Secret\r\nsecond line\r\n")
native(elsewhere_driver ${WORK}/elsewhere/Brackwater.dll)
native(token_requests ${WORK}/token-requests)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TAVTEST_TOKEN_REQUESTS=${token_requests}
                        ${EMULATOR} ${TAVRES} probe ${probe} --user someone
                        --password-file ${password} --logon-type 2 --driver ${elsewhere_driver}
                RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
expect_equal("${status}|${err}" "0|" "tavres with a driver in another folder")
string(HEX "someone" user_hex)
string(HEX "Secret" password_hex)
if(EXISTS ${WORK}/token-requests)
    file(READ ${WORK}/token-requests requests)
    expect_equal("${requests}" "=${user_hex} null =${password_hex}\n"
                 "the token request that reached the driver's own TavCommon.dll")
else()
    list(APPEND failures "the driver in another folder bound to the tool's TavCommon.dll")
endif()

# ---- A driver named by a path relative to the current folder loads by its full path.
execute_process(COMMAND ${EMULATOR} ${TAVRES} probe ${probe}
                        --driver elsewhere\\Brackwater.dll
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
expect_equal("${status}|${err}" "0|" "tavres with --driver relative to the current folder")

# ---- Links in a folder that everyone may write (mode 1777, as /tmp): another account's link
# at the response, the probe path, the source or on the way to the temporary folder is never
# followed. Wine shows a Unix symlink to a Windows program only as a final path that differs
# from the one named, with no reparse point and every file owned by the process's account:
# the driver cannot judge such a redirection and refuses it. The links belong to nobody
# where this runs as root.
set(shared ${WORK}/shared)
file(MAKE_DIRECTORY ${shared} ${WORK}/elsewhere-temp)
execute_process(COMMAND chmod 1777 ${shared})
file(WRITE ${WORK}/victim "the victim's own text\n")
foreach(link resp.txt probe.txt src.txt)
    file(CREATE_LINK ${WORK}/victim ${shared}/${link} SYMBOLIC)
endforeach()
file(CREATE_LINK ${WORK}/elsewhere-temp ${shared}/temp SYMBOLIC)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
    execute_process(COMMAND chown -h nobody ${shared}/resp.txt ${shared}/probe.txt
                            ${shared}/src.txt ${shared}/temp)
endif()
native(shared_response ${shared}/resp.txt)
native(shared_probe ${shared}/probe.txt)
native(shared_source ${shared}/src.txt)
native(shared_temp ${shared}/temp)
foreach(case IN ITEMS
        "copy;${source};--temp;${temp};--response;${shared_response}|the response"
        "probe;${shared_probe}|the probe path"
        "copy;${shared_source};--temp;${temp};--response;${response}|the source"
        "copy;${source};--temp;${shared_temp};--response;${response}|the temporary folder")
    string(REPLACE "|" ";" case "${case}")
    list(POP_BACK case what)
    tavres(${case})
    expect_match("${status}|${err}" "^1\\|(.*\n)?tavres: [^\n]*error 5: "
                 "another account's link at ${what}")
endforeach()
file(READ ${WORK}/victim victim)
expect_equal("${victim}" "the victim's own text\n" "the file behind the links")
file(GLOB left ${WORK}/elsewhere-temp/*)
expect_equal("${left}" "" "what a refused temporary file left behind the link")

# ---- Every one of the 65,535 temporary names taken (planted from Linux, in the case Wine's
# names have, as Wine would take hours to make them): the copy fails with 80 and touches none;
# with one name free again, the copy takes that one and still touches no other.
set(taken ${WORK}/taken)
file(MAKE_DIRECTORY ${taken})
execute_process(COMMAND sh -c "printf 'QRX%x.tmp\\n' $(seq 1 65535) | xargs sh -c 'for f; do echo taken > \"$f\"; done' planter"
                WORKING_DIRECTORY ${taken})
native(taken_folder ${taken})
tavres(copy ${source} --temp ${taken_folder} --response ${response})
expect_match("${status}|${err}" "^1\\|(.*\n)?tavres: [^\n]*error 80: "
             "a copy into a folder with every temporary name taken")
file(REMOVE ${taken}/QRXbeef.tmp)
tavres(copy ${source} --temp ${taken_folder} --response ${response})
expect_equal("${status}|${err}" "0|" "a copy into a folder with one temporary name free")
file(READ ${taken}/QRXbeef.tmp copied)
expect_equal("${copied}" "${source_text}" "the copy in the one free name")
execute_process(COMMAND sh -c "find . -type f ! -name QRXbeef.tmp -exec grep -L -x taken {} +"
                WORKING_DIRECTORY ${taken} OUTPUT_VARIABLE touched)
expect_equal("${touched}" "" "the planted files the copies touched")
file(REMOVE_RECURSE ${taken})

# ---- The logon type and provider that tavres passes on: Windows knows no logon type 0, so an
# account named by --user takes the interactive one (2) unless --logon-type says otherwise.
# Seen through a TavCommon.dll that writes each token request it gets into the log, beside
# a copy of Brackwater.dll, with a copy of tavres.exe in tools/ below them, as installed.
set(recording ${WORK}/recording)
file(MAKE_DIRECTORY ${recording})
file(COPY ${DRIVER} ${RECORDING_TAVCOMMON} DESTINATION ${recording})
file(COPY ${TAVRES} DESTINATION ${recording}/tools)
get_filename_component(tavres_name ${TAVRES} NAME)
set(TAVRES ${recording}/tools/${tavres_name})
native(requests ${recording}/requests.log)
foreach(case IN ITEMS
        "|user=(null) domain=(null) password=absent logon-type=0 logon-provider=0"
        "--user;someone|user=someone domain=(null) password=absent logon-type=2 logon-provider=0"
        "--user;someone;--logon-type;5|user=someone domain=(null) password=absent logon-type=5 logon-provider=0"
        "--user;someone;--domain;.;--logon-provider;3|user=someone domain=. password=absent logon-type=2 logon-provider=3"
        "--logon-type;8|user=(null) domain=(null) password=absent logon-type=8 logon-provider=0")
    string(REPLACE "|" ";" case "${case}")
    list(POP_BACK case expected)
    file(REMOVE ${recording}/requests.log)
    tavres(probe ${probe} --log ${requests} ${case})
    file(STRINGS ${recording}/requests.log received REGEX "^token request: ")
    expect_equal("${status}|${received}"
                 "0|token request: ${expected} requester=FILECOPY flag=1" "tavres probe [${case}]")
endforeach()

expect_no_failures("tavres end to end")
# ---- tavres's own files under the driver's file rules: a pipe named through the object
# namespace, as the log or the password file, is refused before anything opens it (an open
# would find no such pipe, error 2), and a log of two links is never appended to.
file(WRITE ${WORK}/victim.txt "kept\n")
file(CREATE_LINK ${WORK}/victim.txt ${WORK}/linked.log)
native(linked ${WORK}/linked.log)
set(pipe "\\??\\pipe\\brackwater-none")
foreach(case "--log;${pipe}|the log" "--log;${linked}|the log"
             "--user;someone;--password-file;${pipe}|the password file")
    string(REPLACE "|" ";" case "${case}")
    list(GET case -1 what)
    list(REMOVE_AT case -1)
    tavres(probe ${probe} ${case})
    expect_match("${status}|${err}" "^[12]\\|tavres: ${what} .*Access is denied" "${case}")
endforeach()
file(READ ${WORK}/victim.txt kept)
expect_equal("${kept}" "kept\n" "a log of two links")
# Nor is a pipe that the driver refused as the source opened for the failure's hint.
tavres(copy ${pipe} --temp ${temp})
expect_match("${status}|${err}" "^1\\|.*it names no file on a file system" "a pipe as the source")

message(STATUS "tavres end to end: name, usage, copy, failed copy and its log, probes, the driver's own TavCommon, logon defaults, its own files under the rules")
