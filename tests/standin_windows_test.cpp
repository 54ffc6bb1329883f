// SPDX-License-Identifier: MIT
// The stand-in TavCommon.dll as a host on Windows meets it: a token gives the
// thread that took it back exactly the identity it had, whichever thread
// releases it; only logons that give the account's own local identity are
// made; the log is opened as the process and is the host's alone, under the
// driver's file rules.
#include "driver_host.h"
#include "TavCommon.h"
#include "rules.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The calling thread's token, by its identity (TokenStatistics' TokenId), or none.
struct ThreadToken {
    bool present = false;
    LUID id = {};
    bool operator==(const ThreadToken& other) const {
        return present == other.present &&
               (!present || (id.LowPart == other.id.LowPart && id.HighPart == other.id.HighPart));
    }
};

std::ostream& operator<<(std::ostream& out, const ThreadToken& token) {
    if (!token.present)
        return out << "no token";
    return out << "token " << token.id.HighPart << ":" << token.id.LowPart;
}

ThreadToken CurrentThreadToken() {
    ThreadToken current;
    HANDLE token = NULL;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
        return current;
    }
    TOKEN_STATISTICS statistics;
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size));
    CloseHandle(token);
    current.present = true;
    current.id = statistics.TokenId;
    return current;
}

std::string OwnUser() {
    char name[256];
    DWORD size = sizeof name;
    EXPECT_TRUE(GetUserNameA(name, &size));
    return name;
}

struct AccountRequest {
    std::string user;
    bool absent = false;
    int logonType = LOGON32_LOGON_INTERACTIVE;

    UserTokenRequest Record() const {
        UserTokenRequest request = {};
        request.accountText1 = absent ? nullptr : user.c_str();
        request.accountText3 = "not a password";
        request.accountNumber1 = logonType;
        request.requesterName = "FILECOPY";
        request.flag = 1;
        return request;
    }
};

// The host's explicit choice to have its own account served without a logon, for one test:
// Wine's logon gives no token that a thread can impersonate.
struct OwnAccountWithoutLogon {
    OwnAccountWithoutLogon() {
        SetEnvironmentVariableA("TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON", "1");
    }
    ~OwnAccountWithoutLogon() {
        SetEnvironmentVariableA("TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON", NULL);
    }
};

// Without that choice the process's own account takes a logon like any other: a wrong
// password (here under any name the system gives the account) is no way to the host's token.
TEST(StandInTokenTest, OwnAccountTakesALogonLikeAnyOther) {
    for (const char* optIn : {static_cast<const char*>(nullptr), "0", "yes"}) {
        SetEnvironmentVariableA("TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON", optIn);
        for (int logonType : {LOGON32_LOGON_INTERACTIVE, LOGON32_LOGON_NETWORK}) {
            AccountRequest account{OwnUser(), false, logonType};
            UserTokenRequest request = account.Record();
            HANDLE token = NULL;
            EXPECT_EQ(TavGetImpersonateUserToken(&request, &token), 0)
                << "opt-in " << (optIn ? optIn : "unset") << ", logon type " << logonType;
            EXPECT_NE(GetLastError(), 0u);
            EXPECT_EQ(token, nullptr);
            EXPECT_EQ(CurrentThreadToken(), ThreadToken{}) << "the thread acts as another";
        }
    }
    SetEnvironmentVariableA("TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON", NULL);
}

TEST(StandInTokenTest, ReleaseGivesTheThreadBackExactlyTheTokenItHad) {
    const OwnAccountWithoutLogon optIn;
    const struct {
        const char* what;
        bool noUser;
        bool hostImpersonates; // the host acts as its own caller when it calls the driver
    } cases[] = {
        {"no user, host as itself",         true,  false},
        {"no user, host impersonating",     true,  true },
        {"own account, host as itself",     false, false},
        {"own account, host impersonating", false, true },
    };
    for (const auto& c : cases) {
        if (c.hostImpersonates) {
            ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation)) << c.what;
        }
        const ThreadToken before = CurrentThreadToken();
        AccountRequest account{OwnUser(), c.noUser};
        UserTokenRequest request = account.Record();
        HANDLE token = NULL;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1)
            << c.what << ": error " << GetLastError();
        const ThreadToken during = CurrentThreadToken();
        if (c.noUser) {
            EXPECT_EQ(during, before) << c.what << ": a request without a user changed the thread";
        } else {
            EXPECT_TRUE(during.present && !(during == before)) << c.what << ": " << during;
        }

        SetLastError(1234);
        EXPECT_EQ(TavCloseAndClearHandle(&token), 1) << c.what;
        EXPECT_EQ(GetLastError(), 1234u) << c.what;
        EXPECT_EQ(token, nullptr) << c.what;
        EXPECT_EQ(CurrentThreadToken(), before) << c.what;
        RevertToSelf();
    }
}

TEST(StandInTokenTest, ReleaseOnAnotherThreadRestoresTheThreadThatTookIt) {
    const OwnAccountWithoutLogon optIn;
    AccountRequest account{OwnUser()};
    UserTokenRequest request = account.Record();
    HANDLE token = NULL;
    ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1) << "error " << GetLastError();
    ASSERT_TRUE(CurrentThreadToken().present);

    ThreadToken releaserBefore, releaserAfter;
    int released = -1;
    std::thread releaser([&] {
        ImpersonateSelf(SecurityImpersonation);
        releaserBefore = CurrentThreadToken();
        released = TavCloseAndClearHandle(&token);
        releaserAfter = CurrentThreadToken();
        RevertToSelf();
    });
    releaser.join();
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(releaserBefore.present);
    EXPECT_EQ(releaserAfter, releaserBefore) << "the releasing thread's own identity changed";
    EXPECT_EQ(CurrentThreadToken(), ThreadToken{}) << "the thread that took the token keeps it";
}

// A logon for new credentials (9) keeps the caller's local identity; the
// others are no logon types for LogonUserA. None reaches the system, and the
// thread stays as it was.
TEST(StandInTokenTest, LogonTypesWithoutTheAccountsLocalIdentityAreRefused) {
    for (int logonType : {0, 1, 6, 7, 9, 10, 11, -1}) {
        AccountRequest account{"brackwater-nobody", false, logonType};
        UserTokenRequest request = account.Record();
        HANDLE token = NULL;
        EXPECT_EQ(TavGetImpersonateUserToken(&request, &token), 0) << logonType;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << logonType;
        EXPECT_EQ(token, nullptr) << logonType;
        EXPECT_EQ(CurrentThreadToken(), ThreadToken{}) << logonType;
    }
    // An interactive logon is passed to the system, which decides.
    AccountRequest account{"brackwater-nobody", false, LOGON32_LOGON_INTERACTIVE};
    UserTokenRequest request = account.Record();
    HANDLE token = NULL;
    if (TavGetImpersonateUserToken(&request, &token) == 0) {
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    } else {
        TavCloseAndClearHandle(&token);
    }
}

// Whether the SID is one of the log's three owners.
bool IsLogOwner(PSID sid, PSID host) {
    BYTE administrators[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &size);
    size = sizeof system;
    CreateWellKnownSid(WinLocalSystemSid, NULL, system, &size);
    return EqualSid(sid, host) || EqualSid(sid, administrators) || EqualSid(sid, system);
}

// The log: written as the process while the thread acts as the request's
// account, which it still does afterwards; a log that it makes grants the
// host's account, the administrators and the system, and no one else.
TEST(StandInLogTest, LogIsWrittenAsTheProcessAndIsTheHostsAlone) {
    const OwnAccountWithoutLogon optIn;
    host::ScratchFolder scratch;
    const fs::path log = scratch / "tavcommon.log";
    ASSERT_TRUE(SetEnvironmentVariableA("TAVCOMMON_LOG", log.string().c_str()));
    AccountRequest account{OwnUser()};
    UserTokenRequest request = account.Record();
    HANDLE token = NULL;
    ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1) << "error " << GetLastError();
    const ThreadToken during = CurrentThreadToken();
    SetLastError(4321);
    EXPECT_EQ(TavLog("Brackwater.cpp", 7, 2, "CopyFile(\"%s\")", "a"), 1);
    EXPECT_EQ(GetLastError(), 4321u);
    EXPECT_EQ(CurrentThreadToken(), during) << "the log call changed the thread's identity";
    TavCloseAndClearHandle(&token);
    SetEnvironmentVariableA("TAVCOMMON_LOG", NULL);
    EXPECT_NE(host::ReadFile(log).find("Brackwater.cpp:7 error=2 CopyFile(\"a\")\n"),
              std::string::npos);

    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    ASSERT_EQ(GetNamedSecurityInfoA(log.string().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    NULL, NULL, &dacl, NULL, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE process = NULL;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } host;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(process, TokenUser, &host, sizeof host, &size));
    CloseHandle(process);
    ASSERT_NE(dacl, nullptr) << "a null DACL grants everyone everything";
    bool hostGranted = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = NULL;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = &ace->SidStart;
        EXPECT_TRUE(IsLogOwner(sid, host.user.User.Sid))
            << "ACE " << i << " grants another account";
        hostGranted = hostGranted || EqualSid(sid, host.user.User.Sid);
    }
    EXPECT_TRUE(hostGranted);
    // Wine keeps no security descriptor of a file: it answers from the Unix mode it made.
    if (!host::UnderWine()) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder's access was inherited";
    }
    LocalFree(descriptor);
}

// The log under the driver's file rules: a pipe, by its device name and by the object
// namespace's, is never opened (its server still waits for its first client), and a file of
// two links is never written. (Wine has one account: another account's link or file at the
// log's path cannot be shown here.)
TEST(StandInLogTest, LogThatNamesNoPlainFileOfTheHostsIsRefused) {
    host::ScratchFolder scratch;
    const std::string name = "pipe\\brackwater-log-" + std::to_string(GetCurrentProcessId());
    const fs::path victim = scratch / "victim.txt", linked = scratch / "linked.log";
    { std::ofstream(victim, std::ios::binary) << "kept\n"; }
    ASSERT_TRUE(CreateHardLinkA(linked.string().c_str(), victim.string().c_str(), NULL));
    for (const std::string& log : {"\\\\.\\" + name, "\\?\?\\" + name, linked.string()}) {
        SCOPED_TRACE(log);
        HANDLE server = CreateNamedPipeA(("\\\\.\\" + name).c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, NULL);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(SetEnvironmentVariableA("TAVCOMMON_LOG", log.c_str()));
        TavLog("Brackwater.cpp", 7, 2, "CopyFile(\"%s\")", "a");
        SetEnvironmentVariableA("TAVCOMMON_LOG", NULL);
        EXPECT_FALSE(ConnectNamedPipe(server, NULL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING)) << "a client came";
        CloseHandle(server);
        EXPECT_EQ(host::ReadFile(victim), "kept\n");
    }
}

// A log that its maker holds for reading back (tavres's private log) takes the records of
// the stand-in and of any common library that opens it by name as fopen does, and they are
// read back through the maker's handle.
TEST(StandInLogTest, LogHeldForReadingBackTakesEveryLibrarysRecords) {
    host::ScratchFolder scratch;
    const fs::path log = scratch / "held.log";
    DWORD error = ERROR_SUCCESS;
    HANDLE held = CreateLogForReadingBack(log.string().c_str(), &error);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << error;
    ASSERT_TRUE(SetEnvironmentVariableA("TAVCOMMON_LOG", log.string().c_str()));
    TavLog("Brackwater.cpp", 7, 2, "CopyFile(\"%s\")", "a");
    SetEnvironmentVariableA("TAVCOMMON_LOG", NULL);
    FILE* peer = fopen(log.string().c_str(), "ab");
    ASSERT_NE(peer, nullptr) << "a library that opens the log as fopen does was shut out";
    fputs("peer\n", peer);
    fclose(peer);
    char records[4096];
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(held, records, sizeof records, &got, NULL)) << GetLastError();
    const std::string read(records, got);
    EXPECT_NE(read.find("Brackwater.cpp:7 error=2 CopyFile(\"a\")\n"), std::string::npos) << read;
    EXPECT_NE(read.find("peer\n"), std::string::npos) << read;
    CloseHandle(held);
}

} // namespace
