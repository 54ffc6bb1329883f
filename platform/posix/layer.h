/* SPDX-License-Identifier: MIT */
/*
 * What the layer's own sources share: the errno table, the thin wrappers
 * that retry interrupted system calls, and the encoding of a file
 * descriptor as a HANDLE.
 */
#ifndef WIN32LAYER_POSIX_LAYER_H
#define WIN32LAYER_POSIX_LAYER_H

#include "win32layer.h"

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace layer {

/* The one mapping from errno to Windows error codes. */
DWORD ErrorFromErrno(int err);

/*
 * The code Windows gives for a failed call on path: as the table says, but a
 * missing file whose folder is missing too is ERROR_PATH_NOT_FOUND.
 */
DWORD ErrorForPath(int err, const char* path);

/* Sets the last-error value and returns what a failed call returns. */
BOOL FailWith(DWORD error);
BOOL FailWithErrno(int err);
BOOL FailForPath(int err, const char* path);

/*
 * Opens a path that a caller handed in as the kernel's protections would
 * (see pathopen.cpp), without blocking and never as the controlling
 * terminal; O_TRUNC empties the file only after those checks. Fills status
 * with what was opened. -1 with errno on failure.
 */
int OpenPath(const char* path, int flags, mode_t mode, struct stat* status);

/*
 * Whether the file open at fd may be opened a second time for writing under
 * the same protections: where it stands in a sticky folder that everyone may
 * write, only when it belongs to the calling thread's file-system user or to
 * the folder's owner and has no other name. 0, or -1 with errno.
 */
int MayOpenForWriting(int fd);

/*
 * Removes path when it still names the file open at fd (never another file
 * that has been put at that name); the open file lives on.
 */
void RemoveNameIfStill(const char* path, int fd);

/* A HANDLE holds a descriptor plus one, so that descriptor 0 is not NULL. */
inline HANDLE HandleFromFd(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}
inline int FdFromHandle(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

} // namespace layer

#endif
