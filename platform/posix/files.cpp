// CreateFileA, CloseHandle and DeleteFileA over open(2), close(2) and unlink(2).
#include "layer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Neither reading nor writing opens the file itself only (O_PATH), unless
// the open may create it: a new file is made for reading.
int AccessFlags(DWORD desiredAccess, int disposition) {
    const bool reads = (desiredAccess & GENERIC_READ) != 0;
    const bool writes = (desiredAccess & GENERIC_WRITE) != 0;
    if (reads && writes)
        return O_RDWR;
    if (!reads && !writes && (disposition & O_CREAT) == 0)
        return O_PATH;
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
    const int access = AccessFlags(desiredAccess, disposition);
    const int noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0 ? O_NOFOLLOW : 0;
    const int fd =
        layer::RobustOpen(fileName, access | disposition | noFollow | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        layer::FailForPath(errno, fileName);
        return INVALID_HANDLE_VALUE;
    }
    // A folder opens for reading here; Windows refuses it without backup semantics.
    struct stat status;
    if ((access == O_RDONLY || access == O_PATH) && fstat(fd, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        layer::RobustClose(fd);
        layer::FailWithErrno(EISDIR);
        return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0)
        layer::RemoveNameIfStill(fileName, fd);
    return layer::HandleFromFd(fd);
}

extern "C" BOOL CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE)
        return layer::FailWith(ERROR_INVALID_HANDLE);
    if (close(layer::FdFromHandle(object)) != 0 && errno == EBADF)
        return layer::FailWithErrno(EBADF);
    return TRUE;
}

extern "C" BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    if (unlink(fileName) != 0)
        return layer::FailForPath(errno, fileName);
    return TRUE;
}
