/* SPDX-License-Identifier: MIT */
/*
 * The Windows file rules: what the system's calls leave to their caller,
 * and what the Linux layer does inside its CreateFileA. One static library
 * (rules.cpp) that the driver's file services, the stand-in TavCommon.dll
 * and tavres.exe all open their paths through.
 *
 * Each function works on an open handle, or on a path before anything is
 * opened, and answers ERROR_SUCCESS or the reason: it logs nothing, so that
 * the driver's records keep showing each call as the driver made it.
 */
#ifndef BRACKWATER_MAIN_WINDOWS_RULES_H
#define BRACKWATER_MAIN_WINDOWS_RULES_H

#include <windows.h>

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
/* A pipe's server learns who opened it and cannot act as that account. */
const DWORD IDENTIFICATION_ONLY = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

/* The arguments of one open: CreateFileA is called with them (security may be NULL). */
struct OpenCall {
    const char* path;
    DWORD access, shareMode, disposition, flags;
    SECURITY_ATTRIBUTES* security;
};

/* A path that names no file on a file system is refused before anything is opened. */
DWORD CheckedPath(const char* path);

/*
 * Opens a path under the rules. The call never follows a link at the path's
 * end (its flags must hold FILE_FLAG_OPEN_REPARSE_POINT): a link whose owner
 * is trusted, or a reparse point that is no link, is opened again without
 * that flag; another account's link is refused. What was opened is then
 * judged whatever its type: a disk file for writing (forWriting) by
 * JudgeFileForWriting, anything else by the folders on the way, which a pipe
 * or a device cannot show; a type that cannot be told is a failure. Refusals
 * are ERROR_ACCESS_DENIED. *existed tells what the open found. A file that
 * this open made and the rules refuse is removed through its handle. The
 * caller checks the path first (CheckedPath).
 */
HANDLE OpenByRules(const OpenCall& call, int forWriting, BOOL* existed);

/*
 * An existing file's owner is one the rules trust: the request's account,
 * the owner of its folder, the system or the administrators. Else 5.
 */
DWORD JudgeOwnerOfFile(HANDLE file, const char* path);

/*
 * A path names a file on a file system: a drive path, or a share of a server
 * other than its pipes. A device, a volume, a pipe or the system's object
 * namespace (\\.\..., \\?\GLOBALROOT\...) does not, and is never opened.
 * fullPath receives what GetFullPathNameA made of the path.
 */
DWORD CheckFileSystemPath(const char* path, char* fullPath, DWORD size);

/*
 * A handle opened with FILE_FLAG_OPEN_REPARSE_POINT at path: a link (a name
 * surrogate) whose owner the rules trust, or a reparse point that is no link,
 * is to be opened again, following it (*followIt); another account's link is
 * refused with ERROR_ACCESS_DENIED.
 */
DWORD JudgeLinkAtEnd(HANDLE opened, DWORD type, const char* path, BOOL* followIt);

/*
 * A disk file about to be written: a file with a second hard link is never
 * written, whoever owns it, and every folder on the way must be the one
 * named, or a link the rules let be followed.
 */
DWORD JudgeFileForWriting(HANDLE file, const char* path);

/* Every folder on the way to an opened disk file is the one named, or a trusted link. */
DWORD JudgeFoldersOnTheWay(HANDLE file, const char* path);

/* A file on a file system: a disk file that the system gives an identity, not a folder. */
DWORD CheckPlainDiskFile(HANDLE file);

/* Whether two open handles are the same file: FILE_ID_INFO where the volume gives it. */
BOOL IsSameFile(HANDLE first, HANDLE second, DWORD* error);

/*
 * The temporary file, private from its birth: created in one exclusive create
 * with a protected DACL (the request's account and the host's) and the
 * request's account as its owner, sharing nothing. ERROR_FILE_EXISTS when the
 * name is taken; the caller forms another.
 */
HANDLE CreatePrivateFile(const char* name, DWORD* error);

/* The volume of the file keeps the DACL that was set (FILE_PERSISTENT_ACLS): else 50. */
DWORD CheckPersistentAcls(HANDLE file);

/* Removes an open file through its handle (FileDispositionInfo), never by its name. */
DWORD RemoveByHandle(HANDLE file);

/*
 * A log, opened for appending as the calling thread. One that it makes has
 * a protected DACL of the host's account, the administrators and the system;
 * one that exists is written only where it is a disk file of one link whose
 * owner the rules trust. Shared with every opener, so that a log that its
 * maker holds open (CreateLogForReadingBack) takes the records too.
 */
HANDLE OpenLogForAppending(const char* path, DWORD* error);

/*
 * A log of its maker's own: made new at name under the rules, with the log's
 * DACL, and held for reading back through its handle. The handle has no
 * DELETE access, so that any common library may open the log by name as it
 * opens any log (fopen's sharing included).
 */
HANDLE CreateLogForReadingBack(const char* name, DWORD* error);

#endif
