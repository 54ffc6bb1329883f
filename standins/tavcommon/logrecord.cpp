// SPDX-License-Identifier: MIT
#include "logrecord.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavlog {

namespace {

// Room for the stamp, the ids, the line, the error and its errno, with their labels.
const size_t FIXED_PART = 160;

// The letter of a two-character escape, or 0 where the byte has none.
char EscapeLetter(unsigned char c) {
    switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\\': return '\\';
    default: return 0;
    }
}

// Bytes that EscapeInto may write for text of the given length, terminator included.
size_t EscapedSize(size_t length) {
    return 4 * length + 1;
}

// Copies text into out with \n, \r, \t, \\ and \xNN escapes; returns the length written.
size_t EscapeInto(char* out, const char* text) {
    static const char hex[] = "0123456789abcdef";
    char* next = out;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        const char letter = EscapeLetter(*c);
        if (letter != 0) {
            *next++ = '\\';
            *next++ = letter;
        } else if (*c < 0x20 || *c == 0x7F) {
            *next++ = '\\';
            *next++ = 'x';
            *next++ = hex[*c >> 4];
            *next++ = hex[*c & 0xF];
        } else {
            *next++ = static_cast<char>(*c);
        }
    }
    *next = '\0';
    return static_cast<size_t>(next - out);
}

// The message, formatted; null when there is no memory for it.
char* FormatMessageText(const char* format, va_list values) {
    va_list measure;
    va_copy(measure, values);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr)
        vsnprintf(text, static_cast<size_t>(length) + 1, format, values);
    return text;
}

size_t RecordSize(const char* sourceFile, const char* message) {
    return FIXED_PART + EscapedSize(strlen(sourceFile)) + EscapedSize(strlen(message));
}

size_t FormatRecord(char* out, const Stamp& stamp, const char* sourceFile, int line, uint32_t error,
                    int err, const char* message) {
    int length = snprintf(out, FIXED_PART, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ pid=%lu tid=%lu ",
                          stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute,
                          stamp.second, stamp.millisecond, stamp.processId, stamp.threadId);
    size_t used = length > 0 ? static_cast<size_t>(length) : 0;
    used += EscapeInto(out + used, sourceFile);
    length =
        snprintf(out + used, FIXED_PART, ":%d error=%lu ", line, static_cast<unsigned long>(error));
    used += length > 0 ? static_cast<size_t>(length) : 0;
    if (err != NO_ERRNO) {
        length = snprintf(out + used, FIXED_PART, "errno=%d ", err);
        used += length > 0 ? static_cast<size_t>(length) : 0;
    }
    used += EscapeInto(out + used, message);
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

} // namespace

char* NewRecord(const Stamp& stamp, const char* sourceFile, int line, uint32_t error,
                const char* format, va_list values, size_t* length, int err) {
    if (format == nullptr)
        return nullptr;
    char* message = FormatMessageText(format, values);
    if (message == nullptr)
        return nullptr;
    const char* file = sourceFile != nullptr ? sourceFile : "(null)";
    char* record = static_cast<char*>(malloc(RecordSize(file, message)));
    if (record != nullptr)
        *length = FormatRecord(record, stamp, file, line, error, err, message);
    free(message);
    return record;
}

} // namespace tavlog
