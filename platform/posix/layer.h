/* SPDX-License-Identifier: MIT */
/*
 * What the layer's own sources share: the errno table, the one way in for
 * every path (its rules: docs/hardening.md, the rules every path follows),
 * and the encoding of a file descriptor as a HANDLE.
 */
#ifndef WIN32LAYER_POSIX_LAYER_H
#define WIN32LAYER_POSIX_LAYER_H

#include "win32layer.h"

#include <limits.h>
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
 * Where the last entry of a resolved path stands: the folder that holds it
 * (a path-only descriptor, -1 when there is none) and its name there.
 */
struct PathEntry {
    int folder = -1;
    char name[NAME_MAX + 1];
};

/*
 * The one way in: opens a path that a caller handed in under the rules of
 * docs/hardening.md (the rules every path follows), without blocking and
 * never as the controlling terminal; O_TRUNC empties the file only after
 * those checks. Fills status with what was opened and, given entry, keeps
 * the folder that holds it there (ReleaseEntry gives it back). The flags
 * decide about close-on-exec. 0 with the descriptor at *fd, or the errno value.
 */
int OpenPath(const char* path, int flags, mode_t mode, struct stat* status, int* fd,
             PathEntry* entry = nullptr);
void ReleaseEntry(PathEntry& entry);

/*
 * Whether the file open at fd may be opened a second time for writing under
 * the same rules, judged by the folder that holds it. 0 or the errno value.
 */
int MayOpenForWriting(int fd);

/*
 * Whether the file open at fd, which reports no size, may be read for the
 * calling thread's request: not a file of the process file system where the
 * thread acts as another account than the host's own (within the host's
 * process the kernel's checks there pass whatever the thread's ids). 0,
 * EACCES, or the errno of the look.
 */
int MayReadUnsized(int fd);

/*
 * Removes the entry when it still holds the file open at fd (never another
 * file that has been put at that name), and releases its folder; the open
 * file lives on.
 */
void RemoveEntryIfStill(PathEntry& entry, int fd);

/* A HANDLE holds a descriptor plus one, so that descriptor 0 is not NULL. */
inline HANDLE HandleFromFd(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}
inline int FdFromHandle(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

} // namespace layer

#endif
