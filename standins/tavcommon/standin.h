/* SPDX-License-Identifier: MIT */
/*
 * What the common library's stand-ins share: keeping the caller's last-error
 * value and errno across a call, failing with a code, and the log's one
 * entry (tavlog.cpp), which builds each record (logrecord.h) and hands it to
 * the platform's own writing.
 */
#ifndef TAVCOMMON_STANDIN_H
#define TAVCOMMON_STANDIN_H

#include "logrecord.h"
#include "win32layer.h"

#include <errno.h>
#include <stddef.h>

namespace standin {

// Keeps the caller's last-error value and errno across a call of the library.
class ErrorKeeper {
  public:
    ErrorKeeper() : error_(GetLastError()), err_(errno) {}
    ~ErrorKeeper() {
        SetLastError(error_);
        errno = err_;
    }
    ErrorKeeper(const ErrorKeeper&) = delete;
    ErrorKeeper& operator=(const ErrorKeeper&) = delete;

  private:
    DWORD error_;
    int err_;
};

// Sets the last-error value and returns what a failed entry returns.
int Fail(DWORD error);

} // namespace standin

namespace tavlog {

// Each platform's own: the time and ids of a record made now, and the
// writing of a whole record (one line) to the log, never blocking the
// caller; false when the thread's identity could not be given back after
// opening the log (TavLog then returns 0).
Stamp StampNow();
bool WriteRecord(const char* record, size_t length);

} // namespace tavlog

#endif
