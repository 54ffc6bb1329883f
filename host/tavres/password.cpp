// SPDX-License-Identifier: MIT
#include "password.h"

#include "Brackwater.h"

#include "report.h"
#include "win32layer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include "rules.h"
#else
#include <unistd.h>
#endif

namespace tavres {

Password::Password() {
    snprintf(text_, sizeof text_, "%s", BRACKWATER_NO_VALUE);
}

Password::~Password() {
    Wipe(0);
}

// Overwrites the buffer from `from` in a way that the compiler may not leave out.
void Password::Wipe(size_t from) {
    volatile char* bytes = text_;
    for (size_t i = from; i < sizeof text_; ++i)
        bytes[i] = 0;
}

namespace {

#ifdef _WIN32
// Opened as the invoking account under the driver's file rules: a pipe, a device or another
// account's link at its end is refused, never waited on or followed. "-" is standard input.
HANDLE OpenPasswordFile(const std::string& path) {
    if (path == "-")
        return GetStdHandle(STD_INPUT_HANDLE);
    if (const DWORD error = CheckedPath(path.c_str())) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    const OpenCall open = {path.c_str(),
                           GENERIC_READ,
                           FILE_SHARE_READ,
                           OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY,
                           NULL};
    BOOL existed = FALSE;
    return OpenByRules(open, 0, &existed);
}

bool ReadSome(const std::string& path, char* buffer, size_t size, size_t* got,
              std::string* problem) {
    HANDLE file = OpenPasswordFile(path);
    if (file == INVALID_HANDLE_VALUE || file == NULL) {
        *problem = MessageFor(GetLastError());
        return false;
    }
    bool read = path == "-" || GetFileType(file) == FILE_TYPE_DISK;
    DWORD count = 0;
    if (!read)
        *problem = "it is not a plain file";
    else if (!(read = ReadFile(file, buffer, static_cast<DWORD>(size), &count, NULL) != FALSE))
        *problem = MessageFor(GetLastError());
    if (path != "-")
        CloseHandle(file);
    *got = count;
    return read;
}
#else
// Opened through the layer's one way in, judged as the invoking account: another account's
// symlink in a sticky world-writable folder is never followed, and a FIFO, a device or a
// socket is refused, never waited on. "-" is standard input, the caller's own.
bool ReadSome(const std::string& path, char* buffer, size_t size, size_t* got,
              std::string* problem) {
    struct stat status;
    const int fd = path == "-" ? STDIN_FILENO
                               : layer_open_path(path.c_str(), O_RDONLY | O_CLOEXEC, 0, &status);
    if (fd < 0) {
        *problem = strerror(errno);
        return false;
    }
    bool read = true;
    if (fd != STDIN_FILENO && !S_ISREG(status.st_mode)) {
        *problem = S_ISDIR(status.st_mode) ? strerror(EISDIR) : "it is not a plain file";
        read = false;
    }
    for (*got = 0; read && *got < size;) {
        const ssize_t count = ::read(fd, buffer + *got, size - *got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            *problem = strerror(errno);
            read = false;
        }
        if (count <= 0)
            break;
        *got += static_cast<size_t>(count);
    }
    if (fd != STDIN_FILENO)
        close(fd);
    return read;
}
#endif

} // namespace

// The file is read straight into the one buffer, so that no other copy of it is made.
bool Password::Read(const std::string& path, std::string* problem) {
    size_t got = 0;
    const bool read = ReadSome(path, text_, sizeof text_ - 1, &got, problem);
    text_[got] = '\0'; // one byte for the terminator
    const size_t length = strcspn(text_, "\r\n");
    Wipe(length); // the line end and whatever followed it
    if (!read)
        return false;
    if (length == got && got == sizeof text_ - 1) { // a cut line, not a whole one
        *problem = "its first line is longer than " + std::to_string(LONGEST) + " bytes";
        return false;
    }
    return true;
}

} // namespace tavres
