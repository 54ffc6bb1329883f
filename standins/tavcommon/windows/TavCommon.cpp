/*
 * The common library as a Windows machine has it for a real run: tokens for
 * the accounts that the system can log on, and the log.
 *
 * A token stands for the account that a request runs as, and the calling
 * thread impersonates it until the release, while the host's other threads
 * keep their own identity. An absent account, or the process's own, is
 * served with a duplicate of the process's token; any other account is
 * logged on with the request's user, domain, password, logon type and
 * logon provider. The password is passed to the system only, never logged
 * or kept.
 */
#include "TavCommon.h"
#include "standin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using standin::ErrorKeeper;
using standin::Fail;

namespace {

// The name and domain of the account that the process runs as.
struct Account {
    char name[256];
    char domain[256];
};

bool ProcessAccount(Account* account) {
    HANDLE process = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process))
        return false;
    union {
        TOKEN_USER user;
        char bytes[512];
    } info;
    DWORD size = 0;
    const BOOL known = GetTokenInformation(process, TokenUser, &info, sizeof info, &size);
    CloseHandle(process);
    if (!known)
        return false;
    DWORD nameSize = sizeof account->name;
    DWORD domainSize = sizeof account->domain;
    SID_NAME_USE use;
    return LookupAccountSidA(NULL, info.user.User.Sid, account->name, &nameSize, account->domain,
                             &domainSize, &use) != FALSE;
}

// "." names this machine; an absent or empty domain leaves the user name to decide.
bool SameDomain(const char* domain, const Account& own) {
    if (domain == nullptr || domain[0] == '\0')
        return true;
    if (strcmp(domain, ".") != 0)
        return lstrcmpiA(domain, own.domain) == 0;
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof computer;
    return GetComputerNameA(computer, &size) && lstrcmpiA(computer, own.domain) == 0;
}

// Account names are compared as Windows compares them, without regard to case.
bool IsProcessAccount(const char* user, const char* domain) {
    Account own;
    return ProcessAccount(&own) && lstrcmpiA(user, own.name) == 0 && SameDomain(domain, own);
}

// A token of the process's own account that a thread can impersonate.
bool DuplicateProcessToken(HANDLE* duplicate) {
    HANDLE process = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process))
        return false;
    const BOOL made = DuplicateTokenEx(process, TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE,
                                       NULL, SecurityImpersonation, TokenImpersonation, duplicate);
    const DWORD error = GetLastError();
    CloseHandle(process);
    SetLastError(error);
    return made != FALSE;
}

bool LogOn(const UserTokenRequest& request, HANDLE* token) {
    return LogonUserA(request.accountText1, request.accountText2, request.accountText3,
                      static_cast<DWORD>(request.accountNumber1),
                      static_cast<DWORD>(request.accountNumber2), token) != FALSE;
}

bool TokenFor(const UserTokenRequest& request, HANDLE* token) {
    if (request.accountText1 == nullptr ||
        IsProcessAccount(request.accountText1, request.accountText2))
        return DuplicateProcessToken(token);
    return LogOn(request, token);
}

} // namespace

tavlog::Stamp tavlog::StampNow() {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    return tavlog::Stamp{utc.wYear,
                         utc.wMonth,
                         utc.wDay,
                         utc.wHour,
                         utc.wMinute,
                         utc.wSecond,
                         utc.wMilliseconds,
                         static_cast<unsigned long>(GetCurrentProcessId()),
                         static_cast<unsigned long>(GetCurrentThreadId())};
}

namespace {

// The log file named by TAVCOMMON_LOG; null when none is named.
char* LogPath() {
    const DWORD size = GetEnvironmentVariableA("TAVCOMMON_LOG", NULL, 0);
    if (size <= 1)
        return nullptr;
    char* path = static_cast<char*>(malloc(size));
    if (path != nullptr && GetEnvironmentVariableA("TAVCOMMON_LOG", path, size) + 1 != size) {
        free(path);
        return nullptr;
    }
    return path;
}

// The log is the host's, whichever account the thread acts as: it is opened
// as the process, so a request of any account can log and none can have its
// records put elsewhere. Appending access makes every write land at the end.
HANDLE OpenLog(const char* path) {
    HANDLE acting = NULL;
    const bool impersonating =
        OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &acting) != FALSE;
    if (impersonating)
        RevertToSelf();
    HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (impersonating) {
        SetThreadToken(NULL, acting);
        CloseHandle(acting);
    }
    return log;
}

} // namespace

// One write per record, so that records of concurrent threads never interleave.
void tavlog::WriteRecord(const char* record, size_t length) {
    char* path = LogPath();
    const bool toFile = path != nullptr;
    HANDLE log = toFile ? OpenLog(path) : GetStdHandle(STD_ERROR_HANDLE);
    free(path);
    if (log == INVALID_HANDLE_VALUE || log == NULL)
        return;
    DWORD written = 0;
    WriteFile(log, record, static_cast<DWORD>(length), &written, NULL);
    if (toFile)
        CloseHandle(log);
}

extern "C" int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token) {
    if (request == nullptr || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    HANDLE granted = NULL;
    if (!TokenFor(*request, &granted))
        return 0;
    if (!ImpersonateLoggedOnUser(granted)) {
        const DWORD error = GetLastError();
        CloseHandle(granted);
        return Fail(error);
    }
    *token = granted;
    return 1;
}

// Gives the thread back its own identity, closes the token and clears the variable.
// Leaves the last-error value as it was: a driver releases after setting its failure's reason.
extern "C" int TavCloseAndClearHandle(HANDLE* token) {
    const ErrorKeeper keeper;
    if (token == nullptr || *token == nullptr)
        return 0;
    const BOOL reverted = RevertToSelf();
    CloseHandle(*token);
    *token = nullptr;
    return reverted != FALSE;
}
