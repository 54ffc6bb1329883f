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
#include "LogCalls.h"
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
#include "WindowsFiles.h"
#endif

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

/*
 * On Windows the driver's opens never follow a link at a path's end by
 * themselves: the shared-folder rules judge it first (OpenByRules). The Linux
 * layer judges inside its CreateFileA.
 */
#ifdef _WIN32
static const DWORD LINK_AT_END_NOT_FOLLOWED = FILE_FLAG_OPEN_REPARSE_POINT;
static const DWORD PROBE_LOOK_ACCESS_OF_PLATFORM = FILE_READ_ATTRIBUTES;
#else
static const DWORD LINK_AT_END_NOT_FOLLOWED = 0;
static const DWORD PROBE_LOOK_ACCESS_OF_PLATFORM = 0;
#endif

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
/* Looks at what stands there, acts on nothing (Windows: reads its attributes only). */
static const DWORD PROBE_LOOK_ACCESS = PROBE_LOOK_ACCESS_OF_PLATFORM;
static const DWORD PROBE_LOOK_FLAGS =
    FILE_ATTRIBUTE_NORMAL | IDENTIFICATION_ONLY | LINK_AT_END_NOT_FOLLOWED;
static const DWORD PROBE_CREATE_ACCESS = GENERIC_WRITE | DELETE;
static const DWORD PROBE_CREATE_FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE |
                                        IDENTIFICATION_ONLY | LINK_AT_END_NOT_FOLLOWED;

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

/*
 * The log helper, made from the one list of common/LogCalls.h: for each row
 * a function Log<identifier>(line, error, values...) that writes the row's
 * record, its format checked against the values as printf's is.
 */
int FormatChecked(const char* format, ...) /* never called, never defined: sizeof alone */
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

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

/* The arguments of one open: the call is made with them, and its record shows them. */
struct OpenCall {
    const char* path;
    DWORD access, shareMode, disposition, flags;
};

/* Opens a file with the arguments of call, no security attributes and no template. */
static HANDLE CreateFileWith(const OpenCall& call) {
    return CreateFileA(call.path, call.access, call.shareMode, NULL, call.disposition, call.flags,
                       NULL);
}

/* Logs a failed open, made at line, as the row identifier, with the arguments of that call. */
#define LOG_OPEN(identifier, line, error, call)                                                    \
    Log##identifier((line), (error), Shown((call).path), (unsigned)(call).access,                  \
                    (unsigned)(call).shareMode, 0u, (unsigned)(call).disposition,                  \
                    (unsigned)(call).flags, 0u)

/* The temporary file of a copy: its name, and on Windows the handle the copy writes. */
typedef struct TempFile {
    char name[TEMP_NAME_SIZE];
    HANDLE file;
} TempFile;

/* Logs a failed GetTempFileNameA with its arguments, as the call was made. */
static int FailTempName(int line, const char* tempFolder, UINT unique, const char* tempName) {
    const DWORD error = GetLastError();
    LogTempName(line, error, Shown(tempFolder), TEMP_PREFIX, (int)unique, (uintptr_t)tempName);
    return FailWith(error);
}

#ifdef _WIN32
/*
 * Opens a path under the shared-folder rules. The call never follows a link at
 * the path's end (FILE_FLAG_OPEN_REPARSE_POINT is in its flags): a link whose
 * owner is trusted, or a reparse point that is no link, is opened again
 * without that flag; another account's link is refused. A disk file reached
 * through a folder that was redirected on the way, or one to be written that
 * has a second name, is refused too. Refusals are
 * ERROR_ACCESS_DENIED, as for an open that the system refuses.
 */
static HANDLE OpenByRules(const OpenCall& call, int forWriting) {
    HANDLE file = CreateFileWith(call);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    BOOL followIt = FALSE;
    DWORD error = JudgeLinkAtEnd(file, call.path, &followIt);
    if (error == ERROR_SUCCESS && followIt) {
        CloseHandle(file);
        OpenCall following = call;
        following.flags &= ~(DWORD)FILE_FLAG_OPEN_REPARSE_POINT;
        file = CreateFileWith(following);
        if (file == INVALID_HANDLE_VALUE)
            return file;
    }
    if (error == ERROR_SUCCESS && GetFileType(file) == FILE_TYPE_DISK)
        error = forWriting ? JudgeFileForWriting(file, call.path)
                           : JudgeFoldersOnTheWay(file, call.path);
    if (error == ERROR_SUCCESS)
        return file;
    CloseHandle(file);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

/*
 * A path that names no file on a file system is refused before anything is
 * opened; the record is the source's or the probe's.
 */
static int CheckedFileSystemPath(int line, const char* path, int isProbe) {
    char fullPath[TEMP_NAME_SIZE];
    const DWORD error = CheckFileSystemPath(path, fullPath, sizeof fullPath);
    if (error == ERROR_SUCCESS)
        return 1;
    const char* shown = error == ERROR_ACCESS_DENIED ? fullPath : "";
    if (isProbe)
        LogProbeFullPath(line, error, Shown(path), shown);
    else
        LogSourceFullPath(line, error, Shown(path), shown);
    return FailWith(error);
}

/* A file the driver made and no response names: it goes through its own handle. */
static int FailRemovingTempFile(TempFile* temp, DWORD error) {
    int removeLine = 0;
    const DWORD removal = CALL_AT(removeLine, RemoveByHandle(temp->file));
    if (removal != ERROR_SUCCESS)
        LogTempRemove(removeLine, removal, temp->name);
    CloseHandle(temp->file);
    temp->file = INVALID_HANDLE_VALUE;
    return FailWith(error);
}

/* The file just made is a private disk file where the folder named lies: else it goes. */
static int CheckNewTempFile(TempFile* temp) {
    int line = 0;
    DWORD error = CALL_AT(line, CheckPersistentAcls(temp->file));
    if (error != ERROR_SUCCESS) {
        LogTempVolume(line, error, temp->name);
        return FailRemovingTempFile(temp, error);
    }
    error = CALL_AT(line, CheckPlainDiskFile(temp->file));
    if (error != ERROR_SUCCESS) {
        LogTempInformation(line, error, temp->name);
        return FailRemovingTempFile(temp, error);
    }
    error = CALL_AT(line, JudgeFoldersOnTheWay(temp->file, temp->name));
    if (error != ERROR_SUCCESS) {
        LogTempFinalPath(line, error, temp->name);
        return FailRemovingTempFile(temp, error);
    }
    return 1;
}

/* Where a thread starts among the 65,535 names: its own place, so that threads rarely meet. */
static UINT FirstUnique(void) {
    return (UINT)((GetTickCount() ^ (GetCurrentThreadId() * 2654435761u)) % 0xFFFFu) + 1;
}

static const DWORD PRIVATE_FILE_ACCESS_SHOWN = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
static const DWORD PRIVATE_FILE_FLAGS_SHOWN =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

/*
 * The temporary file, made once, private from its birth: GetTempFileNameA only
 * forms the name from a nonzero number, and one exclusive create makes the
 * file with its DACL and owner. A taken name is passed over for the next
 * number, at most once for each of the 65,535; a folder that names no folder
 * is ERROR_DIRECTORY, as GetTempFileNameA itself answers it.
 */
static int MakeTempFile(const char* tempFolder, TempFile* temp) {
    temp->file = INVALID_HANDLE_VALUE;
    UINT unique = FirstUnique();
    DWORD error = ERROR_FILE_EXISTS;
    int line = 0;
    for (unsigned tries = 0; tries < 0xFFFFu; ++tries, unique = unique % 0xFFFFu + 1) {
        if (CALL_AT(line, GetTempFileNameA(tempFolder, TEMP_PREFIX, unique, temp->name)) == 0)
            return FailTempName(line, tempFolder, unique, temp->name);
        temp->file = CALL_AT(line, CreatePrivateFile(temp->name, &error));
        if (temp->file != INVALID_HANDLE_VALUE)
            return CheckNewTempFile(temp);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
    }
    const OpenCall privateFile = {temp->name, PRIVATE_FILE_ACCESS_SHOWN, 0, CREATE_NEW,
                                  PRIVATE_FILE_FLAGS_SHOWN};
    LOG_OPEN(TempCreate, line, error, privateFile);
    return FailWith(error == ERROR_PATH_NOT_FOUND ? ERROR_DIRECTORY : error);
}

static const DWORD SOURCE_LOOK_ACCESS = FILE_READ_ATTRIBUTES;
static const DWORD SOURCE_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD SOURCE_LOOK_FLAGS = FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

/*
 * The source, looked at before it is read: a file on a file system, reached by
 * the shared-folder rules; a pipe, a console or another device is refused
 * without being opened for reading. The file looked at is the file read.
 */
static HANDLE OpenSource(const char* sourcePath) {
    if (!CheckedFileSystemPath(__LINE__, sourcePath, 0))
        return INVALID_HANDLE_VALUE;
    int line = 0;
    const OpenCall sourceLook = {sourcePath, SOURCE_LOOK_ACCESS, SOURCE_SHARE_ALL, OPEN_EXISTING,
                                 SOURCE_LOOK_FLAGS};
    HANDLE looked = CALL_AT(line, OpenByRules(sourceLook, 0));
    if (looked == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        LOG_OPEN(SourceLook, line, error, sourceLook);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = CALL_AT(line, CheckPlainDiskFile(looked));
    if (error != ERROR_SUCCESS) {
        const DWORD type = GetFileType(looked);
        CloseHandle(looked);
        LogSourceType(line, error, sourcePath, (unsigned)type);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE source = CALL_AT(
        line, ReOpenFile(looked, GENERIC_READ, SOURCE_SHARE_ALL, FILE_FLAG_SEQUENTIAL_SCAN));
    error = GetLastError();
    CloseHandle(looked);
    if (source == INVALID_HANDLE_VALUE) {
        LogSourceReopen(line, error, sourcePath, (unsigned)GENERIC_READ, (unsigned)SOURCE_SHARE_ALL,
                        (unsigned)FILE_FLAG_SEQUENTIAL_SCAN);
        SetLastError(error);
    }
    return source;
}

/* Empties the temporary file of a failed copy through its own handle; a failure is logged. */
static void DiscardPartialCopy(const TempFile* temp) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    int line = 0;
    if (!CALL_AT(line, SetFileInformationByHandle(temp->file, FileEndOfFileInfo, &end, sizeof end)))
        LogCopyEmpty(line, GetLastError(), temp->name);
}

/* Copies the source into the temporary file's own handle, never by its name. */
static int CopySourceFile(TempFile* temp, const OriginalRequest* request) {
    HANDLE source = OpenSource(request->sourcePath);
    DWORD error = GetLastError();
    const char* call = "";
    int line = 0;
    if (source != INVALID_HANDLE_VALUE) {
        error = CALL_AT(line, CopyByHandles(source, temp->file, &call));
        CloseHandle(source);
        if (error != ERROR_SUCCESS && strcmp(call, "ReadFile") == 0)
            LogCopyRead(line, error, request->sourcePath, temp->name);
        else if (error != ERROR_SUCCESS && strcmp(call, "WriteFile") == 0)
            LogCopyWrite(line, error, request->sourcePath, temp->name);
        else if (error != ERROR_SUCCESS)
            LogCopyMemory(line, error, request->sourcePath, temp->name);
    }
    if (source == INVALID_HANDLE_VALUE || error != ERROR_SUCCESS)
        DiscardPartialCopy(temp);
    if (!CALL_AT(line, CloseHandle(temp->file)) && error == ERROR_SUCCESS) {
        error = GetLastError();
        LogCopyClose(line, error, temp->name);
    }
    temp->file = INVALID_HANDLE_VALUE;
    return error == ERROR_SUCCESS ? 1 : FailWith(error);
}

/* A copy that ends before the copy step closes the temporary file it made. */
static void CloseTempFile(TempFile* temp) {
    if (temp->file != INVALID_HANDLE_VALUE)
        CloseHandle(temp->file);
    temp->file = INVALID_HANDLE_VALUE;
}
#else
/* The layer keeps the shared-folder rules inside its CreateFileA. */
static HANDLE OpenByRules(const OpenCall& call, int forWriting) {
    (void)forWriting;
    return CreateFileWith(call);
}

static int CheckedFileSystemPath(int line, const char* path, int isProbe) {
    (void)line;
    (void)path;
    (void)isProbe;
    return 1;
}

/* The layer's GetFileType already tells a regular file from everything else. */
static DWORD CheckPlainDiskFile(HANDLE file) {
    (void)file;
    return ERROR_SUCCESS;
}

/* The layer makes the temporary file new, 0600, never following a symlink at its name. */
static int MakeTempFile(const char* tempFolder, TempFile* temp) {
    temp->file = INVALID_HANDLE_VALUE;
    int line = 0;
    if (CALL_AT(line, GetTempFileNameA(tempFolder, TEMP_PREFIX, 0, temp->name)) != 0)
        return 1;
    return FailTempName(line, tempFolder, 0, temp->name);
}

/* The emptying of a failed copy: shared, so that a host's open of the file does not keep it. */
static const DWORD DISCARD_ACCESS = GENERIC_WRITE;
static const DWORD DISCARD_SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD DISCARD_FLAGS =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

/*
 * Empties the target of a failed copy, so that no half copy is taken for the
 * file. The layer opens the very file that GetTempFileNameA made, while the
 * name still leads to it; anything else at the name now (another account's
 * file, a second name of someone's file, a symlink) is refused, not emptied.
 * A host that has the file open already does not keep it from being emptied;
 * a file that cannot be emptied is logged, so that its half copy is known.
 */
static void DiscardPartialCopy(const char* tempName) {
    const OpenCall emptying = {tempName, DISCARD_ACCESS, DISCARD_SHARE_MODE, TRUNCATE_EXISTING,
                               DISCARD_FLAGS};
    int line = 0;
    HANDLE file = CALL_AT(line, CreateFileWith(emptying));
    if (file == INVALID_HANDLE_VALUE) {
        LOG_OPEN(CopyEmptyByName, line, GetLastError(), emptying);
        return;
    }
    CloseHandle(file);
}

static int CopySourceFile(TempFile* temp, const OriginalRequest* request) {
    int line = 0;
    if (CALL_AT(line, CopyFileA(request->sourcePath, temp->name, FALSE)))
        return 1;
    const DWORD error = GetLastError();
    LogCopy(line, error, Shown(request->sourcePath), temp->name, 0);
    DiscardPartialCopy(temp->name);
    return FailWith(error);
}

static void CloseTempFile(TempFile* temp) {
    (void)temp;
}
#endif

/* ---- The response --------------------------------------------------------- */

/*
 * The response file is opened for writing with read sharing, not inherited
 * by a child that the host starts meanwhile, and with identification-level
 * quality of service: a named pipe's server named as the response learns
 * who opened it and cannot act as them.
 */
static const DWORD RESPONSE_ACCESS = GENERIC_WRITE;
static const DWORD RESPONSE_SHARE_MODE = FILE_SHARE_READ;
static const DWORD RESPONSE_FLAGS = FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT |
                                    SECURITY_IDENTIFICATION | LINK_AT_END_NOT_FOLLOWED;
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

#ifndef _WIN32
/* The serial and the 64-bit index: the layer's identity of a file. */
static BOOL IsSameFile(HANDLE first, HANDLE second, DWORD* error) {
    BY_HANDLE_FILE_INFORMATION one, other;
    *error = ERROR_SUCCESS;
    if (!GetFileInformationByHandle(first, &one) || !GetFileInformationByHandle(second, &other)) {
        *error = GetLastError();
        return FALSE;
    }
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}
#endif

/*
 * Passes (1) only when the file at sourcePath is known to be another file than
 * the response, or when no file stands there: the copy's own step reports that.
 * The response that is the source fails with ERROR_SHARING_VIOLATION; a look
 * that cannot be made (no descriptor or memory free, an open refused, an
 * identity that cannot be read or compared) fails with that call's reason,
 * since the source may then be the response. It is logged, as the copy of a
 * source that cannot be opened would be. On Windows a source that names no
 * file on a file system (a pipe, a device) is no disk file like the response
 * and is not opened, not even to be looked at: the copy refuses it.
 */
static int CheckNotSource(HANDLE response, const char* sourcePath) {
    if (sourcePath == NULL)
        return 1;
#ifdef _WIN32
    char fullPath[TEMP_NAME_SIZE];
    /* A path that cannot even be made full is left to the open, which reports why. */
    if (CheckFileSystemPath(sourcePath, fullPath, sizeof fullPath) == ERROR_ACCESS_DENIED)
        return 1; /* no file on a file system: the copy refuses it */
#endif
    const OpenCall identityLook = {sourcePath, 0, SOURCE_SHARE_MODE, OPEN_EXISTING, SOURCE_FLAGS};
    int line = 0;
    HANDLE source = CALL_AT(line, CreateFileWith(identityLook));
    if (source == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (NothingAt(error))
            return 1;
        LOG_OPEN(ResponseSourceLook, line, error, identityLook);
        return FailWith(error);
    }
    DWORD error = ERROR_SUCCESS;
    const BOOL same = CALL_AT(line, IsSameFile(response, source, &error));
    CloseHandle(source);
    if (error != ERROR_SUCCESS) {
        LogResponseSourceIdentity(line, error, sourcePath);
        return FailWith(error);
    }
    if (same)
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
    if (!CheckNotSource(file, sourcePath))
        return 0;
#ifdef _WIN32
    /* Judged after the comparison, so that a second name of the source says so (32). */
    if (information.nNumberOfLinks > 1)
        return FailWith(ERROR_ACCESS_DENIED);
#endif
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
    /* Its second names are judged once it is known not to be the source. */
    const OpenCall responseOpen = {responsePath, RESPONSE_ACCESS, RESPONSE_SHARE_MODE, OPEN_ALWAYS,
                                   RESPONSE_FLAGS};
    HANDLE file = OpenByRules(responseOpen, 0);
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

    TempFile temp;
    if (!MakeTempFile(tempFolder, &temp))
        return FailClosingResponse(&response, GetLastError());
    WriteResponseLine(&response, temp.name);
    WriteResponseLine(&response, RESOURCE_FILE_NAME);
    if (!CopySourceFile(&temp, request)) {
        const DWORD error = GetLastError();
        CloseTempFile(&temp);
        return FailClosingResponse(&response, error);
    }
    return CloseResponse(&response);
}

static int LogRefusedType(int line, const char* path, DWORD type) {
    LogProbeType(line, ERROR_ACCESS_DENIED, Shown(path), (unsigned)type);
    return FailWith(ERROR_ACCESS_DENIED);
}

/*
 * A file that stands at the path: looked at without being acted on, then, when
 * it is a disk file, that same file opened for writing and closed again, never
 * emptied. A device is never opened for writing, and a FIFO never blocks.
 */
static int ProbeExistingFile(HANDLE looked, const char* path) {
    int line = 0;
    const DWORD type = CALL_AT(line, GetFileType(looked));
    if (type != FILE_TYPE_DISK) {
        CloseHandle(looked);
        return LogRefusedType(line, path, type);
    }
    const DWORD plain = CALL_AT(line, CheckPlainDiskFile(looked));
    if (plain != ERROR_SUCCESS) {
        CloseHandle(looked);
        LogProbeInformation(line, plain, path);
        return FailWith(plain);
    }
    HANDLE written = CALL_AT(line, ReOpenFile(looked, GENERIC_WRITE, PROBE_SHARE_MODE, 0));
    const DWORD error = GetLastError();
    CloseHandle(looked);
    if (written == INVALID_HANDLE_VALUE) {
        LogProbeReopen(line, error, Shown(path), (unsigned)GENERIC_WRITE,
                       (unsigned)PROBE_SHARE_MODE, 0u);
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
    const OpenCall probeCreate = {path, PROBE_CREATE_ACCESS, PROBE_SHARE_MODE, CREATE_NEW,
                                  PROBE_CREATE_FLAGS};
    int line = 0;
    HANDLE probe = CALL_AT(line, OpenByRules(probeCreate, 0));
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        LOG_OPEN(ProbeCreate, line, error, probeCreate);
        return FailWith(error);
    }
    const DWORD type = CALL_AT(line, GetFileType(probe));
    CloseHandle(probe);
    if (type != FILE_TYPE_DISK)
        return LogRefusedType(line, path, type);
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
    if (!CheckedFileSystemPath(__LINE__, path, 1))
        return 0;
    int line = 0;
    const OpenCall probeLook = {path, PROBE_LOOK_ACCESS, PROBE_SHARE_MODE, OPEN_EXISTING,
                                PROBE_LOOK_FLAGS};
    HANDLE looked = CALL_AT(line, OpenByRules(probeLook, 1));
    if (looked != INVALID_HANDLE_VALUE)
        return ProbeExistingFile(looked, path);
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return ProbeNewFile(path);
    LOG_OPEN(ProbeLook, line, error, probeLook);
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
