// SPDX-License-Identifier: MIT
// What a handle is, and a second open of the same file: GetFileType and
// ReOpenFile.
#include "layer.h"
#include "sharemodes.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

// Windows counts a folder as a disk file too. A device, block or character, is never one.
DWORD FileTypeOfMode(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

// The open flags for the access that ReOpenFile asks for. No access at all
// opens the file only to refer to it (O_PATH).
int OpenFlagsForAccess(DWORD desiredAccess) {
    const bool reads = (desiredAccess & GENERIC_READ) != 0;
    const bool writes = (desiredAccess & GENERIC_WRITE) != 0;
    if (reads && writes)
        return O_RDWR;
    if (!reads && !writes)
        return O_PATH;
    return writes ? O_WRONLY : O_RDONLY;
}

} // namespace

// A bad handle gives FILE_TYPE_UNKNOWN, with the reason as the last-error value.
// A valid answer leaves ERROR_SUCCESS, as Windows does.
extern "C" DWORD GetFileType(HANDLE file) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE) {
        layer::FailWith(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    struct stat status;
    if (const int err = sys::Fstat(layer::FdFromHandle(file), &status)) {
        layer::FailWithErrno(err); // a closed descriptor is ERROR_INVALID_HANDLE
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    return FileTypeOfMode(status.st_mode);
}

// Opens the file of the handle through its /proc/self/fd entry. The kernel
// opens that very file. It checks the access asked for, as an open by name
// would, and the new handle's share mode is judged as an open by name's is.
// The file is known from the original handle's claim (no system call); a
// handle that the layer did not make is looked at.
extern "C" HANDLE ReOpenFile(HANDLE originalFile, DWORD desiredAccess, DWORD shareMode,
                             DWORD /*flagsAndAttributes*/) {
    if (originalFile == nullptr || originalFile == INVALID_HANDLE_VALUE) {
        layer::FailWith(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    const int original = layer::FdFromHandle(originalFile);
    const int access = OpenFlagsForAccess(desiredAccess);
    // The second open keeps the protections of an open by name. Another
    // account's file in a shared sticky folder may be looked at, never written.
    if (access != O_RDONLY && access != O_PATH)
        if (const int err = layer::MayOpenForWriting(original)) {
            layer::FailWithErrno(err);
            return INVALID_HANDLE_VALUE;
        }
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", original);
    int fd = -1;
    if (const int err = sys::Open(self, access | O_NONBLOCK | O_NOCTTY, 0, &fd)) {
        // Without /proc there is no way to open a file a second time by its handle.
        layer::FailWithErrno(err == ENOENT ? ENOSYS : err);
        return INVALID_HANDLE_VALUE;
    }
    struct stat file;
    int err = layer::ClaimedFile(original, &file) ? 0 : sys::Fstat(original, &file);
    if (err == 0)
        err = layer::ClaimShare(fd, file, desiredAccess, shareMode);
    if (err != 0) {
        sys::Close(fd);
        layer::FailWithErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    return layer::HandleFromFd(fd);
}
