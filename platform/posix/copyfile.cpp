// CopyFileA: the source's content over the target, in the fastest way that
// the kernel offers for the pair of files at hand:
//   1. a reflink clone, where both share a file system that has it: no data moves;
//   2. copy_file_range, which moves the data inside the kernel (or the server);
//   3. a read/write loop, where the kernel refuses the in-kernel copy (EXDEV).
// A sparse source keeps its holes. As on Windows, a copy that fails part way
// may leave the target partly written; the caller decides what to do with it.
#include "layer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace {

const off_t CLONE_MIN_SIZE = 64 * 1024;  // below this a refused clone costs more than it saves
const size_t IN_KERNEL_CHUNK = 1u << 30; // bounded, so a signal is seen between chunks
const size_t BUFFER_SIZE = 256 * 1024;   // the user-space loop's one buffer

struct OpenFile {
    int fd = -1;
    struct stat status {};
};

bool IsSparse(const struct stat& status) {
    return status.st_size > CLONE_MIN_SIZE &&
           static_cast<off_t>(status.st_blocks) * 512 < status.st_size;
}

// Only a regular file is copied: a FIFO, a device or a socket could block
// or never end. The second check catches a swap between stat and open.
bool OpenSource(const char* path, OpenFile& source) {
    if (path == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    if (stat(path, &source.status) != 0)
        return layer::FailForPath(errno, path);
    if (!S_ISREG(source.status.st_mode))
        return layer::FailWithErrno(S_ISDIR(source.status.st_mode) ? EISDIR : EACCES);
    source.fd = layer::RobustOpen(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (source.fd < 0)
        return layer::FailForPath(errno, path);
    if (fstat(source.fd, &source.status) != 0 || !S_ISREG(source.status.st_mode))
        return layer::FailWithErrno(EACCES);
    return TRUE;
}

// An existing target keeps its mode and owner; a new one takes the source's
// permission bits, less the umask, as cp gives them.
// A refused symlink that leads to the source is a copy onto itself, as Windows reports it.
bool FailOpeningTarget(int err, const char* path, const OpenFile& source) {
    struct stat linked;
    if (err == ELOOP && stat(path, &linked) == 0 && linked.st_dev == source.status.st_dev &&
        linked.st_ino == source.status.st_ino)
        return layer::FailWith(ERROR_SHARING_VIOLATION);
    return layer::FailForPath(err, path);
}

bool OpenTarget(const char* path, bool failIfExists, const OpenFile& source, OpenFile& target) {
    if (path == nullptr)
        return layer::FailForPath(ENOENT, nullptr);
    // A symlink at the target is never followed: in a folder that another
    // account may write, it could have been put in place of the file that
    // the caller made, to have the copy written over a file of its choice.
    const int create = O_CREAT | (failIfExists ? O_EXCL : 0);
    target.fd = layer::RobustOpen(path, O_WRONLY | create | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                  source.status.st_mode & 0777);
    if (target.fd < 0)
        return FailOpeningTarget(errno, path, source);
    if (fstat(target.fd, &target.status) != 0)
        return layer::FailWithErrno(errno);
    if (!S_ISREG(target.status.st_mode))
        return layer::FailWithErrno(EACCES);
    // Emptying the source itself would lose it; Windows refuses this pair as in use.
    if (target.status.st_dev == source.status.st_dev &&
        target.status.st_ino == source.status.st_ino)
        return layer::FailWith(ERROR_SHARING_VIOLATION);
    // An empty target, such as a new temporary file, is left untouched: on
    // ext4 even a truncation that changes nothing makes the close flush the
    // file to disk.
    if (target.status.st_size > 0 && ftruncate(target.fd, 0) != 0)
        return layer::FailWithErrno(errno);
    return TRUE;
}

bool InKernelCopyRefused(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// Copies [offset, end) or up to where the source now ends; false with errno set.
// The buffer is no larger than the range: a small copy allocates little.
bool CopyByBuffer(int in, int out, off_t offset, off_t end) {
    const size_t size = static_cast<size_t>(end - offset) < BUFFER_SIZE
                            ? static_cast<size_t>(end - offset)
                            : BUFFER_SIZE;
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    bool copied = true;
    while (offset < end) {
        const size_t want =
            static_cast<size_t>(end - offset) < size ? static_cast<size_t>(end - offset) : size;
        ssize_t got;
        do
            got = pread(in, buffer, want, offset);
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t done =
                pwrite(out, buffer + put, static_cast<size_t>(got - put), offset + put);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0) {
                if (done == 0)
                    errno = ENOSPC;
                copied = false;
                break;
            }
            put += done;
        }
        if (!copied)
            break;
        offset += got;
    }
    const int saved = errno;
    free(buffer);
    errno = saved;
    return copied;
}

// Copies [offset, end) in the kernel where it can; once the kernel refuses
// this pair of files, inKernel turns false and this and every later range
// goes through the buffer.
bool CopyRange(int in, int out, off_t offset, off_t end, bool& inKernel) {
    while (offset < end) {
        if (!inKernel)
            return CopyByBuffer(in, out, offset, end);
        const size_t chunk = static_cast<size_t>(end - offset) < IN_KERNEL_CHUNK
                                 ? static_cast<size_t>(end - offset)
                                 : IN_KERNEL_CHUNK;
        loff_t from = offset, to = offset;
        const ssize_t done = copy_file_range(in, &from, out, &to, chunk, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && !InKernelCopyRefused(errno))
            return false;
        if (done < 0)
            inKernel = false;
        else if (done == 0)
            return true; // the source became shorter while we copied
        else
            offset += done;
    }
    return true;
}

// Copies only the source's data extents; the holes between stay holes.
bool CopySparse(int in, int out, off_t size) {
    bool inKernel = true;
    for (off_t data = 0; data < size;) {
        data = lseek(in, data, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO; // no data after this point
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        if (!CopyRange(in, out, data, hole, inKernel))
            return false;
        data = hole;
    }
    return true;
}

bool CopyContent(const OpenFile& source, const OpenFile& target) {
    const off_t size = source.status.st_size;
    // A kernel's pseudo-file (/proc) says it is empty and may still give
    // content, or fail to: read it to its end, so that it is copied or
    // refused with the reason, never taken for an empty file.
    if (size == 0)
        return CopyByBuffer(source.fd, target.fd, 0, std::numeric_limits<off_t>::max());
    if (size >= CLONE_MIN_SIZE && ioctl(target.fd, FICLONE, source.fd) == 0)
        return true;
    bool inKernel = true;
    if (!IsSparse(source.status))
        return CopyRange(source.fd, target.fd, 0, size, inKernel);
    // The target's length covers a trailing hole, which no extent copy writes.
    return CopySparse(source.fd, target.fd, size) && ftruncate(target.fd, size) == 0;
}

} // namespace

extern "C" BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    OpenFile source, target;
    BOOL copied = OpenSource(existingFileName, source) &&
                  OpenTarget(newFileName, failIfExists != FALSE, source, target);
    if (copied && !CopyContent(source, target))
        copied = layer::FailWithErrno(errno);
    if (source.fd >= 0)
        layer::RobustClose(source.fd);
    if (target.fd >= 0)
        layer::RobustClose(target.fd);
    return copied;
}
