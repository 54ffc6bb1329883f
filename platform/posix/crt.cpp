// SPDX-License-Identifier: MIT
// The C runtime's streams and descriptors, reporting as Windows' runtime
// does. A failed call leaves its reason in the last-error value. It leaves
// it in errno too, as the C library's own calls do.
#include "layer.h"
#include "sharemodes.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <optional>

namespace {

// A descriptor that is open but not for writing is one whose handle has no
// write access: Windows' WriteFile refuses it with ERROR_ACCESS_DENIED, where
// Linux says EBADF, as for a descriptor that is not open at all.
int WriteError(int fd, int err) {
    int flags = 0;
    if (err == EBADF && sys::GetStatusFlags(fd, &flags) == 0)
        return EACCES;
    return err;
}

// How long one write of a stream may wait, in all, for a file that cannot
// take it at once (a pipe or FIFO whose reader is slow or has stopped, a
// terminal held): the log's bound. Past it the write fails with ETIMEDOUT.
const int WRITE_WAIT_MILLISECONDS = 100;

long long MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for room in fd until the deadline: 0 when there is some, ETIMEDOUT
// once the deadline has passed (a wait never begins after it), or poll's errno.
int RoomBefore(int fd, long long deadline) {
    const long long left = deadline - MonotonicMilliseconds();
    if (left <= 0)
        return ETIMEDOUT;
    pollfd room = {fd, POLLOUT, 0};
    int ready = 0;
    if (const int err = sys::Poll(&room, 1, static_cast<int>(left), &ready))
        return err;
    return ready > 0 ? 0 : ETIMEDOUT;
}

// A write-only stream on a descriptor writes through the system-call table.
// It writes the whole buffer, or stops with the reason of the write that
// failed; a write that takes no byte is a full device (ENOSPC), never one to
// try again for ever. A file that cannot take the data at once (the layer
// opens a pipe, a FIFO or a device for writing without blocking) gets at
// most WRITE_WAIT_MILLISECONDS in all for room. SIGPIPE and SIGXFSZ are held
// off meanwhile (EPIPE, EFBIG). What is not written is lost with the
// stream's buffer. Closing the stream closes the descriptor.
ssize_t WriteToDescriptor(void* cookie, const char* buffer, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    sys::WriteSignalsHeld held;
    long long deadline = -1; // from the first write that finds no room
    size_t done = 0;
    int err = 0;
    while (done < size && err == 0) {
        size_t put = 0;
        err = held.Note(sys::WriteSome(fd, buffer + done, size - done, &put));
        if (err == EAGAIN) {
            if (deadline < 0)
                deadline = MonotonicMilliseconds() + WRITE_WAIT_MILLISECONDS;
            err = RoomBefore(fd, deadline);
            continue;
        }
        if (err == 0 && put == 0)
            err = ENOSPC;
        done += put;
    }
    if (err != 0)
        errno = WriteError(fd, err);
    return static_cast<ssize_t>(done);
}

// The handle's share-mode claim goes with it, before the descriptor may be another open's.
int CloseDescriptor(void* cookie) {
    layer::ReleaseShare(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
    if (const int err = sys::Close(static_cast<int>(reinterpret_cast<intptr_t>(cookie)))) {
        errno = err;
        return -1;
    }
    return 0;
}

// A stream of the C library's own (standard output, a stream of fdopen) writes
// through the library, not through WriteToDescriptor: SIGPIPE and SIGXFSZ are
// held off for the whole call, inside the stream's lock, so that the calls
// to change the mask never stand between one thread's line and its flush
// (another thread's flush would write that line, and fail it, meanwhile).
// The layer's own streams have no descriptor that the library knows (fileno
// gives -1) and hold the signals off at each write.
class SignalsHeldForLibraryStream {
  public:
    SignalsHeldForLibraryStream(FILE* stream, bool locked) {
        if (stream == nullptr || fileno(stream) < 0)
            return;
        if (locked) {
            flockfile(stream);
            locked_ = stream;
        }
        held_.emplace();
    }
    ~SignalsHeldForLibraryStream() {
        if (held_) {
            held_->Note(errno);
            held_.reset();
        }
        if (locked_ != nullptr)
            funlockfile(locked_);
    }
    SignalsHeldForLibraryStream(const SignalsHeldForLibraryStream&) = delete;
    SignalsHeldForLibraryStream& operator=(const SignalsHeldForLibraryStream&) = delete;

  private:
    std::optional<sys::WriteSignalsHeld> held_;
    FILE* locked_ = nullptr;
};

bool IsWriteOnlyMode(const char* mode) {
    return mode[0] == 'w' && strchr(mode, '+') == nullptr;
}

} // namespace

// A HANDLE here already holds a descriptor. The C runtime's descriptor is that one.
extern "C" int crt_open_osfhandle(intptr_t handle, int /*flags*/) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    if (file == nullptr || file == INVALID_HANDLE_VALUE) {
        layer::FailWithErrno(EBADF);
        errno = EBADF;
        return -1;
    }
    return layer::FdFromHandle(file);
}

// Windows' runtime trusts that the descriptor is open for the mode's access.
// So a write-only stream here asks the kernel nothing more. fdopen would
// first look at the descriptor's flags.
extern "C" FILE* crt_fdopen(int fd, const char* mode) {
    static const cookie_io_functions_t WRITE_ONLY = {nullptr, WriteToDescriptor, nullptr,
                                                     CloseDescriptor};
    FILE* stream =
        mode != nullptr && fd >= 0 && IsWriteOnlyMode(mode)
            ? fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, WRITE_ONLY)
            : fdopen(fd, mode);
    if (stream == nullptr)
        layer::FailWithErrno(errno);
    return stream;
}

extern "C" int crt_close(int fd) {
    layer::ReleaseShare(fd);
    if (const int err = sys::Close(fd)) {
        layer::FailWithErrno(err);
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" int crt_fprintf(FILE* stream, const char* format, ...) {
    const SignalsHeldForLibraryStream held(stream, true);
    va_list arguments;
    va_start(arguments, format);
    const int result = vfprintf(stream, format, arguments);
    const int err = errno;
    va_end(arguments);
    if (result < 0)
        layer::FailWithErrno(err);
    return result;
}

extern "C" int crt_fflush(FILE* stream) {
    const SignalsHeldForLibraryStream held(stream, true);
    const int result = fflush(stream);
    if (result != 0)
        layer::FailWithErrno(errno);
    return result;
}

extern "C" int crt_fclose(FILE* stream) {
    layer::ReleaseShare(fileno(stream)); // a write-only stream has none: its close releases
    const SignalsHeldForLibraryStream held(stream, false); // the stream is gone afterwards
    const int result = fclose(stream);
    if (result != 0)
        layer::FailWithErrno(errno);
    return result;
}
