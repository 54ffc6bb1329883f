/* SPDX-License-Identifier: MIT */
/*
 * The error codes that the layer, the driver and the common library report,
 * with their message texts, and the code of each errno value.
 *
 *   X(name, code, text)
 *
 * This is the one list of codes. On Linux, win32layer.h makes the constants
 * from it and FormatMessageA takes its texts from it. A code goes here, and
 * only here, before anything may report it.
 */
#ifndef WIN32ERRORS_H
#define WIN32ERRORS_H

#include <errno.h>

/* clang-format off */
#define WIN32LAYER_ERRORS(X)                                                                       \
    X(ERROR_SUCCESS,               0,    "The operation completed successfully.")                  \
    X(ERROR_FILE_NOT_FOUND,        2,    "The system cannot find the file specified.")             \
    X(ERROR_PATH_NOT_FOUND,        3,    "The system cannot find the path specified.")             \
    X(ERROR_TOO_MANY_OPEN_FILES,   4,    "The system cannot open the file.")                       \
    X(ERROR_ACCESS_DENIED,         5,    "Access is denied.")                                      \
    X(ERROR_INVALID_HANDLE,        6,    "The handle is invalid.")                                 \
    X(ERROR_NOT_ENOUGH_MEMORY,     8,    "Not enough memory resources are available to process "   \
                                         "this command.")                                          \
    X(ERROR_NOT_SAME_DEVICE,       17,   "The system cannot move the file to a different disk "    \
                                         "drive.")                                                 \
    X(ERROR_WRITE_PROTECT,         19,   "The media is write protected.")                          \
    X(ERROR_WRITE_FAULT,           29,   "The system cannot write to the specified device.")       \
    X(ERROR_GEN_FAILURE,           31,   "A device attached to the system is not functioning.")    \
    X(ERROR_SHARING_VIOLATION,     32,   "The process cannot access the file because it is being " \
                                         "used by another process.")                               \
    X(ERROR_HANDLE_EOF,            38,   "Reached the end of the file.")                           \
    X(ERROR_NOT_SUPPORTED,         50,   "The request is not supported.")                          \
    X(ERROR_FILE_EXISTS,           80,   "The file exists.")                                       \
    X(ERROR_INVALID_PARAMETER,     87,   "The parameter is incorrect.")                            \
    X(ERROR_BUFFER_OVERFLOW,       111,  "The file name is too long.")                             \
    X(ERROR_DISK_FULL,             112,  "There is not enough space on the disk.")                 \
    X(ERROR_INSUFFICIENT_BUFFER,   122,  "The data area passed to a system call is too small.")    \
    X(ERROR_INVALID_NAME,          123,  "The filename, directory name, or volume label syntax "   \
                                         "is incorrect.")                                          \
    X(ERROR_DIR_NOT_EMPTY,         145,  "The directory is not empty.")                            \
    X(ERROR_BUSY,                  170,  "The requested resource is in use.")                      \
    X(ERROR_ALREADY_EXISTS,        183,  "Cannot create a file when that file already exists.")    \
    X(ERROR_FILENAME_EXCED_RANGE,  206,  "The filename or extension is too long.")                 \
    X(ERROR_FILE_TOO_LARGE,        223,  "The file size exceeds the limit allowed and cannot be "  \
                                         "saved.")                                                 \
    X(ERROR_NO_DATA,               232,  "The pipe is being closed.")                              \
    X(ERROR_DIRECTORY,             267,  "The directory name is invalid.")                         \
    X(ERROR_MR_MID_NOT_FOUND,      317,  "The system cannot find message text for message number " \
                                         "0x%1 in the message file for %2.")                       \
    X(ERROR_ARITHMETIC_OVERFLOW,   534,  "Arithmetic result exceeded 32 bits.")                    \
    X(ERROR_OPERATION_ABORTED,     995,  "The I/O operation has been aborted because of either a " \
                                         "thread exit or an application request.")                 \
    X(ERROR_IO_DEVICE,             1117, "The request could not be performed because of an I/O "   \
                                         "device error.")                                          \
    X(ERROR_UNIDENTIFIED_ERROR,    1287, "Insufficient information exists to identify the cause "  \
                                         "of failure.")                                            \
    X(ERROR_PRIVILEGE_NOT_HELD,    1314, "A required privilege is not held by the client.")        \
    X(ERROR_LOGON_FAILURE,         1326, "The user name or password is incorrect.")                \
    X(ERROR_ACCOUNT_RESTRICTION,   1327, "Account restrictions are preventing this user from "     \
                                         "signing in.")                                            \
    X(ERROR_ACCOUNT_DISABLED,      1331, "This user can't sign in because this account is "        \
                                         "currently disabled.")                                    \
    X(ERROR_NO_SUCH_DOMAIN,        1355, "The specified domain either does not exist or could "    \
                                         "not be contacted.")                                      \
    X(ERROR_LOGON_TYPE_NOT_GRANTED, 1385, "Logon failure: the user has not been granted the "      \
                                         "requested logon type at this computer.")                 \
    X(ERROR_TIMEOUT,               1460, "This operation returned because the timeout period "     \
                                         "expired.")                                               \
    X(ERROR_CANT_RESOLVE_FILENAME, 1921, "The name of the file cannot be resolved by the system.")
/* clang-format on */

/*
 * The code of each errno value, for the Linux layer and for the C runtime
 * on Windows:
 *
 *   X(errno, name)
 *
 * Several errno values fold into one code. An errno value missing here, or
 * none at all (0), becomes ERROR_UNIDENTIFIED_ERROR: the cause is unknown,
 * and no guess is made. The layer checks at build time that every name here
 * is one of the list above.
 */
/* clang-format off */
#define WIN32LAYER_ERRNO_CODES(X)                                                                  \
    X(EPERM,        ERROR_ACCESS_DENIED)                                                           \
    X(ENOENT,       ERROR_FILE_NOT_FOUND)                                                          \
    X(EINTR,        ERROR_OPERATION_ABORTED)                                                       \
    X(EIO,          ERROR_IO_DEVICE)                                                               \
    X(EBADF,        ERROR_INVALID_HANDLE)                                                          \
    X(ENOMEM,       ERROR_NOT_ENOUGH_MEMORY)                                                       \
    X(EACCES,       ERROR_ACCESS_DENIED)                                                           \
    X(EBUSY,        ERROR_BUSY)                                                                    \
    X(EEXIST,       ERROR_FILE_EXISTS)                                                             \
    X(EXDEV,        ERROR_NOT_SAME_DEVICE)                                                         \
    X(ENOTDIR,      ERROR_PATH_NOT_FOUND)                                                          \
    X(EISDIR,       ERROR_ACCESS_DENIED)                                                           \
    X(EINVAL,       ERROR_INVALID_PARAMETER)                                                       \
    X(ENFILE,       ERROR_TOO_MANY_OPEN_FILES)                                                     \
    X(EMFILE,       ERROR_TOO_MANY_OPEN_FILES)                                                     \
    X(ETXTBSY,      ERROR_SHARING_VIOLATION)                                                       \
    X(EFBIG,        ERROR_FILE_TOO_LARGE)                                                          \
    X(ENOSPC,       ERROR_DISK_FULL)                                                               \
    X(EROFS,        ERROR_WRITE_PROTECT)                                                           \
    X(EPIPE,        ERROR_NO_DATA)                                                                 \
    X(ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE)                                                    \
    X(ENOSYS,       ERROR_NOT_SUPPORTED)                                                           \
    X(EOPNOTSUPP,   ERROR_NOT_SUPPORTED)                                                           \
    X(ENOTEMPTY,    ERROR_DIR_NOT_EMPTY)                                                           \
    X(ELOOP,        ERROR_CANT_RESOLVE_FILENAME)                                                   \
    X(EOVERFLOW,    ERROR_ARITHMETIC_OVERFLOW)                                                     \
    WIN32LAYER_ERRNO_QUOTA(X)                                                                      \
    WIN32LAYER_ERRNO_TIMEOUT(X)
/* clang-format on */

/* The Windows C runtime has no quota errno. */
#ifdef EDQUOT
#define WIN32LAYER_ERRNO_QUOTA(X) X(EDQUOT, ERROR_DISK_FULL)
#else
#define WIN32LAYER_ERRNO_QUOTA(X)
#endif

/* A wait that its bound ended (the layer's bounded writes); not every C runtime has the errno. */
#ifdef ETIMEDOUT
#define WIN32LAYER_ERRNO_TIMEOUT(X) X(ETIMEDOUT, ERROR_TIMEOUT)
#else
#define WIN32LAYER_ERRNO_TIMEOUT(X)
#endif

#endif /* WIN32ERRORS_H */
