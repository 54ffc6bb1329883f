// SPDX-License-Identifier: MIT
// Error codes: errno to Windows, and the thread's last-error value.
#include "layer.h"
#include "syscalls.h"

#include "errnocodes.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace {

thread_local DWORD threadLastError = ERROR_SUCCESS;

// The errno value that the list last had no code for, on this thread.
thread_local int threadUnknownErrno = 0;

// Every code that the errno list gives needs a message text. So it must be in the list of codes.
constexpr bool IsListed(DWORD error) {
#define WIN32LAYER_LISTED(name, code, text) error == name ||
    return WIN32LAYER_ERRORS(WIN32LAYER_LISTED) false;
#undef WIN32LAYER_LISTED
}
#define WIN32LAYER_CHECK_TARGET(err, error)                                                        \
    static_assert(IsListed(error), "the code for " #err " is one of the list in win32errors.h");
WIN32LAYER_ERRNO_CODES(WIN32LAYER_CHECK_TARGET)
#undef WIN32LAYER_CHECK_TARGET
static_assert(IsListed(ERROR_UNIDENTIFIED_ERROR), "the code for an unknown errno is listed");

// Whether the folder that would hold path exists. Windows tells a missing
// folder (3) from a missing file (2).
bool ParentFolderExists(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return *path != '\0'; // a bare name lies in the current folder
    if (slash == path)
        return true; // the root
    char parent[4096];
    const size_t length = static_cast<size_t>(slash - path);
    if (length >= sizeof parent)
        return false;
    memcpy(parent, path, length);
    parent[length] = '\0';
    struct stat status;
    return sys::Stat(parent, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

extern "C" DWORD GetLastError(void) {
    return threadLastError;
}
extern "C" void SetLastError(DWORD error) {
    threadLastError = error;
}
extern "C" DWORD layer_ErrorFromErrno(int err) {
    return layer::ErrorFromErrno(err);
}
extern "C" int layer_UnknownErrno(void) {
    return threadUnknownErrno;
}

namespace layer {

DWORD ErrorFromErrno(int err) {
    const DWORD error = errnocodes::ErrorOfErrno(err);
    if (error == ERROR_UNIDENTIFIED_ERROR)
        threadUnknownErrno = err; // for the log's record, which shows it beside the code
    return error;
}

DWORD ErrorForPath(int err, const char* path) {
    if (err == ENOENT && (path == nullptr || !ParentFolderExists(path)))
        return ERROR_PATH_NOT_FOUND;
    return ErrorFromErrno(err);
}

BOOL FailWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL FailWithErrno(int err) {
    return FailWith(ErrorFromErrno(err));
}
BOOL FailForPath(int err, const char* path) {
    return FailWith(ErrorForPath(err, path));
}

} // namespace layer
