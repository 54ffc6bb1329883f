// SPDX-License-Identifier: MIT
// The one way in: every path the layer is handed is opened here, under the
// rules of docs/hardening.md (the rules every path follows).
//
// How it holds them, race-free. A path with no symlink on it is resolved by
// the kernel in one call that refuses any symlink (openat2 with
// RESOLVE_NO_SYMLINKS), so nothing can be swapped in between. An open that
// no rule can refuse (one that neither writes nor creates, of anything but a
// symlink, or an exclusive create) is that one call. Any other is one walk
// over what is left of the path: each step is pinned by a path-only
// descriptor of the folder reached, the next name is looked up in that
// folder without following, and a symlink is judged by the folder it stands
// in, then replaced by its target, read once, in front of what is left. The
// walk starts at the path's folder where the kernel can open that folder in
// one call, else at its first component. What is judged cannot be swapped
// afterwards: in a sticky folder only a file's owner or the folder's owner
// may replace a name, and those are the accounts trusted there; a name still
// free is only ever taken by an exclusive create.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

namespace {

const int SYMLINK_LIMIT = 40; // links followed in one resolution, as the kernel's own limit
const int LOOK_ATTEMPTS = 16; // a name taken or replaced meanwhile: look again, bounded
const int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
const uid_t DEFAULT_OVERFLOW_ID = 65534; // the kernel's, where its setting cannot be read

// A buffer on the heap: a symlink's target, or what is left of a path after one.
using HeapText = std::unique_ptr<char[]>;

// setfsuid reports the id in force and, given an invalid one, changes nothing.
uid_t FileSystemUserId() {
    return sys::SetFsUid(static_cast<uid_t>(-1));
}

// A helper here that can fail returns 0 or the errno value, a descriptor through *fd.

// Opens path from folder in one call that fails with ELOOP where a symlink
// stands anywhere on it.
int OpenWithoutSymlinks(int folder, const char* path, int flags, mode_t mode, int* fd) {
    return sys::OpenAt2(folder, path, flags, mode, RESOLVE_NO_SYMLINKS, fd);
}

// The one-call resolution cannot judge this path: a symlink stands on it
// (ELOOP), or the kernel has no openat2 or a sandbox refuses it (a seccomp
// filter answers EPERM or EACCES, an old kernel ENOSYS, EINVAL or E2BIG). A
// real lack of permission shows again in the walk, with its own code.
bool NeedsWalk(int err) {
    return err == ELOOP || err == ENOSYS || err == EPERM || err == EACCES || err == EINVAL ||
           err == E2BIG;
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

// A small number from a file of the kernel's (a setting, a line of a map); false if unreadable.
bool ReadKernelText(const char* path, char* text, size_t size) {
    int fd = -1;
    if (sys::Open(path, O_RDONLY, 0, &fd) != 0)
        return false;
    size_t got = 0;
    const int err = sys::PreadFull(fd, text, size - 1, 0, &got);
    sys::Close(fd);
    text[got] = '\0';
    return err == 0 && got > 0;
}

// The overflow id stands for an owner that has no mapping in this user
// namespace; outside the initial namespace it names no one. Both facts hold
// for the process's life: -1 while unknown, -2 where every id is mapped.
std::atomic<long long> unmappedOwnerId{-1};

long long UnmappedOwnerId() {
    long long known = unmappedOwnerId.load(std::memory_order_relaxed);
    if (known != -1)
        return known;
    char text[128];
    unsigned long long inside = 1, outside = 1, count = 0;
    const bool initialNamespace = ReadKernelText("/proc/self/uid_map", text, sizeof text) &&
                                  sscanf(text, "%llu %llu %llu", &inside, &outside, &count) == 3 &&
                                  inside == 0 && outside == 0 && count == 4294967295ull;
    if (initialNamespace)
        known = -2;
    else if (ReadKernelText("/proc/sys/kernel/overflowuid", text, sizeof text))
        known = strtoll(text, nullptr, 10);
    else
        return DEFAULT_OVERFLOW_ID; // unknown: judged as unmapped, and looked at again next time
    unmappedOwnerId.store(known, std::memory_order_relaxed);
    return known;
}

// The calling thread's file-system user or the folder's owner, but never an
// owner that has no mapping here: every such owner shows as the same id.
bool IsTrusted(const struct stat& entry, const struct stat& folder) {
    if (entry.st_uid != FileSystemUserId() && entry.st_uid != folder.st_uid)
        return false;
    return static_cast<long long>(entry.st_uid) != UnmappedOwnerId();
}

// The process file system's links (/proc/self, /proc/self/fd/1 behind
// /dev/stdout) lead to processes and open files, not along a path: the kernel
// follows them itself. No folder there is one that everyone may write.
bool InProcessFileSystem(int folder) {
    struct statfs fileSystem;
    return sys::FstatFs(folder, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

// Whether the calling thread acts as another account than the host's own: a
// token of another account has changed its file-system user.
bool ActsAsAnotherAccount() {
    return FileSystemUserId() != geteuid();
}

// No link of the process file system is followed for a request as another
// account. Its magic links (a process's cwd, root, exe, fd/N, map_files/...)
// are checked by the kernel as ptrace is, and within the host's own process
// that check passes whatever the thread's ids: they would lead the account to
// the host's open files and past folders that it may not enter. They are
// refused as openat2's RESOLVE_NO_MAGICLINKS refuses them, and so are
// /proc/self, /proc/thread-self and the links that lead through them
// (/proc/mounts, /proc/net): the host's own entries. The host's own requests
// follow them all, so that /dev/stdout and /dev/fd/N keep working.
int MayFollowInProcessFileSystem() {
    return ActsAsAnotherAccount() ? EACCES : 0;
}

// The target of the symlink name in folder, read once.
int ReadTarget(int folder, const char* name, HeapText* target) {
    target->reset(new (std::nothrow) char[PATH_MAX]);
    if (*target == nullptr)
        return ENOMEM;
    ssize_t length = -1;
    if (const int err = sys::ReadLinkAt(folder, name, target->get(), PATH_MAX, &length))
        return err;
    if (length >= PATH_MAX)
        return ENAMETOOLONG;
    if (length == 0)
        return ENOENT;
    (*target)[length] = '\0';
    return 0;
}

// One resolution: the folder reached so far (a path-only descriptor), what is
// left of the path, and the links followed, however they nest.
struct Walk {
    int folder = -1;
    const char* rest = "";
    HeapText text; // holds rest once a link's target stands in front of it
    int links = 0;
};

// Counts one more symlink followed in this resolution; ELOOP past the limit.
int CountLink(Walk& walk) {
    return ++walk.links <= SYMLINK_LIMIT ? 0 : ELOOP;
}

// Goes on with the target of the symlink name, which stands in the walk's
// folder, in front of what is left: from that folder, or from the root for
// an absolute target. ELOOP past the limit of links.
int FollowTarget(Walk& walk, const char* name) {
    if (const int err = CountLink(walk))
        return err;
    HeapText target;
    if (const int err = ReadTarget(walk.folder, name, &target))
        return err;
    const size_t targetLength = strlen(target.get()), restLength = strlen(walk.rest);
    // What is left starts at a slash, or is empty where the link was the last name.
    HeapText text(new (std::nothrow) char[targetLength + restLength + 1]);
    if (text == nullptr)
        return ENOMEM;
    memcpy(text.get(), target.get(), targetLength);
    memcpy(text.get() + targetLength, walk.rest, restLength + 1);
    if (target[0] == '/') {
        int root = -1;
        if (const int err = sys::OpenAt(AT_FDCWD, "/", FOLDER_FLAGS, 0, &root))
            return err;
        sys::Close(walk.folder);
        walk.folder = root;
    }
    walk.text = std::move(text);
    walk.rest = walk.text.get();
    return 0;
}

// A symlink is never followed where its folder is sticky and everyone may
// write it, unless the link is trusted there.
int MayFollow(const struct stat& link, const struct stat& folder) {
    return !IsSharedStickyFolder(folder) || IsTrusted(link, folder) ? 0 : EACCES;
}

// The folder name, on the way: entered, or, for a symlink, its target walked.
int StepInto(Walk& walk, const char* name) {
    struct stat link, folder;
    for (int attempt = 0;; ++attempt) {
        int next = -1;
        const int err = sys::OpenAt(walk.folder, name, FOLDER_FLAGS | O_NOFOLLOW, 0, &next);
        if (err == 0) {
            sys::Close(walk.folder);
            walk.folder = next;
            return 0;
        }
        if (err != ENOTDIR)
            return err;
        if (const int statErr = sys::FstatAt(walk.folder, name, &link, AT_SYMLINK_NOFOLLOW))
            return statErr;
        if (S_ISLNK(link.st_mode))
            break;
        // A folder again: the entry was replaced between the two looks; look once more.
        if (!S_ISDIR(link.st_mode) || attempt == LOOK_ATTEMPTS)
            return ENOTDIR;
    }
    if (const int err = sys::Fstat(walk.folder, &folder))
        return err;
    if (const int err = MayFollow(link, folder))
        return err;
    if (!InProcessFileSystem(walk.folder))
        return FollowTarget(walk, name);
    if (const int err = MayFollowInProcessFileSystem())
        return err;
    if (const int err = CountLink(walk))
        return err;
    int linked = -1;
    if (const int err = sys::OpenAt(walk.folder, name, FOLDER_FLAGS, 0, &linked))
        return err;
    sys::Close(walk.folder);
    walk.folder = linked;
    return 0;
}

// The steps at the last component: 0 with the file open at *fd, or 0 with
// *fd -1 where a symlink's target now stands in front of what is left of the
// path; else the errno value.

// A symlink at the last component, allowed to be followed: its target is
// walked, or, in the process file system, the kernel opens what it leads to.
int FollowLast(Walk& walk, const char* name, int flags, mode_t mode, int* fd) {
    *fd = -1;
    if (!InProcessFileSystem(walk.folder))
        return FollowTarget(walk, name);
    if (const int err = MayFollowInProcessFileSystem())
        return err;
    if (const int err = CountLink(walk))
        return err;
    return sys::OpenAt(walk.folder, name, flags & ~O_NOFOLLOW, mode, fd);
}

// The last component in a sticky folder that everyone may write.
int OpenInSharedFolder(Walk& walk, const struct stat& folder, const char* name, int flags,
                       mode_t mode, int* fd) {
    *fd = -1;
    if (IsExclusiveCreate(flags)) // never follows, never reuses
        return sys::OpenAt(walk.folder, name, flags, mode, fd);
    for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
        struct stat entry;
        if (const int err = sys::FstatAt(walk.folder, name, &entry, AT_SYMLINK_NOFOLLOW)) {
            if (err != ENOENT || (flags & O_CREAT) == 0)
                return err;
            const int created = sys::OpenAt(walk.folder, name, flags | O_EXCL, mode, fd);
            if (created != EEXIST)
                return created;
            continue; // another account took the name meanwhile: judge what it put there
        }
        // A symlink asked for itself: looked at (a path-only open), never followed.
        if (S_ISLNK(entry.st_mode) && (flags & O_NOFOLLOW) != 0) {
            if ((flags & O_PATH) == 0)
                return ELOOP;
            return sys::OpenAt(walk.folder, name, flags, 0, fd);
        }
        if ((S_ISLNK(entry.st_mode) || Writes(flags)) && !IsTrusted(entry, folder))
            return EACCES;
        if (S_ISLNK(entry.st_mode))
            return FollowLast(walk, name, flags, mode, fd);
        if (Writes(flags) && !S_ISDIR(entry.st_mode) && entry.st_nlink > 1)
            return EACCES;
        const int err = sys::OpenAt(walk.folder, name, (flags & ~O_CREAT) | O_NOFOLLOW, mode, fd);
        if (err != ENOENT || (flags & O_CREAT) == 0)
            return err;
    }
    return EEXIST;
}

// The last component in any other folder: opened as asked, but a symlink
// there is followed by walking its target, never by the kernel's own walk.
int OpenInPlainFolder(Walk& walk, const char* name, int flags, mode_t mode, int* fd) {
    *fd = -1;
    if ((flags & O_NOFOLLOW) != 0 || IsExclusiveCreate(flags))
        return sys::OpenAt(walk.folder, name, flags, mode, fd);
    const int err = sys::OpenAt(walk.folder, name, flags | O_NOFOLLOW, mode, fd);
    if (err == ELOOP) // a symlink stands at the name
        return FollowLast(walk, name, flags, mode, fd);
    if (err != 0)
        return err;
    struct stat entry;
    if ((flags & O_PATH) == 0 || sys::Fstat(*fd, &entry) != 0 || !S_ISLNK(entry.st_mode))
        return 0;
    sys::Close(*fd); // a path-only open opened the symlink itself
    return FollowLast(walk, name, flags, mode, fd);
}

int OpenLast(Walk& walk, const char* name, int flags, mode_t mode, int* fd) {
    *fd = -1;
    struct stat folder;
    if (const int err = sys::Fstat(walk.folder, &folder))
        return err;
    if (IsSharedStickyFolder(folder))
        return OpenInSharedFolder(walk, folder, name, flags, mode, fd);
    return OpenInPlainFolder(walk, name, flags, mode, fd);
}

// The path named the walk's folder itself ("a/", "a/.", "/"): opened as a
// folder is, never written.
int OpenReachedFolder(Walk& walk, int flags, int* fd) {
    if ((flags & O_PATH) != 0) {
        *fd = walk.folder;
        walk.folder = -1;
        return 0;
    }
    if (Writes(flags) || (flags & O_CREAT) != 0)
        return EISDIR;
    return sys::OpenAt(walk.folder, ".", flags, 0, fd);
}

// Where the walk starts: at the path's folder, opened in one call where no
// symlink stands on it, the last component left; else at the root or the
// current folder, the whole path left.
int StartWalk(const char* path, Walk& walk) {
    const char* slash = strrchr(path, '/');
    if (slash != nullptr && slash[1] != '\0') {
        char folder[PATH_MAX];
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= sizeof folder)
            return ENAMETOOLONG;
        memcpy(folder, path, length);
        folder[length] = '\0';
        const int err = OpenWithoutSymlinks(AT_FDCWD, folder, FOLDER_FLAGS, 0, &walk.folder);
        if (err == 0) {
            walk.rest = slash + 1;
            return 0;
        }
        walk.folder = -1;
        if (!NeedsWalk(err))
            return err;
    }
    walk.rest = path;
    const int err = sys::OpenAt(AT_FDCWD, *path == '/' ? "/" : ".", FOLDER_FLAGS, 0, &walk.folder);
    if (err != 0)
        walk.folder = -1;
    return err;
}

// The one loop: takes the next name of what is left of the path, steps into
// it as a folder or opens it as the last one, and starts again where a
// symlink put its target in front of what is left. The last entry's folder
// and name go to entry where the caller keeps them.
int Resolve(const char* path, int flags, mode_t mode, layer::PathEntry* entry, int* fd) {
    *fd = -1;
    Walk walk;
    int err = StartWalk(path, walk);
    while (err == 0) {
        const char* name = walk.rest + strspn(walk.rest, "/");
        if (*name == '\0') {
            err = OpenReachedFolder(walk, flags, fd);
            break;
        }
        const char* end = strchrnul(name, '/');
        char component[NAME_MAX + 1];
        if (static_cast<size_t>(end - name) > NAME_MAX) {
            err = ENAMETOOLONG;
            break;
        }
        memcpy(component, name, static_cast<size_t>(end - name));
        component[end - name] = '\0';
        walk.rest = end;
        if (strcmp(component, ".") == 0)
            continue;
        // A name followed by a slash, or "..", can only be a folder.
        if (*end == '/' || strcmp(component, "..") == 0) {
            err = StepInto(walk, component);
            continue;
        }
        err = OpenLast(walk, component, flags, mode, fd);
        if (err == 0 && *fd < 0) // a symlink's target now stands in front of the rest
            continue;
        if (err == 0 && entry != nullptr) {
            entry->folder = walk.folder;
            memcpy(entry->name, component, sizeof component);
            return 0;
        }
        break;
    }
    if (walk.folder >= 0)
        sys::Close(walk.folder);
    return err;
}

// Closes an open whose later step failed. A file that the open itself made (an
// exclusive create) goes again, so that a failed open leaves nothing behind,
// as on Windows: from the folder that holds it where that is known.
void CloseFailedOpen(int fd, const char* path, int flags, const layer::PathEntry* entry) {
    sys::Close(fd);
    if (IsExclusiveCreate(flags)) {
        if (entry != nullptr && entry->folder >= 0)
            sys::UnlinkAt(entry->folder, entry->name, 0);
        else
            sys::Unlink(path);
    }
}

// Opens a path in one call where no rule can refuse what it finds: an open
// that neither writes nor may create, of anything but a symlink, or an
// exclusive create; and only where no symlink stands on the path. Anything
// else, and a path with a symlink on it (ELOOP, or the link itself for a
// path-only open), goes the walk's way: 0 with *fd -1.
int OpenDirectly(const char* path, int flags, mode_t mode, struct stat* status, int* fd) {
    *fd = -1;
    if (!IsExclusiveCreate(flags) && (Writes(flags) || (flags & O_CREAT) != 0))
        return 0;
    if (const int err = OpenWithoutSymlinks(AT_FDCWD, path, flags | O_NOFOLLOW, mode, fd)) {
        *fd = -1;
        return NeedsWalk(err) ? 0 : err;
    }
    if (const int err = sys::Fstat(*fd, status)) {
        CloseFailedOpen(*fd, path, flags, nullptr);
        *fd = -1;
        return err;
    }
    if (S_ISLNK(status->st_mode)) {
        sys::Close(*fd);
        *fd = -1;
    }
    return 0;
}

// The folder that holds the file open at fd, found by the name the kernel
// keeps for it and confirmed to hold that very file; false when it is not
// known (no name left, no /proc, or the name leads elsewhere now).
bool HoldingFolder(int fd, const struct stat& file, struct stat* folder) {
    char self[64], path[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t length = -1;
    if (sys::ReadLinkAt(AT_FDCWD, self, path, sizeof path - 1, &length) != 0 || length <= 0 ||
        path[0] != '/')
        return false;
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    const char* name = slash + 1;
    if (*name == '\0')
        return false;
    *slash = '\0';
    struct stat status;
    int held = -1;
    if (layer::OpenPath(slash == path ? "/" : path, FOLDER_FLAGS, 0, &status, &held) != 0)
        return false;
    struct stat named;
    const bool same = sys::FstatAt(held, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == file.st_dev && named.st_ino == file.st_ino &&
                      sys::Fstat(held, folder) == 0;
    sys::Close(held);
    return same;
}

// A descriptor that the caller did not ask to be non-blocking blocks again
// once open, as a synchronous handle does, unless it is open for writing:
// the layer's writes to a pipe, a FIFO or a device wait for room for a
// bounded time (crt.cpp), never for ever. For a regular file it makes no
// difference. An empty file is left as it is: on ext4 even a truncation that
// changes nothing makes the close flush the file to disk.
int FinishOpen(int fd, int flags, struct stat* status) {
    int statusFlags = 0;
    if ((flags & (O_NONBLOCK | O_PATH)) == 0 && !Writes(flags) && !S_ISREG(status->st_mode)) {
        if (const int err = sys::GetStatusFlags(fd, &statusFlags))
            return err;
        if (const int err = sys::SetStatusFlags(fd, statusFlags & ~O_NONBLOCK))
            return err;
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(status->st_mode) && status->st_size > 0) {
        if (const int err = sys::Ftruncate(fd, 0))
            return err;
        status->st_size = 0;
    }
    return 0;
}

} // namespace

namespace layer {

int MayReadUnsized(int fd) {
    struct statfs fileSystem;
    if (const int err = sys::FstatFs(fd, &fileSystem))
        return err;
    return fileSystem.f_type == PROC_SUPER_MAGIC && ActsAsAnotherAccount() ? EACCES : 0;
}

int MayOpenForWriting(int fd) {
    struct stat file, folder;
    if (const int err = sys::Fstat(fd, &file))
        return err;
    if (S_ISDIR(file.st_mode))
        return 0;
    // A file whose mode lets no one write it is read-only, as Windows' read-only
    // attribute is: only an account that overrides permissions could write it.
    if (S_ISREG(file.st_mode) && (file.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return EACCES;
    // A file whose folder is unknown is judged as if it stood in a shared one.
    const bool known = HoldingFolder(fd, file, &folder);
    if (known && !IsSharedStickyFolder(folder))
        return 0;
    if (!known) {
        folder = file;
        folder.st_uid = FileSystemUserId(); // trusts the thread's own file alone
    }
    if (!IsTrusted(file, folder) || file.st_nlink > 1)
        return EACCES;
    return 0;
}

// Opened without blocking (a FIFO without a reader) and never as the
// controlling terminal; emptied only once it is known what was opened.
int OpenPath(const char* path, int flags, mode_t mode, struct stat* status, int* fd,
             PathEntry* entry) {
    *fd = -1;
    if (entry != nullptr)
        entry->folder = -1;
    if (path == nullptr || *path == '\0')
        return ENOENT;
    const int openFlags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY;
    int err = entry == nullptr ? OpenDirectly(path, openFlags, mode, status, fd) : 0;
    if (err == 0 && *fd < 0) {
        err = Resolve(path, openFlags, mode, entry, fd);
        if (err == 0)
            err = sys::Fstat(*fd, status);
    }
    if (err == 0)
        err = FinishOpen(*fd, flags, status);
    if (err != 0) {
        if (*fd >= 0)
            CloseFailedOpen(*fd, path, flags, entry);
        *fd = -1;
        if (entry != nullptr)
            ReleaseEntry(*entry);
    }
    return err;
}

void ReleaseEntry(PathEntry& entry) {
    if (entry.folder >= 0)
        sys::Close(entry.folder);
    entry.folder = -1;
}

void RemoveEntryIfStill(PathEntry& entry, int fd) {
    struct stat opened, named;
    if (entry.folder >= 0 && sys::Fstat(fd, &opened) == 0 &&
        sys::FstatAt(entry.folder, entry.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        sys::UnlinkAt(entry.folder, entry.name, 0);
    ReleaseEntry(entry);
}

} // namespace layer

// The C function keeps the C library's form: a descriptor, or -1 with errno.
extern "C" int layer_open_path(const char* path, int flags, unsigned int mode,
                               struct stat* status) {
    int fd = -1;
    if (const int err = layer::OpenPath(path, flags, mode, status, &fd)) {
        errno = err;
        return -1;
    }
    return fd;
}
