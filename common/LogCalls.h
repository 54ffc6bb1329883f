/* SPDX-License-Identifier: MIT */
/*
 * The log record as one list: every call whose failure the driver logs
 * through TavLog, one row each. The driver's log helper is made from it, and
 * so are whatever reads the records (the words of a step, a parser, the test
 * that holds docs/protocol.md's table against it): a record the driver
 * writes is a row here, or the build fails.
 *
 * BRACKWATER_LOG_CALLS(X) expands X(identifier, call, format, step) once a row:
 *   identifier  the row's name in code (the driver logs it as Log<identifier>)
 *   call        the call's name as the record shows it: the text before "("
 *   format      the record's printf format, as TavLog receives it
 *   step        the step of the request that the call belongs to, in plain
 *               words: one of the BRACKWATER_STEP_ texts below
 *
 * A record as the stand-ins write it (standins/tavcommon/logrecord.h):
 *   2026-12-22T16:15:17.123Z pid=41 tid=42 Brackwater.cpp:NNN error=2 CopyFile("a", "b", 0)
 *
 * The list is plain preprocessor text, for C and C++ alike.
 */
#ifndef BRACKWATER_LOGCALLS_H
#define BRACKWATER_LOGCALLS_H

#include <inttypes.h>
#include <stdint.h>

/* The address of a buffer or variable, as wide as an address is on this platform. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define BRACKWATER_LOG_ADDRESS "0x%08" PRIXPTR
#else
#define BRACKWATER_LOG_ADDRESS "0x%016" PRIXPTR
#endif

/* The steps of a request, as the list names them. */
#define BRACKWATER_STEP_TEMPORARY_FILE "the temporary file"
#define BRACKWATER_STEP_COPY           "the copy"
#define BRACKWATER_STEP_PROBE          "the probe"
#define BRACKWATER_STEP_RESPONSE       "the response"
#define BRACKWATER_STEP_RELEASE        "the release of the account"

/* An open: the path, then the six other arguments of CreateFile, a null pointer as 0. */
#define BRACKWATER_LOG_OPEN_FORMAT                                                                 \
    "CreateFile(\"%s\", 0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X)"

/* clang-format off */
#define BRACKWATER_LOG_CALLS(X)                                                                    \
    /* the folder, the prefix, 0 for the number, the name buffer's address */                     \
    X(TempName, "GetTempFileName",                                                                 \
      "GetTempFileName(\"%s\", \"%s\", %d, " BRACKWATER_LOG_ADDRESS ")",                          \
      BRACKWATER_STEP_TEMPORARY_FILE)                                                              \
    /* the source, the temporary file, fail-if-exists: every failure of the copy */              \
    X(Copy, "CopyFile", "CopyFile(\"%s\", \"%s\", %d)", BRACKWATER_STEP_COPY)                     \
    /* the emptying of a failed copy, through the temporary file's handle */                     \
    X(CopyEmpty, "SetFileInformationByHandle",                                                     \
      "SetFileInformationByHandle(\"%s\", FileEndOfFileInfo, 0)", BRACKWATER_STEP_COPY)            \
    /* the removal of a temporary file whose response could not be written */                   \
    X(TempRemove, "DeleteFile", "DeleteFile(\"%s\")", BRACKWATER_STEP_TEMPORARY_FILE)             \
    /* the look at the source, to tell it from the response that holds data */                   \
    X(ResponseSourceLook, "CreateFile", BRACKWATER_LOG_OPEN_FORMAT, BRACKWATER_STEP_RESPONSE)     \
    X(ResponseSourceIdentity, "GetFileInformationByHandle",                                        \
      "GetFileInformationByHandle(\"%s\")", BRACKWATER_STEP_RESPONSE)                             \
    /* the path, then the create that shows it can be written: every failure of the probe */     \
    X(Probe, "CreateFile", BRACKWATER_LOG_OPEN_FORMAT, BRACKWATER_STEP_PROBE)                     \
    /* the address of the token variable */                                                       \
    X(Release, "TavCloseAndClearHandle", "TavCloseAndClearHandle(" BRACKWATER_LOG_ADDRESS ")",    \
      BRACKWATER_STEP_RELEASE)
/* clang-format on */

#endif /* BRACKWATER_LOGCALLS_H */
