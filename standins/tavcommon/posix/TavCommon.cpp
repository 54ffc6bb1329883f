/*
 * The common library as this machine has it: tokens for the accounts of
 * the local user database, and the log.
 *
 * A token stands for the account that a request runs as. When the process
 * may change identities (a service host running as root), taking a token
 * switches the calling thread's filesystem identity to the account's, and
 * releasing it gives the thread back exactly the identity it had; the other
 * threads of the host keep their own throughout. A process that may not
 * change identities is granted its own account only.
 *
 * The password of a request is not used here: this library trusts its host,
 * which runs in the same process, and checks none. It is never logged or kept.
 */
#include "TavCommon.h"
#include "identity.h"
#include "logrecord.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

struct AccountToken {
    bool switched;               // whether the thread took on the account's identity
    identity::Identity previous; // the identity the thread had, when it switched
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

// An absent, empty or "." domain is this machine; this library knows no other.
bool IsThisMachine(const char* domain) {
    return domain == nullptr || domain[0] == '\0' || strcmp(domain, ".") == 0;
}

DWORD LookUpError(identity::LookUp result) {
    return result == identity::LookUp::NO_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_LOGON_FAILURE;
}

// Gives the thread the account's identity, recording the one it had in the token.
DWORD SwitchTo(const identity::Identity& account, AccountToken* token) {
    if (!identity::CaptureThreadIdentity(&token->previous))
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!identity::SwitchThreadIdentity(account, token->previous))
        return ERROR_PRIVILEGE_NOT_HELD; // the kernel refused a step; the thread is as it was
    token->switched = true;
    return ERROR_SUCCESS;
}

// The named account for this thread: switched to where the process may, else its own only.
DWORD TakeOnAccount(const char* name, AccountToken* token) {
    identity::Identity account;
    const identity::LookUp found = identity::LookUpAccount(name, &account);
    if (found != identity::LookUp::FOUND)
        return LookUpError(found);
    DWORD error = ERROR_SUCCESS;
    if (identity::MayChangeIdentity())
        error = SwitchTo(account, token);
    else if (account.uid != geteuid())
        error = ERROR_PRIVILEGE_NOT_HELD;
    identity::FreeIdentity(&account);
    return error;
}

void FreeToken(AccountToken* token) {
    identity::FreeIdentity(&token->previous);
    free(token);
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

// The log is the host's, whichever account the thread acts as: it is opened
// with the host's own file ids, so a request of any account can log, and no
// account can read the log or have its records put elsewhere.
int OpenLog(const char* path) {
    const identity::FileIds acting = identity::ActAsHost();
    int fd = -1;
    sys::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600, &fd);
    identity::ResumeFileIds(acting);
    return fd;
}

// One write per record, so that records of concurrent threads never interleave.
void WriteRecord(const char* record, size_t length) {
    const char* path = getenv("TAVCOMMON_LOG");
    const int fd = path != nullptr && *path != '\0' ? OpenLog(path) : STDERR_FILENO;
    if (fd < 0)
        return;
    size_t written = 0;
    sys::WriteSome(fd, record, length, &written);
    if (fd != STDERR_FILENO)
        sys::Close(fd);
}

} // namespace

// accountNumber1 and accountNumber2 (logon type and provider) mean nothing here and are ignored.
extern "C" int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token) {
    if (request == nullptr || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsThisMachine(request->accountText2))
        return Fail(ERROR_NO_SUCH_DOMAIN);
    AccountToken* granted = static_cast<AccountToken*>(calloc(1, sizeof(AccountToken)));
    if (granted == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // An absent account is the host's own: the thread keeps the identity it has.
    if (request->accountText1 != nullptr) {
        const DWORD error = TakeOnAccount(request->accountText1, granted);
        if (error != ERROR_SUCCESS) {
            FreeToken(granted);
            return Fail(error);
        }
    }
    *token = granted;
    return 1;
}

// Gives the thread back the identity it had before the token, and clears the variable.
// Leaves the last-error value as it was: a driver releases after setting its failure's reason.
extern "C" int TavCloseAndClearHandle(HANDLE* token) {
    const ErrorKeeper keeper;
    if (token == nullptr || *token == nullptr)
        return 0;
    AccountToken* held = static_cast<AccountToken*>(*token);
    const bool restored = !held->switched || identity::RestoreThreadIdentity(held->previous);
    FreeToken(held);
    *token = nullptr;
    return restored;
}

extern "C" int TavLog(const char* sourceFile, int line, DWORD error, const char* format, ...) {
    const ErrorKeeper keeper;
    va_list values;
    va_start(values, format);
    size_t length = 0;
    char* record = tavlog::NewRecord(StampNow(), sourceFile, line, error, format, values, &length);
    va_end(values);
    if (record == nullptr)
        return 0;
    WriteRecord(record, length);
    free(record);
    return 1;
}
