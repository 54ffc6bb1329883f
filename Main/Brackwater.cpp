// SPDX-License-Identifier: MIT
/*
 * Brackwater, the FILECOPY resource driver of the QRX Tavrel service.
 *
 * The service host loads this module and calls its three exported entries:
 * TavResGetName and TavResUsage say what the driver is; TavResGetOriginal
 * runs one request under the account that the request names. A request
 * either copies a source file into a new temporary file and tells the host
 * where it lies, or probes that a file can be written at a place.
 *
 * This file is the request's one flow, the same on every build; what each
 * platform does its own way sits behind the driver's file services
 * (files.h: windows/files.cpp, posix/files.cpp). Each step's failure is
 * logged once, in the step's own record, whichever calls the platform made.
 *
 * The driver keeps no state: every record and buffer of a request lives on
 * the stack of the call, and a failure's reason is the calling thread's
 * last-error value.
 */
#include "Brackwater.h"
#include "LogCalls.h"
#include "TavCommon.h"
#include "files.h"
#include "win32layer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SOURCE_FILE_NAME "Brackwater.cpp"
#define USAGE_FORMAT                                                                               \
    "QRX Tavrel Resource Driver '%s'\nGet %s \nUsage : %s <Response File Name> <Temporary Folder " \
    "Path>\n"

/* The one resource name: TavResGetName returns it, the token request carries it. */
static const char RESOURCE_NAME[] = BRACKWATER_RESOURCE_NAME;
static const char RESOURCE_FILE_NAME[] = BRACKWATER_RESPONSE_NAME;
static const char TEMP_PREFIX[] = "QRX";
static const char NO_VALUE_MARKER[] = BRACKWATER_NO_VALUE;

static const int REQUEST_ENTRIES = BRACKWATER_REQUEST_ENTRIES;
static const uint32_t USAGE_BUFFER_MIN = BRACKWATER_USAGE_BUFFER_SIZE;
enum { RESPONSE_BUFFER_SIZE = 2 * MAX_PATH }; /* both lines, each flushed when written */
/*
 * A name of at most MAX_PATH characters, in bytes of the code page in force:
 * up to three bytes a character (UTF-8), so that no ANSI answer overflows it.
 */
enum { TEMP_NAME_SIZE = 3 * MAX_PATH };

/* The probe's record: the create that shows a file can be written there, as the host reads it. */
static const unsigned PROBE_SHOWN_ACCESS = GENERIC_WRITE;
static const unsigned PROBE_SHOWN_DISPOSITION = CREATE_ALWAYS;
static const unsigned PROBE_SHOWN_FLAGS = FILE_ATTRIBUTE_NORMAL;

/* The look at the source, as its record shows it: no access, shared, a folder too. */
static const unsigned SOURCE_LOOK_SHOWN_ACCESS = 0;
static const unsigned SOURCE_LOOK_SHOWN_SHARE_MODE =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const unsigned SOURCE_LOOK_SHOWN_FLAGS =
    FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

static const int RESPONSE_DESCRIPTOR_FLAGS = _O_WRONLY | _O_TEXT | _O_NOINHERIT;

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
    request.mode = DecodeNumber(argv[BRACKWATER_ENTRY_MODE]);
    request.sourcePath = DecodeText(argv[BRACKWATER_ENTRY_SOURCE_PATH]);
    request.probePath = DecodeText(argv[BRACKWATER_ENTRY_PROBE_PATH]);
    request.accountText1 = DecodeText(argv[BRACKWATER_ENTRY_ACCOUNT_TEXT1]);
    request.accountText2 = DecodeText(argv[BRACKWATER_ENTRY_ACCOUNT_TEXT2]);
    request.accountText3 = DecodeText(argv[BRACKWATER_ENTRY_ACCOUNT_TEXT3]);
    request.accountNumber1 = DecodeNumber(argv[BRACKWATER_ENTRY_ACCOUNT_NUMBER1]);
    request.accountNumber2 = DecodeNumber(argv[BRACKWATER_ENTRY_ACCOUNT_NUMBER2]);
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

/* ---- The request's steps ------------------------------------------------- */

/* How a log record shows a path that the host left absent. */
static const char* Shown(const char* path) {
    return path != NULL ? path : "(null)";
}

/* Ends a failed step with its reason, whatever the calls since have left. */
static int FailWith(DWORD error) {
    SetLastError(error);
    return 0;
}

/*
 * The log helper, made from the one list of common/LogCalls.h: for each row
 * a function Log<identifier>(line, error, values...) that writes the row's
 * record, its format checked against the values as printf's is.
 */
int FormatChecked(const char* format, ...) /* never called, never defined: sizeof alone */
    __attribute__((format(printf, 1, 2)));

#define DEFINE_LOG_CALL(identifier, call, format, step)                                            \
    template <typename... Values>                                                                  \
    static void Log##identifier(int line, DWORD error, Values... values) {                         \
        (void)sizeof(FormatChecked(format, values...));                                            \
        TavLog(SOURCE_FILE_NAME, line, error, format, values...);                                  \
    }
BRACKWATER_LOG_CALLS(DEFINE_LOG_CALL)
#undef DEFINE_LOG_CALL

/*
 * Makes a call and stores the number of its line in `line`. The record of a
 * failure names that line, so it points at the call itself, however the
 * statement is laid out and wherever the record is written.
 */
#define CALL_AT(line, call) ((line) = __LINE__, (call))

/* The one definite answer of a failed look: nothing stands at the path. */
static int NothingAt(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

/* The temporary file of a copy: its name, and the handle the copy writes. */
typedef struct TempFile {
    char name[TEMP_NAME_SIZE];
    HANDLE file;
} TempFile;

/*
 * The source of a copy, looked at once, before anything is written (once the
 * response is open): the look's handle tells it from the response and is
 * the file read. A look that failed keeps its reason, which the copy reports.
 */
typedef struct Source {
    const char* path;
    HANDLE looked;
    DWORD lookError;
    int lookLine;
} Source;

static Source LookAtSource(const char* path) {
    Source source;
    source.path = path;
    source.lookError = CALL_AT(source.lookLine, LookAt(path, &source.looked));
    return source;
}

static void CloseSource(Source* source) {
    if (source->looked != INVALID_HANDLE_VALUE)
        CloseHandle(source->looked);
    source->looked = INVALID_HANDLE_VALUE;
}

/*
 * The temporary file, made once, private from its birth, in the folder
 * named. Its record is the name's, with 0 for the number: which number or
 * call the platform used is its own business.
 */
static int MakeTempFile(const char* tempFolder, TempFile* temp) {
    int line = 0;
    const DWORD error = CALL_AT(
        line, CreateTempFile(tempFolder, TEMP_PREFIX, temp->name, sizeof temp->name, &temp->file));
    if (error == ERROR_SUCCESS)
        return 1;
    LogTempName(line, error, Shown(tempFolder), TEMP_PREFIX, 0, (uintptr_t)temp->name);
    return FailWith(error);
}

/* Reads the looked-at source into the temporary file's own handle. */
static DWORD CopyFromSource(const Source* source, HANDLE target) {
    if (source->looked == INVALID_HANDLE_VALUE)
        return source->lookError;
    HANDLE reading = INVALID_HANDLE_VALUE;
    DWORD error = OpenForReading(source->looked, &reading);
    if (error != ERROR_SUCCESS)
        return error;
    const char* failedCall = "";
    error = CopyByHandles(reading, target, &failedCall);
    CloseHandle(reading);
    return error;
}

/* Empties the temporary file of a failed copy through its own handle; a failure is logged. */
static void DiscardPartialCopy(const TempFile* temp) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    int line = 0;
    if (!CALL_AT(line, SetFileInformationByHandle(temp->file, FileEndOfFileInfo, &end, sizeof end)))
        LogCopyEmpty(line, GetLastError(), temp->name);
}

/*
 * The copy step: the source into the temporary file; the source's look and
 * then the temporary file are closed. Every failure of the step (a source
 * that could not be looked at or read, a failed copy, a failed close of the
 * written file) has the one record of the copy. A failed copy leaves the
 * temporary file empty; after a failed close the handle is gone, and the
 * file keeps what the file system kept.
 */
static int CopySourceFile(TempFile* temp, Source* source) {
    int line = 0;
    DWORD error = CALL_AT(line, CopyFromSource(source, temp->file));
    CloseSource(source);
    if (error != ERROR_SUCCESS) {
        LogCopy(line, error, Shown(source->path), temp->name, 0);
        DiscardPartialCopy(temp);
    }
    if (!CALL_AT(line, CloseHandle(temp->file)) && error == ERROR_SUCCESS) {
        error = GetLastError();
        LogCopy(line, error, Shown(source->path), temp->name, 0);
    }
    temp->file = INVALID_HANDLE_VALUE;
    return error == ERROR_SUCCESS ? 1 : FailWith(error);
}

/*
 * A temporary file that no response names goes again, through its handle:
 * the host, told that the request failed, has no name to find it by. A
 * removal that fails is logged, so that the file is known.
 */
static void RemoveUnnamedTempFile(TempFile* temp) {
    int line = 0;
    const DWORD error = CALL_AT(line, RemoveTempFile(temp->file, temp->name));
    if (error != ERROR_SUCCESS)
        LogTempRemove(line, error, temp->name);
    CloseHandle(temp->file);
    temp->file = INVALID_HANDLE_VALUE;
}

/* ---- The response --------------------------------------------------------- */

/* The response stream of a copy: the file the host named, or standard output. */
typedef struct Response {
    FILE* stream;
    int opened;    /* the driver opened it and closes it */
    int failed;    /* a write or flush of this request failed */
    DWORD failure; /* the reason of the first that failed, kept at that call */
} Response;

/*
 * Whether the source may be the response seen through another view of the
 * same files: a pass-through mount gives the same file another device and
 * index, but not another size and time of its last write. Such a pair is
 * refused, failing closed: two different files that agree in both are rare.
 */
static int MayBeAnotherView(const BY_HANDLE_FILE_INFORMATION* one,
                            const BY_HANDLE_FILE_INFORMATION* other) {
    return one->dwVolumeSerialNumber != other->dwVolumeSerialNumber &&
           one->nFileSizeHigh == other->nFileSizeHigh && one->nFileSizeLow == other->nFileSizeLow &&
           one->ftLastWriteTime.dwLowDateTime == other->ftLastWriteTime.dwLowDateTime &&
           one->ftLastWriteTime.dwHighDateTime == other->ftLastWriteTime.dwHighDateTime;
}

/*
 * Passes only when the response is known to be another file than the source,
 * or when no file stands at the source's path: the copy reports that. The
 * response that is the source, or may be it by another view, fails with
 * ERROR_SHARING_VIOLATION; a source that could not be looked at or told
 * apart fails with that reason, since it may be the response. Both are
 * logged; nothing has been written.
 */
static DWORD CheckNotSource(HANDLE response, const BY_HANDLE_FILE_INFORMATION* responseInfo,
                            const Source* source) {
    if (source->path == NULL)
        return ERROR_SUCCESS;
    if (source->looked == INVALID_HANDLE_VALUE) {
        if (NothingAt(source->lookError))
            return ERROR_SUCCESS;
        LogResponseSourceLook(source->lookLine, source->lookError, source->path,
                              SOURCE_LOOK_SHOWN_ACCESS, SOURCE_LOOK_SHOWN_SHARE_MODE, 0u,
                              (unsigned)OPEN_EXISTING, SOURCE_LOOK_SHOWN_FLAGS, 0u);
        return source->lookError;
    }
    BY_HANDLE_FILE_INFORMATION sourceInfo;
    BOOL same = FALSE;
    int line = 0;
    DWORD error = ERROR_SUCCESS;
    if (!CALL_AT(line, GetFileInformationByHandle(source->looked, &sourceInfo)))
        error = GetLastError();
    if (error == ERROR_SUCCESS)
        error = CALL_AT(
            line, CompareIdentities(response, responseInfo, source->looked, &sourceInfo, &same));
    if (error != ERROR_SUCCESS) {
        LogResponseSourceIdentity(line, error, source->path);
        return error;
    }
    if (same || MayBeAnotherView(responseInfo, &sourceInfo))
        return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

/*
 * An existing response is emptied, as creating it anew would, unless it is
 * the source itself: the request would then destroy the file it is to copy.
 * A file with nothing in it has nothing to lose, nor has one that has no
 * identity (a device or a pipe).
 */
static DWORD EmptyResponseFile(HANDLE file, const char* path, const Source* source) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) {
        const DWORD error = GetLastError();
        const DWORD type = GetFileType(file);
        return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE ? ERROR_SUCCESS : error;
    }
    const int holdsData = information.nFileSizeHigh != 0 || information.nFileSizeLow != 0;
    DWORD error = holdsData ? CheckNotSource(file, &information, source) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS)
        error = JudgeExistingForWriting(file, path, &information);
    if (error != ERROR_SUCCESS || !holdsData)
        return error;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) ? ERROR_SUCCESS
                                                                                 : GetLastError();
}

/* Gives an open response file its stream, which then owns the handle. */
static int AttachStream(HANDLE file, Response* response) {
    const int fd = crt_open_osfhandle((intptr_t)file, RESPONSE_DESCRIPTOR_FLAGS);
    if (fd == -1) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return FailWith(error);
    }
    response->stream = crt_fdopen(fd, "w");
    if (response->stream == NULL) {
        const DWORD error = GetLastError();
        crt_close(fd);
        return FailWith(error);
    }
    response->opened = 1;
    return 1;
}

/*
 * Opens the response: the named file, created or emptied, or standard
 * output, which is neither opened nor closed here; then looks at the source.
 * The file is opened without emptying it first, so that a response that
 * names the source fails before anything of the source is lost. A file that
 * this open made is new: it cannot be the source, and holds nothing.
 */
static int OpenResponse(const char* responsePath, const char* sourcePath, Source* source,
                        Response* response) {
    response->stream = stdout;
    response->opened = 0;
    response->failed = 0;
    response->failure = ERROR_SUCCESS;
    if (responsePath == NULL) {
        *source = LookAtSource(sourcePath);
        return 1;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    BOOL created = FALSE;
    DWORD error = OpenResponseFile(responsePath, &file, &created);
    if (error != ERROR_SUCCESS)
        return FailWith(error);
    *source = LookAtSource(sourcePath);
    if (!created)
        error = EmptyResponseFile(file, responsePath, source);
    if (error != ERROR_SUCCESS) {
        CloseHandle(file);
        return FailWith(error);
    }
    return AttachStream(file, response);
}

/*
 * Writes one line and flushes it. The request is judged by its own calls:
 * the first write or flush that fails keeps its reason, and the lines after
 * it are not written.
 */
static void WriteResponseLine(Response* response, const char* line) {
    if (response->failed)
        return;
    if (crt_fprintf(response->stream, "%s\n", line) < 0 || crt_fflush(response->stream) != 0) {
        response->failed = 1;
        response->failure = GetLastError();
    }
}

/* Closes a response file that the request opened and ends the request with error. */
static int FailClosingResponse(const Response* response, DWORD error) {
    if (response->opened)
        crt_fclose(response->stream);
    return FailWith(error);
}

/*
 * The success ending: a response that could not be written completely fails
 * the request as surely as one that cannot be closed, since the host would
 * find no path in it; the reason is the failed write's.
 */
static int CloseResponse(const Response* response) {
    if (response->failed)
        return FailClosingResponse(response, response->failure);
    if (!response->opened)
        return 1;
    return crt_fclose(response->stream) == 0;
}

/*
 * The response names the temporary file on a line of its own: a CR or LF in
 * the name would make the host read another path. The name is the folder with
 * the driver's own prefix and digits after it, so the folder is the one part
 * to check, and it is checked before the response is opened: nothing is made,
 * opened or emptied for a request that fails here.
 */
static int CheckNameFitsOneLine(const char* tempFolder) {
    if (strpbrk(tempFolder, "\r\n") != NULL)
        return FailWith(ERROR_INVALID_NAME);
    return 1;
}

/* The copy's steps; the copy step closes the source's look. */
static int CopySteps(const char* responsePath, const char* tempFolder, const char* sourcePath,
                     Source* source) {
    Response response;
    if (!OpenResponse(responsePath, sourcePath, source, &response))
        return 0;
    /* The response is two short lines: a buffer on the stack spares the stream one of its own. */
    char responseBuffer[RESPONSE_BUFFER_SIZE];
    if (response.opened)
        setvbuf(response.stream, responseBuffer, _IOFBF, sizeof responseBuffer);

    TempFile temp;
    if (!MakeTempFile(tempFolder, &temp))
        return FailClosingResponse(&response, GetLastError());
    WriteResponseLine(&response, temp.name);
    WriteResponseLine(&response, RESOURCE_FILE_NAME);
    /* A response that could not be written names no copy: none is made. */
    if (response.failed) {
        RemoveUnnamedTempFile(&temp);
        return FailClosingResponse(&response, response.failure);
    }
    if (!CopySourceFile(&temp, source))
        return FailClosingResponse(&response, GetLastError());
    return CloseResponse(&response);
}

static int CopyOriginal(const char* responsePath, const char* tempFolder,
                        const OriginalRequest* request) {
    if (!CheckNameFitsOneLine(tempFolder))
        return 0;
    Source source = {request->sourcePath, INVALID_HANDLE_VALUE, ERROR_PATH_NOT_FOUND, 0};
    const int result = CopySteps(responsePath, tempFolder, request->sourcePath, &source);
    const DWORD error = GetLastError();
    CloseSource(&source);
    return result ? 1 : FailWith(error);
}

/* ---- The probe ------------------------------------------------------------ */

/*
 * Shows that a file can be written at probePath. What stands there is looked
 * at first: a plain disk file is opened for writing and left as it was; a
 * folder, a device or a pipe is refused with ERROR_ACCESS_DENIED. Where
 * nothing stands, a new file is created, and goes again with its handle.
 * Every failure has the probe's one record.
 */
static int ProbeWriteAccess(const OriginalRequest* request) {
    const char* path = request->probePath;
    HANDLE looked = INVALID_HANDLE_VALUE;
    int line = 0;
    DWORD error = CALL_AT(line, LookAt(path, &looked));
    if (error == ERROR_SUCCESS) {
        error = CALL_AT(line, ProbeExistingFile(looked, path));
        CloseHandle(looked);
    } else if (NothingAt(error)) {
        error = CALL_AT(line, ProbeNewFile(path));
    }
    if (error == ERROR_SUCCESS)
        return 1;
    LogProbe(line, error, Shown(path), PROBE_SHOWN_ACCESS, 0u, 0u, PROBE_SHOWN_DISPOSITION,
             PROBE_SHOWN_FLAGS, 0u);
    return FailWith(error);
}

/* ---- The exported entries ------------------------------------------------ */

extern "C" const char* TavResGetName(void) {
    return RESOURCE_NAME;
}

extern "C" int TavResUsage(char* buffer, uint32_t size) {
    if (buffer == NULL || size < USAGE_BUFFER_MIN)
        return 0;
    snprintf(buffer, size, USAGE_FORMAT, RESOURCE_NAME, RESOURCE_FILE_NAME, BRACKWATER_MODULE_NAME);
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

/* The reason of a release that failed and left none of its own. */
static const DWORD RELEASE_FAILED_WITHOUT_REASON = ERROR_UNIDENTIFIED_ERROR;

/*
 * Gives the request's token back. A release that cannot give the thread back
 * its own identity fails the request with the release's reason, so that the
 * host never carries on as the account believing the request succeeded; a
 * request that failed already keeps its own reason. Either way the failed
 * release is logged.
 */
static int ReleaseToken(HANDLE* token, int result, DWORD error) {
    int line = 0;
    if (CALL_AT(line, TavCloseAndClearHandle(token)))
        return result ? 1 : FailWith(error);
    DWORD releaseError = GetLastError();
    if (releaseError == ERROR_SUCCESS)
        releaseError = RELEASE_FAILED_WITHOUT_REASON;
    LogRelease(line, releaseError, (uintptr_t)token);
    return FailWith(result ? releaseError : error);
}

/* One request: the vector decoded, the work done as its account, the token given back. */
static int RunRequestAsItsAccount(int argc, char** argv) {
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
    if (result)
        SetLastError(ERROR_SUCCESS); /* a release that fails has no earlier reason to leave */
    return ReleaseToken(&token, result, GetLastError());
}

/*
 * A request is not a cancellation point: a host thread cancelled meanwhile
 * (POSIX threads) ends when the request has returned, with its token given
 * back, its files closed and nothing half written.
 */
extern "C" int TavResGetOriginal(int argc, char** argv) {
    const int cancelState = HoldCancellation();
    const int result = RunRequestAsItsAccount(argc, argv);
    RestoreCancellation(cancelState);
    return result;
}
