/* SPDX-License-Identifier: MIT */
/*
 * The test TavCommon: a library with the common library's name and
 * entries, which records what a driver asks of it and can be told to fail.
 * Tests link it, so that a driver loaded into the test process binds to it.
 *
 * Its control interface is plain C with fixed buffers, so that it crosses
 * module boundaries whatever runtime each side has.
 */
#ifndef TAVCOMMON_DOUBLE_H
#define TAVCOMMON_DOUBLE_H

#include "TavCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVTEST_TEXT_SIZE 1024

typedef struct TavTestLogRecord {
    char sourceFile[64];
    int line;
    DWORD error;
    char format[TAVTEST_TEXT_SIZE];
    char message[4 * TAVTEST_TEXT_SIZE];
} TavTestLogRecord;

typedef struct TavTestCounts {
    int tokenRequests;       /* calls of TavGetImpersonateUserToken */
    int tokensHeld;          /* granted and not yet released */
    int releases;            /* calls of TavCloseAndClearHandle */
    int badReleases;         /* releases of a token that was not held */
    int tokenNotNullOnEntry; /* token requests whose variable was not null */
    int logRecords;
} TavTestCounts;

/* Forgets everything recorded and grants tokens again. */
TAVCOMMON_API void TavTestReset(void);

/* 0: grant tokens; otherwise refuse each with this last-error value. */
TAVCOMMON_API void TavTestFailTokensWith(DWORD error);

/* Nonzero: the log and the release leave this last-error value behind. */
TAVCOMMON_API void TavTestClobberLastError(DWORD error);

TAVCOMMON_API TavTestCounts TavTestGetCounts(void);

/* The last token request as received (its pointers are the caller's). */
TAVCOMMON_API UserTokenRequest TavTestLastTokenRequest(void);

/* Non-null: called at each log record, while the request that logs still runs. */
typedef void (*TavTestLogHook)(void* context);
TAVCOMMON_API void TavTestOnLog(TavTestLogHook hook, void* context);

/* Copies log record number index (from 0); zero when there is none. */
TAVCOMMON_API int TavTestGetLogRecord(int index, TavTestLogRecord* record);

#ifdef __cplusplus
}
#endif

#endif
