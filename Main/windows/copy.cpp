// SPDX-License-Identifier: MIT
/*
 * The Windows copy engine (copy.h): the source's handle read into the
 * temporary file's own handle, never by a name.
 */
#include "copy.h"

#include <stdlib.h>

namespace {

const DWORD COPY_BUFFER_SIZE = 64 * 1024;

} // namespace

DWORD CopyByHandles(HANDLE source, HANDLE target, const char** failedCall) {
    BYTE* buffer = static_cast<BYTE*>(malloc(COPY_BUFFER_SIZE));
    if (buffer == NULL) {
        *failedCall = "malloc";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        DWORD read = 0, written = 0;
        if (!ReadFile(source, buffer, COPY_BUFFER_SIZE, &read, NULL)) {
            *failedCall = "ReadFile";
            error = GetLastError();
            break;
        }
        if (read == 0)
            break;
        if (!WriteFile(target, buffer, read, &written, NULL) || written != read) {
            *failedCall = "WriteFile";
            error = written != read && GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT
                                                                       : GetLastError();
            break;
        }
    }
    free(buffer);
    return error;
}
