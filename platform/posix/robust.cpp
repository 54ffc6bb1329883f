// System calls that survive signals: each retries EINTR in one place, so
// that no caller has to.
#include "layer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace layer {

int RobustOpen(const char* path, int flags, mode_t mode) {
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Linux releases the descriptor even when close is interrupted: never retry.
void RobustClose(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

ssize_t RobustRead(int fd, void* buffer, size_t size) {
    ssize_t done;
    do
        done = read(fd, buffer, size);
    while (done < 0 && errno == EINTR);
    return done;
}

bool RobustWriteAll(int fd, const void* buffer, size_t size) {
    const char* next = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t done = write(fd, next, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return false;
        if (done == 0) {
            errno = ENOSPC;
            return false;
        }
        next += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace layer
