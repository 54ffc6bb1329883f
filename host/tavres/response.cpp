// SPDX-License-Identifier: MIT
#include "response.h"

#include "win32layer.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include "rules.h"
#else
#include <unistd.h>
#endif

namespace tavres {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
        if (!lines.back().empty() && lines.back().back() == '\r')
            lines.back().pop_back();
    }
    return lines;
}

namespace {

std::string ReadAsIs(const std::string& path) {
#ifdef _WIN32
    // Under the driver's file rules: a pipe, a device or another account's link at its end is
    // refused, and only a disk file is read.
    const OpenCall open = {path.c_str(),
                           GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY,
                           NULL};
    BOOL existed = FALSE;
    HANDLE file = CheckedPath(path.c_str()) == ERROR_SUCCESS ? OpenByRules(open, 0, &existed)
                                                             : INVALID_HANDLE_VALUE;
    std::string text;
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK) {
        char buffer[2 * 4096];
        DWORD got = 0;
        if (ReadFile(file, buffer, sizeof buffer, &got, NULL))
            text.assign(buffer, got);
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return text;
#else
    // Through the one way in: another account's symlink in a sticky world-writable folder is
    // not followed, and only a plain file is read, never waited on.
    struct stat status;
    const int fd = layer_open_path(path.c_str(), O_RDONLY | O_CLOEXEC, 0, &status);
    std::string text;
    if (fd >= 0 && S_ISREG(status.st_mode)) {
        char buffer[2 * 4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            text.assign(buffer, static_cast<size_t>(got));
    }
    if (fd >= 0)
        close(fd);
    return text;
#endif
}

} // namespace

// As the request's account, which wrote it.
std::vector<std::string> ReadResponseFile(const std::string& path, const RequestAccount& account) {
    std::string text, problem;
    account.Act([&] { text = ReadAsIs(path); }, &problem);
    return SplitLines(text);
}

} // namespace tavres
