/*
 * The common library as this machine has it: tokens for the accounts of
 * the local user database, and the log.
 *
 * A token records the account that a request runs as. Until the process
 * can switch a thread's identity, only its own account is granted.
 */
#include "TavCommon.h"
#include "logrecord.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

struct AccountToken {
    uid_t uid;
};

// Keeps the caller's last-error value and errno across a call of the library.
class ErrorKeeper {
  public:
    ErrorKeeper() : error_(GetLastError()), err_(errno) {}
    ~ErrorKeeper() {
        SetLastError(error_);
        errno = err_;
    }
    ErrorKeeper(const ErrorKeeper&) = delete;
    ErrorKeeper& operator=(const ErrorKeeper&) = delete;

  private:
    DWORD error_;
    int err_;
};

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// The user id of a named account; false when the account does not exist.
bool LookUpAccount(const char* name, uid_t* uid) {
    char buffer[16384];
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return false;
    *uid = found->pw_uid;
    return true;
}

tavlog::Stamp StampNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    return tavlog::Stamp{utc.tm_year + 1900,
                         utc.tm_mon + 1,
                         utc.tm_mday,
                         utc.tm_hour,
                         utc.tm_min,
                         utc.tm_sec,
                         static_cast<int>(now.tv_nsec / 1000000),
                         static_cast<unsigned long>(getpid()),
                         static_cast<unsigned long>(gettid())};
}

// The message, formatted; null when there is no memory for it.
char* FormatMessageText(const char* format, va_list values) {
    va_list measure;
    va_copy(measure, values);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr)
        vsnprintf(text, static_cast<size_t>(length) + 1, format, values);
    return text;
}

// One write per record, so that records of concurrent threads never interleave.
void WriteRecord(const char* record, size_t length) {
    const char* path = getenv("TAVCOMMON_LOG");
    const int fd = path != nullptr && *path != '\0'
                       ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                       : STDERR_FILENO;
    if (fd < 0)
        return;
    ssize_t written;
    do
        written = write(fd, record, length);
    while (written < 0 && errno == EINTR);
    if (fd != STDERR_FILENO)
        close(fd);
}

} // namespace

extern "C" int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token) {
    if (request == nullptr || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const uid_t own = geteuid();
    uid_t uid = own;
    if (request->accountText1 != nullptr && !LookUpAccount(request->accountText1, &uid))
        return Fail(ERROR_LOGON_FAILURE);
    if (uid != own)
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    AccountToken* granted = static_cast<AccountToken*>(malloc(sizeof(AccountToken)));
    if (granted == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    granted->uid = uid;
    *token = granted;
    return 1;
}

// Leaves the last-error value as it was: a driver releases after setting its failure's reason.
extern "C" int TavCloseAndClearHandle(HANDLE* token) {
    const ErrorKeeper keeper;
    if (token == nullptr || *token == nullptr)
        return 0;
    free(*token);
    *token = nullptr;
    return 1;
}

extern "C" int TavLog(const char* sourceFile, int line, DWORD error, const char* format, ...) {
    const ErrorKeeper keeper;
    if (format == nullptr)
        return 0;
    va_list values;
    va_start(values, format);
    char* message = FormatMessageText(format, values);
    va_end(values);
    if (message == nullptr)
        return 0;
    const char* file = sourceFile != nullptr ? sourceFile : "(null)";
    char* record = static_cast<char*>(malloc(tavlog::RecordSize(file, message)));
    if (record != nullptr) {
        const size_t length = tavlog::FormatRecord(record, StampNow(), file, line, error, message);
        WriteRecord(record, length);
    }
    free(record);
    free(message);
    return record != nullptr;
}
