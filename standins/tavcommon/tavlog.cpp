// SPDX-License-Identifier: MIT
// TavLog for both stand-ins: the record is built here the same way on every
// platform; each platform writes it to its log.
#include "TavCommon.h"
#include "standin.h"

#include <stdarg.h>
#include <stdlib.h>

namespace standin {

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

} // namespace standin

namespace {

// The errno behind a code that says the cause is unknown, where the layer keeps it.
int ErrnoBehind(DWORD error) {
#ifdef _WIN32
    // The C runtime's errno stays in the driver's own copy of it, out of this library's reach.
    (void)error;
    return tavlog::NO_ERRNO;
#else
    return error == ERROR_UNIDENTIFIED_ERROR ? layer_UnknownErrno() : tavlog::NO_ERRNO;
#endif
}

} // namespace

extern "C" int TavLog(const char* sourceFile, int line, DWORD error, const char* format, ...) {
    const standin::ErrorKeeper keeper;
    va_list values;
    va_start(values, format);
    size_t length = 0;
    char* record = tavlog::NewRecord(tavlog::StampNow(), sourceFile, line, error, format, values,
                                     &length, ErrnoBehind(error));
    va_end(values);
    if (record == nullptr)
        return 0;
    const bool identityKept = tavlog::WriteRecord(record, length);
    free(record);
    return identityKept ? 1 : 0;
}
