// SPDX-License-Identifier: MIT
// The common library's stand-in on this machine, called as a driver calls it:
// tokens for the accounts of the local user database, the thread identity
// that a token carries, and the log.
#include "driver_host.h"
#include "skips.h"
#include "syscall_faults.h"
#include "TavCommon.h"
#include "thread_identity.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <stddef.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

// The user database as the C library answers it, unless a test has the
// stand-in's lookups answered otherwise (a database that fails as no real
// one does on demand). The program's own definitions come first for the
// stand-in, which this program links.
std::function<int(passwd**)> passwdAnswer;        // given the entry found, when set
std::function<int(gid_t*, int*)> groupListAnswer; // given the list and its count, when set

extern "C" int getpwnam_r(const char* name, passwd* entry, char* buffer, size_t size,
                          passwd** found) {
    if (passwdAnswer)
        return passwdAnswer(found);
    using Lookup = int (*)(const char*, passwd*, char*, size_t, passwd**);
    static const Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getpwnam_r"));
    return real(name, entry, buffer, size, found);
}

extern "C" int getgrouplist(const char* user, gid_t group, gid_t* groups, int* count) {
    if (groupListAnswer)
        return groupListAnswer(groups, count);
    using Lookup = int (*)(const char*, gid_t, gid_t*, int*);
    static const Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getgrouplist"));
    return real(user, group, groups, count);
}

namespace {

namespace fs = std::filesystem;

const char SECRET[] = "Pa55-never-written";
const DWORD UNTOUCHED = 0xBEEF;

UserTokenRequest TokenRequest(const char* user, const char* domain) {
    // The account numbers mean nothing to this library; odd values must not matter.
    return UserTokenRequest{user, domain, SECRET, -7, 12345, "FILECOPY", 1};
}

std::vector<std::string> Fields(const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
        fields.push_back(word);
    return fields;
}

// The filesystem id: the last of the real, effective, saved and filesystem ids.
std::string FileId(const std::string& idsLine) {
    const std::vector<std::string> fields = Fields(idsLine);
    return fields.size() == 4 ? fields[3] : "";
}

// The real, effective and saved ids, which a token never changes.
std::string ProcessIds(const std::string& idsLine) {
    const std::vector<std::string> fields = Fields(idsLine);
    return fields.size() == 4 ? fields[0] + " " + fields[1] + " " + fields[2] : "";
}

std::set<std::string> GroupsOf(const ids::Account& account) {
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    getgrouplist(account.name.c_str(), account.gid, groups.data(), &count);
    std::set<std::string> names;
    for (int i = 0; i < count && i < static_cast<int>(groups.size()); ++i)
        names.insert(std::to_string(groups[i]));
    return names;
}

std::set<std::string> GroupsShown(const ids::ThreadIds& shown) {
    const std::vector<std::string> fields = Fields(shown.groups);
    return std::set<std::string>(fields.begin(), fields.end());
}

// ---- Tokens ---------------------------------------------------------------

struct TokenCase {
    const char* what;
    bool ownName; // the user is the process's own account, by name
    const char* user;
    const char* domain;
    int result;
    DWORD error; // the last-error value afterwards (untouched when granted)
};

const TokenCase TOKEN_CASES[] = {
    {"own account, absent",            false, nullptr,                nullptr,     1, UNTOUCHED           },
    {"own account by name",            true,  nullptr,                nullptr,     1, UNTOUCHED           },
    {"own account, empty domain",      true,  nullptr,                "",          1, UNTOUCHED           },
    {"own account, this machine",      true,  nullptr,                ".",         1, UNTOUCHED           },
    {"unknown account",                false, "no-such-account-7f3a", nullptr,     0, ERROR_LOGON_FAILURE },
    {"empty account name",             false, "",                     nullptr,     0, ERROR_LOGON_FAILURE },
    {"foreign domain",                 true,  nullptr,                "ELSEWHERE", 0, ERROR_NO_SUCH_DOMAIN},
    {"foreign domain, absent account", false, nullptr,                "ELSEWHERE", 0, ERROR_NO_SUCH_DOMAIN},
};

// Asks for a token and gives it back; the thread is as it was afterwards.
void ExpectTokenCase(const TokenCase& c, const std::string& ownName) {
    SCOPED_TRACE(c.what);
    const ids::ThreadIds before = ids::OfThisThread();
    UserTokenRequest request = TokenRequest(c.ownName ? ownName.c_str() : c.user, c.domain);
    HANDLE token = nullptr;
    SetLastError(UNTOUCHED);
    ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.result == 0) {
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(ids::OfThisThread(), before);
        return;
    }
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(ids::OfThisThread(), before);
}

TEST(TokenTest, AccountsOfThisMachineAreGrantedOthersRefusedWithTheirCodes) {
    const std::string own = ids::OwnAccountName();
    ASSERT_FALSE(own.empty());
    for (const TokenCase& c : TOKEN_CASES)
        ExpectTokenCase(c, own);
}

// Runs the lookup of an account in a child whose opens the kernel refuses with
// err (a sandbox's filter); the child's exit status is the token request's
// last-error value, or 255 when no filter could be set up.
int TokenRequestWithOpensRefused(const char* user, int err) {
    const pid_t child = fork();
    if (child == 0) {
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
#ifdef __NR_open
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 1),
#else // only openat on this architecture
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
#endif
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            _exit(255);
        UserTokenRequest request = TokenRequest(user, nullptr);
        HANDLE token = nullptr;
        if (TavGetImpersonateUserToken(&request, &token) != 0)
            _exit(0);
        _exit(static_cast<int>(GetLastError() & 0xFF));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A user database that cannot be read fails the request with its reason,
// never as an unknown account (1326): here a sandbox refuses its opens.
TEST(TokenTest, AUserDatabaseThatIsRefusedKeepsItsReason) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the filter here is written for x86-64's system call numbers";
#endif
    const struct {
        int err;
        DWORD error;
    } cases[] = {
        {EPERM,  ERROR_ACCESS_DENIED      },
        {EACCES, ERROR_ACCESS_DENIED      },
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EIO,    ERROR_IO_DEVICE          },
        {ENOENT, ERROR_FILE_NOT_FOUND     }, // a database that is not there
    };
    for (const auto& c : cases) {
        const int result = TokenRequestWithOpensRefused("nobody", c.err);
        if (result == 255)
            GTEST_SKIP() << "this machine gives the test no system call filter";
        EXPECT_EQ(static_cast<DWORD>(result), c.error & 0xFF) << strerror(c.err);
    }
}

TEST(TokenTest, WithoutThePrivilegeOnlyTheOwnAccountIsGranted) {
    const std::string own = ids::OwnAccountName();
    const std::string other = ids::OtherAccountName();
    ids::RunWithoutPrivilege([&] {
        const TokenCase refused = {"another account", false, other.c_str(),
                                   nullptr,           0,     ERROR_PRIVILEGE_NOT_HELD};
        ExpectTokenCase(refused, own);
        for (const TokenCase& c : TOKEN_CASES)
            ExpectTokenCase(c, own);
    });
}

// A database that answers "no entry" is an unknown account (1326) only while
// the process can open a file: with every descriptor taken, the answer may
// be that of a later source after the first could not be read, and the
// request fails with 4. The lists of groups that the database could not read
// whole (no descriptor, no memory) fail with their reasons too, never as a
// shorter list. In a child, whose descriptor table is its own.
TEST(TokenTest, AUserDatabaseThatCannotAnswerWholeIsNoUnknownAccount) {
    const struct {
        const char* what;
        int passwdErr;        // the database's answer: its error, or -1 for no entry, 0 as it is
        bool descriptorsFull; // every descriptor of the process taken
        int groupsErr;        // the group list: its errno (0: as the database has it)
        bool groupsFail;      // ... and it returns -1 without asking for more room
        DWORD error;
    } cases[] = {
        {"no entry, descriptors free",             -1,     false, 0,      false, ERROR_LOGON_FAILURE      },
        {"no entry, no descriptor free",           -1,     true,  0,      false, ERROR_TOO_MANY_OPEN_FILES},
        {"a database that is not there",           ENOENT, false, 0,      false, ERROR_FILE_NOT_FOUND     },
        {"the groups without a descriptor",        0,      false, EMFILE, false, ERROR_TOO_MANY_OPEN_FILES},
        {"the groups without memory",              0,      false, ENOMEM, false, ERROR_NOT_ENOUGH_MEMORY  },
        {"the group list failing, no memory",      0,      false, 0,      true,  ERROR_NOT_ENOUGH_MEMORY  },
        {"the group list failing, its own reason", 0,      false, ENFILE, true,
         ERROR_TOO_MANY_OPEN_FILES                                                                        },
    };
    for (const auto& c : cases) {
        const pid_t child = fork();
        if (child == 0) {
            if (c.passwdErr != 0)
                passwdAnswer = [&c](passwd** found) {
                    *found = nullptr;
                    return c.passwdErr > 0 ? c.passwdErr : 0;
                };
            if (c.groupsErr != 0 || c.groupsFail)
                groupListAnswer = [&c](gid_t* groups, int* count) {
                    groups[0] = 65534;
                    errno = c.groupsErr;
                    if (c.groupsFail)
                        return -1; // the count as it was: no larger list asked for
                    *count = 1;
                    return 1;
                };
            if (c.descriptorsFull)
                while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
                }
            UserTokenRequest request = TokenRequest("nobody", nullptr);
            HANDLE token = nullptr;
            if (TavGetImpersonateUserToken(&request, &token) != 0)
                _exit(0);
            _exit(static_cast<int>(GetLastError() & 0xFF));
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.error & 0xFF) << c.what;
    }
}

TEST(TokenTest, ReleaseClearsTheVariableAndKeepsLastErrorAndErrno) {
    UserTokenRequest request = TokenRequest(nullptr, nullptr);
    HANDLE token = nullptr;
    ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);

    SetLastError(ERROR_FILE_NOT_FOUND);
    errno = EDOM;
    EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(errno, EDOM);

    EXPECT_EQ(TavCloseAndClearHandle(&token), 0) << "a cleared variable holds no token";
    EXPECT_EQ(TavCloseAndClearHandle(nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Runs an action once: when told to, or at the end of the scope.
class OnExit {
  public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    ~OnExit() { Now(); }
    void Now() {
        if (action_)
            action_();
        action_ = nullptr;
    }

  private:
    std::function<void()> action_;
};

// A thread that holds a token acts as the account on the file system; the
// process's ids and every other thread stay as they were.
TEST(TokenTest, ATokenSwitchesTheCallingThreadAloneAndNests) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::Account nobody;
    ASSERT_TRUE(ids::FindAccount("nobody", &nobody));
    const ids::ThreadIds mainBefore = ids::OfThisThread();
    host::ScratchFolder scratch;
    fs::permissions(scratch.path(), fs::perms::all); // nobody may create a file here

    std::promise<void> switched, checked;
    std::thread worker([&] {
        OnExit signal([&] { switched.set_value(); }); // also when an assertion ends the work
        const ids::ThreadIds before = ids::OfThisThread();
        UserTokenRequest asNobody = TokenRequest("nobody", nullptr);
        HANDLE outer = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&asNobody, &outer), 1);
        const ids::ThreadIds acting = ids::OfThisThread();
        EXPECT_EQ(FileId(acting.uid), std::to_string(nobody.uid));
        EXPECT_EQ(FileId(acting.gid), std::to_string(nobody.gid));
        EXPECT_EQ(GroupsShown(acting), GroupsOf(nobody));
        EXPECT_EQ(ProcessIds(acting.uid), ProcessIds(before.uid));
        EXPECT_EQ(ProcessIds(acting.gid), ProcessIds(before.gid));
        host::WriteFile(scratch / "made-as-nobody", "x");
        struct stat made;
        ASSERT_EQ(stat((scratch / "made-as-nobody").c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, nobody.uid);
        EXPECT_EQ(made.st_gid, nobody.gid);

        UserTokenRequest asRoot = TokenRequest("root", nullptr);
        HANDLE inner = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&asRoot, &inner), 1);
        EXPECT_EQ(FileId(ids::OfThisThread().uid), "0");
        EXPECT_EQ(TavCloseAndClearHandle(&inner), 1);
        EXPECT_EQ(ids::OfThisThread(), acting) << "the inner token gives back the outer account";

        signal.Now();
        checked.get_future().wait();
        EXPECT_EQ(TavCloseAndClearHandle(&outer), 1);
        EXPECT_EQ(ids::OfThisThread(), before);
    });
    switched.get_future().wait();
    EXPECT_EQ(ids::OfThisThread(), mainBefore) << "another thread's token changed this thread";
    checked.set_value();
    worker.join();
    EXPECT_EQ(ids::OfThisThread(), mainBefore);
}

// A release that the kernel refuses in part (here the groups: the thread gave up
// CAP_SETGID while it held the token) is reported. The ids that the kernel let
// back are the thread's own, the groups stay the account's, and no capability
// comes into effect that the thread had put down, though the kernel raises
// them when the file user id comes back to 0.
TEST(TokenTest, AReleaseRefusedInPartIsReportedAndPutsNothingBackInEffect) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::Account nobody;
    ASSERT_TRUE(ids::FindAccount("nobody", &nobody));
    ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
        const ids::ThreadIds before = ids::OfThisThread();
        const uint64_t effectiveBefore = ids::EffectiveCapabilities();
        UserTokenRequest request = TokenRequest("nobody", nullptr);
        HANDLE token = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
        ASSERT_TRUE(ids::GiveUp(ids::Capability(CAP_SETGID)));
        EXPECT_EQ(TavCloseAndClearHandle(&token), 0);
        EXPECT_EQ(token, nullptr);
        const ids::ThreadIds after = ids::OfThisThread();
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(GroupsShown(after), GroupsOf(nobody));
        EXPECT_EQ(ids::EffectiveCapabilities(), effectiveBefore & ~ids::Capability(CAP_SETGID))
            << "only what was in effect before, less what the thread gave up";
    });
}

// While a token of another account is held the thread has nothing in effect,
// not only the file capabilities (CAP_SYS_PTRACE and the rest too); a token of
// the process's own account keeps what the thread had. The release gives back
// exactly what was there, whatever the thread had put down.
TEST(TokenTest, AnotherAccountsTokenHoldsNoCapabilityInEffect) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    const uint64_t down[] = {0, ids::FILE_ACCESS_CAPABILITIES, ids::Capability(CAP_SYS_PTRACE)};
    for (uint64_t putDown : down) {
        ids::RunWithout(putDown, [&] {
            const ids::ThreadIds before = ids::OfThisThread();
            const uint64_t effective = ids::EffectiveCapabilities();
            for (const char* user : {"nobody", "root"}) {
                SCOPED_TRACE(std::string(user) + ", put down " + std::to_string(putDown));
                UserTokenRequest request = TokenRequest(user, nullptr);
                HANDLE token = nullptr;
                ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
                EXPECT_EQ(ids::EffectiveCapabilities(), strcmp(user, "root") == 0 ? effective : 0u);
                EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
                EXPECT_EQ(ids::OfThisThread(), before);
            }
        });
    }
}

// A thread with only one of CAP_SETUID and CAP_SETGID in effect may not change
// identities: another account is refused with 1314 and the thread is as it
// was; its own account is granted without a switch.
TEST(TokenTest, HalfThePrivilegeToChangeIdentitiesIsNone) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    for (int missing : {CAP_SETUID, CAP_SETGID}) {
        ids::RunWithout(ids::Capability(missing), [&] {
            SCOPED_TRACE(missing == CAP_SETUID ? "without CAP_SETUID" : "without CAP_SETGID");
            const ids::ThreadIds before = ids::OfThisThread();
            UserTokenRequest asNobody = TokenRequest("nobody", nullptr);
            HANDLE token = nullptr;
            SetLastError(UNTOUCHED);
            EXPECT_EQ(TavGetImpersonateUserToken(&asNobody, &token), 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
            EXPECT_EQ(token, nullptr);
            EXPECT_EQ(ids::OfThisThread(), before);
            UserTokenRequest asRoot = TokenRequest("root", nullptr);
            ASSERT_EQ(TavGetImpersonateUserToken(&asRoot, &token), 1);
            EXPECT_EQ(ids::OfThisThread(), before);
            EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
            EXPECT_EQ(ids::OfThisThread(), before);
        });
    }
}

// The kernel refusing to set capabilities (a filter on capset) from any of its
// calls on, while a request as nobody runs. Refused within the switch, the
// request fails with the thread's ids as they were. Refused while the token
// is held (the filter comes meanwhile), the request succeeds only with the
// thread exactly as before; else it fails with the release's reason, and a
// thread that could not be given back is nobody's with nothing in effect but
// what changing ids takes: never root with a capability that it had put down.
TEST(TokenTest, ARequestWhoseCapabilitiesTheKernelStopsSettingFailsSafely) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::Account nobody;
    ASSERT_TRUE(ids::FindAccount("nobody", &nobody));
    host::ScratchFolder scratch;
    fs::permissions(scratch.path(), fs::perms::all);
    const fs::path source = scratch / "source", temp = scratch / "temp";
    host::WriteFile(source, "readable by all");
    fs::create_directory(temp);
    fs::permissions(temp, fs::perms::all);
    setenv("TAVCOMMON_LOG", (scratch / "log").c_str(), 1);
    auto request = [&](const char* mode) {
        return host::Request::Copy(scratch / "response", temp, source)
            .Set(3, mode)
            .Set(5, (scratch / "probe").string())
            .Set(6, "nobody");
    };
    const uint64_t identityCapabilities = ids::Capability(CAP_SETUID) | ids::Capability(CAP_SETGID);
    faults::Injector injector;
    for (const char* mode : {"1", "0"}) {
        uint64_t switching = 0, calls = 0;
        ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
            UserTokenRequest asNobody = TokenRequest("nobody", nullptr);
            HANDLE token = nullptr;
            injector.Reset();
            ASSERT_EQ(TavGetImpersonateUserToken(&asNobody, &token), 1);
            switching = injector.CountOf(faults::Call::capset);
            EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
            injector.Reset();
            EXPECT_EQ(request(mode).Run(), 1) << mode;
            calls = injector.CountOf(faults::Call::capset);
        });
        EXPECT_GT(calls, switching) << mode;
        // Each on a thread of its own: a thread that a failed release left as nobody ends.
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::string("mode ") + mode + ", capset " + std::to_string(nth) + " on");
            ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
                const ids::ThreadIds before = ids::OfThisThread();
                const uint64_t effective = ids::EffectiveCapabilities();
                host::Request refused = request(mode);
                injector.Reset();
                injector.Plan(faults::Step{faults::Call::capset, nth},
                              faults::Fault::FailingFromNowOn(EPERM));
                const int result = refused.Run();
                injector.Reset();
                const ids::ThreadIds after = ids::OfThisThread();
                if (nth <= switching) {
                    EXPECT_EQ(result, 0);
                    EXPECT_EQ(refused.lastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
                    EXPECT_EQ(after.uid, before.uid);
                    EXPECT_EQ(after.gid, before.gid);
                    EXPECT_EQ(after.groups, before.groups);
                    return;
                }
                EXPECT_EQ(ids::EffectiveCapabilities() & ~effective, 0u) << after;
                if (result == 1) {
                    EXPECT_EQ(after, before);
                    return;
                }
                EXPECT_EQ(refused.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
                if (after != before) {
                    EXPECT_EQ(FileId(after.uid), std::to_string(nobody.uid)) << after;
                    EXPECT_EQ(ids::EffectiveCapabilities() & ~identityCapabilities, 0u) << after;
                }
            });
        }
    }
    unsetenv("TAVCOMMON_LOG");
}

// A release whose groups the kernel refuses (the first refusal among its
// steps) returns 0 with that reason: the ids come back, the groups stay the
// account's, and the capabilities are as before.
TEST(TokenTest, AReleaseWhoseGroupsAreRefusedReportsTheirReason) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::Account nobody;
    ASSERT_TRUE(ids::FindAccount("nobody", &nobody));
    faults::Injector injector;
    ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
        const ids::ThreadIds before = ids::OfThisThread();
        const uint64_t effective = ids::EffectiveCapabilities();
        UserTokenRequest request = TokenRequest("nobody", nullptr);
        HANDLE token = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
        injector.Reset();
        injector.Plan(faults::Step{faults::Call::set_thread_groups, 1},
                      faults::Fault::Failing(EIO));
        SetLastError(UNTOUCHED);
        EXPECT_EQ(TavCloseAndClearHandle(&token), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
        const ids::ThreadIds after = ids::OfThisThread();
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(GroupsShown(after), GroupsOf(nobody));
        EXPECT_EQ(ids::EffectiveCapabilities(), effective);
    });
}

// A release whose file user id the kernel refuses leaves the thread the
// account's wholly (ids and groups) with nothing in effect, not even what
// the release raised to change ids, and fails with 5.
TEST(TokenTest, AReleaseWhoseUserIdIsRefusedLeavesTheAccountWithNothingInEffect) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    faults::Injector injector;
    ids::RunWithout(0, [&] {
        UserTokenRequest request = TokenRequest("nobody", nullptr);
        HANDLE token = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
        const ids::ThreadIds account = ids::OfThisThread();
        injector.Reset();
        injector.Plan(faults::Step{faults::Call::setfsuid, 1}, faults::Fault::Failing(EPERM));
        EXPECT_EQ(TavCloseAndClearHandle(&token), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(ids::OfThisThread(), account);
        EXPECT_EQ(ids::EffectiveCapabilities(), 0u);
    });
}

// A release whose capabilities the kernel will not set back, where what is
// in effect then cannot even be read: the thread is taken for one that keeps
// a capability it had down, and goes back to the account's ids.
TEST(TokenTest, AReleaseThatCannotTellWhatIsInEffectGoesBackToTheAccount) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::Account nobody;
    ASSERT_TRUE(ids::FindAccount("nobody", &nobody));
    faults::Injector injector;
    ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
        UserTokenRequest request = TokenRequest("nobody", nullptr);
        HANDLE token = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
        injector.Reset();
        // The release raises (capset 1), restores (2, refused from then on), and reads
        // what is in effect: at the raise (capget 1), the refusal (2), and the check (3).
        injector.Plan(faults::Step{faults::Call::capset, 2},
                      faults::Fault::FailingFromNowOn(EPERM));
        injector.Plan(faults::Step{faults::Call::capget, 3}, faults::Fault::Failing(EIO));
        EXPECT_EQ(TavCloseAndClearHandle(&token), 0);
        EXPECT_EQ(FileId(ids::OfThisThread().uid), std::to_string(nobody.uid));
    });
}

// The release's capset calls, counted; the ones planned are refused (EPERM).
int capsetCalls = 0;
std::set<int> refusedCapsets;
int CountedCapset(__user_cap_header_struct* header, const __user_cap_data_struct* sets) {
    if (refusedCapsets.count(++capsetCalls) != 0) {
        errno = EPERM;
        return -1;
    }
    return sys::kernel.capset(header, sets);
}

// A release whose first two attempts to set the capabilities back are
// refused, the third taken: the last resort puts in effect no more than the
// thread had before (the kernel had raised root's file capabilities when the
// file user id came back to 0), so the thread keeps its own ids and groups,
// reports the refusal (5), and has nothing in effect that it had down.
TEST(TokenTest, ALastResortRestorePutsNothingInEffectThatWasDown) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
        const ids::ThreadIds before = ids::OfThisThread();
        const uint64_t effective = ids::EffectiveCapabilities();
        UserTokenRequest request = TokenRequest("nobody", nullptr);
        HANDLE token = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
        // The release raises what changing ids takes (1), then sets the capabilities
        // back (2), tries what was in effect and is still permitted (3), and last puts
        // down what was down (4).
        capsetCalls = 0;
        refusedCapsets = {2, 3};
        const sys::Table saved = sys::table;
        sys::table.capset = CountedCapset;
        SetLastError(UNTOUCHED);
        EXPECT_EQ(TavCloseAndClearHandle(&token), 0);
        sys::table = saved;
        EXPECT_EQ(capsetCalls, 4);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(ids::EffectiveCapabilities() & ~effective, 0u);
        const ids::ThreadIds after = ids::OfThisThread();
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(after.groups, before.groups);
    });
}

// A token asked for inside another account's token, whose switch the kernel
// refuses at a step: the thread is the outer account's again, with nothing
// in effect, not even CAP_SETUID and CAP_SETGID, which the switch raised.
TEST(TokenTest, ARefusedNestedSwitchLeavesNothingInEffect) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    ids::Account daemon;
    if (!ids::FindAccount("daemon", &daemon))
        GTEST_SKIP() << "the account daemon does not exist";
    faults::Injector injector;
    std::thread worker([&] {
        UserTokenRequest asNobody = TokenRequest("nobody", nullptr);
        HANDLE outer = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&asNobody, &outer), 1);
        const ids::ThreadIds acting = ids::OfThisThread();
        ASSERT_EQ(ids::EffectiveCapabilities(), 0u);
        injector.Reset();
        // The identity's look (1), then the switch's group id (2), refused from then on.
        injector.Plan(faults::Step{faults::Call::setfsgid, 2},
                      faults::Fault::FailingFromNowOn(EPERM));
        UserTokenRequest asDaemon = TokenRequest("daemon", nullptr);
        HANDLE inner = nullptr;
        SetLastError(UNTOUCHED);
        EXPECT_EQ(TavGetImpersonateUserToken(&asDaemon, &inner), 0);
        injector.Reset();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
        EXPECT_EQ(ids::EffectiveCapabilities(), 0u);
        EXPECT_EQ(ids::OfThisThread(), acting);
        EXPECT_EQ(TavCloseAndClearHandle(&outer), 1);
    });
    worker.join();
}

// ---- A switch that the kernel refuses part way ----------------------------

// A user namespace in which the parent maps only some ids, so that the
// kernel grants the first steps of a switch to nobody and refuses a later one.
struct Namespace {
    const char* what;
    const char* setgroups;
    const char* uidMap;
    const char* gidMap;
};

const Namespace REFUSING_NAMESPACES[] = {
  // nobody's group id is mapped, setting groups is not allowed
    {"groups refused after the group id", "deny",  "0 0 1", "0 0 65536"},
 // nobody's group id and groups are mapped, nobody's user id is not
    {"user id refused after the groups",  "allow", "0 0 1", "0 0 65536"},
};

enum ChildOutcome {
    UNDONE = 0,
    GRANTED,
    WRONG_CODE,
    HALF_SWITCHED,
    NOT_PART_WAY,
    NO_NAMESPACE,
    THREADED_CHILD
};

const char* Describe(int outcome) {
    switch (outcome) {
    case UNDONE: return "refused and undone";
    case GRANTED: return "granted, though the kernel refused a step";
    case WRONG_CODE: return "refused with a code other than 1314";
    case HALF_SWITCHED: return "refused, but the thread was left switched";
    case NOT_PART_WAY: return "the namespace refused the first step already";
    default: return "no user namespace";
    }
}

int RequestNobodyInNamespace() {
    ids::Account nobody;
    if (!ids::FindAccount("nobody", &nobody))
        return NO_NAMESPACE;
    const ids::ThreadIds before = ids::OfThisThread();
    UserTokenRequest request = TokenRequest("nobody", nullptr);
    HANDLE token = nullptr;
    SetLastError(0);
    if (TavGetImpersonateUserToken(&request, &token) != 0 || token != nullptr)
        return GRANTED;
    if (GetLastError() != ERROR_PRIVILEGE_NOT_HELD)
        return WRONG_CODE;
    if (ids::OfThisThread() != before)
        return HALF_SWITCHED;
    // The first step must have been possible, or nothing was undone.
    const gid_t own = static_cast<gid_t>(setfsgid(nobody.gid));
    const bool firstStepTakes = static_cast<gid_t>(setfsgid(own)) == nobody.gid;
    return firstStepTakes ? UNDONE : NOT_PART_WAY;
}

bool WriteProcFile(pid_t pid, const char* name, const char* text) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t length = static_cast<ssize_t>(strlen(text));
    const bool written = write(fd, text, strlen(text)) == length;
    close(fd);
    return written;
}

size_t ThreadsOfThisProcess() {
    std::error_code failed;
    size_t threads = 0;
    for (fs::directory_iterator task("/proc/self/task", failed), end; !failed && task != end;
         task.increment(failed))
        ++threads;
    return threads;
}

// Runs the request in a child that enters a user namespace of its own, mapped by this process.
int RunInNamespace(const Namespace& space) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0)
        return NO_NAMESPACE;
    const pid_t child = fork();
    if (child == 0) {
        char go = 0;
        // A process of more than one thread cannot enter a user namespace: a forked
        // child has one, unless an emulator keeps a thread of its own in it.
        if (unshare(CLONE_NEWUSER) != 0)
            _exit(errno == EINVAL && ThreadsOfThisProcess() > 1 ? THREADED_CHILD : NO_NAMESPACE);
        if (write(toParent[1], "u", 1) != 1 || read(toChild[0], &go, 1) != 1 || go != 'm')
            _exit(NO_NAMESPACE);
        _exit(RequestNobodyInNamespace());
    }
    // Only the child writes to the parent and reads from it: a child that ends
    // early must end the parent's read too.
    close(toParent[1]);
    close(toChild[0]);
    char entered = 0;
    const bool mapped = read(toParent[0], &entered, 1) == 1 &&
                        WriteProcFile(child, "setgroups", space.setgroups) &&
                        WriteProcFile(child, "uid_map", space.uidMap) &&
                        WriteProcFile(child, "gid_map", space.gidMap);
    // A child that entered waits for the word; one that could not has ended.
    const ssize_t told = entered == 'u' ? write(toChild[1], mapped ? "m" : "x", 1) : 0;
    int status = 0;
    waitpid(child, &status, 0);
    close(toChild[1]);
    close(toParent[0]);
    return told == 1 && WIFEXITED(status) ? WEXITSTATUS(status) : NO_NAMESPACE;
}

TEST(TokenTest, ASwitchRefusedPartWayIsUndoneAndFailsWith1314) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    for (const Namespace& space : REFUSING_NAMESPACES) {
        const int outcome = RunInNamespace(space);
        if (outcome == NO_NAMESPACE)
            GTEST_SKIP() << "this machine gives the test no user namespace with mapped ids";
        if (outcome == THREADED_CHILD)
            GTEST_SKIP() << "unshare(CLONE_NEWUSER) needs a process of one thread, and this "
                            "forked child has more: qemu-user keeps a thread of its own in it";
        EXPECT_EQ(outcome, UNDONE) << space.what << ": " << Describe(outcome);
    }
}

// ---- The log --------------------------------------------------------------

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TAVCOMMON_LOG", log.c_str(), 1); }
    void TearDown() override { unsetenv("TAVCOMMON_LOG"); }
    std::vector<std::string> Lines() const { return host::ReadLines(log); }

    host::ScratchFolder scratch;
    const fs::path log = scratch / "tavcommon.log";
};

// Standard error, sent to a file for as long as the capture lives.
class StderrCapture {
  public:
    explicit StderrCapture(const fs::path& file) : file_(file), saved_(dup(STDERR_FILENO)) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { Stop(); }
    std::string Stop() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return host::ReadFile(file_);
    }

  private:
    fs::path file_;
    int saved_;
};

time_t UtcSeconds(const std::smatch& match) {
    struct tm utc = {};
    utc.tm_year = std::stoi(match[1]) - 1900;
    utc.tm_mon = std::stoi(match[2]) - 1;
    utc.tm_mday = std::stoi(match[3]);
    utc.tm_hour = std::stoi(match[4]);
    utc.tm_min = std::stoi(match[5]);
    utc.tm_sec = std::stoi(match[6]);
    return timegm(&utc);
}

// The seconds of the clock that the stand-in stamps records with; time() reads a coarser
// clock, which may still show the second before.
time_t RealtimeSeconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(LogTest, ARecordIsOneLineOfUtcTimeIdsPlaceErrorAndMessage) {
    const time_t start = RealtimeSeconds();
    pid_t loggingThread = 0;
    std::thread([&] {
        loggingThread = gettid();
        TavLog("Brackwater.cpp", 144, ERROR_FILE_NOT_FOUND, "CopyFile(\"%s\", \"%s\", %d)",
               "/tmp/nope", "/tmp/QRX1.TMP", 0);
        TavLog("Brackwater.cpp", 7, 0xFFFFFFFFu, "%s", "largest code");
    }).join();
    const time_t end = RealtimeSeconds();

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex format(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z pid=(\d+) )"
                            R"(tid=(\d+) (.*)$)");
    const std::string rest[] = {
        R"(Brackwater.cpp:144 error=2 CopyFile("/tmp/nope", "/tmp/QRX1.TMP", 0))",
        "Brackwater.cpp:7 error=4294967295 largest code",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, format)) << lines[i];
        EXPECT_GE(UtcSeconds(match), start) << "the time is UTC: " << lines[i];
        EXPECT_LE(UtcSeconds(match), end) << "the time is UTC: " << lines[i];
        EXPECT_EQ(match[7], std::to_string(getpid()));
        EXPECT_EQ(match[8], std::to_string(loggingThread));
        EXPECT_EQ(match[9], rest[i]);
    }
}

TEST_F(LogTest, ControlCharactersAreEscapedSoNoMessageBreaksOrForgesARecord) {
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"line\nfeed",                                                          R"(line\x0afeed)"                       },
        {"carriage\rreturn",                                                    R"(carriage\x0dreturn)"                 },
        {"tab\there",                                                           R"(tab\x09here)"                        },
        {"bell\a escape\x1b[31m delete\x7f",                                    R"(bell\x07 escape\x1b[31m delete\x7f)" },
        {"back\\slash",                                                         R"(back\slash)"                         },
        {"C:\\new\\table",                                                      R"(C:\new\table)"                       },
        {"C:\\x41, escaped as it would read as one",
         R"(C:\x5cx41, escaped as it would read as one)"                                                                },
        {"x\n2026-01-01T00:00:00.000Z pid=1 tid=1 forged.cpp:1 error=0 forged",
         R"(x\x0a2026-01-01T00:00:00.000Z pid=1 tid=1 forged.cpp:1 error=0 forged)"                                     },
        {"caf\xc3\xa9 stays as it is",                                          "caf\xc3\xa9 stays as it is"            },
        {"\xe2\x82\xac and \xf0\x9f\x98\x80 stay",                              "\xe2\x82\xac and \xf0\x9f\x98\x80 stay"},
        {"latin-1 caf\xe9 and a stray \x80",                                    R"(latin-1 caf\xe9 and a stray \x80)"   },
        {"overlong \xc0\xaf and \xe0\x80\xaf",                                  R"(overlong \xc0\xaf and \xe0\x80\xaf)" },
        {"surrogate \xed\xa0\x80, beyond \xf4\x90\x80\x80",
         R"(surrogate \xed\xa0\x80, beyond \xf4\x90\x80\x80)"                                                           },
        {"cut \xe2\x82",                                                        R"(cut \xe2\x82)"                       },
        {"cut before a letter \xe2\x82x",                                       R"(cut before a letter \xe2\x82x)"      },
    };
    for (const auto& c : cases)
        TavLog("Brackwater.cpp", 1, 0, "%s", c.message);
    TavLog("odd\nfile.cpp", 2, 0, "plain");

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string tail = std::string(" Brackwater.cpp:1 error=0 ") + cases[i].shown;
        EXPECT_TRUE(lines[i].size() > tail.size() &&
                    lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
            << lines[i];
    }
    EXPECT_NE(lines.back().find(R"( odd\x0afile.cpp:2 error=0 plain)"), std::string::npos)
        << lines.back();
}

TEST_F(LogTest, RecordsOfConcurrentThreadsNeverInterleave) {
    const int threads = 8, records = 500;
    const auto message = [](int thread, int record) {
        return "thread " + std::to_string(thread) + " record " + std::to_string(record) + " " +
               std::string(2000 + record, static_cast<char>('a' + thread));
    };
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            for (int r = 0; r < records; ++r)
                TavLog("t.cpp", t, static_cast<DWORD>(r), "%s", message(t, r).c_str());
        });
    for (std::thread& logger : loggers)
        logger.join();

    std::set<std::pair<int, int>> seen;
    int broken = 0;
    for (const std::string& line : Lines()) {
        int thread = -1, record = -1, read = 0;
        const size_t place = line.find(" t.cpp:");
        if (place == std::string::npos ||
            sscanf(line.c_str() + place, " t.cpp:%d error=%d %n", &thread, &record, &read) != 2 ||
            line.compare(place + read, std::string::npos, message(thread, record)) != 0) {
            ++broken;
            continue;
        }
        seen.insert({thread, record});
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * records));
}

TEST_F(LogTest, TheLogFileIsCreated0600OrAppendedToAsItIs) {
    const mode_t umaskBefore = umask(0);
    TavLog("a.cpp", 1, 0, "first");
    umask(umaskBefore);
    struct stat status;
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const fs::path kept = scratch / "kept.log";
    host::WriteFile(kept, "an earlier line\n");
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    setenv("TAVCOMMON_LOG", kept.c_str(), 1);
    TavLog("a.cpp", 2, 0, "second");
    TavLog("a.cpp", 3, 0, "third");
    const std::vector<std::string> lines = host::ReadLines(kept);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "an earlier line");
    EXPECT_NE(lines[1].find("a.cpp:2 error=0 second"), std::string::npos);
    EXPECT_NE(lines[2].find("a.cpp:3 error=0 third"), std::string::npos);
    ASSERT_EQ(stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// Without a log file, records go to the standard error that the process had
// when the library was loaded (tavres's tests show them there), never to a
// file that descriptor 2 names later.
TEST_F(LogTest, WithoutALogFileRecordsNeverGoToALaterDescriptorTwo) {
    for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
        if (unset != nullptr)
            setenv("TAVCOMMON_LOG", unset, 1);
        else
            unsetenv("TAVCOMMON_LOG");
        StderrCapture capture(scratch / "stderr.txt");
        TavLog("b.cpp", 5, ERROR_ACCESS_DENIED, "to %s", "the standard error of the load");
        EXPECT_EQ(capture.Stop(), "");
    }
    EXPECT_FALSE(fs::exists(log));
}

// Every control byte is escaped, in a message of hundreds of them as well:
// the record is exact, and the builder's buffer (4 bytes for each) holds it.
TEST_F(LogTest, EveryControlByteIsEscapedInAMessageOfHundredsOfThem) {
    std::string message, shown;
    for (int round = 0; round < 20; ++round)
        for (int c = 1; c <= 0x7F; c = c == 0x1F ? 0x7F : c + 1) {
            message.push_back(static_cast<char>(c));
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    message += "x";
    shown += "x";
    ASSERT_GT(message.size(), 600u);
    TavLog("e.cpp", 9, 0, "%s", message.c_str());
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = " e.cpp:9 error=0 " + shown;
    ASSERT_GT(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// The host's thread never waits on a log that cannot take a record: a FIFO
// without a reader, or one whose reader has stopped with the pipe full. A
// record waits at most a tenth of a second for room, then is dropped. Each
// case runs in a child that a hang guard (minutes) would end.
TEST_F(LogTest, ALogThatCannotTakeARecordNeverHoldsTheCaller) {
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("TAVCOMMON_LOG", fifo.c_str(), 1);
    enum Reader { NONE, STOPPED_AND_FULL, READING };
    for (Reader reader : {NONE, STOPPED_AND_FULL, READING}) {
        int readEnd = -1;
        if (reader != NONE) {
            readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(readEnd, 0);
        }
        if (reader == STOPPED_AND_FULL) {
            const int writeEnd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            const std::string filler(4096, 'f');
            while (write(writeEnd, filler.data(), filler.size()) > 0) {
            }
            close(writeEnd);
        }
        const pid_t child = fork();
        if (child == 0) {
            alarm(300); // the hang guard
            TavLog("f.cpp", 1, 0, "%s", "a record for the FIFO");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "case " << reader;
        std::string read;
        char chunk[65536];
        for (ssize_t got; readEnd >= 0 && (got = ::read(readEnd, chunk, sizeof chunk)) > 0;)
            read.append(chunk, static_cast<size_t>(got));
        if (reader == STOPPED_AND_FULL) {
            EXPECT_EQ(read.find_first_not_of('f'), std::string::npos) << "a record in a full pipe";
        }
        if (reader == READING) {
            EXPECT_NE(read.find(" f.cpp:1 error=0 a record for the FIFO\n"), std::string::npos)
                << read;
        }
        if (readEnd >= 0)
            close(readEnd);
    }
}

// A signal that interrupts the log's open drops that record, and only it; an
// interrupted or short write still writes the whole record.
TEST_F(LogTest, ASignalDuringTheLogsOpenDropsTheRecordAndNothingElse) {
    const struct {
        const char* what;
        faults::Step step;
        faults::Fault fault;
        bool written;
    } cases[] = {
        {"open interrupted",  {faults::Call::openat, 1}, faults::Fault::Failing(EINTR), false},
        {"write interrupted", {faults::Call::write, 1},  faults::Fault::Failing(EINTR), true },
        {"write short",       {faults::Call::write, 1},  faults::Fault::Short(),        true },
    };
    faults::Injector injector;
    for (const auto& c : cases) {
        fs::remove(log);
        injector.Reset();
        injector.Plan(c.step, c.fault);
        EXPECT_EQ(TavLog("g.cpp", 1, 0, "%s", "the first record"), 1) << c.what;
        EXPECT_EQ(TavLog("g.cpp", 2, 0, "%s", "the second record"), 1) << c.what;
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), c.written ? 2u : 1u) << c.what;
        EXPECT_NE(lines[0].find(c.written ? " g.cpp:1 error=0 the first record"
                                          : " g.cpp:2 error=0 the second record"),
                  std::string::npos)
            << c.what;
        EXPECT_NE(lines.back().find(" g.cpp:2 error=0 the second record"), std::string::npos)
            << c.what;
    }
}

// A layer call that fails with an errno the layer has no code for reports
// ERROR_UNIDENTIFIED_ERROR, and the record of that code shows the errno.
// Other codes' records show none.
TEST_F(LogTest, ARecordOfAnUnknownCauseShowsItsErrno) {
    const fs::path file = scratch / "file";
    const struct {
        int err;
        DWORD error;
        std::string shown;
    } cases[] = {
        {ENOLINK,   ERROR_UNIDENTIFIED_ERROR, " error=1287 errno=" + std::to_string(ENOLINK) + " "},
        {EHWPOISON, ERROR_UNIDENTIFIED_ERROR,
         " error=1287 errno=" + std::to_string(EHWPOISON) + " "                                   },
        {EIO,       ERROR_IO_DEVICE,          " error=1117 DeleteFile"                            },
    };
    faults::Injector injector;
    for (const auto& c : cases) {
        fs::remove(log);
        host::WriteFile(file, "");
        injector.Reset();
        injector.Plan({faults::Call::unlinkat, 1}, faults::Fault::Failing(c.err));
        EXPECT_EQ(DeleteFileA(file.c_str()), FALSE);
        const DWORD error = GetLastError();
        EXPECT_EQ(error, c.error) << strerror(c.err);
        injector.Reset();
        EXPECT_EQ(TavLog("u.cpp", 1, error, "DeleteFile(\"%s\")", file.c_str()), 1);
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.shown), std::string::npos) << lines[0];
    }
}

TEST_F(LogTest, LoggingKeepsLastErrorAndErrnoWhetherOrNotItCanWrite) {
    const std::string unwritable = (scratch / "missing" / "tavcommon.log").string();
    for (const char* path : {log.c_str(), unwritable.c_str()}) {
        setenv("TAVCOMMON_LOG", path, 1);
        SetLastError(ERROR_DISK_FULL);
        errno = EDOM;
        TavLog("c.cpp", 1, ERROR_ACCESS_DENIED, "%s", "kept");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL)) << path;
        EXPECT_EQ(errno, EDOM) << path;
    }
    EXPECT_EQ(Lines().size(), 1u);
}

// A record is written with the host's file ids; right after it, the thread is
// the token's account again exactly: ids, groups and capabilities in effect.
TEST_F(LogTest, RightAfterARecordTheThreadIsExactlyTheTokensAccount) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    const struct {
        const char* what;
        const char* user;
        uint64_t putDown; // by the host thread before it asks for the token
        uint64_t takenUp; // by the thread while it holds the token
    } cases[] = {
        {"nobody's token",                                     "nobody", 0, 0},
        {"nobody's token with a file capability taken up",     "nobody", 0,
         ids::Capability(CAP_DAC_READ_SEARCH)                                },
        {"root's token on a thread that put file access down", "root",
         ids::FILE_ACCESS_CAPABILITIES,                                     0},
    };
    for (const auto& c : cases)
        ids::RunWithout(c.putDown, [&] {
            SCOPED_TRACE(c.what);
            const ids::ThreadIds host = ids::OfThisThread();
            UserTokenRequest request = TokenRequest(c.user, nullptr);
            HANDLE token = nullptr;
            ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
            ASSERT_TRUE(ids::TakeUp(c.takenUp));
            const ids::ThreadIds account = ids::OfThisThread();
            EXPECT_EQ(TavLog("l.cpp", 1, 0, "%s", c.what), 1);
            EXPECT_EQ(ids::OfThisThread(), account);
            EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
            EXPECT_EQ(ids::OfThisThread(), host);
        });
    EXPECT_EQ(Lines().size(), std::size(cases));
    struct stat status;
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid()) << "the log is the host's";
}

// A thread that gave up CAP_SETUID or CAP_SETGID while it holds another
// account's token could act as the host but never come back: it writes no
// record and stays the account's.
TEST_F(LogTest, AThreadThatCouldNotComeBackWritesNoRecordAndStaysTheAccount) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    for (int lost : {CAP_SETUID, CAP_SETGID}) {
        std::thread worker([&] {
            SCOPED_TRACE(lost == CAP_SETUID ? "without CAP_SETUID" : "without CAP_SETGID");
            UserTokenRequest request = TokenRequest("nobody", nullptr);
            HANDLE token = nullptr;
            ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
            ASSERT_TRUE(ids::GiveUp(ids::Capability(lost)));
            const ids::ThreadIds account = ids::OfThisThread();
            TavLog("n.cpp", 1, 0, "%s", "from a thread that could not come back");
            EXPECT_EQ(ids::OfThisThread(), account);
            TavCloseAndClearHandle(&token); // the thread ends: whatever stays goes with it
        });
        worker.join();
    }
    EXPECT_FALSE(fs::exists(log) && !host::ReadFile(log).empty()) << host::ReadFile(log);
}

// A thread that the kernel will not give back the account's user id after a
// record makes TavLog return 0: the library says that the thread is not the
// account's now. (Its release gives it back its own identity all the same.)
TEST_F(LogTest, ARecordAfterWhichTheAccountCannotComeBackReturnsZero) {
    SKIP_UNLESS_MAY_ACT_AS_NOBODY();
    faults::Injector injector;
    std::thread worker([&] {
        const ids::ThreadIds before = ids::OfThisThread();
        UserTokenRequest request = TokenRequest("nobody", nullptr);
        HANDLE token = nullptr;
        ASSERT_EQ(TavGetImpersonateUserToken(&request, &token), 1);
        injector.Reset();
        EXPECT_EQ(TavLog("c.cpp", 1, 0, "%s", "the account comes back"), 1);
        // The account's user id is set again second to last: a query of it comes after.
        const uint64_t back = injector.CountOf(faults::Call::setfsuid) - 1;
        injector.Reset();
        injector.Plan(faults::Step{faults::Call::setfsuid, back}, faults::Fault::Failing(EPERM));
        EXPECT_EQ(TavLog("c.cpp", 2, 0, "%s", "the account does not come back"), 0);
        injector.Reset();
        EXPECT_EQ(TavCloseAndClearHandle(&token), 1);
        EXPECT_EQ(ids::OfThisThread(), before);
    });
    worker.join();
}

// The password travels in every token request; nothing this library writes may hold it.
TEST_F(LogTest, ThePasswordIsNeverWritten) {
    const std::string own = ids::OwnAccountName();
    const std::string other = ids::OtherAccountName();
    StderrCapture capture(scratch / "stderr.txt");
    const auto askAll = [&] {
        for (const char* user : {own.c_str(), other.c_str(), "no-such-account-7f3a"})
            for (const char* domain : {static_cast<const char*>(nullptr), "ELSEWHERE"}) {
                UserTokenRequest request = TokenRequest(user, domain);
                HANDLE token = nullptr;
                if (TavGetImpersonateUserToken(&request, &token))
                    TavCloseAndClearHandle(&token);
            }
    };
    askAll();
    ids::RunWithoutPrivilege(askAll);
    TavLog("d.cpp", 1, 0, "a record beside the requests");
    const std::string written = capture.Stop() + host::ReadFile(log);
    EXPECT_EQ(written.find(SECRET), std::string::npos) << written;
}

// ---- Loading and unloading, and a log that stalls --------------------------

using LogEntry = int (*)(const char*, int, DWORD, const char*, ...);

// A load of the stand-in of its own, beside the one that this program links:
// a copy under another name, loaded while standardError is descriptor 2.
class FreshStandIn {
  public:
    FreshStandIn(const fs::path& copy, int standardError) {
        const int saved = dup(STDERR_FILENO);
        dup2(standardError, STDERR_FILENO);
        module_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        dup2(saved, STDERR_FILENO);
        close(saved);
        if (module_ != nullptr)
            log_ = reinterpret_cast<LogEntry>(dlsym(module_, "TavLog"));
    }
    ~FreshStandIn() {
        if (module_ != nullptr)
            dlclose(module_);
    }
    FreshStandIn(const FreshStandIn&) = delete;
    FreshStandIn& operator=(const FreshStandIn&) = delete;
    LogEntry log() const { return log_; }

  private:
    void* module_ = nullptr;
    LogEntry log_ = nullptr;
};

fs::path CopyOfTheStandIn(const host::ScratchFolder& scratch) {
    const fs::path copy = scratch / "libTavCommonFresh.so";
    fs::copy_file(TAVCOMMON_STANDIN, copy, fs::copy_options::overwrite_existing);
    return copy;
}

// Loaded and unloaded a thousand times, with standard error a pipe (opened
// anew at each load), a file and a socket (duplicated): the library closes at
// its unload what it opened at its load, and the process keeps its descriptors.
TEST(LoadTest, EachUnloadClosesWhatItsLoadOpened) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    int ends[2], pair[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int file = open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const struct {
        const char* what;
        int fd;
    } kinds[] = {
        {"a pipe",   ends[1]},
        {"a file",   file   },
        {"a socket", pair[0]},
    };
    for (const auto& kind : kinds) {
        { const FreshStandIn first(copy, kind.fd); } // what the C library keeps for good
        const int descriptors = faults::OpenDescriptors();
        for (int round = 0; round < 1000; ++round) {
            const FreshStandIn loaded(copy, kind.fd);
            ASSERT_NE(loaded.log(), nullptr) << kind.what << ": " << dlerror();
        }
        EXPECT_EQ(faults::OpenDescriptors(), descriptors) << kind.what;
    }
    for (int fd : {ends[0], ends[1], pair[0], pair[1], file})
        close(fd);
}

// Everything that can be read from fd now.
std::string Drain(int fd) {
    std::string read;
    char chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        read.append(chunk, static_cast<size_t>(got));
    return read;
}

// A pipe of two pages: a long record goes into a free page in part.
const int PIPE_SIZE = 8192;

// Fills what the pipe can take now, leaving room for `room` bytes.
void Fill(int fd, size_t room) {
    const std::string filler(PIPE_SIZE - room, 'f');
    ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
}

// A stalled log costs a request one bounded wait: after a record is dropped for
// want of room, the later ones are tried once and dropped at once, until one
// goes in whole again. A record that the log took only part of is ended with a
// line feed before the next one. The waits are counted as the polls for room.
TEST(LogStallTest, AfterOneWaitTheRecordsOfAStalledLogAreDroppedAtOnce) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    const std::string longMessage(6000, 'm');
    enum Destination { STDERR_PIPE, STDERR_SOCKET, LOG_FIFO };
    const struct {
        const char* what;
        Destination destination;
        size_t room;     // what the stopped reader left free
        bool partRecord; // the first record is longer than the room and goes in part
    } cases[] = {
        {"standard error a full pipe",        STDERR_PIPE,   0,    false},
        {"standard error a pipe, part taken", STDERR_PIPE,   4096, true },
        {"standard error a full socket",      STDERR_SOCKET, 0,    false},
        {"a log FIFO, part taken",            LOG_FIFO,      4096, true },
    };
    faults::Injector injector;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int reader = -1, writer = -1;
        if (c.destination == STDERR_SOCKET) {
            int pair[2];
            // A socket that blocks, as a host's usually does: only the sends themselves do not.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            reader = pair[1];
            writer = pair[0];
            ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
            const std::string filler(4096, 'f');
            while (send(writer, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
            }
        } else {
            int ends[2];
            if (c.destination == LOG_FIFO) {
                const fs::path fifo = scratch / "fifo";
                fs::remove(fifo);
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ends[1] = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                setenv("TAVCOMMON_LOG", fifo.c_str(), 1);
            } else {
                ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
            }
            ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, PIPE_SIZE), PIPE_SIZE);
            reader = ends[0];
            writer = ends[1];
            Fill(writer, c.room);
        }
        const int standardError = c.destination == LOG_FIFO ? STDERR_FILENO : writer;
        {
            const FreshStandIn standIn(copy, standardError);
            ASSERT_NE(standIn.log(), nullptr) << dlerror();
            injector.Reset();
            standIn.log()("s.cpp", 1, 0, "%s", c.partRecord ? longMessage.c_str() : "first");
            EXPECT_GE(injector.CountOf(faults::Call::poll), 1u) << "the first record waits";
            injector.Reset();
            for (int line = 2; line <= 5; ++line)
                standIn.log()("s.cpp", line, 0, "%s", "while stalled");
            EXPECT_EQ(injector.CountOf(faults::Call::poll), 0u) << "later records do not";
            const std::string before = Drain(reader);
            EXPECT_EQ(before.find("while stalled"), std::string::npos) << before;
            standIn.log()("s.cpp", 6, 0, "%s", "after the reader came back");
            const std::string after = Drain(reader);
            EXPECT_NE(after.find(" s.cpp:6 error=0 after the reader came back\n"),
                      std::string::npos)
                << after;
            EXPECT_TRUE(after.rfind(c.partRecord ? "\n" : "", 0) == 0) << after;
            injector.Reset();
            standIn.log()("s.cpp", 7, 0, "%s", "the log has room again");
            EXPECT_EQ(injector.CountOf(faults::Call::poll), 0u) << "room: no wait";
        }
        unsetenv("TAVCOMMON_LOG");
        close(reader);
        close(writer);
    }
}

// The waits for room as the log's writer asks for them; the first is
// interrupted by a signal only after its deadline has passed.
std::vector<int> pollTimeouts;
int PollInterruptedLate(pollfd* fds, nfds_t count, int milliseconds) {
    pollTimeouts.push_back(milliseconds);
    if (pollTimeouts.size() > 1)
        return sys::kernel.poll(fds, count, milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // past any deadline of a record
    errno = EINTR;
    return -1;
}

// A wait for room that a signal interrupts after its deadline is not begun
// anew: whatever is tried again waits no more, and the record is dropped.
TEST(LogStallTest, AWaitInterruptedAfterItsDeadlineIsNotBegunAgain) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(fcntl(writer, F_SETPIPE_SZ, PIPE_SIZE), PIPE_SIZE);
    Fill(writer, 0);
    setenv("TAVCOMMON_LOG", fifo.c_str(), 1);
    {
        const FreshStandIn standIn(copy, STDERR_FILENO);
        ASSERT_NE(standIn.log(), nullptr) << dlerror();
        pollTimeouts.clear();
        sys::table.poll = PollInterruptedLate;
        standIn.log()("p.cpp", 1, 0, "%s", "waits once");
        sys::table.poll = sys::kernel.poll;
    }
    unsetenv("TAVCOMMON_LOG");
    ASSERT_FALSE(pollTimeouts.empty());
    EXPECT_GT(pollTimeouts[0], 0);
    for (size_t i = 1; i < pollTimeouts.size(); ++i)
        EXPECT_EQ(pollTimeouts[i], 0) << "wait " << i;
    EXPECT_EQ(Drain(reader).find("waits once"), std::string::npos);
    close(reader);
    close(writer);
}

// The waits for room of a record; the first claims room only after the
// record's deadline, and none is ever let wait.
std::vector<int> lateRoomWaits;
int PollClaimingRoomLate(pollfd* fds, nfds_t count, int milliseconds) {
    (void)count;
    lateRoomWaits.push_back(milliseconds);
    if (lateRoomWaits.size() > 1 || milliseconds <= 0) {
        fds[0].revents = 0;
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // past any deadline of a record
    fds[0].revents = POLLOUT; // room that is gone again by the write
    return 1;
}

// A wait that ends with room after the record's deadline, room that another
// writer then takes: no second wait is begun, and the record is dropped.
TEST(LogStallTest, NoWaitIsBegunOnceARecordsDeadlineHasPassed) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, PIPE_SIZE), PIPE_SIZE);
    Fill(ends[1], 0);
    {
        const FreshStandIn standIn(copy, ends[1]);
        ASSERT_NE(standIn.log(), nullptr) << dlerror();
        lateRoomWaits.clear();
        sys::table.poll = PollClaimingRoomLate;
        standIn.log()("q.cpp", 1, 0, "%s", "waits once");
        sys::table.poll = sys::kernel.poll;
    }
    ASSERT_EQ(lateRoomWaits.size(), 1u) << "a wait begun after the deadline";
    EXPECT_GT(lateRoomWaits[0], 0);
    EXPECT_EQ(Drain(ends[0]).find("waits once"), std::string::npos);
    close(ends[0]);
    close(ends[1]);
}

// The copy of standard error that the stand-in takes at its load never lands
// on descriptor 0 or 1 where those are closed: a file the host opens later
// there is the host's, and no record goes to it.
TEST(LoadTest, TheCopyOfStandardErrorNeverTakesDescriptorZeroOrOne) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    for (const bool pipeAsError : {false, true}) {
        const pid_t child = fork();
        if (child == 0) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                _exit(2);
            const int file =
                open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int standardError = pipeAsError ? ends[1] : file;
            struct stat error {};
            fstat(standardError, &error);
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            const FreshStandIn standIn(copy, standardError);
            for (int fd = 0; fd < 2; ++fd) {
                struct stat held {};
                if (fstat(fd, &held) == 0 && held.st_dev == error.st_dev &&
                    held.st_ino == error.st_ino)
                    _exit(3 + fd);
            }
            _exit(standIn.log() != nullptr ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << (pipeAsError ? "a pipe" : "a file") << ": 3, 4: the copy at descriptor 0, 1";
    }
}

// A reader that takes what is waiting as soon as the writer waits for room.
int readerWhileWaiting = -1;
std::string readWhileWaiting;
int PollWhileTheReaderReads(pollfd* fds, nfds_t count, int milliseconds) {
    readWhileWaiting += Drain(readerWhileWaiting);
    return sys::kernel.poll(fds, count, milliseconds);
}

// A record that finds the log full and gets room within its wait is written
// whole, and the log is not stalled.
TEST(LogStallTest, ARecordThatGetsRoomWithinItsWaitIsWrittenWhole) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, PIPE_SIZE), PIPE_SIZE);
    Fill(ends[1], 0);
    {
        const FreshStandIn standIn(copy, ends[1]);
        ASSERT_NE(standIn.log(), nullptr) << dlerror();
        readerWhileWaiting = ends[0];
        readWhileWaiting.clear();
        sys::table.poll = PollWhileTheReaderReads;
        standIn.log()("r.cpp", 1, 0, "%s", "written after a wait");
        sys::table.poll = sys::kernel.poll;
        faults::Injector injector;
        standIn.log()("r.cpp", 2, 0, "%s", "written at once");
        EXPECT_EQ(injector.CountOf(faults::Call::poll), 0u);
    }
    const std::string read = readWhileWaiting + Drain(ends[0]);
    EXPECT_NE(read.find(" r.cpp:1 error=0 written after a wait\n"), std::string::npos) << read;
    EXPECT_NE(read.find(" r.cpp:2 error=0 written at once\n"), std::string::npos) << read;
    close(ends[0]);
    close(ends[1]);
}

// The log FIFO's reader goes away just before the record is written.
int logReader = -1;
ssize_t WriteAfterTheLogsReaderWent(int fd, const void* buffer, size_t size) {
    if (logReader >= 0) {
        close(logReader);
        logReader = -1;
    }
    return sys::kernel.write(fd, buffer, size);
}

// A log FIFO whose reader has gone (EPIPE), or a log file at the file-size
// limit (EFBIG), loses the record and never ends the host with SIGPIPE or
// SIGXFSZ; neither stays pending, and the thread's mask is as it was. In a
// child whose signals have their default action.
TEST_F(LogTest, ALogThatCannotTakeARecordRaisesNoSignal) {
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool fileSizeLimit : {false, true}) {
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGPIPE, SIG_DFL);
            signal(SIGXFSZ, SIG_DFL);
            if (fileSizeLimit) {
                host::WriteFile(log, std::string(64, 'l'));
                const rlimit limit = {64, 64};
                setrlimit(RLIMIT_FSIZE, &limit);
            } else {
                setenv("TAVCOMMON_LOG", fifo.c_str(), 1);
                logReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                sys::table.write = WriteAfterTheLogsReaderWent;
            }
            sigset_t before, after, pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &before);
            const int logged = TavLog("k.cpp", 1, 0, "%s", "a record that goes nowhere");
            pthread_sigmask(SIG_SETMASK, nullptr, &after);
            sigpending(&pending);
            const bool kept = sigismember(&before, SIGPIPE) == sigismember(&after, SIGPIPE) &&
                              sigismember(&before, SIGXFSZ) == sigismember(&after, SIGXFSZ);
            const bool none = !sigismember(&pending, SIGPIPE) && !sigismember(&pending, SIGXFSZ);
            _exit(logged == 1 && kept && none ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << fileSizeLimit << ": ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << fileSizeLimit;
    }
}

// Standard error a socket whose reader has gone: the record is lost, and the
// host gets no SIGPIPE for it (which would end a host that did not ignore it).
TEST(LogStallTest, ASocketWhoseReaderHasGoneRaisesNoSignal) {
    host::ScratchFolder scratch;
    const fs::path copy = CopyOfTheStandIn(scratch);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const FreshStandIn standIn(copy, pair[0]);
    ASSERT_NE(standIn.log(), nullptr) << dlerror();
    close(pair[1]);
    EXPECT_EQ(standIn.log()("g.cpp", 1, 0, "%s", "to a socket without a reader"), 1);
    close(pair[0]);
}

} // namespace
