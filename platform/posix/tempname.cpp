// SPDX-License-Identifier: MIT
// GetTempFileNameA: a new, empty, uniquely named file in a folder.
//
// Windows counts up from a clock-based number and scans the folder, so it
// slows as the folder fills and stops at 65,535 names. Here the unique part
// is 64 random bits and the file is made with an exclusive create, so one
// attempt almost always succeeds, whatever the folder already holds.
//
// The folder is reached through the one way in (pathopen.cpp), and the file
// is exactly 0600 whatever the umask. The thread keeps the file open: a copy
// into that name (CopyFileA) then goes into that very file, and only while
// the name still leads to it, never into whatever another account put at
// the name since. A copy that fails gives the file back, and a later open
// of the name for writing (the emptying of the failed copy) gets that very
// file too, or fails with 5. The next name the thread asks for, or its end,
// closes it.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <time.h>

namespace {

const char TEMP_SUFFIX[] = ".TMP";
const size_t PREFIX_LENGTH = 3;  // Windows takes at most three characters
const size_t UNIQUE_DIGITS = 16; // 64 bits in hexadecimal
const size_t GIVEN_DIGITS = 4;   // a number the caller gives: its lower 16 bits, as on Windows
const int ATTEMPTS = 64;         // collisions are all but impossible; stay bounded anyway
const mode_t PRIVATE_MODE = 0600;

// The file the thread made last, open until a copy that succeeds, or an
// open for writing, takes it.
struct KeptFile {
    int fd = -1;
    dev_t device = 0;
    ino_t index = 0;
    char name[MAX_PATH] = "";

    void Close() {
        if (fd >= 0)
            sys::Close(fd); // nothing was written through it
        fd = -1;
    }
    ~KeptFile() { Close(); }
};

thread_local KeptFile kept;

uint64_t Mix(uint64_t value) {
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

uint64_t MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Per-thread, seeded once from the kernel; the clock keeps a forked child
// from repeating its parent's sequence.
uint64_t NextUnique() {
    thread_local uint64_t state = 0;
    thread_local bool seeded = false;
    if (!seeded) {
        if (sys::GetRandom(&state, sizeof state, GRND_NONBLOCK) != 0)
            state = MonotonicNanoseconds() ^ reinterpret_cast<uintptr_t>(&state);
        seeded = true;
    }
    state += 0x9E3779B97F4A7C15ull;
    return Mix(state ^ MonotonicNanoseconds());
}

void WriteHex(char* out, uint64_t value, size_t digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = digits; i-- > 0; value >>= 4)
        out[i] = hex[value & 0xF];
}

DWORD TempFolderError(int err) {
    if (err == ENOENT || err == ENOTDIR)
        return ERROR_DIRECTORY;
    return layer::ErrorFromErrno(err);
}

} // namespace

extern "C" UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (pathName == nullptr || tempFileName == nullptr)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    unique &= 0xFFFFu; // only the lower 16 bits are used; 0 then makes a file
    const size_t digits = unique != 0 ? GIVEN_DIGITS : UNIQUE_DIGITS;
    const size_t folderLength = strlen(pathName);
    const bool needsSeparator = folderLength > 0 && pathName[folderLength - 1] != '/';
    const size_t prefixLength = prefix == nullptr ? 0 : strnlen(prefix, PREFIX_LENGTH);
    const size_t nameStart = folderLength + (needsSeparator ? 1 : 0) + prefixLength;
    if (nameStart + digits + sizeof TEMP_SUFFIX > MAX_PATH)
        return layer::FailWith(ERROR_BUFFER_OVERFLOW);

    memcpy(tempFileName, pathName, folderLength);
    if (needsSeparator)
        tempFileName[folderLength] = '/';
    if (prefixLength > 0)
        memcpy(tempFileName + nameStart - prefixLength, prefix, prefixLength);
    memcpy(tempFileName + nameStart + digits, TEMP_SUFFIX, sizeof TEMP_SUFFIX);

    // A given number only names the file, in four digits; Windows makes none then.
    if (unique != 0) {
        WriteHex(tempFileName + nameStart, unique, GIVEN_DIGITS);
        return unique;
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // The number returned is the name's last eight digits: never 0, which means failure.
        uint64_t value = NextUnique();
        if (static_cast<UINT>(value) == 0)
            value |= 1u;
        WriteHex(tempFileName + nameStart, value, UNIQUE_DIGITS);
        // Exclusive: never opens, reuses or follows what already stands at the name.
        struct stat status;
        int fd = -1;
        const int err = layer::OpenPath(tempFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        PRIVATE_MODE, &status, &fd);
        if (err == EEXIST)
            continue;
        if (err != 0)
            return layer::FailWith(TempFolderError(err));
        // The umask may have taken bits of 0600: the request's account must
        // still read and write the file, and no one else may.
        if ((status.st_mode & 07777) != PRIVATE_MODE)
            if (const int chmodErr = sys::Fchmod(fd, PRIVATE_MODE)) {
                sys::Close(fd);
                sys::Unlink(tempFileName);
                return layer::FailWithErrno(chmodErr);
            }
        kept.Close();
        kept.fd = fd;
        kept.device = status.st_dev;
        kept.index = status.st_ino;
        memcpy(kept.name, tempFileName, strlen(tempFileName) + 1);
        return static_cast<UINT>(value);
    }
    return layer::FailWith(ERROR_FILE_EXISTS);
}

namespace layer {

void KeepTemporaryFile(const char* path, int fd) {
    if (kept.fd < 0 && path != nullptr && strcmp(path, kept.name) == 0)
        kept.fd = fd;
    else
        sys::Close(fd);
}

int TakeTemporaryFile(const char* path, int* fd, struct stat* status) {
    *fd = -1;
    if (kept.fd < 0 || path == nullptr || strcmp(path, kept.name) != 0)
        return 0;
    struct stat named;
    const int err = sys::FstatAt(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW);
    // The file stays kept: every later take of the name is refused as well.
    // A symlink now at the name is refused as one (1921), never followed.
    if (err != 0)
        return err;
    if (named.st_dev != kept.device || named.st_ino != kept.index)
        return S_ISLNK(named.st_mode) ? ELOOP : EACCES;
    *fd = kept.fd;
    *status = named;
    kept.fd = -1;
    return 0;
}

} // namespace layer
