# SPDX-License-Identifier: MIT
# brackwater_authenticode_sign(FILE DESCRIPTION): signs the PE FILE in place with Authenticode
# (SHA-256), from the release manager's certificate and key as scripts/package hands them on:
# BRACKWATER_SIGN_PKCS12, or BRACKWATER_SIGN_CERT (the chain, PEM or DER) with
# BRACKWATER_SIGN_KEY; BRACKWATER_SIGN_PASS_FILE holds their password, if any. The signature
# is dated now, when it is made, never before its certificate; with
# BRACKWATER_SIGN_TIMESTAMP_URL an RFC 3161 timestamp server countersigns it with its own time.
# A signature's removal gives back the unsigned bytes, which are reproducible.
find_program(OSSLSIGNCODE osslsigncode REQUIRED)

function(brackwater_authenticode_sign file description)
    if(NOT "$ENV{BRACKWATER_SIGN_PKCS12}" STREQUAL "")
        set(credentials -pkcs12 $ENV{BRACKWATER_SIGN_PKCS12})
    else()
        set(credentials -certs $ENV{BRACKWATER_SIGN_CERT} -key $ENV{BRACKWATER_SIGN_KEY})
    endif()
    if(NOT "$ENV{BRACKWATER_SIGN_PASS_FILE}" STREQUAL "")
        list(APPEND credentials -readpass $ENV{BRACKWATER_SIGN_PASS_FILE})
    endif()
    if(NOT "$ENV{BRACKWATER_SIGN_TIMESTAMP_URL}" STREQUAL "")
        list(APPEND credentials -ts $ENV{BRACKWATER_SIGN_TIMESTAMP_URL})
    endif()
    file(REMOVE ${file}.signed)
    execute_process(COMMAND ${OSSLSIGNCODE} sign ${credentials} -h sha256 -n "${description}"
                            -in ${file} -out ${file}.signed
                    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "osslsigncode could not sign ${file}: ${output}")
    endif()
    file(RENAME ${file}.signed ${file})
endfunction()
