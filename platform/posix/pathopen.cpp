// SPDX-License-Identifier: MIT
// Opening a path from a caller the way the kernel's own protections would,
// whether or not the system has them turned on (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos):
//
// In a sticky folder that everyone may write (such as /tmp), another account
// can put a symlink or a file at any name that is still free. There a symlink
// is followed only when it belongs to the calling thread's file-system user
// or to the folder's owner, and an existing file that belongs to neither, or
// that has other names (a hard link), is never opened for writing. The rule
// holds for every symlink that resolving the path follows: one that stands
// for a folder on the way, and one on the path that another symlink leads to.
//
// Race-free: a path with no symlink on it is resolved by the kernel in one
// call that refuses any symlink (openat2, RESOLVE_NO_SYMLINKS), so nothing can
// be swapped in between. An open that no rule can refuse (one that neither
// writes nor creates, of anything but a symlink, or an exclusive create) is
// that one call; any other opens the folder once, and every later step works
// on that descriptor. A path with a symlink on it is resolved component by
// component, each symlink judged by the folder it stands in and followed by
// its target, read once. What is checked cannot be swapped afterwards: in a
// sticky folder only a file's owner or the folder's owner may remove or
// replace the name, and those are the accounts trusted here; a name still free
// is only ever taken by an exclusive create. Elsewhere nothing changes: a
// host's /dev/stdout or a symlink of its own opens as before.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <memory>
#include <new>

namespace {

const int SYMLINK_LIMIT = 40;   // links followed in one resolution, as the kernel's own limit
const int CREATE_ATTEMPTS = 16; // a name taken and freed again meanwhile: look again, bounded
const int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One resolution of a caller's path: every symlink it follows, however the
// links nest, counts against the one limit. The folder part of the path being
// opened is needed only while that folder is found, never while another
// link's target is opened, so one buffer serves every level; each link's
// target is on the heap. A chain of as many links as the kernel allows thus
// costs a host thread's stack well under a kilobyte per link.
struct Resolution {
    int linksFollowed = 0;
    char folder[PATH_MAX];
};

// A symlink's target, read into a buffer of its own: the rest of the path
// that led to the link still points into the buffer of the link before.
using LinkTarget = std::unique_ptr<char[]>;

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

int Refuse(int err) {
    errno = err;
    return -1;
}

// Opens path from folder in one call that fails with ELOOP where a symlink
// stands anywhere on it.
int OpenWithoutSymlinks(int folder, const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    if (const int err = sys::OpenAt2(folder, path, flags, mode, RESOLVE_NO_SYMLINKS, &fd))
        return Refuse(err);
    return fd;
}

// The one-call resolution cannot judge this path: a symlink stands on it
// (ELOOP), or the kernel has no openat2 or a sandbox refuses it.
bool NeedsStepwiseResolution(int err) {
    return err == ELOOP || err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG;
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

bool IsExclusiveCreate(int flags) {
    return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
}

bool IsTrusted(const struct stat& entry, const struct stat& folder) {
    return entry.st_uid == FileSystemUserId() || entry.st_uid == folder.st_uid;
}

// The process file system's links (/proc/self, /proc/self/fd/1 behind
// /dev/stdout) lead to processes and open files, not along a path: the kernel
// follows them itself. No folder there is one that everyone may write.
bool InProcessFileSystem(int folder) {
    struct statfs fileSystem;
    return sys::FstatFs(folder, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

// Counts one more symlink followed; ELOOP past the limit.
bool CountLink(Resolution& resolution) {
    if (++resolution.linksFollowed <= SYMLINK_LIMIT)
        return true;
    errno = ELOOP;
    return false;
}

// The target of the symlink name in folder, read once; null with errno.
LinkTarget ReadTarget(int folder, const char* name) {
    LinkTarget target(new (std::nothrow) char[PATH_MAX]);
    if (target == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    ssize_t length = -1;
    if (sys::ReadLinkAt(folder, name, target.get(), PATH_MAX, &length) != 0)
        return nullptr;
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    target[length] = '\0';
    return target;
}

int OpenAt(int base, const char* path, int flags, mode_t mode, Resolution& resolution);
int OpenFolder(int base, char* path, Resolution& resolution);

// Follows a symlink that may be followed, at a path's last component: its
// target, relative to the link's own folder, under the same rules.
int FollowLink(int folder, const char* name, int flags, mode_t mode, Resolution& resolution) {
    if (!CountLink(resolution))
        return -1;
    if (InProcessFileSystem(folder))
        return OpenIn(folder, name, flags & ~O_NOFOLLOW, mode);
    const LinkTarget target = ReadTarget(folder, name);
    if (target == nullptr)
        return -1;
    return OpenAt(folder, target.get(), flags, mode, resolution);
}

// Follows a symlink that stands for a folder on the way.
int FollowFolderLink(int folder, const char* name, Resolution& resolution) {
    if (!CountLink(resolution))
        return -1;
    if (InProcessFileSystem(folder))
        return OpenIn(folder, name, FOLDER_FLAGS);
    const LinkTarget target = ReadTarget(folder, name);
    if (target == nullptr)
        return -1;
    return OpenFolder(folder, target.get(), resolution);
}

// The folder name in folder, on the way along a path that has a symlink on it.
int StepInto(int folder, const char* name, Resolution& resolution) {
    const int next = OpenIn(folder, name, FOLDER_FLAGS | O_NOFOLLOW);
    if (next >= 0 || errno != ENOTDIR)
        return next; // a folder, or the reason why there is none
    struct stat link, folderStatus;
    if (sys::FstatAt(folder, name, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISLNK(link.st_mode))
        return Refuse(ENOTDIR);
    if (sys::Fstat(folder, &folderStatus) != 0)
        return -1;
    if (IsSharedStickyFolder(folderStatus) && !IsTrusted(link, folderStatus))
        return Refuse(EACCES);
    return FollowFolderLink(folder, name, resolution);
}

// The folder at path, component by component from base (or from the root).
// Each component is ended in place while it is looked up, and the path is
// given back as it was.
int WalkToFolder(int base, char* path, Resolution& resolution) {
    int folder = OpenIn(base, *path == '/' ? "/" : ".", FOLDER_FLAGS);
    for (char* at = path; folder >= 0;) {
        char* name = at + strspn(at, "/");
        if (*name == '\0')
            return folder;
        at = strchrnul(name, '/');
        const char ending = *at;
        *at = '\0';
        const int next = StepInto(folder, name, resolution);
        *at = ending;
        Release(folder);
        folder = next;
    }
    return -1;
}

// The folder at path from base: in one call where no symlink stands on the
// path, else component by component.
int OpenFolder(int base, char* path, Resolution& resolution) {
    const int folder = OpenWithoutSymlinks(base, path, FOLDER_FLAGS);
    if (folder >= 0 || !NeedsStepwiseResolution(errno))
        return folder;
    return WalkToFolder(base, path, resolution);
}

// The last component in a sticky folder that everyone may write.
int OpenInSharedFolder(int folder, const struct stat& folderStatus, const char* name, int flags,
                       mode_t mode, Resolution& resolution) {
    if (IsExclusiveCreate(flags))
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
            return FollowLink(folder, name, flags, mode, resolution);
        if (Writes(flags) && !S_ISDIR(entry.st_mode) && entry.st_nlink > 1)
            return Refuse(EACCES);
        const int fd = OpenIn(folder, name, (flags & ~O_CREAT) | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0)
            return fd;
    }
    return Refuse(EEXIST);
}

// The last component in any other folder: opened as asked, but a symlink
// there is followed by its target's path, under the same rules, never by the
// kernel's own unchecked walk.
int OpenInPlainFolder(int folder, const char* name, int flags, mode_t mode,
                      Resolution& resolution) {
    if ((flags & O_NOFOLLOW) != 0 || IsExclusiveCreate(flags))
        return OpenIn(folder, name, flags, mode);
    const int fd = OpenIn(folder, name, flags | O_NOFOLLOW, mode);
    if (fd < 0) // ELOOP: a symlink stands at the name
        return errno == ELOOP ? FollowLink(folder, name, flags, mode, resolution) : -1;
    struct stat entry;
    if ((flags & O_PATH) == 0 || sys::Fstat(fd, &entry) != 0 || !S_ISLNK(entry.st_mode))
        return fd;
    Release(fd); // a path-only open opened the symlink itself
    return FollowLink(folder, name, flags, mode, resolution);
}

// Splits path into its folder, copied into folder, and its last component,
// *name, which points into path. When the last component is no name (a
// trailing slash, "." or ".."), the path can only name a folder: *name is null
// and folder holds the whole path. False, with ENAMETOOLONG, when that does not fit.
bool SplitLast(const char* path, char (&folder)[PATH_MAX], const char** name) {
    const char* slash = strrchr(path, '/');
    const char* last = slash == nullptr ? path : slash + 1;
    const bool named = *last != '\0' && strcmp(last, ".") != 0 && strcmp(last, "..") != 0;
    size_t length = strlen(path);
    if (named)
        length = slash == nullptr ? 0 : (slash == path ? 1 : static_cast<size_t>(slash - path));
    if (length >= sizeof folder) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (named && slash == nullptr)
        strcpy(folder, ".");
    else {
        memcpy(folder, path, length);
        folder[length] = '\0';
    }
    *name = named ? last : nullptr;
    return true;
}

// A path that can only name a folder: opened as a folder is, never written.
int OpenFolderPath(int base, char* path, int flags, Resolution& resolution) {
    const int folder = OpenFolder(base, path, resolution);
    if (folder < 0 || (flags & O_PATH) != 0)
        return folder;
    const int fd =
        Writes(flags) || (flags & O_CREAT) != 0 ? Refuse(EISDIR) : OpenIn(folder, ".", flags);
    Release(folder);
    return fd;
}

int OpenAt(int base, const char* path, int flags, mode_t mode, Resolution& resolution) {
    const char* name = nullptr;
    if (*path == '\0')
        return Refuse(ENOENT);
    if (!SplitLast(path, resolution.folder, &name))
        return -1;
    if (name == nullptr)
        return OpenFolderPath(base, resolution.folder, flags, resolution);
    const int folder = OpenFolder(base, resolution.folder, resolution);
    if (folder < 0)
        return -1;
    struct stat folderStatus;
    int fd;
    if (sys::Fstat(folder, &folderStatus) != 0)
        fd = -1;
    else if (IsSharedStickyFolder(folderStatus))
        fd = OpenInSharedFolder(folder, folderStatus, name, flags, mode, resolution);
    else
        fd = OpenInPlainFolder(folder, name, flags, mode, resolution);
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
// exclusive create, which never follows and never reuses; and only where no
// symlink stands on the path, which the kernel then resolves once, with
// nothing to swap in between. Anything else, and a path with a symlink on it
// (ELOOP, or the link itself for a path-only open), goes the folder's way:
// BY_FOLDER.
int OpenDirectly(const char* path, int flags, mode_t mode, struct stat* status) {
    if (!IsExclusiveCreate(flags) && (Writes(flags) || (flags & O_CREAT) != 0))
        return BY_FOLDER;
    const int fd = OpenWithoutSymlinks(AT_FDCWD, path, flags | O_NOFOLLOW, mode);
    if (fd < 0)
        return NeedsStepwiseResolution(errno) ? BY_FOLDER : -1;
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
        Resolution resolution;
        fd = OpenAt(AT_FDCWD, path, openFlags, mode, resolution);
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
