/*
 * The log's record format, shared by the common library's stand-ins:
 *   2026-12-22T16:15:17.123Z pid=41 tid=42 Brackwater.cpp:120 error=2 CopyFile("a", "b", 0)
 * One record is one line: control characters in the message are escaped,
 * so that no path can break a record or forge another.
 */
#ifndef TAVCOMMON_LOGRECORD_H
#define TAVCOMMON_LOGRECORD_H

#include <stddef.h>
#include <stdint.h>

namespace tavlog {

struct Stamp {
    int year, month, day, hour, minute, second, millisecond; // UTC
    unsigned long processId;
    unsigned long threadId;
};

/* Bytes that EscapeInto may write for text of the given length, terminator included. */
inline size_t EscapedSize(size_t length) {
    return 4 * length + 1;
}

/* Copies text into out with \n, \r, \t, \\ and \xNN escapes; returns the length written. */
size_t EscapeInto(char* out, const char* text);

/*
 * Formats the record, ended by a line feed, into out (which must hold
 * RecordSize(...) bytes); returns its length.
 */
size_t RecordSize(const char* sourceFile, const char* message);
size_t FormatRecord(char* out, const Stamp& stamp, const char* sourceFile, int line, uint32_t error,
                    const char* message);

} // namespace tavlog

#endif
