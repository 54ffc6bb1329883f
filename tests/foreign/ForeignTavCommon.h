/* SPDX-License-Identifier: MIT */
/*
 * A service host of another maker and its own common library, written from
 * the driver's documented interface alone: the three entries by plain name,
 * the argument vector, and the token request record at its documented
 * offsets. Nothing here comes from the driver's sources.
 *
 * This is what the host asks of its common library about the last request.
 */
#ifndef FOREIGN_TAVCOMMON_H
#define FOREIGN_TAVCOMMON_H

#include <windows.h>

#ifdef FOREIGN_TAVCOMMON_BUILD
#define FOREIGN_API __declspec(dllexport)
#else
#define FOREIGN_API __declspec(dllimport)
#endif

/* The token request record as read at its documented offsets. */
typedef struct ForeignTokenRequest {
    const char* user;
    const char* domain;
    const char* password;
    int logonType;
    int logonProvider;
    const char* requester;
    int flag;
} ForeignTokenRequest;

typedef struct ForeignState {
    int tokenRequests;
    int releases;
    int tokensHeld;
    int logRecords;
    ForeignTokenRequest lastRequest;
    char lastLog[1024]; /* "SOURCE:LINE error=N MESSAGE" */
} ForeignState;

FOREIGN_API void ForeignReset(DWORD refuseTokensWith);
FOREIGN_API void ForeignGetState(ForeignState* state);

#endif
