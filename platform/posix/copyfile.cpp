// SPDX-License-Identifier: MIT
// CopyFileA: the source's content over the target, in the fastest way that
// the kernel offers for the pair of files at hand:
//   1. a reflink clone, where both share a file system that has it: no data moves;
//   2. copy_file_range, which moves the data inside the kernel (or the server);
//   3. a read/write loop, where the kernel refuses the in-kernel copy (EXDEV),
//      or a sandbox refuses the call itself (EPERM from a seccomp filter).
// A sparse source keeps its holes. As on Windows, a copy that fails part way
// may leave the target partly written; the caller decides what to do with it.
// Every failing step gives its errno back, which becomes the copy's code.
//
// The engine works on two open files: layer_CopyFileByHandle is it, for a
// caller that opened and judged both itself; CopyFileA opens them by their
// names first.
#include "layer.h"
#include "sharemodes.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const off_t CLONE_MIN_SIZE = 64 * 1024;  // below this a refused clone costs more than it saves
const size_t IN_KERNEL_CHUNK = 1u << 30; // bounded, so a signal is seen between chunks
const size_t BUFFER_SIZE = 256 * 1024;   // the user-space loop's one buffer
const off_t UNSIZED_LIMIT = 4 << 20;     // the most that a source reporting no size may give

// While the copy runs, others may read, write and delete both files: a host
// that is interrupted during a copy removes the partial copy then.
const DWORD SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct OpenFile {
    int fd = -1;
    struct stat status {};
};

bool IsSparse(const struct stat& status) {
    return status.st_size > CLONE_MIN_SIZE &&
           static_cast<off_t>(status.st_blocks) * 512 < status.st_size;
}

// Opens the file that the path-only descriptor at looked holds, a second
// time, for the access given: through its /proc/self/fd entry, so that the
// kernel opens that very file and checks the access as an open by name would.
// Without /proc, the path is opened again through the one way in and must
// lead to the same file. 0 with the descriptor at *fd, or the errno value.
int Reopen(int looked, const struct stat& status, const char* path, int flags, int* fd) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", looked);
    const int err = sys::Open(self, flags | O_NONBLOCK | O_NOCTTY, 0, fd);
    if (err != ENOENT)
        return err;
    struct stat again;
    if (const int openErr = layer::OpenPath(path, flags | O_CLOEXEC, 0, &again, fd))
        return openErr;
    if (again.st_dev != status.st_dev || again.st_ino != status.st_ino) {
        sys::Close(*fd);
        *fd = -1;
        return EACCES;
    }
    return 0;
}

// Only a regular file is copied: a FIFO, a device or a socket could block
// or never end, and opening a device can act on it. The source is found
// through the one way in and looked at without opening it for anything; only
// a regular file is then opened for reading.
bool OpenSource(const char* path, OpenFile& source) {
    if (path == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    int looked = -1;
    if (const int err = layer::OpenPath(path, O_PATH | O_CLOEXEC, 0, &source.status, &looked))
        return layer::FailForPath(err, path);
    if (!S_ISREG(source.status.st_mode)) {
        sys::Close(looked);
        return layer::FailWithErrno(S_ISDIR(source.status.st_mode) ? EISDIR : EACCES);
    }
    int err = Reopen(looked, source.status, path, O_RDONLY, &source.fd);
    sys::Close(looked);
    if (err == 0)
        err = layer::ClaimShare(source.fd, source.status, GENERIC_READ, SHARE_MODE);
    if (err != 0)
        return layer::FailForPath(err, path);
    return TRUE;
}

// A refused symlink that leads to the source is a copy onto itself, as Windows reports it.
bool FailOpeningTarget(int err, const char* path, const OpenFile& source) {
    struct stat linked;
    if (err == ELOOP && sys::Stat(path, &linked) == 0 && linked.st_dev == source.status.st_dev &&
        linked.st_ino == source.status.st_ino)
        return layer::FailWith(ERROR_SHARING_VIOLATION);
    return layer::FailForPath(err, path);
}

// The target by its name: never through a symlink at the name (in a folder
// that another account may write, it could have been put in place of the
// file that the caller made). An existing one must be a regular file, and is
// judged by the one way in's rules before it is opened for writing; a new
// one is made exclusively and takes the source's permission bits, less the
// umask, as cp gives them, never its set-id or sticky bits.
bool OpenTargetByName(const char* path, bool failIfExists, const OpenFile& source,
                      OpenFile& target) {
    int looked = -1;
    const int lookErr =
        layer::OpenPath(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &target.status, &looked);
    if (lookErr == ENOENT) {
        const int err = layer::OpenPath(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        source.status.st_mode & 0777, &target.status, &target.fd);
        return err == 0 ? TRUE : FailOpeningTarget(err, path, source);
    }
    if (lookErr != 0)
        return FailOpeningTarget(lookErr, path, source);
    if (S_ISLNK(target.status.st_mode)) {
        sys::Close(looked);
        return FailOpeningTarget(ELOOP, path, source);
    }
    if (failIfExists) {
        sys::Close(looked);
        return layer::FailWithErrno(EEXIST);
    }
    const int judged = S_ISREG(target.status.st_mode) ? layer::MayOpenForWriting(looked) : EACCES;
    if (judged != 0) {
        sys::Close(looked);
        return layer::FailWithErrno(judged);
    }
    const int err = Reopen(looked, target.status, path, O_WRONLY, &target.fd);
    sys::Close(looked);
    if (err != 0)
        return layer::FailForPath(err, path);
    return TRUE;
}

// The target by its name, judged, and not the source itself.
bool OpenTarget(const char* path, bool failIfExists, const OpenFile& source, OpenFile& target) {
    if (path == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    if (!OpenTargetByName(path, failIfExists, source, target))
        return FALSE;
    if (const int err = layer::ClaimShare(target.fd, target.status, GENERIC_WRITE, SHARE_MODE))
        return layer::FailWithErrno(err);
    return TRUE;
}

// The kernel cannot copy this pair of files itself, or a sandbox's filter
// refuses the call (EPERM is what seccomp filters answer for a call they
// block). A real lack of permission shows again in the loop's own read or
// write, with its code.
bool InKernelCopyRefused(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EPERM;
}

// Copies [offset, end) or up to where the source now ends, which *reached
// then tells; 0 or the errno value. The buffer is no larger than the range:
// a small copy allocates little.
int CopyByBuffer(int in, int out, off_t offset, off_t end, off_t* reached) {
    const size_t size = static_cast<size_t>(end - offset) < BUFFER_SIZE
                            ? static_cast<size_t>(end - offset)
                            : BUFFER_SIZE;
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr)
        return ENOMEM;
    int err = 0;
    while (offset < end && err == 0) {
        const size_t want =
            static_cast<size_t>(end - offset) < size ? static_cast<size_t>(end - offset) : size;
        size_t got = 0;
        err = sys::PreadFull(in, buffer, want, offset, &got);
        if (err == 0)
            err = sys::PwriteAll(out, buffer, got, offset);
        if (err == 0)
            offset += static_cast<off_t>(got);
        if (got < want)
            break; // the source ends here
    }
    free(buffer);
    *reached = offset;
    return err;
}

// Copies [offset, end) in the kernel where it can; once the kernel refuses
// this pair of files, inKernel turns false and this and every later range
// goes through the buffer.
int CopyRange(int in, int out, off_t offset, off_t end, bool& inKernel) {
    while (offset < end) {
        if (!inKernel) {
            off_t reached = 0;
            return CopyByBuffer(in, out, offset, end, &reached);
        }
        const size_t chunk = static_cast<size_t>(end - offset) < IN_KERNEL_CHUNK
                                 ? static_cast<size_t>(end - offset)
                                 : IN_KERNEL_CHUNK;
        off_t to = offset;
        size_t copied = 0;
        const int err = sys::CopyFileRange(in, &offset, out, &to, chunk, &copied);
        if (err != 0 && !InKernelCopyRefused(err))
            return err;
        if (err != 0)
            inKernel = false;
        else if (copied < chunk)
            return 0; // the source became shorter while we copied
    }
    return 0;
}

// Copies only the source's data extents below size; the holes between stay
// holes. Data that the source gained past size meanwhile is not copied.
int CopySparse(int in, int out, off_t size) {
    bool inKernel = true;
    for (off_t data = 0; data < size;) {
        if (const int err = sys::Lseek(in, data, SEEK_DATA, &data))
            return err == ENXIO ? 0 : err; // ENXIO: no data after this point
        off_t hole = 0;
        if (const int err = sys::Lseek(in, data, SEEK_HOLE, &hole))
            return err;
        if (const int err = CopyRange(in, out, data, hole < size ? hole : size, inKernel))
            return err;
        data = hole;
    }
    return 0;
}

// A source that reports no size: a kernel's pseudo-file (/proc), which says
// it is empty and may still give content, or fail to; or an empty file that
// grows meanwhile. It is read to its end, so that it is copied or refused
// with the reason, never taken for an empty file, but to UNSIZED_LIMIT at
// most: one that gives more fails with EFBIG. For a request as another
// account nothing of the process file system is read (pathopen.cpp).
int CopyUnsized(int in, int out) {
    if (const int err = layer::MayReadUnsized(in))
        return err;
    off_t reached = 0;
    if (const int err = CopyByBuffer(in, out, 0, UNSIZED_LIMIT + 1, &reached))
        return err;
    return reached > UNSIZED_LIMIT ? EFBIG : 0;
}

// The copy stops at the size that the source had when it was looked at:
// a source that grows meanwhile gives no more than that.
int CopyHeld(const OpenFile& source, const OpenFile& target, sys::WriteSignalsHeld& held) {
    const off_t size = source.status.st_size;
    if (size == 0)
        return CopyUnsized(source.fd, target.fd);
    // A clone that the file system or a sandbox refuses leaves the target as
    // it was; one of a source that has grown past size is refused (an
    // unaligned range that ends before the source does).
    if (size >= CLONE_MIN_SIZE && held.Note(sys::CloneFile(target.fd, source.fd, size)) == 0)
        return 0;
    bool inKernel = true;
    if (!IsSparse(source.status))
        return CopyRange(source.fd, target.fd, 0, size, inKernel);
    // The target's length covers a trailing hole, which no extent copy writes.
    if (const int err = CopySparse(source.fd, target.fd, size))
        return err;
    return sys::Ftruncate(target.fd, size);
}

// Every write of the copy runs with SIGPIPE and SIGXFSZ held off: past the
// file-size limit the copy fails with EFBIG (223) instead of ending the host.
int CopyContent(const OpenFile& source, const OpenFile& target) {
    sys::WriteSignalsHeld held;
    return held.Note(CopyHeld(source, target, held));
}

// The target is not the source (emptying it would lose the source; Windows
// refuses this pair as in use), and starts empty. An empty target, such as a
// new temporary file, is left untouched: on ext4 even a truncation that
// changes nothing makes the close flush the file to disk. 0 or the errno
// value; ETXTBSY (32) for the source itself.
int PrepareTarget(const OpenFile& source, const OpenFile& target) {
    if (target.status.st_dev == source.status.st_dev &&
        target.status.st_ino == source.status.st_ino)
        return ETXTBSY;
    if (target.status.st_size > 0)
        return sys::Ftruncate(target.fd, 0);
    return 0;
}

} // namespace

// The source must be a regular file (a FIFO, a device or a socket could
// block or never end); the target is written from its start.
extern "C" BOOL layer_CopyFileByHandle(HANDLE sourceFile, HANDLE targetFile) {
    if (sourceFile == nullptr || sourceFile == INVALID_HANDLE_VALUE || targetFile == nullptr ||
        targetFile == INVALID_HANDLE_VALUE)
        return layer::FailWith(ERROR_INVALID_HANDLE);
    OpenFile source, target;
    source.fd = layer::FdFromHandle(sourceFile);
    target.fd = layer::FdFromHandle(targetFile);
    if (const int err = sys::Fstat(source.fd, &source.status))
        return layer::FailWithErrno(err);
    if (!S_ISREG(source.status.st_mode))
        return layer::FailWithErrno(S_ISDIR(source.status.st_mode) ? EISDIR : EACCES);
    if (const int err = sys::Fstat(target.fd, &target.status))
        return layer::FailWithErrno(err);
    int err = PrepareTarget(source, target);
    if (err == 0)
        err = CopyContent(source, target);
    return err == 0 ? TRUE : layer::FailWithErrno(err);
}

// A close of the written target can be the first to report that its data
// did not all reach the file (a network file system, a quota): then the
// copy fails with that reason, as any failed write does.
extern "C" BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    OpenFile source, target;
    BOOL copied = OpenSource(existingFileName, source) &&
                  OpenTarget(newFileName, failIfExists != FALSE, source, target);
    if (copied) {
        int err = PrepareTarget(source, target);
        if (err == 0)
            err = CopyContent(source, target);
        if (err != 0)
            copied = layer::FailWithErrno(err);
    }
    layer::ReleaseShare(source.fd);
    layer::ReleaseShare(target.fd);
    if (source.fd >= 0)
        sys::Close(source.fd); // nothing was written through it
    if (target.fd >= 0)
        if (const int err = sys::Close(target.fd); err != 0 && copied)
            copied = layer::FailWithErrno(err);
    return copied;
}
