// SPDX-License-Identifier: MIT
// The C runtime's streams and descriptors with the system's reporting: a
// failed call leaves its own reason in the thread's last-error value. The
// runtime keeps the system's code in _doserrno where a call reached the
// system; where none did (an empty name, no free stream, a closed
// descriptor) it sets only errno, whose meaning the errno list gives.
#include "win32layer.h"

#include "errnocodes.h"

#include <errno.h>
#include <io.h>
#include <stdarg.h>
#include <stdlib.h>

namespace {

// Called before a runtime call, so that a code left by an earlier one is not taken for its own.
void ForgetSystemError() {
    _doserrno = 0;
}

// The reason of the runtime call that just failed.
void KeepFailure(int err) {
    const DWORD system = static_cast<DWORD>(_doserrno);
    SetLastError(system != 0 ? system : errnocodes::ErrorOfErrno(err));
}

} // namespace

extern "C" FILE* crt_fopen(const char* path, const char* mode) {
    ForgetSystemError();
    FILE* stream = fopen(path, mode);
    if (stream == nullptr)
        KeepFailure(errno);
    return stream;
}

extern "C" int crt_open_osfhandle(intptr_t handle, int flags) {
    ForgetSystemError();
    const int fd = _open_osfhandle(handle, flags);
    if (fd == -1)
        KeepFailure(errno);
    return fd;
}

extern "C" FILE* crt_fdopen(int fd, const char* mode) {
    ForgetSystemError();
    FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr)
        KeepFailure(errno);
    return stream;
}

extern "C" int crt_close(int fd) {
    ForgetSystemError();
    const int result = _close(fd);
    if (result != 0)
        KeepFailure(errno);
    return result;
}

extern "C" int crt_fprintf(FILE* stream, const char* format, ...) {
    ForgetSystemError();
    va_list arguments;
    va_start(arguments, format);
    const int result = vfprintf(stream, format, arguments);
    const int err = errno;
    va_end(arguments);
    if (result < 0)
        KeepFailure(err);
    return result;
}

extern "C" int crt_fflush(FILE* stream) {
    ForgetSystemError();
    const int result = fflush(stream);
    if (result != 0)
        KeepFailure(errno);
    return result;
}

extern "C" int crt_fclose(FILE* stream) {
    ForgetSystemError();
    const int result = fclose(stream);
    if (result != 0)
        KeepFailure(errno);
    return result;
}
