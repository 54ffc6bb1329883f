// SPDX-License-Identifier: MIT
#include "logrecord.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavlog {

namespace {

// Room for the stamp, the ids, the line, the error and its errno, with their labels.
const size_t FIXED_PART = 160;

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at text,
// or 0 where none starts there: a stray, overlong, surrogate or cut sequence.
size_t MultibyteLength(const unsigned char* text) {
    const unsigned char lead = text[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    if (lead == 0xE0)
        low = 0xA0; // shorter forms are overlong
    else if (lead == 0xED)
        high = 0x9F; // above are the surrogates
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F; // above is beyond U+10FFFF
    if (text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!IsContinuation(text[i]))
            return 0; // the terminator is no continuation, so a cut sequence stops here
    return length;
}

char* EscapeByte(char* next, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    *next++ = '\\';
    *next++ = 'x';
    *next++ = hex[c >> 4];
    *next++ = hex[c & 0xF];
    return next;
}

} // namespace

size_t EscapedSize(size_t length) {
    return 4 * length + 1;
}

size_t EscapeInto(char* out, const char* text) {
    char* next = out;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0';) {
        // A backslash before an x would read as an escape: it takes one itself.
        if (*c < 0x20 || *c == 0x7F || (*c == '\\' && c[1] == 'x')) {
            next = EscapeByte(next, *c++);
        } else if (*c < 0x80) {
            *next++ = static_cast<char>(*c++);
        } else if (const size_t length = MultibyteLength(c)) {
            memcpy(next, c, length);
            next += length;
            c += length;
        } else {
            next = EscapeByte(next, *c++);
        }
    }
    *next = '\0';
    return static_cast<size_t>(next - out);
}

namespace {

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
