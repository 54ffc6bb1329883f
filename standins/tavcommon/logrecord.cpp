#include "logrecord.h"

#include <stdio.h>
#include <string.h>

namespace tavlog {

namespace {

// Room for the stamp, the ids, the line and the error, with their labels.
const size_t FIXED_PART = 128;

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

} // namespace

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

size_t RecordSize(const char* sourceFile, const char* message) {
    return FIXED_PART + EscapedSize(strlen(sourceFile)) + EscapedSize(strlen(message));
}

size_t FormatRecord(char* out, const Stamp& stamp, const char* sourceFile, int line, uint32_t error,
                    const char* message) {
    int length = snprintf(out, FIXED_PART, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ pid=%lu tid=%lu ",
                          stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute,
                          stamp.second, stamp.millisecond, stamp.processId, stamp.threadId);
    size_t used = length > 0 ? static_cast<size_t>(length) : 0;
    used += EscapeInto(out + used, sourceFile);
    length =
        snprintf(out + used, FIXED_PART, ":%d error=%lu ", line, static_cast<unsigned long>(error));
    used += length > 0 ? static_cast<size_t>(length) : 0;
    used += EscapeInto(out + used, message);
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

} // namespace tavlog
