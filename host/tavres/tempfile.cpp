// SPDX-License-Identifier: MIT
#include "tempfile.h"

#include "report.h"
#include "win32layer.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavres {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool RemoveTempFile(const std::string& path, const std::string& tempFolder, std::string* problem) {
    std::string folder = tempFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    if (path.empty() || FolderOf(path) != folder) {
        *problem = "it is not in the temporary folder";
        return false;
    }
#ifdef _WIN32
    if (!DeleteFileA(path.c_str())) {
        *problem = MessageFor(GetLastError());
        return false;
    }
#else
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *problem = "no plain file stands there";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        *problem = strerror(errno);
        return false;
    }
#endif
    return true;
}

} // namespace tavres
