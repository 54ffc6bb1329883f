// SPDX-License-Identifier: MIT
// CreateFileA, CloseHandle and DeleteFileA over the one way in, the kernel's
// close and unlinkat; GetFileInformationByHandle over fstat; the end of file of
// SetFileInformationByHandle over ftruncate.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Windows' clock for files: 100-nanosecond steps since 1601-01-01.
const uint64_t EPOCH_DIFFERENCE = 11644473600ull; // seconds from 1601 to 1970

// Neither reading nor writing opens the file itself only (O_PATH): the file
// is found, not opened for its data, unless the open may create it: a new
// file is made for reading.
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

// A handle is inherited by a child only when its security attributes ask for it.
int InheritFlags(const void* securityAttributes) {
    const SECURITY_ATTRIBUTES* attributes =
        static_cast<const SECURITY_ATTRIBUTES*>(securityAttributes);
    return attributes != nullptr && attributes->bInheritHandle ? 0 : O_CLOEXEC;
}

FILETIME FileTime(const struct timespec& time) {
    const uint64_t ticks = (static_cast<uint64_t>(time.tv_sec) + EPOCH_DIFFERENCE) * 10000000ull +
                           static_cast<uint64_t>(time.tv_nsec) / 100;
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return fileTime;
}

// The device in the kernel's own 32-bit form, exact for every device number it hands out.
DWORD VolumeSerialNumber(dev_t device) {
    const unsigned major = major(device), minor = minor(device);
    return (minor & 0xFFu) | (major << 8) | ((minor & ~0xFFu) << 12);
}

// An open that may create a file it does not make exclusively (OPEN_ALWAYS,
// CREATE_ALWAYS), telling the caller whether the file was there, as Windows
// reports it (183, else 0): the file is opened as it stands first, and
// created only where nothing stood. A file that another account put at the
// name in between is judged as any file there; one that holds anything then
// counts as there already, so that the caller treats it as a file it found
// (one that holds nothing has nothing to lose either way). 0 or the errno value.
int OpenTellingWhetherItExisted(LPCSTR fileName, int flags, struct stat* status, int* fd,
                                bool* existed) {
    int err = layer::OpenPath(fileName, flags & ~O_CREAT, 0666, status, fd);
    if (err == 0 && S_ISDIR(status->st_mode)) {
        sys::Close(*fd); // an open that may create never opens a folder, as below
        *fd = -1;
        return EISDIR;
    }
    *existed = err == 0;
    if (err != ENOENT)
        return err;
    err = layer::OpenPath(fileName, flags, 0666, status, fd);
    if (err == 0)
        *existed = status->st_size > 0;
    return err;
}

} // namespace

extern "C" HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                              LPVOID securityAttributes, DWORD creationDisposition,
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
    // A symlink is refused (ELOOP) where the caller asked for the link itself:
    // a file here has no data to open in a link's place. The quality of
    // service flags concern named pipes' servers, which have no counterpart here.
    const int access = AccessFlags(desiredAccess, disposition);
    const int noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0 ? O_NOFOLLOW : 0;
    // A file that goes with its handle is removed from the folder that held it
    // when it was opened, never by its path, walked again.
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    const int flags = access | disposition | noFollow | InheritFlags(securityAttributes);
    const bool tellsExistence = (disposition & (O_CREAT | O_EXCL)) == O_CREAT && !deleteOnClose;
    layer::PathEntry entry;
    struct stat status;
    int fd = -1;
    bool existed = false;
    const int err = tellsExistence
                        ? OpenTellingWhetherItExisted(fileName, flags, &status, &fd, &existed)
                        : layer::OpenPath(fileName, flags, 0666, &status, &fd,
                                          deleteOnClose ? &entry : nullptr);
    if (err != 0) {
        layer::FailForPath(err, fileName);
        return INVALID_HANDLE_VALUE;
    }
    // A folder opens for reading here; Windows refuses it without backup semantics.
    const bool folderAsked = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    if ((access == O_RDONLY || access == O_PATH) && S_ISDIR(status.st_mode) && !folderAsked) {
        sys::Close(fd);
        layer::ReleaseEntry(entry);
        layer::FailWithErrno(EISDIR);
        return INVALID_HANDLE_VALUE;
    }
    if (deleteOnClose)
        layer::RemoveEntryIfStill(entry, fd);
    if (tellsExistence)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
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

// The name is found through the one way in, never through another account's
// symlink, and removed from the folder that holds it; a symlink there goes
// itself, what it names stays.
extern "C" BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    layer::PathEntry entry;
    struct stat status;
    int fd = -1;
    if (const int err =
            layer::OpenPath(fileName, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &status, &fd, &entry))
        return layer::FailForPath(err, fileName);
    sys::Close(fd);
    // A path that names a folder itself ("folder/") has no entry to remove.
    const int err = entry.folder < 0 ? EISDIR : sys::UnlinkAt(entry.folder, entry.name, 0);
    layer::ReleaseEntry(entry);
    if (err != 0)
        return layer::FailForPath(err, fileName);
    return TRUE;
}

// The volume and the index within it name the file, whatever path led to it.
extern "C" BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE || information == nullptr)
        return layer::FailWith(ERROR_INVALID_HANDLE);
    struct stat status;
    if (const int err = sys::Fstat(layer::FdFromHandle(file), &status))
        return layer::FailWithErrno(err);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    const uint64_t index = static_cast<uint64_t>(status.st_ino);
    information->dwFileAttributes =
        S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // The last change of the file's status stands in for its creation, which not every
    // file system records.
    information->ftCreationTime = FileTime(status.st_ctim);
    information->ftLastAccessTime = FileTime(status.st_atim);
    information->ftLastWriteTime = FileTime(status.st_mtim);
    information->dwVolumeSerialNumber = VolumeSerialNumber(status.st_dev);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

// The file ends at the size given; the handle's position stays where it is.
extern "C" BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                           LPVOID information, DWORD size) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE)
        return layer::FailWith(ERROR_INVALID_HANDLE);
    if (informationClass != FileEndOfFileInfo || information == nullptr ||
        size < sizeof(FILE_END_OF_FILE_INFO))
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    const LONGLONG end = static_cast<const FILE_END_OF_FILE_INFO*>(information)->EndOfFile.QuadPart;
    if (end < 0)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    if (const int err = sys::Ftruncate(layer::FdFromHandle(file), static_cast<off_t>(end)))
        return layer::FailWithErrno(err);
    return TRUE;
}
