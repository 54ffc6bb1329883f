// CreateFileA, CloseHandle and DeleteFileA over the kernel's open, close and unlink.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

int AccessFlags(DWORD desiredAccess) {
    const bool reads = (desiredAccess & GENERIC_READ) != 0;
    const bool writes = (desiredAccess & GENERIC_WRITE) != 0;
    if (reads && writes)
        return O_RDWR;
    return writes ? O_WRONLY : O_RDONLY;
}

// Returns -1 for a disposition that Windows does not know.
int DispositionFlags(DWORD creationDisposition) {
    switch (creationDisposition) {
    case CREATE_NEW: return O_CREAT | O_EXCL;
    case CREATE_ALWAYS: return O_CREAT | O_TRUNC;
    case OPEN_EXISTING: return 0;
    case OPEN_ALWAYS: return O_CREAT;
    case TRUNCATE_EXISTING: return O_TRUNC;
    default: return -1;
    }
}

} // namespace

extern "C" HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                              LPVOID /*securityAttributes*/, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    const int disposition = DispositionFlags(creationDisposition);
    if (disposition < 0) {
        layer::FailWith(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (fileName == nullptr) {
        layer::FailForPath(ENOENT, nullptr);
        return INVALID_HANDLE_VALUE;
    }
    // Never block on a FIFO without a peer, never take a terminal as the controlling one.
    // A symlink is refused (ELOOP) where the caller asked for the link itself:
    // a file here has no data to open in a link's place.
    const int access = AccessFlags(desiredAccess);
    const int noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0 ? O_NOFOLLOW : 0;
    int fd = -1;
    if (const int err = sys::Open(fileName, access | disposition | noFollow | O_NONBLOCK | O_NOCTTY,
                                  0666, &fd)) {
        layer::FailForPath(err, fileName);
        return INVALID_HANDLE_VALUE;
    }
    // A folder opens for reading here; Windows refuses it without backup semantics.
    struct stat status;
    if (access == O_RDONLY && sys::Fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        sys::Close(fd);
        layer::FailWithErrno(EISDIR);
        return INVALID_HANDLE_VALUE;
    }
    return layer::HandleFromFd(fd);
}

// As on Windows, a failed close is reported: the handle is gone either way
// (Linux releases the descriptor whatever close returns), and the code says
// what the file system reported only now, e.g. that written data was lost.
extern "C" BOOL CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE)
        return layer::FailWith(ERROR_INVALID_HANDLE);
    if (const int err = sys::Close(layer::FdFromHandle(object)))
        return layer::FailWithErrno(err);
    return TRUE;
}

extern "C" BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    if (const int err = sys::Unlink(fileName))
        return layer::FailForPath(err, fileName);
    return TRUE;
}
