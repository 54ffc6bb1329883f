// SPDX-License-Identifier: MIT
// The temporary local account: made with a random password, logged on, given rights, and
// deleted with its rights at the end.
#define _CRT_RAND_S
#include "check.h"

#include <lm.h>
#include <ntsecapi.h>

#include <stdlib.h>
#include <string.h>

namespace check {

namespace {

std::string RandomPassword() {
    static const char* const classes[] = {"ABCDEFGHJKLMNPQRSTUVWXYZ", "abcdefghijkmnopqrstuvwxyz",
                                          "23456789", "#%+-.:=@_"};
    std::string password;
    for (int i = 0; i < 24; ++i) {
        const char* chars = classes[i % 4];
        unsigned int value = 0;
        rand_s(&value);
        password += chars[value % strlen(chars)];
    }
    return password;
}

bool IsDomainController() {
    OSVERSIONINFOEXA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    version.wProductType = VER_NT_DOMAIN_CONTROLLER;
    const DWORDLONG condition = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    return VerifyVersionInfoA(&version, VER_PRODUCT_TYPE, condition) != FALSE;
}

bool OpenPolicy(LSA_HANDLE* policy) {
    LSA_OBJECT_ATTRIBUTES attributes = {};
    return LsaOpenPolicy(NULL, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, policy) ==
           0;
}

} // namespace

bool MakeTempAccount(TempAccount* account) {
    if (IsDomainController()) {
        account->problem = "a domain controller has no local accounts";
        return false;
    }
    account->nameA = "bwcheck" + RandomHex(8);
    account->name = Wide(account->nameA);
    account->password = RandomPassword();
    const std::wstring password = Wide(account->password);
    USER_INFO_1 info = {};
    info.usri1_name = &account->name[0];
    info.usri1_password = const_cast<wchar_t*>(password.c_str());
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_comment = const_cast<wchar_t*>(L"brackwater-check: deleted when the check ends");
    info.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD | UF_PASSWD_CANT_CHANGE;
    DWORD wrongField = 0;
    const NET_API_STATUS status = NetUserAdd(NULL, 1, reinterpret_cast<BYTE*>(&info), &wrongField);
    if (status != NERR_Success) {
        account->problem = "NetUserAdd: error " + std::to_string(status) +
                           (status == ERROR_ACCESS_DENIED ? ", not an administrator" : "");
        return false;
    }
    account->made = true;
    AtCleanup([account] { DeleteTempAccount(account); });
    DWORD sidSize = sizeof account->sid.bytes;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountNameW(NULL, account->name.c_str(), account->sid.get(), &sidSize, domain,
                            &domainSize, &use)) {
        account->problem = LastErrorText("LookupAccountNameW");
        DeleteTempAccount(account);
        return false;
    }
    return true;
}

bool LogonIsReal(TempAccount* account) {
    if (account->logonIsReal < 0) {
        HANDLE token = NULL;
        const std::string wrong = account->password + "-not-it";
        const BOOL loggedOn = LogonUserA(account->nameA.c_str(), ".", wrong.c_str(),
                                         LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
        if (loggedOn)
            CloseHandle(token);
        account->logonIsReal = loggedOn ? 0 : 1;
    }
    return account->logonIsReal == 1;
}

// The account's rights go with it, and so does the account.
void DeleteTempAccount(TempAccount* account) {
    if (!account->made)
        return;
    account->made = false;
    LSA_HANDLE policy = NULL;
    if (OpenPolicy(&policy)) {
        LsaRemoveAccountRights(policy, account->sid.get(), TRUE, NULL, 0);
        LsaClose(policy);
    }
    NetUserDel(NULL, account->name.c_str());
}

bool GrantRight(const TempAccount& account, const wchar_t* right, std::string* problem) {
    LSA_HANDLE policy = NULL;
    if (!OpenPolicy(&policy)) {
        *problem = "LsaOpenPolicy failed";
        return false;
    }
    LSA_UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(right);
    name.Length = static_cast<USHORT>(wcslen(right) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    const NTSTATUS status = LsaAddAccountRights(policy, account.sid.get(), &name, 1);
    LsaClose(policy);
    if (status != 0)
        *problem = "LsaAddAccountRights: error " + std::to_string(LsaNtStatusToWinError(status));
    return status == 0;
}

ActingAs::ActingAs(const TempAccount& account, int logonType) {
    if (!LogonUserA(account.nameA.c_str(), ".", account.password.c_str(),
                    static_cast<DWORD>(logonType), LOGON32_PROVIDER_DEFAULT, &token_)) {
        error_ = GetLastError();
        token_ = NULL;
        return;
    }
    ok_ = ImpersonateLoggedOnUser(token_) != FALSE;
    if (!ok_)
        error_ = GetLastError();
}

ActingAs::~ActingAs() {
    if (ok_)
        RevertToSelf();
    if (token_ != NULL)
        CloseHandle(token_);
}

Account AccountOf(const TempAccount& account, int logonType) {
    Account named;
    named.user = account.nameA;
    named.domain = ".";
    named.password = account.password;
    named.logonType = std::to_string(logonType);
    return named;
}

// Where the temporary account works: a folder of the host's and the account's alone.
std::string AccountFolder(const Context& context) {
    const std::string folder = context.scratch.root + "\\account";
    if (Exists(folder))
        return folder;
    Sid host;
    ProcessSid(&host);
    if (!MakePrivateFolder(folder, {host.get(), context.account.sid.get()}))
        return "";
    return folder;
}

// True, with the reason, when the temporary account cannot be logged on for real here.
bool AccountLimit(Context& context, Limit* limit, std::string* detail) {
    if (!context.account.made) {
        *limit = Limit::NoTempAccount;
        *detail = context.account.problem;
        return true;
    }
    if (!LogonIsReal(&context.account)) {
        *limit = Limit::LogonStub;
        return true;
    }
    return false;
}

} // namespace check
