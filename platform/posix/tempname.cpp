// SPDX-License-Identifier: MIT
// GetTempFileNameA: a new, empty, uniquely named file in a folder; and
// layer_CreateTempFile, the same file handed over open.
//
// Windows counts up from a clock-based number and scans the folder, so it
// slows as the folder fills and stops at 65,535 names. Here the unique part
// is 64 random bits and the file is made with an exclusive create, so one
// attempt almost always succeeds, whatever the folder already holds.
//
// The folder is reached through the one way in (pathopen.cpp), and the file
// is exactly 0600 whatever the umask. GetTempFileNameA closes it, as
// Windows does; layer_CreateTempFile gives the caller its handle, so that
// the file it made is the file it writes, whatever is put at its name
// later. The layer keeps nothing of it between calls.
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

// Forms "<pathName>/<first three of prefix>" with room for a unique part of
// that many digits and the suffix after it; 0, or the code of a name that would not fit.
DWORD FormName(LPCSTR pathName, LPCSTR prefix, size_t digits, LPSTR tempFileName,
               size_t* nameStart) {
    const size_t folderLength = strlen(pathName);
    const bool needsSeparator = folderLength > 0 && pathName[folderLength - 1] != '/';
    const size_t prefixLength = prefix == nullptr ? 0 : strnlen(prefix, PREFIX_LENGTH);
    *nameStart = folderLength + (needsSeparator ? 1 : 0) + prefixLength;
    if (*nameStart + digits + sizeof TEMP_SUFFIX > MAX_PATH)
        return ERROR_BUFFER_OVERFLOW;
    memcpy(tempFileName, pathName, folderLength);
    if (needsSeparator)
        tempFileName[folderLength] = '/';
    if (prefixLength > 0)
        memcpy(tempFileName + *nameStart - prefixLength, prefix, prefixLength);
    memcpy(tempFileName + *nameStart + digits, TEMP_SUFFIX, sizeof TEMP_SUFFIX);
    return ERROR_SUCCESS;
}

// Makes the file at a random name: exclusive, so it never opens, reuses or
// follows what already stands at the name. 0 with its descriptor, or the errno value.
int CreateAtRandomName(LPSTR tempFileName, size_t nameStart, uint64_t* value, int* fd) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // The number returned is the name's last eight digits: never 0, which means failure.
        *value = NextUnique();
        if (static_cast<UINT>(*value) == 0)
            *value |= 1u;
        WriteHex(tempFileName + nameStart, *value, UNIQUE_DIGITS);
        struct stat status;
        const int err = layer::OpenPath(tempFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        PRIVATE_MODE, &status, fd);
        if (err == EEXIST)
            continue;
        if (err != 0)
            return err;
        // The umask may have taken bits of 0600: the request's account must
        // still read and write the file, and no one else may.
        if ((status.st_mode & 07777) != PRIVATE_MODE)
            if (const int chmodErr = sys::Fchmod(*fd, PRIVATE_MODE)) {
                sys::Close(*fd);
                sys::Unlink(tempFileName);
                *fd = -1;
                return chmodErr;
            }
        return 0;
    }
    return EEXIST;
}

} // namespace

extern "C" UINT layer_CreateTempFile(LPCSTR pathName, LPCSTR prefix, LPSTR tempFileName,
                                     HANDLE* file) {
    if (pathName == nullptr || tempFileName == nullptr || file == nullptr)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    *file = INVALID_HANDLE_VALUE;
    size_t nameStart = 0;
    if (const DWORD error = FormName(pathName, prefix, UNIQUE_DIGITS, tempFileName, &nameStart))
        return layer::FailWith(error);
    uint64_t value = 0;
    int fd = -1;
    if (const int err = CreateAtRandomName(tempFileName, nameStart, &value, &fd))
        return layer::FailWith(err == EEXIST ? ERROR_FILE_EXISTS : TempFolderError(err));
    *file = layer::HandleFromFd(fd);
    return static_cast<UINT>(value);
}

extern "C" UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (pathName == nullptr || tempFileName == nullptr)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    // A given number only names the file, in four digits; Windows makes none then.
    unique &= 0xFFFFu; // only the lower 16 bits are used; 0 then makes a file
    if (unique != 0) {
        size_t nameStart = 0;
        if (const DWORD error = FormName(pathName, prefix, GIVEN_DIGITS, tempFileName, &nameStart))
            return layer::FailWith(error);
        WriteHex(tempFileName + nameStart, unique, GIVEN_DIGITS);
        return unique;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    const UINT made = layer_CreateTempFile(pathName, prefix, tempFileName, &file);
    if (made != 0)
        sys::Close(layer::FdFromHandle(file)); // nothing was written through it
    return made;
}
