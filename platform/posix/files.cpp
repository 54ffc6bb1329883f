// SPDX-License-Identifier: MIT
// CreateFileA, CloseHandle and DeleteFileA over the one way in, the kernel's
// close and unlinkat; GetFileInformationByHandle over fstat; the end of file of
// SetFileInformationByHandle over ftruncate.
#include "layer.h"
#include "sharemodes.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

// A name taken again and again between a look that found nothing and an
// exclusive create: bounded, as the one way in's own looks are.
const int CREATE_ATTEMPTS = 16;

// Opens what stands at the path, or, for a disposition that may create,
// makes the file exclusively where nothing stands, so that *existed tells
// which, as CREATE_ALWAYS and OPEN_ALWAYS report it. A file of an open
// without access is only found (O_PATH); a new one is made for reading. A
// name taken between the look and the create is looked at again; where the
// create keeps finding the name taken (a symlink that leads nowhere), the
// kernel's own creating open decides, and the file counts as one that
// existed: a caller that removes what it made then removes nothing. Nothing
// is emptied here. 0 or the errno value.
int OpenByDisposition(const char* path, DWORD desiredAccess, int disposition, int flags,
                      struct stat* status, int* fd, bool* existed, layer::PathEntry* entry) {
    *existed = true;
    const int opening = AccessFlags(desiredAccess, 0) | flags;
    const int creating = AccessFlags(desiredAccess, O_CREAT) | flags | O_CREAT;
    if ((disposition & O_CREAT) == 0)
        return layer::OpenPath(path, opening, 0666, status, fd, entry);
    if ((disposition & O_EXCL) != 0) {
        *existed = false;
        return layer::OpenPath(path, creating | O_EXCL, 0666, status, fd, entry);
    }
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const int err = layer::OpenPath(path, opening, 0666, status, fd, entry);
        if (err != ENOENT)
            return err;
        // A name that ends in a slash names a folder, which an open never makes: nothing is there.
        const int created = layer::OpenPath(path, creating | O_EXCL, 0666, status, fd, entry);
        if (created != EEXIST) {
            *existed = false;
            return created == EISDIR ? ENOENT : created;
        }
    }
    return layer::OpenPath(path, creating, 0666, status, fd, entry);
}

// A file whose mode lets no one write it is read-only, as Windows' read-only
// attribute is (GetFileInformationByHandle reports it so).
bool IsReadOnly(const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// What Windows refuses once it knows what the path names, as the errno
// value (0: nothing). A folder opens only with backup semantics and only
// with OPEN_EXISTING (Windows documents no other disposition for one). An
// existing read-only file is never written, emptied or deleted, whatever the
// account may do, as Windows' read-only attribute holds.
int Refusal(const struct stat& status, DWORD flagsAndAttributes, int disposition,
            DWORD desiredAccess, bool existed) {
    if (S_ISDIR(status.st_mode))
        return (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || disposition != 0 ? EISDIR
                                                                                          : 0;
    const bool changes = (desiredAccess & GENERIC_WRITE) != 0 || (disposition & O_TRUNC) != 0 ||
                         (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    return existed && changes && IsReadOnly(status) ? EACCES : 0;
}

// Empties the regular file open at fd. A handle without write access
// (CREATE_ALWAYS asks for none) empties it through a second, write-only
// open of that very file, judged as ReOpenFile judges one and closed at once:
// the handle itself never gains the access it was not given.
int Truncate(int fd, DWORD desiredAccess) {
    if ((desiredAccess & GENERIC_WRITE) != 0)
        return sys::Ftruncate(fd, 0);
    if (const int err = layer::MayOpenForWriting(fd))
        return err;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int writable = -1;
    if (const int err = sys::Open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0, &writable))
        return err == ENOENT ? ENOSYS : err; // no /proc: no second open of the file
    const int err = sys::Ftruncate(writable, 0);
    sys::Close(writable); // nothing was written through it
    return err;
}

// A successful open says whether it found the file (ERROR_ALREADY_EXISTS) for the dispositions
// that may create one, and ERROR_SUCCESS otherwise, as Windows' CreateFile does.
HANDLE Opened(int fd, DWORD creationDisposition, bool existed) {
    const bool mayCreate =
        creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(mayCreate && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return layer::HandleFromFd(fd);
}

} // namespace

extern "C" HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPVOID securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    const int disposition = DispositionFlags(creationDisposition);
    // Only an open for writing may empty an existing file, and no file is looked at first.
    if (disposition < 0 ||
        (creationDisposition == TRUNCATE_EXISTING && (desiredAccess & GENERIC_WRITE) == 0)) {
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
    const int noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0 ? O_NOFOLLOW : 0;
    // A file that goes with its handle is removed from the folder that held it
    // when it was opened, never by its path, walked again. Its handle deletes,
    // as Windows' does.
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    layer::PathEntry entry;
    struct stat status;
    int fd = -1;
    bool existed = true;
    if (const int err = OpenByDisposition(fileName, desiredAccess, disposition,
                                          noFollow | InheritFlags(securityAttributes), &status, &fd,
                                          &existed, deleteOnClose ? &entry : nullptr)) {
        layer::FailForPath(err, fileName);
        return INVALID_HANDLE_VALUE;
    }
    const int refused = Refusal(status, flagsAndAttributes, disposition, desiredAccess, existed);
    const int err =
        refused != 0 ? refused
                     : layer::ClaimShare(fd, status, desiredAccess | (deleteOnClose ? DELETE : 0),
                                         shareMode);
    if (err != 0) {
        sys::Close(fd);
        layer::ReleaseEntry(entry);
        layer::FailWithErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    // Emptied only now that the open is allowed: a refused open leaves the file as it was.
    if (existed && (disposition & O_TRUNC) != 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        if (const int truncateErr = Truncate(fd, desiredAccess)) {
            layer::ReleaseShare(fd);
            sys::Close(fd);
            layer::ReleaseEntry(entry);
            layer::FailWithErrno(truncateErr);
            return INVALID_HANDLE_VALUE;
        }
    if (deleteOnClose)
        layer::RemoveEntryIfStill(entry, fd);
    return Opened(fd, creationDisposition, existed);
}

// As on Windows, a failed close is reported: the handle is gone either way
// (Linux releases the descriptor whatever close returns), and the code says
// what the file system reported only now, e.g. that written data was lost.
extern "C" BOOL CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE)
        return layer::FailWith(ERROR_INVALID_HANDLE);
    // The claim goes first: once closed, the descriptor may be another open's.
    layer::ReleaseShare(layer::FdFromHandle(object));
    if (const int err = sys::Close(layer::FdFromHandle(object)))
        return layer::FailWithErrno(err);
    return TRUE;
}

// The name is found through the one way in, never through another account's
// symlink, and removed from the folder that holds it; a symlink there goes
// itself, what it names stays. As on Windows, a read-only file stays (5), and
// so does a file that a handle holds without sharing its deletion (32):
// while the name goes, the layer's own look holds the file with delete
// access, so that no open meanwhile is let in that would refuse it.
extern "C" BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    layer::PathEntry entry;
    struct stat status;
    int fd = -1;
    if (const int err =
            layer::OpenPath(fileName, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &status, &fd, &entry))
        return layer::FailForPath(err, fileName);
    // A path that names a folder itself ("folder/") has no entry to remove.
    int err = entry.folder < 0 || S_ISDIR(status.st_mode) ? EISDIR
              : IsReadOnly(status)                        ? EACCES
                                                          : 0;
    if (err == 0)
        err = layer::ClaimShare(fd, status, DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (err == 0) {
        err = sys::UnlinkAt(entry.folder, entry.name, 0);
        layer::ReleaseShare(fd);
    }
    sys::Close(fd);
    layer::ReleaseEntry(entry);
    if (err != 0)
        return layer::FailForPath(err, fileName);
    return TRUE;
}

// The name goes only while it names the file open at file: the entry is
// compared with that file in the folder that holds it, then removed there.
extern "C" BOOL layer_DeleteFileByHandle(LPCSTR fileName, HANDLE file) {
    if (fileName == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    layer::PathEntry entry;
    struct stat named;
    int fd = -1;
    if (const int err =
            layer::OpenPath(fileName, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &named, &fd, &entry))
        return layer::FailForPath(err, fileName);
    sys::Close(fd);
    struct stat opened;
    int err = entry.folder < 0 ? EISDIR : sys::Fstat(layer::FdFromHandle(file), &opened);
    if (err == 0 && (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino))
        err = EACCES;
    if (err == 0)
        err = sys::UnlinkAt(entry.folder, entry.name, 0);
    layer::ReleaseEntry(entry);
    return err == 0 ? TRUE : layer::FailForPath(err, fileName);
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
    information->dwFileAttributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                    : IsReadOnly(status)    ? FILE_ATTRIBUTE_READONLY
                                                            : FILE_ATTRIBUTE_NORMAL;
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
