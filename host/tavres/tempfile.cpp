// SPDX-License-Identifier: MIT
#include "tempfile.h"

#include "report.h"
#include "win32layer.h"

#ifdef _WIN32
#include "rules.h"
#endif

namespace tavres {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

#ifdef _WIN32
// Under the driver's file rules, opened for its removal: a pipe or a device, another
// account's link at its end, a link on the way the rules do not trust, a folder and a file
// of two links are refused; what passes goes through its handle, never by its name again.
bool RemovePlainFile(const std::string& path, std::string* problem) {
    DWORD error = CheckedPath(path.c_str());
    const OpenCall open = {path.c_str(),
                           DELETE | FILE_READ_ATTRIBUTES,
                           SHARE_ALL,
                           OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY,
                           NULL};
    BOOL existed = FALSE;
    HANDLE file = error == ERROR_SUCCESS ? OpenByRules(open, 1, &existed) : INVALID_HANDLE_VALUE;
    if (error == ERROR_SUCCESS && file == INVALID_HANDLE_VALUE)
        error = GetLastError();
    const bool plain = error == ERROR_SUCCESS && CheckPlainDiskFile(file) == ERROR_SUCCESS;
    if (plain)
        error = RemoveByHandle(file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (error == ERROR_SUCCESS && !plain)
        *problem = "no plain file stands there";
    else if (error != ERROR_SUCCESS)
        *problem = MessageFor(error);
    return plain && error == ERROR_SUCCESS;
}
#else
const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What stands at the name, opened without access (O_PATH on Linux) and without following a link at
// its end: a plain file of one link, or the reason it is not.
bool IsPlainFile(const std::string& path, std::string* problem) {
    HANDLE looked = CreateFileA(path.c_str(), 0, SHARE_ALL, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                NULL);
    if (looked == INVALID_HANDLE_VALUE) {
        *problem = MessageFor(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool plain = GetFileType(looked) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(looked, &information) &&
                       (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       information.nNumberOfLinks == 1;
    CloseHandle(looked);
    if (!plain)
        *problem = "no plain file stands there";
    return plain;
}

bool RemovePlainFile(const std::string& path, std::string* problem) {
    if (!IsPlainFile(path, problem))
        return false;
    const bool removed = DeleteFileA(path.c_str()) != FALSE;
    if (!removed)
        *problem = MessageFor(GetLastError());
    return removed;
}
#endif

} // namespace

// The name is the driver's own, known from the driver (the response it wrote to tavres, or
// its record), never read from a file that another account may write. It is opened without
// access and removed through the one way in, as the request's account: a symlink on the way
// that the rules do not follow (another account's, in a sticky world-writable folder) leaves
// it, and so does anything but a plain file at its end.
bool RemoveTempFile(const std::string& path, const std::string& tempFolder,
                    const RequestAccount& account, std::string* problem) {
    std::string folder = tempFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    if (path.empty() || FolderOf(path) != folder) {
        *problem = "it is not in the temporary folder";
        return false;
    }
    bool removed = false;
    const bool acted = account.Act([&] { removed = RemovePlainFile(path, problem); }, problem);
    return acted && removed;
}

} // namespace tavres
