/* SPDX-License-Identifier: MIT */
/*
 * Share modes among the handles of this process (sharemodes.cpp): what
 * Windows keeps in its kernel for every open file, the layer keeps for the
 * handles it made, by the file's identity (device and inode). Its limits are
 * in win32layer.h, with the layer's other departures.
 */
#ifndef WIN32LAYER_POSIX_SHAREMODES_H
#define WIN32LAYER_POSIX_SHAREMODES_H

#include "win32layer.h"

#include <sys/stat.h>

namespace layer {

/*
 * Claims for the handle at fd, an open of the file whose status is given,
 * the access and the share mode asked for: 0, or ETXTBSY (which the errno
 * list makes ERROR_SHARING_VIOLATION) where a handle of this process holds
 * the file in a way that the two do not share. An open that neither reads,
 * writes nor deletes never conflicts: it is only remembered, so that a
 * second open of its file (ReOpenFile) knows which file that is.
 */
int ClaimShare(int fd, const struct stat& file, DWORD access, DWORD shareMode);

/* Forgets the claim of the handle at fd; called before fd is closed. */
void ReleaseShare(int fd);

/* The file that the handle at fd was claimed for; false where no claim is known. */
bool ClaimedFile(int fd, struct stat* file);

} // namespace layer

#endif
