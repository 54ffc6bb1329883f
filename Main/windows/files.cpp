// SPDX-License-Identifier: MIT
/*
 * The driver's file services (files.h) on Windows, over the Windows file
 * rules (rules.h) that tavres.exe and the stand-in share: every path the
 * driver is handed is opened through them, and the temporary file is the
 * request's alone from the moment it exists.
 */
#include "files.h"
#include "rules.h"

#include <string.h>

DWORD RemoveTempFile(HANDLE file, const char* name) {
    (void)name; /* the handle alone says which file goes */
    return RemoveByHandle(file);
}

namespace {

/* The file just made is a private disk file where the folder named lies: else it goes. */
DWORD CheckNewTempFile(HANDLE file, const char* name) {
    DWORD error = CheckPersistentAcls(file);
    if (error == ERROR_SUCCESS)
        error = CheckPlainDiskFile(file);
    if (error == ERROR_SUCCESS)
        error = JudgeFoldersOnTheWay(file, name);
    if (error != ERROR_SUCCESS)
        RemoveByHandle(file);
    return error;
}

/* Where a thread starts among the 65,535 names: its own place, so that threads rarely meet. */
UINT FirstUnique(void) {
    return (UINT)((GetTickCount() ^ (GetCurrentThreadId() * 2654435761u)) % 0xFFFFu) + 1;
}

const DWORD LOOK_ACCESS = FILE_READ_ATTRIBUTES | READ_CONTROL; /* the owner, for the owner rule */
const DWORD PATH_LOOK_FLAGS =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

/* The response: written, removed through its handle where the rules refuse a new one. */
const DWORD RESPONSE_ACCESS = GENERIC_WRITE | DELETE | READ_CONTROL;
const DWORD RESPONSE_FLAGS =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

const DWORD PROBE_CREATE_FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE |
                                 FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

} // namespace

/*
 * GetTempFileNameA only forms the name from a nonzero number, and one
 * exclusive create makes the file with its DACL and owner. A taken name is
 * passed over for the next number, at most once for each of the 65,535.
 */
DWORD CreateTempFile(const char* folder, const char* prefix, char* name, size_t size,
                     HANDLE* file) {
    *file = INVALID_HANDLE_VALUE;
    if (size < 3 * MAX_PATH)
        return ERROR_INSUFFICIENT_BUFFER;
    UINT unique = FirstUnique();
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned tries = 0; tries < 0xFFFFu; ++tries, unique = unique % 0xFFFFu + 1) {
        if (GetTempFileNameA(folder, prefix, unique, name) == 0)
            return GetLastError();
        *file = CreatePrivateFile(name, &error);
        if (*file != INVALID_HANDLE_VALUE)
            break;
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
    }
    if (*file == INVALID_HANDLE_VALUE)
        return error == ERROR_PATH_NOT_FOUND ? ERROR_DIRECTORY : error;
    error = CheckNewTempFile(*file, name);
    if (error != ERROR_SUCCESS) {
        CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
    }
    return error;
}

DWORD LookAt(const char* path, HANDLE* looked) {
    *looked = INVALID_HANDLE_VALUE;
    if (const DWORD error = CheckedPath(path))
        return error;
    const OpenCall look = {path, LOOK_ACCESS, SHARE_ALL, OPEN_EXISTING, PATH_LOOK_FLAGS, NULL};
    BOOL existed = FALSE;
    *looked = OpenByRules(look, 0, &existed);
    return *looked == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

DWORD OpenForReading(HANDLE looked, HANDLE* source) {
    *source = INVALID_HANDLE_VALUE;
    if (const DWORD error = CheckPlainDiskFile(looked))
        return error;
    *source = ReOpenFile(looked, GENERIC_READ, SHARE_ALL, FILE_FLAG_SEQUENTIAL_SCAN);
    return *source == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

DWORD OpenResponseFile(const char* path, HANDLE* file, BOOL* created) {
    *file = INVALID_HANDLE_VALUE;
    if (const DWORD error = CheckedPath(path))
        return error;
    const OpenCall open = {path,        RESPONSE_ACCESS, FILE_SHARE_READ,
                           OPEN_ALWAYS, RESPONSE_FLAGS,  NULL};
    BOOL existed = FALSE;
    *file = OpenByRules(open, 0, &existed);
    if (*file == INVALID_HANDLE_VALUE)
        return GetLastError();
    *created = !existed;
    return ERROR_SUCCESS;
}

/*
 * The response's is judged after the comparison with the source, so that a
 * hard link of the source says so (32). Another account's file is written
 * only where the owner rules trust it, as on Linux: its owner holds
 * WRITE_DAC and could rewrite the response before the host reads it.
 */
DWORD JudgeExistingForWriting(HANDLE file, const char* path,
                              const BY_HANDLE_FILE_INFORMATION* information) {
    if (information->nNumberOfLinks > 1)
        return ERROR_ACCESS_DENIED;
    return JudgeOwnerOfFile(file, path);
}

/* FILE_ID_INFO where the volume gives it: 128 bits, where the index may not be unique. */
DWORD CompareIdentities(HANDLE first, const BY_HANDLE_FILE_INFORMATION* firstInfo, HANDLE second,
                        const BY_HANDLE_FILE_INFORMATION* secondInfo, BOOL* same) {
    (void)firstInfo;
    (void)secondInfo;
    DWORD error = ERROR_SUCCESS;
    *same = IsSameFile(first, second, &error);
    return error;
}

DWORD ProbeExistingFile(HANDLE looked, const char* path) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(looked, &information))
        return ERROR_ACCESS_DENIED; /* a volume or a drive: no file of a file system */
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_ACCESS_DENIED;
    if (const DWORD error = JudgeExistingForWriting(looked, path, &information))
        return error;
    HANDLE written = ReOpenFile(looked, GENERIC_WRITE, SHARE_ALL, 0);
    if (written == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(written);
    return ERROR_SUCCESS;
}

DWORD ProbeNewFile(const char* path) {
    if (const DWORD error = CheckedPath(path))
        return error;
    const OpenCall create = {path,       GENERIC_WRITE | DELETE, SHARE_ALL,
                             CREATE_NEW, PROBE_CREATE_FLAGS,     NULL};
    BOOL existed = FALSE;
    /* What the rules let through is a disk file: a device or pipe cannot pass them. */
    HANDLE probe = OpenByRules(create, 1, &existed);
    if (probe == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(probe);
    return ERROR_SUCCESS;
}

/* A Windows thread has no cancellation to hold off. */
int HoldCancellation(void) {
    return 0;
}

void RestoreCancellation(int state) {
    (void)state;
}
