// SPDX-License-Identifier: MIT
// The hand-written wrappers of the system-call table: the calls that loop,
// or whose arguments or results need more than the rows' own wrappers do.
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <time.h>

namespace {

using sys::generated::ErrorOf;
using sys::generated::Retried;

const int FIRST_FREE_DESCRIPTOR = 3; // above standard input, output and error

// A descriptor the kernel gave at 0, 1 or 2, moved above them (-1 with errno
// when that fails), its slot filled with a path-only descriptor of the root;
// any other as it is.
int AboveStandardStreams(int fd, bool closeOnExec) {
    if (fd < 0 || fd >= FIRST_FREE_DESCRIPTOR)
        return fd;
    const int moved = closeOnExec ? sys::table.dup_cloexec(fd, FIRST_FREE_DESCRIPTOR)
                                  : sys::table.dup_inheritable(fd, FIRST_FREE_DESCRIPTOR);
    const int saved = errno;
    // The filler lands in another free slot (where it stays) or above the three.
    const int filler = sys::table.openat(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0);
    if (filler < 0 || sys::table.dup_onto(filler, fd) < 0)
        sys::table.close(fd);
    if (filler >= FIRST_FREE_DESCRIPTOR)
        sys::table.close(filler);
    errno = saved;
    return moved;
}

// An open, made again for as long as a signal interrupts it, unless the
// thread's opens are made once; its descriptor above the standard streams.
template <typename Call> int OpenCall(Call call, bool closeOnExec) {
    return AboveStandardStreams(layer_opens_once ? call() : Retried(call), closeOnExec);
}

long long MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

namespace sys {

int Open(const char* path, int flags, mode_t mode, int* fd) {
    *fd = OpenCall([&] { return table.open(path, flags | O_CLOEXEC, mode); }, true);
    return ErrorOf(*fd);
}

int OpenOnce(const char* path, int flags, mode_t mode, int* fd) {
    *fd = AboveStandardStreams(table.open(path, flags | O_CLOEXEC, mode), true);
    return ErrorOf(*fd);
}

int OpenAt(int folder, const char* path, int flags, mode_t mode, int* fd) {
    *fd =
        OpenCall([&] { return table.openat(folder, path, flags, mode); }, (flags & O_CLOEXEC) != 0);
    return ErrorOf(*fd);
}

int OpenAt2(int folder, const char* path, int flags, mode_t mode, uint64_t resolve, int* fd) {
    // openat ignores every other flag of a path-only open; openat2 refuses them.
    if ((flags & O_PATH) != 0)
        flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0; // openat2 refuses a mode it would not use
    how.resolve = resolve;
    if (layer_openat2_missing.load(std::memory_order_relaxed)) {
        *fd = -1;
        return ENOSYS;
    }
    *fd = OpenCall([&] { return table.openat2(folder, path, &how, sizeof how); },
                   (flags & O_CLOEXEC) != 0);
    if (*fd < 0 && errno == ENOSYS)
        layer_openat2_missing.store(true, std::memory_order_relaxed);
    return ErrorOf(*fd);
}

int Close(int fd) {
    return ErrorOf(table.close(fd));
}

int PreadFull(int fd, void* buffer, size_t size, off_t offset, size_t* got) {
    char* next = static_cast<char*>(buffer);
    *got = 0;
    while (*got < size) {
        const ssize_t done = Retried([&] {
            return table.pread(fd, next + *got, size - *got, offset + static_cast<off_t>(*got));
        });
        if (done < 0)
            return errno;
        if (done == 0)
            break;
        *got += static_cast<size_t>(done);
    }
    return 0;
}

int PwriteAll(int fd, const void* buffer, size_t size, off_t offset) {
    const char* next = static_cast<const char*>(buffer);
    for (size_t put = 0; put < size;) {
        const ssize_t done = Retried([&] {
            return table.pwrite(fd, next + put, size - put, offset + static_cast<off_t>(put));
        });
        if (done < 0)
            return errno;
        if (done == 0)
            return ENOSPC;
        put += static_cast<size_t>(done);
    }
    return 0;
}

int WriteSome(int fd, const void* buffer, size_t size, size_t* put) {
    const ssize_t done = Retried([&] { return table.write(fd, buffer, size); });
    *put = done > 0 ? static_cast<size_t>(done) : 0;
    return ErrorOf(done);
}

int SendSome(int fd, const void* buffer, size_t size, int flags, size_t* put) {
    const ssize_t done = Retried([&] { return table.send(fd, buffer, size, flags); });
    *put = done > 0 ? static_cast<size_t>(done) : 0;
    return ErrorOf(done);
}

int Poll(struct pollfd* fds, nfds_t count, int milliseconds, int* ready) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    for (;;) {
        *ready = table.poll(fds, count, milliseconds);
        if (*ready >= 0 || errno != EINTR)
            return ErrorOf(*ready);
        const long long left = deadline - MonotonicMilliseconds();
        milliseconds = left > 0 ? static_cast<int>(left) : 0;
    }
}

int CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, size_t* copied) {
    *copied = 0;
    while (*copied < size) {
        loff_t from = *inOffset, to = *outOffset;
        const ssize_t done =
            Retried([&] { return table.copy_file_range(in, &from, out, &to, size - *copied, 0); });
        if (done < 0)
            return errno;
        if (done == 0)
            break;
        *copied += static_cast<size_t>(done);
        *inOffset += done;
        *outOffset += done;
    }
    return 0;
}

int GetRandom(void* buffer, size_t size, unsigned flags) {
    char* next = static_cast<char*>(buffer);
    for (size_t got = 0; got < size;) {
        const ssize_t done =
            Retried([&] { return table.getrandom(next + got, size - got, flags); });
        if (done < 0)
            return errno;
        got += static_cast<size_t>(done);
    }
    return 0;
}

uid_t SetFsUid(uid_t uid) {
    return static_cast<uid_t>(table.setfsuid(uid));
}

gid_t SetFsGid(gid_t gid) {
    return static_cast<gid_t>(table.setfsgid(gid));
}

} // namespace sys
