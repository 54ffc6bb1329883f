/* SPDX-License-Identifier: MIT */
/*
 * A copy that takes its time, for the tests of what tavres does while one
 * runs: loaded into tavres with LD_PRELOAD, it makes each in-kernel copy call
 * wait a tenth of a second before it runs. A sparse source of many extents,
 * one call each, then copies for as long as the test needs.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*CopyRange)(int, off_t*, int, off_t*, size_t, unsigned);

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t length,
                        unsigned flags) {
    CopyRange next;
    void* found = dlsym(RTLD_NEXT, "copy_file_range");
    memcpy(&next, &found, sizeof next); /* an object pointer to a function's, as POSIX allows */
    const struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
    return next(in, inOffset, out, outOffset, length, flags);
}
