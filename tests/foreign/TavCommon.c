/* SPDX-License-Identifier: MIT */
/*
 * The other host's common library: hands out tokens that stand for nobody,
 * records what it was asked, and keeps the log records. When TAVCOMMON_LOG
 * names a file, each token request and log record is also appended to it as
 * one line (a password only as "given" or "absent").
 */
#define FOREIGN_TAVCOMMON_BUILD
#include "ForeignTavCommon.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The record's layout, as documented for each pointer width. */
#if UINTPTR_MAX == 0xFFFFFFFFu
enum { AT_USER = 0, AT_DOMAIN = 4, AT_PASSWORD = 8, AT_TYPE = 12, AT_PROVIDER = 16 };
enum { AT_REQUESTER = 20, AT_FLAG = 24 };
#else
/* Three 8-byte pointers end at 24, two 4-byte numbers fill 24 to 31, and the requester pointer at
   32 puts the flag at 40. */
enum { AT_USER = 0, AT_DOMAIN = 8, AT_PASSWORD = 16, AT_TYPE = 24, AT_PROVIDER = 28 };
enum { AT_REQUESTER = 32, AT_FLAG = 40 };
#endif

/* Everything the driver's calls leave behind gathers here: the three Tav entries update it,
   ForeignGetState copies it out and ForeignReset zeroes it. */
static ForeignState state;
/* Zero grants tokens; any other value refuses them and becomes the last error. */
static DWORD refusal;

/* memcpy reads the pointer without needing an aligned or typed record. The text itself is not
   copied, so it lives only as long as the caller keeps it. */
static const char* TextAt(const unsigned char* record, size_t offset) {
    const char* text;
    memcpy(&text, record + offset, sizeof text);
    return text;
}

static int NumberAt(const unsigned char* record, size_t offset) {
    int32_t number;
    memcpy(&number, record + offset, sizeof number);
    return number;
}

static void AppendToFile(const char* line) {
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("TAVCOMMON_LOG", path, sizeof path);
    /* The call returns 0 when the variable is unset, and the size needed when the path does not
       fit; either way nothing is written. */
    if (length == 0 || length >= sizeof path)
        return;
    FILE* file = fopen(path, "ab");
    if (file == NULL)
        return;
    fprintf(file, "%s\r\n", line);
    fclose(file);
}

/* Passing null to %s is undefined, so absent texts are replaced before formatting. */
static const char* Shown(const char* text) {
    return text == NULL ? "(null)" : text;
}

FOREIGN_API void ForeignReset(DWORD refuseTokensWith) {
    memset(&state, 0, sizeof state);
    refusal = refuseTokensWith;
}

FOREIGN_API void ForeignGetState(ForeignState* out) {
    *out = state;
}

__declspec(dllexport) int TavGetImpersonateUserToken(void* request, HANDLE* token) {
    const unsigned char* record = (const unsigned char*)request;
    ForeignTokenRequest* last = &state.lastRequest;
    last->user = TextAt(record, AT_USER);
    last->domain = TextAt(record, AT_DOMAIN);
    last->password = TextAt(record, AT_PASSWORD);
    last->logonType = NumberAt(record, AT_TYPE);
    last->logonProvider = NumberAt(record, AT_PROVIDER);
    last->requester = TextAt(record, AT_REQUESTER);
    last->flag = NumberAt(record, AT_FLAG);
    ++state.tokenRequests;

    char line[1024];
    snprintf(line, sizeof line,
             "token request: user=%s domain=%s password=%s logon-type=%d logon-provider=%d "
             "requester=%s flag=%d",
             Shown(last->user), Shown(last->domain), last->password ? "given" : "absent",
             last->logonType, last->logonProvider, Shown(last->requester), last->flag);
    AppendToFile(line);
    /* A refused request has already been counted and written out. The error is set after
       AppendToFile, whose file calls could change it. */
    if (refusal != 0) {
        SetLastError(refusal);
        return 0;
    }
    *token = (HANDLE)(intptr_t)0x7E57;
    /* Each grant hands out the same value, so tokens cannot be told apart and this is only a
       balance: two grants and one release leave 1. */
    ++state.tokensHeld;
    return 1;
}

__declspec(dllexport) int TavCloseAndClearHandle(HANDLE* token) {
    ++state.releases;
    /* A null release still counts in releases but leaves the balance alone, as does a second
       release through the same variable, which the first one cleared. */
    if (token == NULL || *token == NULL)
        return 0;
    --state.tokensHeld;
    *token = NULL;
    return 1;
}

__declspec(dllexport) int TavLog(const char* sourceFile, int line, DWORD error, const char* format,
                                 ...) {
    /* Saved before any other work and restored at the end, so that logging does not disturb the
       last error the driver may still need. */
    const DWORD kept = GetLastError();
    char message[768];
    va_list values;
    va_start(values, format);
    vsnprintf(message, sizeof message, format, values);
    va_end(values);
    /* Only the latest record is kept, and long text is cut: the message at 767 characters, the
       whole line at 1023. */
    snprintf(state.lastLog, sizeof state.lastLog, "%s:%d error=%lu %s", sourceFile, line,
             (unsigned long)error, message);
    ++state.logRecords;
    AppendToFile(state.lastLog);
    SetLastError(kept);
    return 1;
}
