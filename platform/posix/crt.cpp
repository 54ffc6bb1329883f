// SPDX-License-Identifier: MIT
// The C runtime's streams and descriptors, reporting as Windows' runtime
// does. A failed call leaves its reason in the last-error value. It leaves
// it in errno too, as the C library's own calls do.
#include "layer.h"
#include "sharemodes.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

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

// A write-only stream on a descriptor writes through the system-call table.
// It writes the whole buffer, or stops with the reason of the write that
// failed; a write that takes no byte is a full device (ENOSPC), never one to
// try again for ever. Closing the stream closes the descriptor.
ssize_t WriteToDescriptor(void* cookie, const char* buffer, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    size_t done = 0;
    while (done < size) {
        size_t put = 0;
        const int err = sys::WriteSome(fd, buffer + done, size - done, &put);
        if (err != 0 || put == 0) {
            errno = err != 0 ? WriteError(fd, err) : ENOSPC;
            break;
        }
        done += put;
    }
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
    const int result = fflush(stream);
    if (result != 0)
        layer::FailWithErrno(errno);
    return result;
}

extern "C" int crt_fclose(FILE* stream) {
    layer::ReleaseShare(fileno(stream)); // a write-only stream has none: its close releases
    const int result = fclose(stream);
    if (result != 0)
        layer::FailWithErrno(errno);
    return result;
}
