// SPDX-License-Identifier: MIT
// FormatMessageA for the system's message table. The texts are those of the
// layer's one list of error codes (win32errors.h).
#include "layer.h"

#include <stdio.h>

namespace {

struct Message {
    DWORD error;
    const char* text;
};

const Message messageTable[] = {
#define WIN32LAYER_MESSAGE(name, code, text) {name, text},
    WIN32LAYER_ERRORS(WIN32LAYER_MESSAGE)
#undef WIN32LAYER_MESSAGE
};

const char* MessageText(DWORD error) {
    for (const Message& message : messageTable)
        if (message.error == error)
            return message.text;
    return nullptr;
}

} // namespace

// As on Windows, the text ends with a carriage return and a line feed.
// A code without a message fails with ERROR_MR_MID_NOT_FOUND.
extern "C" DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId,
                                DWORD /*languageId*/, LPSTR buffer, DWORD size,
                                void* /*arguments*/) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    const char* text = MessageText(messageId);
    if (text == nullptr)
        return layer::FailWith(ERROR_MR_MID_NOT_FOUND);
    const int length = snprintf(buffer, size, "%s\r\n", text);
    if (length < 0 || static_cast<DWORD>(length) >= size)
        return layer::FailWith(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(length);
}
