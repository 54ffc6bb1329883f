/* SPDX-License-Identifier: MIT */
/*
 * The log's record format, shared by the common library's stand-ins:
 *   2026-12-22T16:15:17.123Z pid=41 tid=42 Brackwater.cpp:NNN error=2 CopyFile("a", "b", 0)
 * One record is one line: control characters in the message are escaped,
 * so that no path can break a record or forge another, and so are bytes that
 * are not well-formed UTF-8, so that a record is always valid text. Both
 * take \xNN, as does a backslash before an x (so that every escape reads
 * back exactly); every other byte stands as printf's %s gives it, a
 * backslash too, on every build. A code
 * that says the cause is unknown comes with the errno behind it:
 *   ... Brackwater.cpp:NNN error=1287 errno=67 CopyFile("a", "b", 0)
 */
#ifndef TAVCOMMON_LOGRECORD_H
#define TAVCOMMON_LOGRECORD_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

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

} // namespace tavlog

#endif
