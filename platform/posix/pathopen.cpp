// Opening a path from a caller the way the kernel's own protections would,
// whether or not the system has them turned on (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos):
//
// In a sticky folder that everyone may write (such as /tmp), another account
// can put a symlink or a file at any name that is still free. There a symlink
// is followed only when it belongs to the calling thread's file-system user
// or to the folder's owner, and an existing file that belongs to neither, or
// that has other names (a hard link), is never opened for writing.
//
// Race-free: an open that no rule can refuse (one that neither writes nor
// creates, of anything but a symlink, or an exclusive create) is one call that
// the kernel resolves at once; any other opens the folder once, and every
// later step works on that descriptor. What is checked cannot be swapped afterwards: in a sticky
// folder only a file's owner or the folder's owner may remove or replace the
// name, and those are the accounts trusted here; a name still free is only
// ever taken by an exclusive create. Elsewhere nothing changes: a host's
// /dev/stdout or a symlink of its own opens as before.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

const int SYMLINK_LIMIT = 40;   // as the kernel's own limit on a path's links
const int CREATE_ATTEMPTS = 16; // a name taken and freed again meanwhile: look again, bounded
const int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// setfsuid reports the id in force and, given an invalid one, changes nothing.
uid_t FileSystemUserId() {
    return sys::SetFsUid(static_cast<uid_t>(-1));
}

// The table's calls in this file's own form: a descriptor or a length, or -1 with errno.
int OpenIn(int folder, const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    sys::OpenAt(folder, path, flags, mode, &fd);
    return fd;
}

// Closes a descriptor that only served the lookup, keeping errno for the caller.
void Release(int fd) {
    const int saved = errno;
    sys::Close(fd);
    errno = saved;
}

bool IsSharedStickyFolder(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

bool Writes(int flags) {
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR || (flags & O_TRUNC) != 0;
}

bool IsTrusted(const struct stat& entry, const struct stat& folder) {
    return entry.st_uid == FileSystemUserId() || entry.st_uid == folder.st_uid;
}

int Refuse(int err) {
    errno = err;
    return -1;
}

int OpenAt(int base, const char* path, int flags, mode_t mode, int depth);

// Follows a trusted symlink: its target, relative to the link's own folder.
int FollowLink(int folder, const char* name, int flags, mode_t mode, int depth) {
    if (depth >= SYMLINK_LIMIT)
        return Refuse(ELOOP);
    char target[PATH_MAX];
    ssize_t length = -1;
    if (sys::ReadLinkAt(folder, name, target, sizeof target, &length) != 0)
        return -1;
    if (static_cast<size_t>(length) >= sizeof target)
        return Refuse(ENAMETOOLONG);
    target[length] = '\0';
    return OpenAt(folder, target, flags, mode, depth + 1);
}

// The last component in a sticky folder that everyone may write.
int OpenInSharedFolder(int folder, const struct stat& folderStatus, const char* name, int flags,
                       mode_t mode, int depth) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return OpenIn(folder, name, flags, mode); // never follows, never reuses
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        struct stat entry;
        if (sys::FstatAt(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || (flags & O_CREAT) == 0)
                return -1;
            const int fd = OpenIn(folder, name, flags | O_EXCL, mode);
            if (fd >= 0 || errno != EEXIST)
                return fd;
            continue; // another account took the name meanwhile: judge what it put there
        }
        if (S_ISLNK(entry.st_mode) && (flags & O_NOFOLLOW) != 0)
            return Refuse(ELOOP);
        if ((S_ISLNK(entry.st_mode) || Writes(flags)) && !IsTrusted(entry, folderStatus))
            return Refuse(EACCES);
        if (S_ISLNK(entry.st_mode))
            return FollowLink(folder, name, flags, mode, depth);
        if (Writes(flags) && !S_ISDIR(entry.st_mode) && entry.st_nlink > 1)
            return Refuse(EACCES);
        const int fd = OpenIn(folder, name, (flags & ~O_CREAT) | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0)
            return fd;
    }
    return Refuse(EEXIST);
}

// Splits path into its folder and its last component; false when the last
// component is no name (a trailing slash, "." or ".."), so that the path can
// only name a folder.
bool SplitLast(const char* path, char* folder, size_t size, const char** name) {
    const char* slash = strrchr(path, '/');
    *name = slash == nullptr ? path : slash + 1;
    if (**name == '\0' || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0)
        return false;
    const size_t length = slash == nullptr ? 0 : (slash == path ? 1 : slash - path);
    if (length >= size)
        return false;
    if (slash == nullptr)
        strcpy(folder, ".");
    else {
        memcpy(folder, path, length);
        folder[length] = '\0';
    }
    return true;
}

int OpenAt(int base, const char* path, int flags, mode_t mode, int depth) {
    char folderPath[PATH_MAX];
    const char* name = nullptr;
    if (*path == '\0')
        return Refuse(ENOENT);
    if (!SplitLast(path, folderPath, sizeof folderPath, &name))
        return OpenIn(base, path, flags, mode);
    const int folder = OpenIn(base, folderPath, FOLDER_FLAGS);
    if (folder < 0)
        return -1;
    struct stat folderStatus;
    int fd;
    if (sys::Fstat(folder, &folderStatus) != 0)
        fd = -1;
    else if (IsSharedStickyFolder(folderStatus))
        fd = OpenInSharedFolder(folder, folderStatus, name, flags, mode, depth);
    else
        fd = OpenIn(folder, name, flags, mode);
    Release(folder);
    return fd;
}

// Fails an open whose later step failed. A file that the open itself made (an
// exclusive create) goes again, so that a failed open leaves nothing behind,
// as on Windows; in a shared sticky folder no other account can have put
// another file at the name since.
int FailAfterOpen(int fd, const char* path, int flags) {
    const int saved = errno;
    sys::Close(fd);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        sys::Unlink(path);
    errno = saved;
    return -1;
}

const int BY_FOLDER = -2; // OpenDirectly's answer where the folder's way must judge the path

// Opens a path in one call where no protection can refuse what it finds: an
// open that neither writes nor may create, of anything but a symlink (the
// rules concern only the links it follows and the files it writes), or an
// exclusive create, which never follows and never reuses. The kernel resolves
// the path once, so there is nothing to swap in between. Anything else, and a
// symlink at the last component (ELOOP, or the link itself for a path-only
// open), goes the folder's way: BY_FOLDER.
int OpenDirectly(const char* path, int flags, mode_t mode, struct stat* status) {
    const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (!exclusive && (Writes(flags) || (flags & O_CREAT) != 0))
        return BY_FOLDER;
    const int fd = OpenIn(AT_FDCWD, path, flags | O_NOFOLLOW, mode);
    if (fd < 0)
        return errno == ELOOP ? BY_FOLDER : -1;
    if (sys::Fstat(fd, status) != 0)
        return FailAfterOpen(fd, path, flags);
    if (S_ISLNK(status->st_mode)) {
        Release(fd);
        return BY_FOLDER;
    }
    return fd;
}

// The folder that holds the file open at fd now, by the name the kernel keeps
// for it; false when the file has no name left.
bool HoldingFolder(int fd, struct stat* folder) {
    char self[64], path[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t length = -1;
    if (sys::ReadLinkAt(AT_FDCWD, self, path, sizeof path - 1, &length) != 0 || length <= 0 ||
        path[0] != '/')
        return false;
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == path)
        slash[1] = '\0';
    else
        *slash = '\0';
    return sys::Stat(path, folder) == 0;
}

} // namespace

namespace layer {

int MayOpenForWriting(int fd) {
    struct stat file, folder;
    if (sys::Fstat(fd, &file) != 0)
        return -1;
    if (S_ISDIR(file.st_mode))
        return 0;
    // A file whose folder is unknown is judged as if it stood in a shared one.
    const bool known = HoldingFolder(fd, &folder);
    if (known && !IsSharedStickyFolder(folder))
        return 0;
    const bool trusted = known ? IsTrusted(file, folder) : file.st_uid == FileSystemUserId();
    if (!trusted || file.st_nlink > 1)
        return Refuse(EACCES);
    return 0;
}

int OpenPath(const char* path, int flags, mode_t mode, struct stat* status) {
    const bool truncates = (flags & O_TRUNC) != 0;
    // Opened without blocking (a FIFO without a reader) and never as the
    // controlling terminal; emptied only once it is known what was opened.
    const int openFlags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY;
    int fd = OpenDirectly(path, openFlags, mode, status);
    if (fd == BY_FOLDER) {
        fd = OpenAt(AT_FDCWD, path, openFlags, mode, 0);
        if (fd >= 0 && sys::Fstat(fd, status) != 0)
            return FailAfterOpen(fd, path, flags);
    }
    if (fd < 0)
        return -1;
    // A descriptor that the caller did not ask to be non-blocking blocks again
    // once open, as a synchronous handle does; for a regular file it makes no difference.
    int statusFlags = 0;
    if ((flags & (O_NONBLOCK | O_PATH)) == 0 && !S_ISREG(status->st_mode) &&
        (sys::GetStatusFlags(fd, &statusFlags) != 0 ||
         sys::SetStatusFlags(fd, statusFlags & ~O_NONBLOCK) != 0)) {
        return FailAfterOpen(fd, path, flags);
    }
    // An empty file is left as it is: on ext4 even a truncation that changes
    // nothing makes the close flush the file to disk.
    if (truncates && S_ISREG(status->st_mode) && status->st_size > 0) {
        if (sys::Ftruncate(fd, 0) != 0) {
            return FailAfterOpen(fd, path, flags);
        }
        status->st_size = 0;
    }
    return fd;
}

} // namespace layer
