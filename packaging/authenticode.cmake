# SPDX-License-Identifier: MIT
# brackwater_authenticode_sign(FILE DESCRIPTION): signs the PE FILE in place with Authenticode
# (SHA-256), from the release manager's certificate and key as scripts/package hands them on:
# BRACKWATER_SIGN_PKCS12, or BRACKWATER_SIGN_CERT (the chain, PEM or DER) with
# BRACKWATER_SIGN_KEY; BRACKWATER_SIGN_PASS_FILE holds their password, if any. The signing
# time is SOURCE_DATE_EPOCH and no timestamp server is asked, so that the same key signs the
# same bytes alike (an RSA key: its PKCS#1 v1.5 signatures are deterministic).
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
    file(REMOVE ${file}.signed)
    execute_process(COMMAND ${OSSLSIGNCODE} sign ${credentials} -h sha256 -n "${description}"
                            -st $ENV{SOURCE_DATE_EPOCH} -in ${file} -out ${file}.signed
                    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "osslsigncode could not sign ${file}: ${output}")
    endif()
    file(RENAME ${file}.signed ${file})
endfunction()
