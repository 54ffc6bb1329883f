// SPDX-License-Identifier: MIT
#include "hints.h"

#include "win32layer.h"

#include <stdio.h>
#include <sys/stat.h>

#ifdef _WIN32
#include "rules.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace tavres {

namespace {

#ifndef _WIN32
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether this process may act as others: CAP_SETUID and CAP_SETGID in effect (bits 7, 6).
bool MayActAsOthers() {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr)
        return false;
    char line[256];
    unsigned long long effective = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "CapEff: %llx", &effective) == 1)
            break;
    fclose(status);
    const unsigned long long both = (1ull << 7) | (1ull << 6);
    return (effective & both) == both;
}
#endif

} // namespace

#ifndef _WIN32
bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the response is a file of another account in a sticky world-writable folder,
// which the request's account may not write, whoever may write the folder.
bool IsOthersFileInStickyFolder(const RequestPaths& paths) {
    struct stat file, folder;
    if (lstat(paths.response.c_str(), &file) != 0 ||
        stat(FolderOf(paths.response).c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return false;
    uid_t account = geteuid();
    if (paths.otherAccount) {
        const struct passwd* named = getpwnam(paths.account.c_str());
        if (named == nullptr)
            return false;
        account = named->pw_uid;
    }
    return file.st_uid != account;
}
#else
bool IsSameFile(const std::string&, const std::string&) {
    return false; // the runtime's stat knows no file identity there
}
bool IsOthersFileInStickyFolder(const RequestPaths&) {
    return false;
}
#endif

// What stands at the request's path, where it is no file: opened without access as the account that
// runs tavres, through the one way in, without opening it for its data (a FIFO never waits).
std::string NoFileHint(const std::string& path) {
#ifdef _WIN32
    // The driver's path rule first: a pipe or a device that the driver refused unopened is
    // not opened for a hint either.
    if (CheckedPath(path.c_str()) != ERROR_SUCCESS)
        return "it names no file on a file system";
#endif
    HANDLE looked = CreateFileA(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        NULL);
    if (looked == INVALID_HANDLE_VALUE)
        return "";
    BY_HANDLE_FILE_INFORMATION information;
    const DWORD type = GetFileType(looked);
    const bool folder = type == FILE_TYPE_DISK &&
                        GetFileInformationByHandle(looked, &information) &&
                        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(looked);
    if (folder)
        return "it is a folder";
    if (type == FILE_TYPE_PIPE)
        return "it is a FIFO or a socket, not a file";
    if (type == FILE_TYPE_CHAR)
        return "it is a device, not a file";
    return "";
}

// 1314: another account was refused. Where the process may act as others, the system refused
// that account's identity itself (on Linux, too many groups, or an id it does not take).
std::string PrivilegeHint() {
#ifndef _WIN32
    if (MayActAsOthers())
        return "the system refused to take on that account's identity";
#endif
    return "this account may not act as others";
}

} // namespace tavres
