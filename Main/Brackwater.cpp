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
 * The driver keeps no state: every record and buffer of a request lives on
 * the stack of the call, and a failure's reason is the calling thread's
 * last-error value.
 */
#include "Brackwater.h"
#include "TavCommon.h"
#include "win32layer.h"

#include <inttypes.h>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <aclapi.h>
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
static const char RESOURCE_NAME[] = BRACKWATER_RESOURCE_NAME;
static const char RESOURCE_FILE_NAME[] = BRACKWATER_RESPONSE_NAME;
static const char TEMP_PREFIX[] = "QRX";
static const char NO_VALUE_MARKER[] = BRACKWATER_NO_VALUE;

static const int REQUEST_ENTRIES = BRACKWATER_REQUEST_ENTRIES;
static const uint32_t USAGE_BUFFER_MIN = BRACKWATER_USAGE_BUFFER_SIZE;
enum { RESPONSE_BUFFER_SIZE = 2 * MAX_PATH }; /* both lines, each flushed when written */

/*
 * Every file the driver opens by a path that the host gave may be a named
 * pipe whose server waits for an opener: identification-level quality of
 * service lets such a server learn who opened it, never act as them.
 */
static const DWORD IDENTIFICATION_ONLY = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

/*
 * The probe's opens share everything, so that a file that someone has open
 * can still be probed; a new probe file goes with its handle.
 */
static const DWORD PROBE_SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD PROBE_LOOK_ACCESS = 0; /* looks at what stands there, acts on nothing */
static const DWORD PROBE_LOOK_FLAGS = FILE_ATTRIBUTE_NORMAL | IDENTIFICATION_ONLY;
static const DWORD PROBE_CREATE_ACCESS = GENERIC_WRITE | DELETE;
static const DWORD PROBE_CREATE_FLAGS =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | IDENTIFICATION_ONLY;

/* The emptying of a failed copy: shared, so that a host's open of the file does not keep it. */
static const DWORD DISCARD_ACCESS = GENERIC_WRITE;
static const DWORD DISCARD_SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD DISCARD_FLAGS =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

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

/* Logs a failed open with the arguments of that call, as it was made. */
static void LogCreateFile(int callLine, DWORD error, const char* path, DWORD access,
                          DWORD shareMode, DWORD disposition, DWORD flags) {
    TavLog(SOURCE_FILE_NAME, callLine, error,
           "CreateFile(\"%s\", 0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X)", Shown(path),
           (unsigned)access, (unsigned)shareMode, 0u, (unsigned)disposition, (unsigned)flags, 0u);
}

#ifdef _WIN32
/*
 * The temporary file may hold another account's data, and the folder's
 * inherited access may let others read it: before anything is written, it is
 * made readable and writable by the request's account and the host's own
 * account only. Its name must still be the plain file that GetTempFileNameA
 * made: no one else has it open (the open shares nothing), and it is neither a
 * reparse point nor a file with a second name elsewhere, either of which would
 * have the copy written where another account can read it.
 */

/* The account of a token: the thread's (the request's account) or the process's (the host's). */
typedef union TokenAccount {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
} TokenAccount;

static int AccountOf(HANDLE token, TokenAccount* account) {
    DWORD size = 0;
    const BOOL known = GetTokenInformation(token, TokenUser, account, sizeof *account, &size);
    CloseHandle(token);
    return known != FALSE;
}

static int HostAccount(TokenAccount* account) {
    HANDLE token = NULL;
    return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) && AccountOf(token, account);
}

static int RequestAccount(TokenAccount* account) {
    HANDLE token = NULL;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return AccountOf(token, account);
    if (GetLastError() != ERROR_NO_TOKEN)
        return 0;
    return HostAccount(account);
}

enum { PRIVATE_ACL_SIZE = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE) };
typedef union PrivateAcl {
    ACL acl;
    BYTE bytes[PRIVATE_ACL_SIZE];
} PrivateAcl;

static const DWORD PRIVATE_ACCESS = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;

/* A DACL that grants the request's account and the host's, and no one else. */
static DWORD BuildPrivateAcl(PrivateAcl* acl) {
    TokenAccount request, host;
    if (!RequestAccount(&request) || !HostAccount(&host))
        return GetLastError();
    if (!InitializeAcl(&acl->acl, sizeof *acl, ACL_REVISION) ||
        !AddAccessAllowedAce(&acl->acl, ACL_REVISION, PRIVATE_ACCESS, request.user.User.Sid))
        return GetLastError();
    if (!EqualSid(request.user.User.Sid, host.user.User.Sid) &&
        !AddAccessAllowedAce(&acl->acl, ACL_REVISION, PRIVATE_ACCESS, host.user.User.Sid))
        return GetLastError();
    return ERROR_SUCCESS;
}

static const DWORD PRIVATE_OPEN_ACCESS = GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC;
static const DWORD PRIVATE_OPEN_FLAGS =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

/* A plain disk file with this one name, nothing written to it yet; else ERROR_ACCESS_DENIED. */
static DWORD CheckPlainFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info))
        return ERROR_ACCESS_DENIED;
    const DWORD notPlain = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    if ((info.dwFileAttributes & notPlain) != 0 || info.nNumberOfLinks != 1 ||
        info.nFileSizeHigh != 0 || info.nFileSizeLow != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

static DWORD SetPrivateAccess(HANDLE file) {
    PrivateAcl acl;
    DWORD error = CheckPlainFile(file);
    if (error == ERROR_SUCCESS)
        error = BuildPrivateAcl(&acl);
    if (error == ERROR_SUCCESS)
        error = SetSecurityInfo(file, SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                NULL, NULL, &acl.acl, NULL);
    return error;
}

static int MakeTempFilePrivate(const char* tempName) {
    const int callLine = __LINE__ + 1;
    HANDLE file = CreateFileA(tempName, PRIVATE_OPEN_ACCESS, 0, NULL, OPEN_EXISTING,
                              PRIVATE_OPEN_FLAGS, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        LogCreateFile(callLine, error, tempName, PRIVATE_OPEN_ACCESS, 0, OPEN_EXISTING,
                      PRIVATE_OPEN_FLAGS);
        return FailWith(error);
    }
    const int setLine = __LINE__ + 1;
    const DWORD error = SetPrivateAccess(file);
    CloseHandle(file);
    if (error == ERROR_SUCCESS)
        return 1;
    TavLog(SOURCE_FILE_NAME, setLine, error,
           "SetSecurityInfo(\"%s\", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | "
           "PROTECTED_DACL_SECURITY_INFORMATION)",
           tempName);
    return FailWith(error);
}
#else
/* The layer makes the temporary file 0600 and never follows a symlink at its name. */
static int MakeTempFilePrivate(const char* tempName) {
    (void)tempName;
    return 1;
}
#endif

static int MakeTempFile(const char* tempFolder, char* tempName) {
    const int callLine = __LINE__ + 1;
    if (GetTempFileNameA(tempFolder, TEMP_PREFIX, 0, tempName) != 0)
        return MakeTempFilePrivate(tempName);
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
 * A host that has the file open already does not keep it from being emptied;
 * a file that cannot be emptied is logged, so that its half copy is known.
 */
static void DiscardPartialCopy(const char* tempName) {
    const int callLine = __LINE__ + 1;
    HANDLE file = CreateFileA(tempName, DISCARD_ACCESS, DISCARD_SHARE_MODE, NULL, TRUNCATE_EXISTING,
                              DISCARD_FLAGS, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        LogCreateFile(callLine, GetLastError(), tempName, DISCARD_ACCESS, DISCARD_SHARE_MODE,
                      TRUNCATE_EXISTING, DISCARD_FLAGS);
        return;
    }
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

/* ---- The response --------------------------------------------------------- */

/*
 * The response file is opened for writing with read sharing, not inherited
 * by a child that the host starts meanwhile, and with identification-level
 * quality of service: a named pipe's server named as the response learns
 * who opened it and cannot act as them.
 */
static const DWORD RESPONSE_ACCESS = GENERIC_WRITE;
static const DWORD RESPONSE_SHARE_MODE = FILE_SHARE_READ;
static const DWORD RESPONSE_FLAGS =
    FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
static const int RESPONSE_DESCRIPTOR_FLAGS = _O_WRONLY | _O_TEXT | _O_NOINHERIT;

/*
 * The source is only looked at here, by its identity; opening it asks for no
 * access. A folder opens too (backup semantics), so that a folder named as the
 * source is told apart from the response and left to the copy to refuse.
 */
static const DWORD SOURCE_SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD SOURCE_FLAGS =
    FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

/* The response stream of a copy: the file the host named, or standard output. */
typedef struct Response {
    FILE* stream;
    int opened;    /* the driver opened it and closes it */
    int failed;    /* a write or flush of this request failed */
    DWORD failure; /* the reason of the first that failed, kept at that call */
} Response;

/* Ends a failed open with its reason, closing the handle that was opened. */
static int FailClosingHandle(HANDLE file) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    return FailWith(error);
}

/* The one definite answer of a failed open: nothing stands at the path. */
static int NothingAt(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

static int SameFile(const BY_HANDLE_FILE_INFORMATION* one,
                    const BY_HANDLE_FILE_INFORMATION* other) {
    return one->dwVolumeSerialNumber == other->dwVolumeSerialNumber &&
           one->nFileIndexHigh == other->nFileIndexHigh &&
           one->nFileIndexLow == other->nFileIndexLow;
}

/*
 * Passes (1) only when the file at sourcePath is known to be another file than
 * the response, or when no file stands there: the copy's own step reports that.
 * The response that is the source fails with ERROR_SHARING_VIOLATION; a look
 * that cannot be made (no descriptor or memory free, an open refused) fails
 * with that call's reason, since the source may then be the response. It is
 * logged, as the copy of a source that cannot be opened would be.
 */
static int CheckNotSource(const BY_HANDLE_FILE_INFORMATION* response, const char* sourcePath) {
    if (sourcePath == NULL)
        return 1;
    const int openLine = __LINE__ + 2; /* the line of the call itself */
    HANDLE source =
        CreateFileA(sourcePath, 0, SOURCE_SHARE_MODE, NULL, OPEN_EXISTING, SOURCE_FLAGS, NULL);
    if (source == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (NothingAt(error))
            return 1;
        LogCreateFile(openLine, error, sourcePath, 0, SOURCE_SHARE_MODE, OPEN_EXISTING,
                      SOURCE_FLAGS);
        return FailWith(error);
    }
    BY_HANDLE_FILE_INFORMATION identity;
    const int lookLine = __LINE__ + 1;
    if (!GetFileInformationByHandle(source, &identity)) {
        const DWORD error = GetLastError();
        CloseHandle(source);
        TavLog(SOURCE_FILE_NAME, lookLine, error, "GetFileInformationByHandle(\"%s\")", sourcePath);
        return FailWith(error);
    }
    CloseHandle(source);
    if (SameFile(&identity, response))
        return FailWith(ERROR_SHARING_VIOLATION);
    return 1;
}

/*
 * Whether a file whose identity could not be read has none: a device or a
 * pipe, with nothing to compare or empty. Else 0, with the reason of the
 * reading that failed: a disk file must be told apart from the source.
 */
static int HasNoIdentity(HANDLE file) {
    const DWORD error = GetLastError();
    const DWORD type = GetFileType(file);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE)
        return 1;
    return FailWith(error);
}

/*
 * Empties an opened response file, as creating it anew would, unless it is
 * the source itself: the request would then destroy the file it is to copy.
 */
static int EmptyResponseFile(HANDLE file, const char* sourcePath) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information))
        return HasNoIdentity(file);
    if (!CheckNotSource(&information, sourcePath))
        return 0;
    if (information.nFileSizeHigh == 0 && information.nFileSizeLow == 0)
        return 1;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
}

/* Gives an open response file its stream, which then owns the handle. */
static int AttachStream(HANDLE file, Response* response) {
    const int fd = crt_open_osfhandle((intptr_t)file, RESPONSE_DESCRIPTOR_FLAGS);
    if (fd == -1)
        return FailClosingHandle(file);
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
 * output, which is neither opened nor closed here. The file is opened
 * without emptying it first, so that a response that names the source
 * fails before anything of the source is lost.
 */
static int OpenResponse(const char* responsePath, const char* sourcePath, Response* response) {
    response->stream = stdout;
    response->opened = 0;
    response->failed = 0;
    response->failure = ERROR_SUCCESS;
    if (responsePath == NULL)
        return 1;
    HANDLE file = CreateFileA(responsePath, RESPONSE_ACCESS, RESPONSE_SHARE_MODE, NULL, OPEN_ALWAYS,
                              RESPONSE_FLAGS, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    if (!EmptyResponseFile(file, sourcePath))
        return FailClosingHandle(file);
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

static int CopyOriginal(const char* responsePath, const char* tempFolder,
                        const OriginalRequest* request) {
    if (!CheckNameFitsOneLine(tempFolder))
        return 0;
    Response response;
    if (!OpenResponse(responsePath, request->sourcePath, &response))
        return 0;
    /* The response is two short lines: a buffer on the stack spares the stream one of its own. */
    char responseBuffer[RESPONSE_BUFFER_SIZE];
    if (response.opened)
        setvbuf(response.stream, responseBuffer, _IOFBF, sizeof responseBuffer);

    char tempName[MAX_PATH];
    if (!MakeTempFile(tempFolder, tempName))
        return FailClosingResponse(&response, GetLastError());
    WriteResponseLine(&response, tempName);
    WriteResponseLine(&response, RESOURCE_FILE_NAME);
    if (!CopySourceFile(tempName, request))
        return FailClosingResponse(&response, GetLastError());
    return CloseResponse(&response);
}

static int LogRefusedType(int callLine, const char* path, DWORD type) {
    TavLog(SOURCE_FILE_NAME, callLine, ERROR_ACCESS_DENIED, "GetFileType(\"%s\") = %u", Shown(path),
           (unsigned)type);
    return FailWith(ERROR_ACCESS_DENIED);
}

/*
 * A file that stands at the path: looked at without being acted on, then, when
 * it is a disk file, that same file opened for writing and closed again, never
 * emptied. A device is never opened for writing, and a FIFO never blocks.
 */
static int ProbeExistingFile(HANDLE looked, const char* path) {
    const int typeLine = __LINE__ + 1;
    const DWORD type = GetFileType(looked);
    if (type != FILE_TYPE_DISK) {
        CloseHandle(looked);
        return LogRefusedType(typeLine, path, type);
    }
    const int callLine = __LINE__ + 1;
    HANDLE written = ReOpenFile(looked, GENERIC_WRITE, PROBE_SHARE_MODE, 0);
    const DWORD error = GetLastError();
    CloseHandle(looked);
    if (written == INVALID_HANDLE_VALUE) {
        TavLog(SOURCE_FILE_NAME, callLine, error, "ReOpenFile(\"%s\", 0x%08X, 0x%08X, 0x%08X)",
               Shown(path), (unsigned)GENERIC_WRITE, (unsigned)PROBE_SHARE_MODE, 0u);
        return FailWith(error);
    }
    CloseHandle(written);
    return 1;
}

/*
 * A new file: created for writing, and removed with its handle, never by its
 * name, so that nothing put at the name meanwhile is deleted.
 */
static int ProbeNewFile(const char* path) {
    const int callLine = __LINE__ + 1;
    HANDLE probe = CreateFileA(path, PROBE_CREATE_ACCESS, PROBE_SHARE_MODE, NULL, CREATE_NEW,
                               PROBE_CREATE_FLAGS, NULL);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        LogCreateFile(callLine, error, path, PROBE_CREATE_ACCESS, PROBE_SHARE_MODE, CREATE_NEW,
                      PROBE_CREATE_FLAGS);
        return FailWith(error);
    }
    const int typeLine = __LINE__ + 1;
    const DWORD type = GetFileType(probe);
    CloseHandle(probe);
    if (type != FILE_TYPE_DISK)
        return LogRefusedType(typeLine, path, type);
    return 1;
}

/*
 * Shows that a file can be written at probePath. What stands there is looked
 * at first: a disk file is opened for writing and left as it was; a device or
 * a pipe is refused with ERROR_ACCESS_DENIED. Where nothing stands, a new file
 * is created, and goes again when it is closed.
 */
static int ProbeWriteAccess(const OriginalRequest* request) {
    const char* path = request->probePath;
    const int callLine = __LINE__ + 1;
    HANDLE looked = CreateFileA(path, PROBE_LOOK_ACCESS, PROBE_SHARE_MODE, NULL, OPEN_EXISTING,
                                PROBE_LOOK_FLAGS, NULL);
    if (looked != INVALID_HANDLE_VALUE)
        return ProbeExistingFile(looked, path);
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return ProbeNewFile(path);
    LogCreateFile(callLine, error, path, PROBE_LOOK_ACCESS, PROBE_SHARE_MODE, OPEN_EXISTING,
                  PROBE_LOOK_FLAGS);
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
    const int callLine = __LINE__ + 1;
    if (TavCloseAndClearHandle(token))
        return result ? 1 : FailWith(error);
    DWORD releaseError = GetLastError();
    if (releaseError == ERROR_SUCCESS)
        releaseError = RELEASE_FAILED_WITHOUT_REASON;
    TavLog(SOURCE_FILE_NAME, callLine, releaseError, "TavCloseAndClearHandle(" ADDRESS_FORMAT ")",
           (uintptr_t)token);
    return FailWith(result ? releaseError : error);
}

static int GetOriginal(int argc, char** argv) {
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
#ifdef _WIN32
    return GetOriginal(argc, argv);
#else
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    const int result = GetOriginal(argc, argv);
    pthread_setcancelstate(cancelState, NULL);
    return result;
#endif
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
