/* SPDX-License-Identifier: MIT */
/*
 * The Windows file rules that the driver's file services keep (files.cpp):
 * what the system's calls leave to their caller there, and what the Linux
 * layer does inside its CreateFileA.
 *
 * Each function works on an open handle, or on a path before anything is
 * opened, and answers ERROR_SUCCESS or the reason: it logs nothing, so that
 * the driver's records keep showing each call as the driver made it.
 */
#ifndef BRACKWATER_MAIN_WINDOWS_RULES_H
#define BRACKWATER_MAIN_WINDOWS_RULES_H

#include <windows.h>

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

#endif
