/*
 * Brackwater, the FILECOPY resource driver of the QRX Tavrel service.
 *
 * The service host loads this module and calls its three exported entries:
 * TavResGetName and TavResUsage say what the driver is; TavResGetOriginal
 * runs one request under the account that the request names. A request
 * either copies a source file into a new temporary file and tells the host
 * where it lies, or probes that a file can be written at a place.
 *
 * The driver keeps no state: every record and buffer of a request lives on
 * the stack of the call, and a failure's reason is the calling thread's
 * last-error value.
 */
#include "TavCommon.h"
#include "win32layer.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define MODULE_FILE_NAME "Brackwater.dll"
#else
#define MODULE_FILE_NAME "Brackwater.so"
#endif

#define SOURCE_FILE_NAME "Brackwater.cpp"
#define USAGE_FORMAT                                                                               \
    "QRX Tavrel Resource Driver '%s'\nGet %s \nUsage : %s <Response File Name> <Temporary Folder " \
    "Path>\n"

/* The address of a buffer, as wide as an address is on this platform. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ADDRESS_FORMAT "0x%08" PRIXPTR
#else
#define ADDRESS_FORMAT "0x%016" PRIXPTR
#endif

/* The one resource name: TavResGetName returns it, the token request carries it. */
static const char RESOURCE_NAME[] = "FILECOPY";
static const char RESOURCE_FILE_NAME[] = "FileCopy.txt";
static const char TEMP_PREFIX[] = "QRX";
static const char NO_VALUE_MARKER[] = "_tav_NULL_";

static const int REQUEST_ENTRIES = 11;
static const uint32_t USAGE_BUFFER_MIN = 1024;
enum { RESPONSE_BUFFER_SIZE = 2 * MAX_PATH }; /* both lines, each flushed when written */

/* The probe's file: written, unshared, plain. */
static const DWORD PROBE_ACCESS = GENERIC_WRITE;
static const DWORD PROBE_SHARE_MODE = 0;
static const DWORD PROBE_ATTRIBUTES = FILE_ATTRIBUTE_NORMAL;

/* A request as decoded from the host's argument vector. */
typedef struct OriginalRequest {
    int32_t mode; /* 0: probe; anything else: copy */
    const char* sourcePath;
    const char* probePath;
    const char* accountText1;
    const char* accountText2;
    const char* accountText3;
    int32_t accountNumber1;
    int32_t accountNumber2;
} OriginalRequest;

/* ---- Decoding the argument vector ---------------------------------------- */

/* A number as atoi reads it; a null entry reads as 0, one out of range as the nearest bound. */
static int32_t DecodeNumber(const char* text) {
    if (text == NULL)
        return 0;
    const long value = strtol(text, NULL, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

/* The no-value marker, exactly as written, stands for an absent text. */
static const char* DecodeText(const char* text) {
    if (text != NULL && strcmp(text, NO_VALUE_MARKER) == 0)
        return NULL;
    return text;
}

static OriginalRequest DecodeRequest(char** argv) {
    OriginalRequest request;
    request.mode = DecodeNumber(argv[3]);
    request.sourcePath = DecodeText(argv[4]);
    request.probePath = DecodeText(argv[5]);
    request.accountText1 = DecodeText(argv[6]);
    request.accountText2 = DecodeText(argv[7]);
    request.accountText3 = DecodeText(argv[8]);
    request.accountNumber1 = DecodeNumber(argv[9]);
    request.accountNumber2 = DecodeNumber(argv[10]);
    return request;
}

static UserTokenRequest TokenRequestFor(const OriginalRequest* request) {
    UserTokenRequest tokenRequest;
    tokenRequest.accountText1 = request->accountText1;
    tokenRequest.accountText2 = request->accountText2;
    tokenRequest.accountText3 = request->accountText3;
    tokenRequest.accountNumber1 = request->accountNumber1;
    tokenRequest.accountNumber2 = request->accountNumber2;
    tokenRequest.requesterName = RESOURCE_NAME;
    tokenRequest.flag = 1;
    return tokenRequest;
}

/* ---- The file operations ------------------------------------------------- */

/* How a log record shows a path that the host left absent. */
static const char* Shown(const char* path) {
    return path != NULL ? path : "(null)";
}

/* Ends a failed step with its reason, whatever the calls since have left. */
static int FailWith(DWORD error) {
    SetLastError(error);
    return 0;
}

static int MakeTempFile(const char* tempFolder, char* tempName) {
    const int callLine = __LINE__ + 1;
    if (GetTempFileNameA(tempFolder, TEMP_PREFIX, 0, tempName) != 0)
        return 1;
    const DWORD error = GetLastError();
    TavLog(SOURCE_FILE_NAME, callLine, error,
           "GetTempFileName(\"%s\", \"%s\", %d, " ADDRESS_FORMAT ")", Shown(tempFolder),
           TEMP_PREFIX, 0, (uintptr_t)tempName);
    return FailWith(error);
}

/*
 * Empties the target of a failed copy, so that no half copy is taken for the
 * file. A symlink that stands at the name now is not followed: it is not the
 * file the driver made, and what it leads to is not the driver's to empty.
 */
static void DiscardPartialCopy(const char* tempName) {
    HANDLE file = CreateFileA(tempName, GENERIC_WRITE, 0, NULL, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

static int CopySourceFile(const char* tempName, const OriginalRequest* request) {
    const int callLine = __LINE__ + 1;
    if (CopyFileA(request->sourcePath, tempName, FALSE))
        return 1;
    const DWORD error = GetLastError();
    TavLog(SOURCE_FILE_NAME, callLine, error, "CopyFile(\"%s\", \"%s\", %d)",
           Shown(request->sourcePath), tempName, 0);
    DiscardPartialCopy(tempName);
    return FailWith(error);
}

/* A failed write shows in the stream's error flag, which the success ending reads. */
static void WriteResponseLine(FILE* response, const char* line) {
    fprintf(response, "%s\n", line);
    crt_fflush(response);
}

/* Closes a response file that the request opened, keeping the failure's reason. */
static int FailClosingResponse(FILE* opened) {
    const DWORD error = GetLastError();
    if (opened != NULL)
        crt_fclose(opened);
    return FailWith(error);
}

/*
 * The success ending: a response file that could not be written completely
 * fails the request as surely as one that cannot be closed, since the host
 * would find no path in it; the reason is the failed write's.
 */
static int CloseResponse(FILE* opened) {
    if (ferror(opened))
        return FailClosingResponse(opened);
    return crt_fclose(opened) == 0;
}

static int CopyOriginal(const char* responsePath, const char* tempFolder,
                        const OriginalRequest* request) {
    /* The response is two short lines: a buffer on the stack spares the stream one of its own. */
    char responseBuffer[RESPONSE_BUFFER_SIZE];
    FILE* opened = NULL;
    if (responsePath != NULL) {
        opened = crt_fopen(responsePath, "w");
        if (opened == NULL)
            return 0;
        setvbuf(opened, responseBuffer, _IOFBF, sizeof responseBuffer);
    }
    FILE* response = opened != NULL ? opened : stdout;

    char tempName[MAX_PATH];
    if (!MakeTempFile(tempFolder, tempName))
        return FailClosingResponse(opened);
    WriteResponseLine(response, tempName);
    WriteResponseLine(response, RESOURCE_FILE_NAME);
    if (!CopySourceFile(tempName, request))
        return FailClosingResponse(opened);

    return opened != NULL ? CloseResponse(opened) : 1;
}

/* Logs a failed open of the probe file with the arguments of that call. */
static int LogProbeFailure(int callLine, const char* probePath, DWORD disposition) {
    const DWORD error = GetLastError();
    TavLog(SOURCE_FILE_NAME, callLine, error,
           "CreateFile(\"%s\", 0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X)", Shown(probePath),
           (unsigned)PROBE_ACCESS, (unsigned)PROBE_SHARE_MODE, 0u, (unsigned)disposition,
           (unsigned)PROBE_ATTRIBUTES, 0u);
    return FailWith(error);
}

/*
 * Shows that a file can be written at probePath. A new file is created and
 * removed again; a file that stands there already is opened for writing,
 * never emptied, and left as it was.
 */
static int ProbeWriteAccess(const OriginalRequest* request) {
    const char* path = request->probePath;
    HANDLE probe;
    int callLine = __LINE__ + 1;
    probe = CreateFileA(path, PROBE_ACCESS, PROBE_SHARE_MODE, NULL, CREATE_NEW, PROBE_ATTRIBUTES,
                        NULL);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        DeleteFileA(path);
        return 1;
    }
    if (GetLastError() != ERROR_FILE_EXISTS)
        return LogProbeFailure(callLine, path, CREATE_NEW);

    callLine = __LINE__ + 1;
    probe = CreateFileA(path, PROBE_ACCESS, PROBE_SHARE_MODE, NULL, OPEN_EXISTING, PROBE_ATTRIBUTES,
                        NULL);
    if (probe == INVALID_HANDLE_VALUE)
        return LogProbeFailure(callLine, path, OPEN_EXISTING);
    CloseHandle(probe);
    return 1;
}

/* ---- The exported entries ------------------------------------------------ */

extern "C" const char* TavResGetName(void) {
    return RESOURCE_NAME;
}

extern "C" int TavResUsage(char* buffer, uint32_t size) {
    if (buffer == NULL || size < USAGE_BUFFER_MIN)
        return 0;
    snprintf(buffer, size, USAGE_FORMAT, RESOURCE_NAME, RESOURCE_FILE_NAME, MODULE_FILE_NAME);
    return 1;
}

static int RunRequest(const char* responsePath, const char* tempFolder,
                      const OriginalRequest* request) {
    if (tempFolder == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (request->mode != 0)
        return CopyOriginal(responsePath, tempFolder, request);
    return ProbeWriteAccess(request);
}

extern "C" int TavResGetOriginal(int argc, char** argv) {
    if (argc < REQUEST_ENTRIES || argv == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const OriginalRequest request = DecodeRequest(argv);
    UserTokenRequest tokenRequest = TokenRequestFor(&request);
    HANDLE token = NULL;
    if (!TavGetImpersonateUserToken(&tokenRequest, &token))
        return 0;

    const int result = RunRequest(argv[1], argv[2], &request);
    const DWORD error = GetLastError();
    TavCloseAndClearHandle(&token);
    if (!result)
        SetLastError(error); /* the release must not change the failure's reason */
    return result;
}

#ifdef _WIN32
/* Loading and unloading do no work of the driver's own. */
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
#endif
