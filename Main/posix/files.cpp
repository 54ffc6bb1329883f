// SPDX-License-Identifier: MIT
/*
 * The driver's file services (files.h) over the Linux layer. The layer keeps
 * the path rules inside its own calls (docs/hardening.md, the rules every
 * path follows): each open here is judged before it returns, so what is left
 * is to ask for the right access and to use each handle once it is open.
 */
#include "files.h"

#include <pthread.h>

namespace {

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD IDENTIFICATION_ONLY = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

/* The last-error value of a call that failed. */
DWORD Failed(void) {
    return GetLastError();
}

/*
 * A handle that is no device or pipe: those are never opened to be read or
 * written (opening a device can act on it, a FIFO can block). A folder is a
 * disk file here too; each caller's next step refuses it (5).
 */
DWORD CheckNoDeviceOrPipe(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK)
        return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

} // namespace

DWORD CreateTempFile(const char* folder, const char* prefix, char* name, size_t size,
                     HANDLE* file) {
    *file = INVALID_HANDLE_VALUE;
    if (size < MAX_PATH)
        return ERROR_INSUFFICIENT_BUFFER;
    if (layer_CreateTempFile(folder, prefix, name, file) == 0)
        return Failed();
    return ERROR_SUCCESS;
}

DWORD LookAt(const char* path, HANDLE* looked) {
    *looked = CreateFileA(path, 0, SHARE_ALL, NULL, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | IDENTIFICATION_ONLY, NULL);
    return *looked == INVALID_HANDLE_VALUE ? Failed() : ERROR_SUCCESS;
}

/*
 * A device or a pipe is never opened for reading (opening a device can act
 * on it); a folder opens, and the layer's copy refuses it (EISDIR, 5), so
 * that no call more is made for it here. The reopen goes through /proc.
 */
DWORD OpenForReading(HANDLE looked, HANDLE* source) {
    *source = INVALID_HANDLE_VALUE;
    if (const DWORD error = CheckNoDeviceOrPipe(looked))
        return error;
    *source = ReOpenFile(looked, GENERIC_READ, SHARE_ALL, 0);
    return *source == INVALID_HANDLE_VALUE ? Failed() : ERROR_SUCCESS;
}

DWORD RemoveTempFile(HANDLE file, const char* name) {
    return layer_DeleteFileByHandle(name, file) ? ERROR_SUCCESS : Failed();
}

/* The layer's engine: a clone, the in-kernel copy or a buffer, holes kept. */
DWORD CopyByHandles(HANDLE source, HANDLE target, const char** failedCall) {
    if (layer_CopyFileByHandle(source, target))
        return ERROR_SUCCESS;
    *failedCall = "layer_CopyFileByHandle";
    return Failed();
}

/*
 * The layer's CreateFileA judges the file before it hands it out, whatever
 * its type, and creates only where the rules allow: nothing it made is
 * refused afterwards.
 */
DWORD OpenResponseFile(const char* path, HANDLE* file, BOOL* created) {
    *file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | IDENTIFICATION_ONLY, NULL);
    if (*file == INVALID_HANDLE_VALUE)
        return Failed();
    *created = GetLastError() != ERROR_ALREADY_EXISTS;
    return ERROR_SUCCESS;
}

/* The layer's open judged it already: hard links and owners as for any file written. */
DWORD JudgeExistingForWriting(HANDLE file, const char* path,
                              const BY_HANDLE_FILE_INFORMATION* information) {
    (void)file;
    (void)path;
    (void)information;
    return ERROR_SUCCESS;
}

/* The serial and the 64-bit index: the layer's identity of a file, its device and inode. */
DWORD CompareIdentities(HANDLE first, const BY_HANDLE_FILE_INFORMATION* one, HANDLE second,
                        const BY_HANDLE_FILE_INFORMATION* other, BOOL* same) {
    (void)first;
    (void)second;
    *same = one->dwVolumeSerialNumber == other->dwVolumeSerialNumber &&
            one->nFileIndexHigh == other->nFileIndexHigh &&
            one->nFileIndexLow == other->nFileIndexLow;
    return ERROR_SUCCESS;
}

/* The layer's ReOpenFile judges the file for writing; a folder it refuses (EISDIR, 5). */
DWORD ProbeExistingFile(HANDLE looked, const char* path) {
    (void)path;
    if (const DWORD error = CheckNoDeviceOrPipe(looked))
        return error;
    HANDLE written = ReOpenFile(looked, GENERIC_WRITE, SHARE_ALL, 0);
    if (written == INVALID_HANDLE_VALUE)
        return Failed();
    CloseHandle(written);
    return ERROR_SUCCESS;
}

DWORD ProbeNewFile(const char* path) {
    HANDLE probe =
        CreateFileA(path, GENERIC_WRITE | DELETE, SHARE_ALL, NULL, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | IDENTIFICATION_ONLY, NULL);
    if (probe == INVALID_HANDLE_VALUE)
        return Failed();
    const DWORD type = GetFileType(probe);
    CloseHandle(probe);
    return type == FILE_TYPE_DISK ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

int HoldCancellation(void) {
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    return state;
}

void RestoreCancellation(int state) {
    pthread_setcancelstate(state, NULL);
}
