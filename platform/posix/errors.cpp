// Error codes: errno to Windows, and the thread's last-error value.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace {

thread_local DWORD threadLastError = ERROR_SUCCESS;

struct ErrnoMapping {
    int err;
    DWORD error;
};

// Several errno values fold into one Windows code; unknown ones are a device failure.
constexpr ErrnoMapping errnoTable[] = {
    {0,            ERROR_SUCCESS              },
    {EPERM,        ERROR_ACCESS_DENIED        },
    {ENOENT,       ERROR_FILE_NOT_FOUND       },
    {EINTR,        ERROR_OPERATION_ABORTED    },
    {EIO,          ERROR_IO_DEVICE            },
    {EBADF,        ERROR_INVALID_HANDLE       },
    {ENOMEM,       ERROR_NOT_ENOUGH_MEMORY    },
    {EACCES,       ERROR_ACCESS_DENIED        },
    {EBUSY,        ERROR_BUSY                 },
    {EEXIST,       ERROR_FILE_EXISTS          },
    {EXDEV,        ERROR_NOT_SAME_DEVICE      },
    {ENOTDIR,      ERROR_PATH_NOT_FOUND       },
    {EISDIR,       ERROR_ACCESS_DENIED        },
    {EINVAL,       ERROR_INVALID_PARAMETER    },
    {ENFILE,       ERROR_TOO_MANY_OPEN_FILES  },
    {EMFILE,       ERROR_TOO_MANY_OPEN_FILES  },
    {ETXTBSY,      ERROR_SHARING_VIOLATION    },
    {EFBIG,        ERROR_FILE_TOO_LARGE       },
    {ENOSPC,       ERROR_DISK_FULL            },
    {EDQUOT,       ERROR_DISK_FULL            },
    {EROFS,        ERROR_WRITE_PROTECT        },
    {EPIPE,        ERROR_BROKEN_PIPE          },
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE },
    {ENOSYS,       ERROR_NOT_SUPPORTED        },
    {EOPNOTSUPP,   ERROR_NOT_SUPPORTED        },
    {ENOTEMPTY,    ERROR_DIR_NOT_EMPTY        },
    {ELOOP,        ERROR_CANT_RESOLVE_FILENAME},
    {EOVERFLOW,    ERROR_ARITHMETIC_OVERFLOW  },
};

// Every code that the table can give has a message text: it is one of the list's.
constexpr bool IsListed(DWORD error) {
#define WIN32LAYER_LISTED(name, code, text) error == name ||
    return WIN32LAYER_ERRORS(WIN32LAYER_LISTED) false;
#undef WIN32LAYER_LISTED
}

constexpr bool AllListed(const ErrnoMapping* mapping, size_t count) {
    return count == 0 || (IsListed(mapping->error) && AllListed(mapping + 1, count - 1));
}
static_assert(AllListed(errnoTable, sizeof errnoTable / sizeof errnoTable[0]) &&
                  IsListed(ERROR_GEN_FAILURE),
              "every target of the errno table is a code of the list in win32errors.h");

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

namespace layer {

DWORD ErrorFromErrno(int err) {
    for (const ErrnoMapping& mapping : errnoTable)
        if (mapping.err == err)
            return mapping.error;
    return ERROR_GEN_FAILURE;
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
