// SPDX-License-Identifier: MIT
// GetTempFileNameA: a new, empty, uniquely named file in a folder.
//
// Windows counts up from a clock-based number and scans the folder, so it
// slows as the folder fills and stops at 65,535 names. Here the unique part
// is 64 random bits and the file is made with an exclusive create, so one
// attempt almost always succeeds, whatever the folder already holds.
#include "layer.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

namespace {

const char TEMP_SUFFIX[] = ".TMP";
const size_t PREFIX_LENGTH = 3;  // Windows takes at most three characters
const size_t UNIQUE_DIGITS = 16; // 64 bits in hexadecimal
const int ATTEMPTS = 64;         // collisions are all but impossible; stay bounded anyway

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
    const size_t folderLength = strlen(pathName);
    const bool needsSeparator = folderLength > 0 && pathName[folderLength - 1] != '/';
    const size_t prefixLength = prefix == nullptr ? 0 : strnlen(prefix, PREFIX_LENGTH);
    const size_t nameStart = folderLength + (needsSeparator ? 1 : 0) + prefixLength;
    if (nameStart + UNIQUE_DIGITS + sizeof TEMP_SUFFIX > MAX_PATH)
        return layer::FailWith(ERROR_BUFFER_OVERFLOW);

    memcpy(tempFileName, pathName, folderLength);
    if (needsSeparator)
        tempFileName[folderLength] = '/';
    if (prefixLength > 0)
        memcpy(tempFileName + nameStart - prefixLength, prefix, prefixLength);
    memcpy(tempFileName + nameStart + UNIQUE_DIGITS, TEMP_SUFFIX, sizeof TEMP_SUFFIX);

    // A given number only names the file; Windows makes none then.
    if (unique != 0) {
        WriteHex(tempFileName + nameStart, unique, UNIQUE_DIGITS);
        return unique;
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const uint64_t value = NextUnique();
        WriteHex(tempFileName + nameStart, value, UNIQUE_DIGITS);
        // Exclusive: never opens, reuses or follows what already stands at the name.
        int fd = -1;
        const int err =
            sys::Open(tempFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
        if (err == 0) {
            // Nothing was written: a close that fails loses nothing, the empty file stands.
            sys::Close(fd);
            return static_cast<UINT>(value) | 1u;
        }
        if (err != EEXIST)
            return layer::FailWith(TempFolderError(err));
    }
    return layer::FailWith(ERROR_FILE_EXISTS);
}
