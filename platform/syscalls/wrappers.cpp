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

long long MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

namespace sys {

int Open(const char* path, int flags, mode_t mode, int* fd) {
    *fd = Retried([&] { return table.open(path, flags | O_CLOEXEC, mode); });
    return ErrorOf(*fd);
}

int OpenOnce(const char* path, int flags, mode_t mode, int* fd) {
    *fd = table.open(path, flags | O_CLOEXEC, mode);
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
    *fd = Retried([&] { return table.openat2(folder, path, &how, sizeof how); });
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
