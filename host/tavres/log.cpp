// SPDX-License-Identifier: MIT
#include "log.h"

#include "environment.h"
#include "report.h"
#include "win32layer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <sddl.h>

#include "rules.h"
#else
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#endif

namespace tavres {

namespace {

#ifndef _WIN32
// The name that sends the records to the system's log; a file of that name is ./syslog.
const char SYSTEM_LOG_NAME[] = "syslog";
const char SYSTEM_LOG_SOCKET[] = "/dev/log";
#endif

const size_t LARGEST_RECORDS = 1u << 20;

#ifndef _WIN32
// The system's log takes messages at /dev/log, where syslog(3) sends them without a word
// when nothing listens: a log that cannot be reached is said once, before the request.
bool SystemLogReached(std::string* problem) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", SYSTEM_LOG_SOCKET);
    int err = 0;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int listener = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        const bool reached =
            listener >= 0 &&
            connect(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        err = errno;
        if (listener >= 0)
            close(listener);
        if (reached)
            return true;
    }
    *problem = std::string("the system's log cannot be reached: ") + SYSTEM_LOG_SOCKET + ": " +
               strerror(err);
    return false;
}
#endif

} // namespace

bool LogDestination::Open(const std::string& given, bool toStandardError, std::string* problem) {
    path_ = !given.empty() ? given : LogSetting();
    if (path_.empty()) {
        kind_ = toStandardError ? STANDARD_ERROR : NOWHERE;
        return true;
    }
#ifndef _WIN32
    if (path_ == SYSTEM_LOG_NAME) {
        kind_ = SYSTEM_LOG;
        return SystemLogReached(problem);
    }
    // As the common library opens a log: through the layer's one way in, so that another
    // account's symlink or file in a sticky world-writable folder is refused, never appended to.
    struct stat status;
    fd_ = layer_open_path(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600, &status);
    if (fd_ < 0) {
        *problem = "the log " + Shown(path_) + " cannot be opened: " + strerror(errno);
        return false;
    }
#else
    // As the common library opens a log: under the driver's file rules, so that a pipe, a
    // device, another account's link or file and a file of two links are refused.
    DWORD error = ERROR_SUCCESS;
    HANDLE log = OpenLogForAppending(path_.c_str(), &error);
    fd_ = log == INVALID_HANDLE_VALUE
              ? -1
              : _open_osfhandle(reinterpret_cast<intptr_t>(log), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd_ < 0) {
        if (log != INVALID_HANDLE_VALUE)
            CloseHandle(log);
        *problem = "the log " + Shown(path_) + " cannot be opened: " + MessageFor(error);
        return false;
    }
#endif
    kind_ = LOG_FILE;
    return true;
}

void LogDestination::Write(const std::string& records) const {
    if (records.empty())
        return;
    switch (kind_) {
    case NOWHERE: return;
    case STANDARD_ERROR: fwrite(records.data(), 1, records.size(), stderr); return;
    case LOG_FILE: WriteAll(records); return;
    case SYSTEM_LOG: WriteToSystemLog(records); return;
    }
}

LogDestination::~LogDestination() {
    if (fd_ >= 0)
        close(fd_);
}

void LogDestination::WriteAll(const std::string& records) const {
    size_t done = 0;
    while (done < records.size()) {
        const auto put =
            write(fd_, records.data() + done, static_cast<unsigned>(records.size() - done));
        if (put <= 0) {
            fprintf(stderr, "tavres: the records cannot all be written to the log %s: %s\n",
                    Shown(path_).c_str(), put < 0 ? strerror(errno) : "it takes no more");
            return;
        }
        done += static_cast<size_t>(put);
    }
}

void LogDestination::WriteToSystemLog(const std::string& records) const {
#ifndef _WIN32
    size_t start = 0;
    for (size_t end; (end = records.find('\n', start)) != std::string::npos; start = end + 1)
        syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(end - start), records.data() + start);
#else
    (void)records;
#endif
}

#ifdef _WIN32
namespace {

// The folder's own access, protected from its parent's (which the temporary folder's DACL
// may open to others): its owner, the system and the administrators, and no one else.
const char PRIVATE_FOLDER_ACCESS[] = "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The folder just made, held under the rules for its removal, shared with no one who would
// rename or remove it meanwhile: another account's folder put in its place is refused.
HANDLE HoldFolder(const std::string& path) {
    const OpenCall open = {path.c_str(),
                           DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                               IDENTIFICATION_ONLY,
                           NULL};
    BOOL existed = FALSE;
    HANDLE folder = OpenByRules(open, 0, &existed);
    if (folder != INVALID_HANDLE_VALUE && JudgeOwnerOfFile(folder, path.c_str()) != ERROR_SUCCESS) {
        CloseHandle(folder);
        folder = INVALID_HANDLE_VALUE;
    }
    return folder;
}

} // namespace

// A folder of its own in the temporary folder, held open so that no one renames it away, with
// the log file in it, which tavres reads back and removes through its own handles. (A kill
// leaves both: any common library opens the log by name, and a file that the system removes
// on close cannot be opened by a library that does not share its deletion.)
bool PrivateLog::Make() {
    PSECURITY_DESCRIPTOR access = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(PRIVATE_FOLDER_ACCESS,
                                                              SDDL_REVISION_1, &access, NULL))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, access, FALSE};
    for (int attempt = 0; attempt < 16 && folder_ == INVALID_HANDLE_VALUE; ++attempt) {
        const std::string path = DefaultTempFolder() + "tavres-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount() + attempt);
        if (!CreateDirectoryA(path.c_str(), &attributes))
            continue;
        folder_ = HoldFolder(path);
        if (folder_ != INVALID_HANDLE_VALUE)
            path_ = path + "\\request.log";
    }
    LocalFree(access);
    DWORD error = ERROR_SUCCESS;
    if (folder_ != INVALID_HANDLE_VALUE)
        file_ = CreateLogForReadingBack(path_.c_str(), &error);
    made_ = file_ != INVALID_HANDLE_VALUE;
    if (made_)
        SetLogSetting(path_);
    else
        Remove();
    return made_;
}

std::string PrivateLog::Records() const {
    std::string records;
    char buffer[4096];
    OVERLAPPED at = {};
    for (DWORD got = 0; made_ && records.size() < LARGEST_RECORDS &&
                        ReadFile(file_, buffer, sizeof buffer, &got, &at) && got > 0;) {
        records.append(buffer, got);
        at.Offset = static_cast<DWORD>(records.size());
    }
    return records;
}

// Through the handles, never by name: the file once its writers are done, then the folder.
void PrivateLog::Remove() {
    if (file_ != INVALID_HANDLE_VALUE) {
        HANDLE removal = ReOpenFile(file_, DELETE, SHARE_ALL, 0);
        if (removal != INVALID_HANDLE_VALUE) {
            RemoveByHandle(removal);
            CloseHandle(removal);
        }
        CloseHandle(file_);
    }
    if (folder_ != INVALID_HANDLE_VALUE) {
        RemoveByHandle(folder_);
        CloseHandle(folder_);
    }
    file_ = folder_ = INVALID_HANDLE_VALUE;
    path_.clear();
    made_ = false;
}
#else
// An anonymous file where the kernel has them, else an unnamed file (O_TMPFILE) in the
// temporary folder: neither has a name to be replaced, read or left behind.
bool PrivateLog::Make() {
    fd_ = memfd_create("tavres-request-log", MFD_CLOEXEC);
    if (fd_ < 0)
        fd_ = open(DefaultTempFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    made_ = fd_ >= 0;
    if (made_)
        SetLogSetting("/proc/self/fd/" + std::to_string(fd_));
    return made_;
}

std::string PrivateLog::Records() const {
    std::string records;
    char buffer[4096];
    for (ssize_t got;
         made_ && records.size() < LARGEST_RECORDS &&
         (got = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(records.size()))) > 0;)
        records.append(buffer, static_cast<size_t>(got));
    return records;
}

void PrivateLog::Remove() {
    if (made_)
        close(fd_);
    fd_ = -1;
    made_ = false;
}
#endif

std::string FinishLog(PrivateLog& privateLog, const LogDestination& destination) {
    const std::string records = privateLog.Records();
    privateLog.Remove();
    destination.Write(records);
    return records;
}

} // namespace tavres
