/* SPDX-License-Identifier: MIT */
/*
 * The driver's file services: the one interface between the request's flow
 * (Brackwater.cpp, the same on every build) and what each platform does its
 * own way. Main/windows/files.cpp implements it over the system's calls and
 * the Windows file rules; Main/posix/files.cpp over the Linux layer, which
 * keeps the same rules inside its own calls.
 *
 * Every path here may have been prepared by another account. Each function
 * answers ERROR_SUCCESS or the reason and logs nothing: the flow logs each
 * step's failure once, in the step's own record. What is opened is used by
 * its handle from then on, never found again by its name.
 */
#ifndef BRACKWATER_MAIN_FILES_H
#define BRACKWATER_MAIN_FILES_H

#include "win32layer.h"

#include <stddef.h>

/*
 * The temporary file: made once, at a new name in folder that starts with
 * prefix, exclusively and private from its birth (Linux: exactly 0600;
 * Windows: a protected DACL of the request's account and the host's, the
 * request's account its owner). name receives its path, *file its handle,
 * open for writing and for its removal. A file that the checks after its
 * creation refuse is removed again. A folder that is no folder is
 * ERROR_DIRECTORY.
 */
DWORD CreateTempFile(const char* folder, const char* prefix, char* name, size_t size, HANDLE* file);

/*
 * Removes the temporary file open at file, made at name by CreateTempFile:
 * through its handle on Windows; on Linux its name goes only while it still
 * names that very file, never another file put there since.
 */
DWORD RemoveTempFile(HANDLE file, const char* name);

/*
 * A path's file, looked at without being read or written, by the path rules:
 * a path that names no file on a file system is refused (5) before anything
 * is opened; a link at the end is followed only where the rules trust it;
 * the file reached must be reached the way the path says. A folder opens
 * too. Nothing there is ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
 */
DWORD LookAt(const char* path, HANDLE* looked);

/*
 * The source, opened for reading from its look: a plain disk file only (a
 * folder, a pipe or a device is refused with 5), that very file.
 */
DWORD OpenForReading(HANDLE looked, HANDLE* source);

/* Copies everything readable from source into target, both open handles. */
DWORD CopyByHandles(HANDLE source, HANDLE target, const char** failedCall);

/*
 * The response file, opened for writing (created where nothing stands)
 * without being emptied, by the path rules; *created says that this open
 * made it. Whatever its type, nothing reached through a redirection that the
 * rules do not trust; a handle whose type cannot be told is refused. A file
 * that this open made and the rules then refuse is removed through its
 * handle.
 */
DWORD OpenResponseFile(const char* path, HANDLE* file, BOOL* created);

/*
 * An existing file about to be written (the response, once it is known not
 * to be the source; the probe's): no file with a second hard link, no other
 * account's file that the owner rules do not trust. The Linux layer judges
 * both inside its opens.
 */
DWORD JudgeExistingForWriting(HANDLE file, const char* path,
                              const BY_HANDLE_FILE_INFORMATION* information);

/*
 * Whether two open files are one (*same), by the identity the system gives
 * them (each handle's information already read); the reason where an
 * identity cannot be read or compared.
 */
DWORD CompareIdentities(HANDLE first, const BY_HANDLE_FILE_INFORMATION* firstInfo, HANDLE second,
                        const BY_HANDLE_FILE_INFORMATION* secondInfo, BOOL* same);

/*
 * An existing probe file: looked at, then that very file opened for writing
 * and closed again, never emptied. Only a plain disk file is written; a
 * folder, a device or a pipe is refused with 5.
 */
DWORD ProbeExistingFile(HANDLE looked, const char* path);

/*
 * A new probe file at path: created exclusively for writing by the path
 * rules, and removed with its handle, never by its name.
 */
DWORD ProbeNewFile(const char* path);

/*
 * A request runs to its end once started: on POSIX threads it is no
 * cancellation point (the state before is returned, and given back after).
 */
int HoldCancellation(void);
void RestoreCancellation(int state);

#endif
