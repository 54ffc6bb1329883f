/* SPDX-License-Identifier: MIT */
/*
 * The part of Win32 that Brackwater and its companions use.
 *
 * On Windows this is the system's own API. Elsewhere the layer's shared
 * library (libwin32layer.so) gives the same names the same meaning, so that
 * the driver's source reads and behaves alike on both: the narrow-character
 * file services, the calling thread's last-error value, and the message text
 * of an error code. Every process has one copy of the layer, as it has one
 * kernel32, so a last-error value set in one module is read in the others.
 *
 * Where the layer differs from Windows, on purpose or because Linux has no
 * such thing (the conformance table, tests/conformance/, holds each one
 * that a call shows):
 *  - Paths follow the rules of docs/hardening.md. In a sticky folder that
 *    everyone may write, another account's symlink is never followed, and
 *    another account's file, or a file with a second name, is never opened
 *    for writing (5). CopyFileA never writes through a symlink at the
 *    target's name (1921).
 *  - CopyFileA copies regular files only: a FIFO, device or socket as source
 *    or target is refused (5). An existing target keeps its own mode and
 *    owner; a new one takes the source's permission bits less the umask.
 *    While it copies, its target may be deleted (a host interrupted during a
 *    copy removes the partial copy); Wine's CopyFile does not share that, and
 *    Windows documents no share mode for it.
 *  - GetTempFileNameA with uUnique 0 makes "<prefix>" + 16 hexadecimal
 *    digits of 64 random bits + ".TMP", 0600, in one exclusive create,
 *    where Windows counts through 65,535 names; the number returned is the
 *    name's last eight digits. The calling thread keeps that file open for
 *    the CopyFileA into it (tempname.cpp).
 *  - FILE_FLAG_DELETE_ON_CLOSE removes the name as soon as the file is open;
 *    later opens of the name fail with 2, where Windows lets an open that
 *    shares delete in until the last handle closes.
 *  - A file that no one may write (no write bit) is read-only, as the
 *    attribute is, for every account: it is not opened for writing, emptied
 *    or deleted (5). Root's override of permissions does not count.
 *  - An open without access (0) only finds the file (O_PATH): a FIFO or
 *    device is not opened. An open for writing of a FIFO that has no reader
 *    fails (1287, Linux's ENXIO) instead of waiting for one.
 *  - TRUNCATE_EXISTING without GENERIC_WRITE is refused with 87 (Windows
 *    documents that it needs that access, but no code).
 *  - Share modes hold among the handles that the layer made in this process:
 *    the driver's concurrent requests and the host's own use of the layer.
 *    They cannot hold against another process, or against a descriptor the
 *    layer did not open: Linux keeps no such state, and its locks bind only
 *    those who ask for them. A descriptor closed behind the layer's back
 *    (close() on one from crt_open_osfhandle) keeps its claim until the
 *    kernel gives its number out again to an open of the layer; descriptors
 *    past 1,048,575 are not judged. The claims are the one process-wide
 *    state of the layer, kept where Windows keeps it, below the driver,
 *    which itself keeps none (sharemodes.cpp).
 *  - GetFileInformationByHandle reports the status change as the creation
 *    time, and of the attributes only DIRECTORY, READONLY and NORMAL.
 *  - FormatMessageA knows the codes of win32errors.h alone; the quality of
 *    service flags of named pipes are accepted and ignored.
 */
#ifndef WIN32LAYER_H
#define WIN32LAYER_H

#include <stdint.h>
#include <stdio.h>

#ifdef _WIN32

#include <windows.h>

#include <fcntl.h>

#ifdef __cplusplus
extern "C" {
#endif

#else /* the layer's own Win32 */

#include "win32errors.h"

#if defined(WIN32LAYER_BUILD)
#define WIN32LAYER_API __attribute__((visibility("default")))
#else
#define WIN32LAYER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef void* HANDLE;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* LPVOID;
typedef int64_t LONGLONG;
typedef union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        int32_t HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

#define TRUE  1
#define FALSE 0

#define INVALID_HANDLE_VALUE         ((HANDLE)(intptr_t)-1)
#define MAX_PATH                     260

/* Access rights, share modes, dispositions and attributes of CreateFileA. */
#define GENERIC_READ                 0x80000000u
#define GENERIC_WRITE                0x40000000u
#define DELETE                       0x00010000u
#define FILE_SHARE_READ              0x00000001u
#define FILE_SHARE_WRITE             0x00000002u
#define FILE_SHARE_DELETE            0x00000004u
#define CREATE_NEW                   1
#define CREATE_ALWAYS                2
#define OPEN_EXISTING                3
#define OPEN_ALWAYS                  4
#define TRUNCATE_EXISTING            5
#define FILE_ATTRIBUTE_NORMAL        0x00000080u

/* CreateFileA opens a symlink itself: the path is never followed to another file. */
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

/* CreateFileA opens a folder too, to look at it: without this flag a folder is refused. */
#define FILE_FLAG_BACKUP_SEMANTICS   0x02000000u

#define FILE_ATTRIBUTE_READONLY   0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY  0x00000010u

/*
 * The quality of service that an opener of a named pipe grants its server:
 * it may identify the opener but not act as it. Linux has no such pipes:
 * the layer accepts these flags and ignores them.
 */
#define SECURITY_SQOS_PRESENT     0x00100000u
#define SECURITY_IDENTIFICATION   0x00010000u

/* The C runtime's flags for a descriptor made from a handle (crt_open_osfhandle). */
#define _O_WRONLY                 0x0001
#define _O_TEXT                   0x4000
#define _O_NOINHERIT              0x0080

typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;

/*
 * A file made with this flag goes with its handle, never by a later delete of
 * its name. Windows removes it when its last handle closes; here the name is
 * removed as soon as the file is open (when it still names the file opened),
 * and the open file lives on until its last handle closes (see the list above).
 */
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

/* What GetFileType says a handle is: a file or folder on a disk, a device, a pipe or socket. */
#define FILE_TYPE_UNKNOWN         0x0000u
#define FILE_TYPE_DISK            0x0001u
#define FILE_TYPE_CHAR            0x0002u
#define FILE_TYPE_PIPE            0x0003u

/* The error codes that the layer and its users report, one constant for each entry of the list. */
#ifdef __cplusplus
#define WIN32LAYER_ERROR_CONSTANT(name, code, text) constexpr DWORD name = code;
#else
#define WIN32LAYER_ERROR_CONSTANT(name, code, text) enum { name = code };
#endif
WIN32LAYER_ERRORS(WIN32LAYER_ERROR_CONSTANT)
#undef WIN32LAYER_ERROR_CONSTANT

/* FormatMessageA: only messages of the system's table are known here. */
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM    0x00001000u

/* The calling thread's last-error value. */
WIN32LAYER_API DWORD GetLastError(void);
WIN32LAYER_API void SetLastError(DWORD error);

/* Makes "<pathName>/<first three of prefix><unique>.TMP", new and empty. */
WIN32LAYER_API UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique,
                                     LPSTR tempFileName);
WIN32LAYER_API BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists);
/*
 * After a successful OPEN_ALWAYS or CREATE_ALWAYS the last-error value is
 * ERROR_ALREADY_EXISTS (183) where the file was there, else 0, as Windows
 * sets it: the caller knows a file it made from one it found.
 */
WIN32LAYER_API HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                  LPVOID securityAttributes, DWORD creationDisposition,
                                  DWORD flagsAndAttributes, HANDLE templateFile);
WIN32LAYER_API BOOL CloseHandle(HANDLE object);
WIN32LAYER_API BOOL DeleteFileA(LPCSTR fileName);
WIN32LAYER_API BOOL GetFileInformationByHandle(HANDLE file,
                                               BY_HANDLE_FILE_INFORMATION* information);

/*
 * SetFileInformationByHandle knows one class here: FileEndOfFileInfo, which
 * sets the file's size without moving the handle's position. Any other class,
 * or a buffer smaller than its structure, is ERROR_INVALID_PARAMETER.
 */
typedef enum FILE_INFO_BY_HANDLE_CLASS { FileEndOfFileInfo = 6 } FILE_INFO_BY_HANDLE_CLASS;
typedef struct FILE_END_OF_FILE_INFO {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFO;
WIN32LAYER_API BOOL SetFileInformationByHandle(HANDLE file,
                                               FILE_INFO_BY_HANDLE_CLASS informationClass,
                                               LPVOID information, DWORD size);

/*
 * A desired access of 0 opens a file without reading or writing it: as on
 * Windows, what the path names can then be looked at (GetFileType) without
 * acting on it, and a FIFO, socket or device is not opened at all (O_PATH).
 * ReOpenFile then opens the very file of that handle with the access asked
 * for, whatever has been put at its name meanwhile.
 */
WIN32LAYER_API DWORD GetFileType(HANDLE file);
WIN32LAYER_API HANDLE ReOpenFile(HANDLE originalFile, DWORD desiredAccess, DWORD shareMode,
                                 DWORD flagsAndAttributes);

/* Writes the system's message text for messageId into buffer. */
WIN32LAYER_API DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId,
                                    DWORD languageId, LPSTR buffer, DWORD size, void* arguments);

/*
 * The layer's extensions: three calls that Win32 lacks, for the driver's
 * POSIX file services (Main/posix/files.cpp), which work on handles where
 * Win32 would take names. Each keeps nothing between calls.
 *
 * layer_CreateTempFile makes the file that GetTempFileNameA makes with a
 * unique number of 0 (a random name in pathName, created exclusively, exactly
 * 0600) and gives its handle to the caller, open for writing, in place of
 * closing it: the file made is the file written, whatever is put at its name
 * later. It returns what GetTempFileNameA returns; on failure *file is
 * INVALID_HANDLE_VALUE.
 *
 * layer_DeleteFileByHandle removes the entry at fileName only while it
 * still names the file open at file (a file that another account put at the
 * name since is refused with ERROR_ACCESS_DENIED and stays); the open file
 * lives on, and the handle stays open.
 *
 * layer_CopyFileByHandle is CopyFileA's engine between two open files: the
 * content of source (a regular file, read from its start) over target
 * (emptied first unless empty, written from its start), by a clone, the
 * kernel's copy or a buffer, holes kept. The target that is the source
 * itself fails with ERROR_SHARING_VIOLATION. Neither handle is closed; a
 * copy that fails part way leaves the target partly written.
 */
WIN32LAYER_API UINT layer_CreateTempFile(LPCSTR pathName, LPCSTR prefix, LPSTR tempFileName,
                                         HANDLE* file);
WIN32LAYER_API BOOL layer_CopyFileByHandle(HANDLE source, HANDLE target);
WIN32LAYER_API BOOL layer_DeleteFileByHandle(LPCSTR fileName, HANDLE file);

/*
 * The Windows code for an errno value, by the layer's one table: for the
 * project's own libraries on this platform (the common library's stand-in),
 * whose failures come from the C library rather than from a call of the layer.
 */
WIN32LAYER_API DWORD layer_ErrorFromErrno(int err);

/*
 * The errno value behind the calling thread's latest ERROR_UNIDENTIFIED_ERROR:
 * the last one that the layer's table had no code for. The log's record
 * shows it beside that code.
 */
WIN32LAYER_API int layer_UnknownErrno(void);

/*
 * The one way in, for the project's own programs and libraries on this
 * platform (the common library's log, tavres's files): opens path under the
 * rules every path follows (docs/hardening.md), without blocking and never as
 * the controlling terminal, judged as the calling thread's file-system
 * identity. Fills *status with what was opened. A descriptor, or -1 with
 * errno, as open(2) answers.
 */
struct stat;
WIN32LAYER_API int layer_open_path(const char* path, int flags, unsigned int mode,
                                   struct stat* status);

#endif /* _WIN32 */

#ifndef WIN32LAYER_API
#define WIN32LAYER_API
#endif

/*
 * The C runtime's streams and descriptors, on both platforms: a failed call
 * leaves its own reason in the last-error value, not only in errno: the
 * system's code where the call reached the system, otherwise the meaning of
 * errno (no free stream, a closed descriptor).
 */
WIN32LAYER_API int crt_open_osfhandle(intptr_t handle, int flags); /* the descriptor owns it */
WIN32LAYER_API FILE* crt_fdopen(int fd, const char* mode);
WIN32LAYER_API int crt_close(int fd);
WIN32LAYER_API int crt_fprintf(FILE* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
WIN32LAYER_API int crt_fflush(FILE* stream);
WIN32LAYER_API int crt_fclose(FILE* stream);

#ifdef __cplusplus
}
#endif

#endif /* WIN32LAYER_H */
