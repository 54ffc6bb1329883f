// SPDX-License-Identifier: MIT
/*
 * The common library as a Windows machine has it for a real run: tokens for
 * the accounts that the system can log on, and the log.
 *
 * A token stands for the account that a request runs as, and the calling
 * thread impersonates it until the release, while the host's other threads
 * keep their own identity. The token remembers the identity that the thread
 * had (a host may impersonate its own caller) and gives exactly that back,
 * to that thread, whichever thread releases it. An absent account leaves the
 * thread as it is; every named account, the process's own included, is
 * logged on with the request's user, domain, password, logon type and logon
 * provider. Only a host that sets TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON=1 has
 * its own account (by SID) served with a duplicate of the process's token.
 * The password is passed to the system only, never logged or kept.
 */
#include "TavCommon.h"
#include "rules.h"
#include "standin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using standin::ErrorKeeper;
using standin::Fail;

namespace {

// A SID buffer of the largest size a SID can have.
union AnySid {
    SID sid;
    BYTE bytes[SECURITY_MAX_SID_SIZE];
};

bool ProcessUser(AnySid* user) {
    HANDLE process = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process))
        return false;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    const BOOL known = GetTokenInformation(process, TokenUser, &info, sizeof info, &size);
    const DWORD error = GetLastError();
    CloseHandle(process);
    if (!known)
        return Fail(error) != 0;
    return CopySid(sizeof *user, user, info.user.User.Sid) != FALSE;
}

// The SID that the system gives the request's account name ("domain\\user", or the user alone).
bool AccountSid(const char* user, const char* domain, AnySid* sid) {
    char name[2 * 256 + 2];
    if (domain != nullptr && domain[0] != '\0' && strcmp(domain, ".") != 0)
        snprintf(name, sizeof name, "%s\\%s", domain, user);
    else if (domain != nullptr && strcmp(domain, ".") == 0) {
        char computer[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD size = sizeof computer;
        if (!GetComputerNameA(computer, &size))
            return false;
        snprintf(name, sizeof name, "%s\\%s", computer, user);
    } else
        snprintf(name, sizeof name, "%s", user);
    char referenced[256];
    DWORD sidSize = sizeof *sid, domainSize = sizeof referenced;
    SID_NAME_USE use;
    return LookupAccountNameA(NULL, name, sid, &sidSize, referenced, &domainSize, &use) != FALSE;
}

// A host's explicit choice: its own account served without a logon.
bool OwnAccountWithoutLogon() {
    char value[4];
    const DWORD length =
        GetEnvironmentVariableA("TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON", value, sizeof value);
    return length == 1 && value[0] == '1';
}

// The process's own account, compared by SID, not by name: only where the host opted in.
bool IsProcessAccount(const char* user, const char* domain) {
    if (user == nullptr || !OwnAccountWithoutLogon())
        return false;
    const ErrorKeeper keeper; // a name the system does not know is no reason of the request
    AnySid named, own;
    return AccountSid(user, domain, &named) && ProcessUser(&own) && EqualSid(&named, &own);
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

// Only the logons that give the named account's own local identity: interactive,
// network, batch, service and network with clear-text credentials. A logon for new
// credentials (9) keeps the caller's local identity and uses the account for the
// network only, so a request "as the account" would work on local files as the host.
bool GivesLocalIdentity(int32_t logonType) {
    switch (logonType) {
    case LOGON32_LOGON_INTERACTIVE:
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_BATCH:
    case LOGON32_LOGON_SERVICE:
    case LOGON32_LOGON_NETWORK_CLEARTEXT: return true;
    default: return false;
    }
}

bool LogOn(const UserTokenRequest& request, HANDLE* token) {
    if (!GivesLocalIdentity(request.accountNumber1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return LogonUserA(request.accountText1, request.accountText2, request.accountText3,
                      static_cast<DWORD>(request.accountNumber1),
                      static_cast<DWORD>(request.accountNumber2), token) != FALSE;
}

bool TokenFor(const UserTokenRequest& request, HANDLE* token) {
    if (IsProcessAccount(request.accountText1, request.accountText2))
        return DuplicateProcessToken(token);
    return LogOn(request, token);
}

// What a token of this library holds: the account's token that the thread
// impersonates (none for a request without a user), the token the thread had
// before (none is a valid answer), and the thread itself.
struct HeldToken {
    HANDLE impersonated;
    HANDLE previous;
    HANDLE owner;
};

void CloseIfOpen(HANDLE handle) {
    if (handle != NULL)
        CloseHandle(handle);
}

void FreeToken(HeldToken* held) {
    CloseIfOpen(held->impersonated);
    CloseIfOpen(held->previous);
    CloseIfOpen(held->owner);
    free(held);
}

// The thread's own token, as the process may open it, and a handle to the
// thread that outlives this call, so that any thread can put the token back.
bool RecordThread(HeldToken* held) {
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &held->previous)) {
        if (GetLastError() != ERROR_NO_TOKEN)
            return false;
        held->previous = NULL;
    }
    return DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                           &held->owner, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
}

DWORD TakeOnAccount(const UserTokenRequest& request, HeldToken* held) {
    if (!RecordThread(held) || !TokenFor(request, &held->impersonated))
        return GetLastError();
    if (!ImpersonateLoggedOnUser(held->impersonated))
        return GetLastError();
    return ERROR_SUCCESS;
}

tavlog::Stamp StampNow() {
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

// The log under the driver's own file rules: a path that names no file on a file system
// (a pipe, a device, "\\??\\..."), another account's link at its end, another account's
// file and a file with a second hard link are refused. A log that it makes is the host's
// alone (the host's account, the administrators and the system); every write lands at the
// end.
HANDLE CreateLogFile(const char* path) {
    DWORD error = ERROR_SUCCESS;
    HANDLE log = OpenLogForAppending(path, &error);
    SetLastError(error);
    return log;
}

// What went wrong with the thread's identity while the log was opened; 0 when nothing did.
struct IdentityTrouble {
    DWORD error;
    int line;
};

// The log is the host's, whichever account the thread acts as: it is opened
// as the process, so a request of any account can log and none can have its
// records put elsewhere. A thread whose token cannot be read is not switched
// at all, and its record is not written. Should the thread's token not go back
// on, the thread must not go on as the process: it is left with the anonymous
// identity, which may open nothing of anyone's, and the trouble is reported.
HANDLE OpenLog(const char* path, IdentityTrouble* trouble) {
    HANDLE acting = NULL;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &acting))
        return GetLastError() == ERROR_NO_TOKEN ? CreateLogFile(path) : INVALID_HANDLE_VALUE;
    if (!RevertToSelf()) {
        CloseHandle(acting);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE log = CreateLogFile(path);
    trouble->line = __LINE__ + 1;
    if (!SetThreadToken(NULL, acting)) {
        trouble->error = GetLastError();
        // A thread that could not become anonymous acts as the process: it writes nothing.
        if (!ImpersonateAnonymousToken(GetCurrentThread()) && log != INVALID_HANDLE_VALUE) {
            CloseHandle(log);
            log = INVALID_HANDLE_VALUE;
        }
    }
    CloseHandle(acting);
    return log;
}

void WriteTo(HANDLE log, const char* record, size_t length) {
    DWORD written = 0;
    WriteFile(log, record, static_cast<DWORD>(length), &written, NULL);
}

// A record of this library's own, for a failure that its caller cannot see.
void WriteOwnRecord(HANDLE log, int line, DWORD error, const char* format, ...) {
    va_list values;
    va_start(values, format);
    size_t length = 0;
    char* record =
        tavlog::NewRecord(StampNow(), "TavCommon.cpp", line, error, format, values, &length);
    va_end(values);
    if (record == nullptr)
        return;
    WriteTo(log, record, length);
    free(record);
}

// One write per record, so that records of concurrent threads never interleave.
// False when the thread's identity could not be given back after opening the log.
bool WriteRecord(const char* record, size_t length) {
    char* path = LogPath();
    const bool toFile = path != nullptr;
    IdentityTrouble trouble = {ERROR_SUCCESS, 0};
    HANDLE log = toFile ? OpenLog(path, &trouble) : GetStdHandle(STD_ERROR_HANDLE);
    free(path);
    if (log != INVALID_HANDLE_VALUE && log != NULL) {
        WriteTo(log, record, length);
        if (trouble.error != ERROR_SUCCESS)
            WriteOwnRecord(log, trouble.line, trouble.error,
                           "SetThreadToken(NULL, the request's token): the thread now acts as "
                           "the anonymous account");
        if (toFile)
            CloseHandle(log);
    }
    return trouble.error == ERROR_SUCCESS;
}

} // namespace

// This platform's part of the one TavLog (tavlog.cpp).
tavlog::Stamp tavlog::StampNow() {
    return ::StampNow();
}
bool tavlog::WriteRecord(const char* record, size_t length) {
    return ::WriteRecord(record, length);
}

extern "C" int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token) {
    if (request == nullptr || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    HeldToken* held = static_cast<HeldToken*>(calloc(1, sizeof(HeldToken)));
    if (held == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // An absent account is the host's current identity: the thread stays as it is.
    if (request->accountText1 != nullptr) {
        const DWORD error = TakeOnAccount(*request, held);
        if (error != ERROR_SUCCESS) {
            FreeToken(held);
            return Fail(error);
        }
    }
    *token = held;
    return 1;
}

// Puts back on the thread that took the token exactly the token it had before
// (none, when it had none), closes both and clears the variable. A restore that
// fails is logged and returns 0: the thread then still acts as the account.
// Leaves the last-error value as it was: a driver releases after setting its failure's reason.
extern "C" int TavCloseAndClearHandle(HANDLE* token) {
    const ErrorKeeper keeper;
    if (token == nullptr || *token == nullptr)
        return 0;
    HeldToken* held = static_cast<HeldToken*>(*token);
    *token = nullptr;
    const int restoreLine = __LINE__ + 2;
    const bool restored =
        held->impersonated == NULL || SetThreadToken(&held->owner, held->previous) != FALSE;
    if (!restored)
        TavLog("TavCommon.cpp", restoreLine, GetLastError(),
               "SetThreadToken(the owner thread, its previous token)");
    FreeToken(held);
    return restored;
}
