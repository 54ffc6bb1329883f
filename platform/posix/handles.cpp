// What a handle is and a second open of the same file: GetFileType and
// ReOpenFile.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

// Windows counts a folder as a disk file too; a device, block or character, is never one.
DWORD TypeOfMode(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

int ReopenAccessFlags(DWORD desiredAccess) {
    const bool reads = (desiredAccess & GENERIC_READ) != 0;
    const bool writes = (desiredAccess & GENERIC_WRITE) != 0;
    if (reads && writes)
        return O_RDWR;
    if (!reads && !writes)
        return O_PATH;
    return writes ? O_WRONLY : O_RDONLY;
}

} // namespace

// The type is FILE_TYPE_UNKNOWN with the reason as last-error when the handle is bad;
// a valid answer leaves ERROR_SUCCESS, as Windows does.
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
    return TypeOfMode(status.st_mode);
}

// The file of the handle, through its /proc/self/fd entry: the kernel opens
// that very file, checking the access asked for as an open by name would.
extern "C" HANDLE ReOpenFile(HANDLE originalFile, DWORD desiredAccess, DWORD /*shareMode*/,
                             DWORD /*flagsAndAttributes*/) {
    if (originalFile == nullptr || originalFile == INVALID_HANDLE_VALUE) {
        layer::FailWith(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    const int original = layer::FdFromHandle(originalFile);
    const int access = ReopenAccessFlags(desiredAccess);
    // The second open keeps the protections of an open by name: another
    // account's file in a shared sticky folder is looked at, never written.
    if (access != O_RDONLY && access != O_PATH && layer::MayOpenForWriting(original) != 0) {
        layer::FailWithErrno(errno);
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
    return layer::HandleFromFd(fd);
}
