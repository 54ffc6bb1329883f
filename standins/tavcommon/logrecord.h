/* SPDX-License-Identifier: MIT */
/*
 * The log's record format, shared by the common library's stand-ins, which
 * write records (logrecord.cpp), and by a host that reads them back
 * (logparse.cpp):
 *   2026-12-22T16:15:17.123Z pid=41 tid=42 Brackwater.cpp:NNN error=2 CopyFile("a", "b", 0)
 * One record is one line: control characters in the message are escaped,
 * so that no path can break a record or forge another, and so are bytes that
 * are not well-formed UTF-8, so that a record is always valid text. Both
 * take \xNN, as does a backslash before an x (so that every escape reads
 * back exactly); every other byte stands as printf's %s gives it, a
 * backslash too, on every build: a Windows path reads as itself. A code
 * that says the cause is unknown comes with the errno behind it:
 *   ... Brackwater.cpp:NNN error=1287 errno=67 CopyFile("a", "b", 0)
 */
#ifndef TAVCOMMON_LOGRECORD_H
#define TAVCOMMON_LOGRECORD_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace tavlog {

struct Stamp {
    int year, month, day, hour, minute, second, millisecond; // UTC
    unsigned long processId;
    unsigned long threadId;
};

/* A record's errno where there is none to show. */
const int NO_ERRNO = -1;

/*
 * The whole record for a TavLog call, ended by a line feed, in memory of its
 * own that the caller frees; null when there is no memory or no format.
 * *length receives the record's length. err, unless NO_ERRNO, is shown
 * after the error code.
 */
char* NewRecord(const Stamp& stamp, const char* sourceFile, int line, uint32_t error,
                const char* format, va_list values, size_t* length, int err = NO_ERRNO);

/*
 * Bytes that EscapeInto may write for text of the given length, terminator
 * included, and the escaping itself: \xNN for control bytes, for bytes that
 * are not part of well-formed UTF-8 and for a backslash before an x.
 * Returns the length written.
 */
size_t EscapedSize(size_t length);
size_t EscapeInto(char* out, const char* text);

/* ---- Reading records back (logparse.cpp) ---- */

/* Text as a record shows it, and a record's text with its escapes undone. */
std::string Escaped(const std::string& text);
std::string Unescaped(const std::string& text);

/* One record, read back from its line (without the line feed). */
struct Record {
    std::string stamp; /* 2026-12-22T16:15:17.123Z */
    unsigned long processId = 0, threadId = 0;
    std::string sourceFile;
    int line = 0;
    uint32_t error = 0;
    int err = NO_ERRNO;
    std::string message; /* as the caller of TavLog formatted it: its escapes undone */
};

/* False where the line is no record. */
bool ParseRecord(const std::string& line, Record* record);

/* The call a message names: its text before the first "(". */
std::string CallOf(const Record& record);

/*
 * Reads a message back by the printf format it was written with (a row of
 * common/LogCalls.h): true where the message is exactly what the format
 * writes, with the text of each conversion in *values, in order. A %s text
 * may hold the format's own punctuation (a path with '", "' in it), so more
 * than one reading may fit: the first that `accept` takes is the one, which
 * lets a reader that knows a value (the request's own source) settle it.
 */
bool ReadMessage(const std::string& message, const char* format, std::vector<std::string>* values,
                 const std::function<bool(const std::vector<std::string>&)>& accept = nullptr);

} // namespace tavlog

#endif
