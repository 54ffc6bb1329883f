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
#include <stdio.h>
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

// The text is formatted first and then written in one call whose count is checked: the
// formatter's own writes do not report a failed write to an unbuffered stream.
extern "C" int crt_fprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char small[512];
    const int length = vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    char* text = small;
    if (static_cast<size_t>(length) >= sizeof small) {
        text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (text == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        va_start(arguments, format);
        vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
        va_end(arguments);
    }
    ForgetSystemError();
    errno = 0;
    const size_t written = fwrite(text, 1, static_cast<size_t>(length), stream);
    const int err = errno;
    if (text != small)
        free(text);
    if (written == static_cast<size_t>(length))
        return length;
    KeepFailure(err);
    return -1;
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
