// SPDX-License-Identifier: MIT
// The checks of accounts and tokens: real logons of the temporary account, the logon types
// refused, and the thread's token after a release exactly the one it had before.
#include "check.h"

#include <stdio.h>

#include <memory>

namespace check {

namespace {

// The domain "." names the local machine's own account database. The logon provider is left as
// Account sets it by default.
Account AccountOf(const TempAccount& account, int logonType) {
    Account named;
    named.user = account.nameA;
    named.domain = ".";
    named.password = account.password;
    named.logonType = logonType;
    return named;
}

// Where the temporary account works: a folder of the host's and the account's alone.
std::string AccountFolder(const Context& context) {
    const std::string folder = context.scratch.root + "\\account";
    // Both the account checks and the token checks come here, so the folder is made on the first
    // call and returned as it stands on later ones.
    if (Exists(folder))
        return folder;
    // Two identities need access: the host, which works here under its own token, and the
    // temporary account, under which the driver's requests run. An empty string tells the caller
    // that the folder could not be made.
    Sid host;
    ProcessSid(&host);
    if (!MakePrivateFolder(folder, {host.get(), context.account.sid.get()}))
        return "";
    return folder;
}

// True, with the reason, when the temporary account cannot be logged on for real here.
bool AccountLimit(Context& context, Limit* limit, std::string* detail) {
    // The order matters: a logon can only be tried once the account exists. The detail is written
    // in this case alone; for a stubbed logon the limit says enough, and when the answer is false
    // both outputs keep what the caller put there.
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

// The gaps are the types that ALLOWED_TYPES covers: 2, 3, 4, 5 and 8. The check's name in
// CheckDisallowedTypes spells this list out again, so the two have to change together.
const int DISALLOWED_TYPES[] = {0, 1, 6, 7, 9, 10, 11, -1};

void CheckDisallowedTypes(Context& context) {
    const std::string name = "accounts: logon types 0, 1, 6, 7, 9, 10, 11, -1 refused (87)";
    Account account = context.account.made ? AccountOf(context.account, 0) : Account();
    // An invented account serves as well here, because the type has to be refused before the
    // credentials count: a host that tried the logon first would answer 1326 for this name instead
    // of the expected 87.
    if (!context.account.made) {
        account.user = "bwcheck-no-such-account";
        account.password = "not a password";
    }
    std::string problem;
    for (const int type : DISALLOWED_TYPES) {
        account.logonType = type;
        Request request;
        request.copy = false;
        request.probe = context.scratch.priv + "\\disallowed-type.txt";
        request.account = account;
        const std::string wrong = ExpectFailure(Run(context, request), ERROR_INVALID_PARAMETER);
        // Every type is tried, but only the first wrong answer is reported. If 6 and 9 were both
        // let through, the report would name type 6.
        if (!wrong.empty() && problem.empty())
            problem = "type " + std::to_string(type) + ": " + wrong;
    }
    context.report->Judge(name, problem);
}

struct LogonType {
    int type;
    const char* name;
    const wchar_t* right; // the right an account lacks unless it is given; null: Users have it
};

// A row that names a right gets two checks, the refusal without it and then the logon with it; the
// other rows get the logon alone. Batch and service are the two with a right.
const LogonType ALLOWED_TYPES[] = {
    {LOGON32_LOGON_INTERACTIVE,       "interactive",                         nullptr               },
    {LOGON32_LOGON_NETWORK,           "network",                             nullptr               },
    {LOGON32_LOGON_BATCH,             "batch",                               L"SeBatchLogonRight"  },
    {LOGON32_LOGON_SERVICE,           "service",                             L"SeServiceLogonRight"},
    {LOGON32_LOGON_NETWORK_CLEARTEXT, "network with clear-text credentials", nullptr               },
};

std::string TypeName(const LogonType& type) {
    return "logon type " + std::to_string(type.type) + " (" + type.name + ")";
}

// Without the right, the logon is refused with 1385; the right is then given for the real logon.
void CheckMissingRight(Context& context, const LogonType& type, const std::string& folder) {
    // This has to run before CheckRealLogon for the same type, which gives the account the right
    // and so removes the condition tested here.
    const std::string name = "accounts: " + TypeName(type) + " without the right refused (1385)";
    Request request;
    request.copy = false;
    request.probe = folder + "\\missing-right.txt";
    request.account = AccountOf(context.account, type.type);
    const Answer answer = Run(context, request);
    // A success means the account already holds the right, through a group for instance, so there
    // is no refusal to observe and the check is skipped. A request that did not finish is no such
    // proof and goes on to be judged.
    if (answer.finished && answer.result)
        context.report->SkipFor(name, "this host gives every user the right to this logon type");
    else
        context.report->Judge(name, ExpectFailure(answer, ERROR_LOGON_TYPE_NOT_GRANTED));
}

void CheckRealLogon(Context& context, const LogonType& type, const std::string& folder) {
    const std::string name = "accounts: " + TypeName(type) + " of the temporary account";
    std::string problem;
    // A right that cannot be given is reported under the logon's own name, so the check still has
    // one result and the logon is not tried without it.
    if (type.right != nullptr && !GrantRight(context.account, type.right, &problem))
        return context.report->Fail(name, problem);
    // Whether the folder keeps file security decides how much is asked of the copy: ownership and
    // privacy of the temporary file are claimed in the report only where it does.
    const bool kept = KeepsFileSecurity(folder);
    problem = AccountCopyProblem(context, folder, AccountOf(context.account, type.type),
                                 context.account.sid.get(), kept);
    context.report->Judge(name, problem,
                          kept ? "copied as the account: the temporary file its own, private "
                                 "to it and the host"
                               : "copied as the account");
}

} // namespace

// The refused types come first because they need no real account. When the account cannot be used,
// the other eight checks (the wrong password, five logons and two missing rights) are each skipped
// by name, so a report lists the same checks on every host. The names are built here and in the
// functions above, and must stay alike.
void CheckAccounts(Context& context) {
    CheckDisallowedTypes(context);
    const std::string wrongPassword = "accounts: a wrong password refused (1326)";
    Limit limit;
    std::string detail;
    if (AccountLimit(context, &limit, &detail)) {
        context.report->Skip(wrongPassword, limit, detail);
        for (const LogonType& type : ALLOWED_TYPES) {
            if (type.right != nullptr)
                context.report->Skip("accounts: " + TypeName(type) +
                                         " without the right refused (1385)",
                                     limit, detail);
            context.report->Skip("accounts: " + TypeName(type) + " of the temporary account", limit,
                                 detail);
        }
        return;
    }
    const std::string folder = AccountFolder(context);
    Request request;
    request.copy = false;
    request.probe = folder + "\\wrong-password.txt";
    // A network logon needs no special right in ALLOWED_TYPES, so a refusal here comes from the
    // password and not from a missing right.
    request.account = AccountOf(context.account, LOGON32_LOGON_NETWORK);
    // Adding to the real password guarantees a different one, whatever the real one is.
    request.account.password += "-not-it";
    context.report->Judge(wrongPassword, ExpectFailure(Run(context, request), ERROR_LOGON_FAILURE));
    for (const LogonType& type : ALLOWED_TYPES) {
        // The refusal is tested first, since the real logon that follows grants the right.
        if (type.right != nullptr)
            CheckMissingRight(context, type, folder);
        CheckRealLogon(context, type, folder);
    }
}

// ---- Tokens --------------------------------------------------------------------------------

namespace {

// The calling thread's token: none, or its identity and impersonation level.
struct ThreadToken {
    // The id belongs to one token object, not to its user, so a duplicate of the earlier token
    // compares as different even with the same user and level. Two absent tokens are equal
    // whatever the other fields hold.
    bool present = false;
    LUID id = {};
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    bool operator==(const ThreadToken& other) const {
        return present == other.present &&
               (!present || (id.LowPart == other.id.LowPart && id.HighPart == other.id.HighPart &&
                             level == other.level));
    }
};

ThreadToken CurrentToken() {
    ThreadToken current;
    HANDLE token = NULL;
    // TRUE makes the access check use the process's identity instead of the thread's. Without it,
    // a thread that impersonates at identification level could not open its own token, and that
    // case would look like no token.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return current;
    TOKEN_STATISTICS statistics;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size)) {
        // Set only once the statistics have been read, so a present token always carries a real id
        // and level.
        current.present = true;
        current.id = statistics.TokenId;
        current.level = statistics.ImpersonationLevel;
    }
    CloseHandle(token);
    return current;
}

std::string Shown(const ThreadToken& token) {
    if (!token.present)
        return "no token";
    // A token with high part 0, low part 0x1a2b and level 2 reads "token 00000000:00001a2b at
    // level 2".
    char text[80];
    snprintf(text, sizeof text, "token %08lx:%08lx at level %d",
             static_cast<unsigned long>(token.id.HighPart),
             static_cast<unsigned long>(token.id.LowPart), static_cast<int>(token.level));
    return text;
}

// Windows numbers its impersonation levels from 0, so -1 can share an int with them without
// meaning one.
const int NO_PREVIOUS = -1;

const char* PreviousName(int previous) {
    switch (previous) {
    case NO_PREVIOUS: return "no token before";
    case SecurityIdentification: return "the host thread impersonating at identification level";
    // CheckTokens passes three values, so what arrives here is SecurityImpersonation.
    default: return "the host thread impersonating at impersonation level";
    }
}

// The opt-in of a host for its own account without a logon (docs/accounts.md).
const char OWN_ACCOUNT_OPT_IN[] = "TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON";

// The account that TavCommon gives tokens for here: the temporary one, else the process's own
// (for which the caller has opted in).
bool TokenAccount(Context& context, Account* account, Limit* limit, std::string* detail) {
    // When this reports a limit, the limit and detail are already filled in, and they serve as the
    // reason for the skips if the host's own account gives no token either.
    if (!AccountLimit(context, limit, detail)) {
        *account = AccountOf(context.account, LOGON32_LOGON_NETWORK);
        return true;
    }
    char user[256];
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size))
        return false;
    account->user = user;
    account->domain = ".";
    account->password = "";
    account->logonType = LOGON32_LOGON_INTERACTIVE;
    bool given = false;
    const Driver& driver = context.driver;
    // The own account is proved usable by taking one token for it and releasing it. A thread of
    // its own keeps the trial away from the token of the thread that runs the checks.
    RunOnThread(
        [&] {
            // The 2 is the interactive logon type, the same as set in the account above, and the 0
            // is the default logon provider.
            UserTokenRequest request = {account->user.c_str(), ".", "", 2, 0, "FILECOPY", 1};
            HANDLE token = NULL;
            given = driver.getToken(&request, &token) != 0;
            if (given)
                driver.release(&token);
            RevertToSelf();
        },
        30000);
    return given;
}

// The level to impersonate at beforehand, or NO_PREVIOUS, and whether a thread other than the one
// that took the token releases it.
struct TokenCase {
    int previous;
    bool otherThread;
};

// On a thread of its own: the previous token set up, a token taken and released, and what the
// thread holds after compared with what it held before. Empty when they are the same.
std::string ReleaseProblem(const Context& context, const Account& account, const TokenCase& c) {
    // This text stands until the thread reaches a verdict, as each path through it writes its own.
    std::string problem = "the check's thread did not return";
    const Driver& driver = context.driver;
    RunOnThread(
        [&] {
            // ImpersonateSelf gives the thread a copy of the process token with an id of its own,
            // which makes the earlier token recognisable later.
            if (c.previous != NO_PREVIOUS &&
                !ImpersonateSelf(static_cast<SECURITY_IMPERSONATION_LEVEL>(c.previous))) {
                problem = LastErrorText("ImpersonateSelf");
                return;
            }
            const ThreadToken before = CurrentToken();
            UserTokenRequest request = {account.user.c_str(),
                                        account.domain.c_str(),
                                        account.password.c_str(),
                                        account.logonType,
                                        account.logonProvider,
                                        "FILECOPY",
                                        1};
            HANDLE token = NULL;
            if (!driver.getToken(&request, &token)) {
                problem = LastErrorText("TavGetImpersonateUserToken");
                RevertToSelf();
                return;
            }
            // Read while the token is held, to show that the thread really changed identity. If it
            // never did, before and after would match and the check would pass without testing
            // anything.
            const ThreadToken during = CurrentToken();
            int released = 0;
            // The token was set on this thread, so a release called elsewhere must still restore
            // this thread and not its caller.
            if (c.otherThread)
                RunOnThread([&] { released = driver.release(&token); }, 30000);
            else
                released = driver.release(&token);
            // Has to be read before RevertToSelf, which drops whatever token the thread has. If
            // the thread had token A before and B during, only A passes here; a fresh duplicate of
            // A has another id and fails.
            const ThreadToken after = CurrentToken();
            RevertToSelf();
            if (!released)
                problem = "TavCloseAndClearHandle returned 0";
            else if (during == before)
                problem = "the thread's token did not change while the token was held";
            else if (!(after == before))
                problem = "after the release the thread has " + Shown(after) + "; before, " +
                          Shown(before);
            else
                problem = "";
        },
        60000);
    return problem;
}

// The same through a whole request of the driver's.
std::string RequestProblem(const Context& context, const Account& account, int previous) {
    Request request;
    request.copy = false;
    // The probe file has to lie where the account can reach it: the temporary account has its own
    // folder, while the host's own account can use the host's private one.
    const bool temporary = context.account.made && account.user == context.account.nameA;
    request.probe =
        (temporary ? AccountFolder(context) : context.scratch.priv) + "\\token-probe.txt";
    request.account = account;
    // Shared pointers, captured by value, keep these alive for the two callbacks even if Run
    // returns with the request unfinished.
    auto before = std::make_shared<ThreadToken>();
    auto after = std::make_shared<ThreadToken>();
    auto setUp = std::make_shared<bool>(true);
    const Answer answer = Run(
        context, request,
        [=] {
            // A failure is only noted here, and the request still runs; its answer is then ignored
            // below.
            if (previous != NO_PREVIOUS &&
                !ImpersonateSelf(static_cast<SECURITY_IMPERSONATION_LEVEL>(previous)))
                *setUp = false;
            *before = CurrentToken();
        },
        [=] {
            *after = CurrentToken();
            // Comes after the reading, or the comparison would see a thread without a token.
            RevertToSelf();
        });
    // The order goes from cause to effect: without the earlier token the case was not set up, and
    // without a finished, successful request the later reading may never have been made.
    if (!*setUp)
        return "ImpersonateSelf failed";
    if (!answer.finished || !answer.result)
        return Shown(answer);
    if (!(*after == *before))
        return "after the request the thread has " + Shown(*after) + "; before, " + Shown(*before);
    return "";
}

} // namespace

// Three starting states, each with a release from the owner thread, a release from another thread
// and a whole request, make nine checks.
void CheckTokens(Context& context) {
    const int previous[] = {NO_PREVIOUS, SecurityImpersonation, SecurityIdentification};
    Account account;
    Limit limit = Limit::NoTempAccount;
    std::string detail;
    // Without a temporary account, the host's own account is served as a host may opt in to.
    const EnvironmentSetting ownAccount(OWN_ACCOUNT_OPT_IN, "1");
    // The setting has to be in place before this call, which may try the host's own account, and
    // it stays in scope to the end of the function, so the checks below run under it too.
    const bool usable = TokenAccount(context, &account, &limit, &detail);
    // Passing results carry this note, so that a reader can tell a run with the temporary account
    // from one that fell back to the host's own.
    const std::string as =
        account.user == context.account.nameA
            ? "as the temporary account"
            : "as " + account.user + ", the host's own account (" + OWN_ACCOUNT_OPT_IN + "=1)";
    for (const int before : previous) {
        for (const bool otherThread : {false, true}) {
            const std::string name = std::string("tokens: a release from ") +
                                     (otherThread ? "another thread" : "the owner thread") + ", " +
                                     PreviousName(before) + ": the very token back";
            if (!usable)
                context.report->Skip(name, limit, detail);
            else
                context.report->Judge(name, ReleaseProblem(context, account, {before, otherThread}),
                                      as);
        }
        const std::string name =
            std::string("tokens: a request, ") + PreviousName(before) + ": the very token back";
        // One trial decides for all nine checks: if no account yields a token, each is skipped
        // with the same reason.
        if (!usable)
            context.report->Skip(name, limit, detail);
        else
            context.report->Judge(name, RequestProblem(context, account, before), as);
    }
}

} // namespace check
