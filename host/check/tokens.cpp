// SPDX-License-Identifier: MIT
// The check of tokens: after a release the thread holds exactly the token it had before,
// whatever it held and on whichever thread the release is made.
#include "check.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace check {

namespace {

// The calling thread's token: none, or its identity and impersonation level.
struct ThreadToken {
    // While this is false, id and level hold only their defaults and mean nothing.
    bool present = false;
    LUID id = {};
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    // Two absent tokens are equal whatever their other fields hold. TokenId belongs to one token
    // object, not to the account, so a duplicate of the earlier token for the same user counts as
    // different.
    bool operator==(const ThreadToken& other) const {
        return present == other.present &&
               (!present || (id.LowPart == other.id.LowPart && id.HighPart == other.id.HighPart &&
                             level == other.level));
    }
};

ThreadToken CurrentToken() {
    ThreadToken current;
    HANDLE token = NULL;
    // TRUE has the access checked against the process instead of the impersonated identity;
    // otherwise a thread at identification level could not open its own token. A thread without a
    // token fails here and is returned as not present.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return current;
    TOKEN_STATISTICS statistics;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size)) {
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
    char text[80];
    // The high half comes first: high 0 and low 0x1a2b at SecurityImpersonation give "token
    // 00000000:00001a2b at level 2".
    snprintf(text, sizeof text, "token %08lx:%08lx at level %d",
             static_cast<unsigned long>(token.id.HighPart),
             static_cast<unsigned long>(token.id.LowPart), static_cast<int>(token.level));
    return text;
}

// Lies outside the impersonation levels, which run from 0 to 3, so one int can carry either a
// level or none.
const int NO_PREVIOUS = -1;

const char* PreviousName(int previous) {
    switch (previous) {
    case NO_PREVIOUS: return "no token before";
    case SecurityIdentification: return "the host thread impersonating at identification level";
    default: return "the host thread impersonating at impersonation level";
    }
}

// The opt-in of a host for its own account without a logon (docs/accounts.md).
const char OWN_ACCOUNT_OPT_IN[] = "TAVCOMMON_OWN_ACCOUNT_WITHOUT_LOGON";

// The account that TavCommon gives tokens for here: the temporary one, else the process's own
// (for which the caller has opted in).
bool TokenAccount(Context& context, Account* account, Limit* limit, std::string* detail) {
    // AccountLimit returns false when the temporary account can be used. Otherwise limit and
    // detail stay with the caller as the reason for a skip, should the process's own account be
    // refused as well.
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
    account->logonType = std::to_string(LOGON32_LOGON_INTERACTIVE);
    bool given = false;
    const Driver& driver = context.driver;
    // A trial run: the own account counts as usable only if the driver really gives a token for
    // it. It has its own thread because impersonation belongs to a thread, so the caller's stays
    // as it was.
    RunOnThread(
        [&] {
            // The 2 is LOGON32_LOGON_INTERACTIVE, the same type that account->logonType carries as
            // text for the later requests.
            UserTokenRequest request = {account->user.c_str(), ".", "", 2, 0, "FILECOPY", 1};
            HANDLE token = NULL;
            given = driver.getToken(&request, &token) != 0;
            if (given)
                driver.release(&token);
            RevertToSelf();
        },
        REQUEST_TIME);
    return given;
}

struct TokenCase {
    // NO_PREVIOUS, or the level at which the thread impersonates before the token is taken.
    int previous;
    // Whether the token is released on a second thread while the thread that took it waits to be
    // compared.
    bool otherThread;
};

// On a thread of its own: the previous token set up, a token taken and released, and what the
// thread holds after compared with what it held before. Empty when they are the same.
std::string ReleaseProblem(const Context& context, const Account& account, const TokenCase& c) {
    // Starts as a failure, so that a thread which never gets to its verdict is not taken for a
    // pass; each way out of the callback that follows replaces it.
    std::string problem = "the check's thread did not return";
    const Driver& driver = context.driver;
    RunOnThread(
        [&] {
            if (c.previous != NO_PREVIOUS &&
                !ImpersonateSelf(static_cast<SECURITY_IMPERSONATION_LEVEL>(c.previous))) {
                problem = LastErrorText("ImpersonateSelf");
                return;
            }
            // Read after the set-up, since what must come back is the impersonation just made, not
            // the thread's first state.
            const ThreadToken before = CurrentToken();
            UserTokenRequest request = {account.user.c_str(),
                                        account.domain.c_str(),
                                        account.password.c_str(),
                                        atoi(account.logonType.c_str()),
                                        atoi(account.logonProvider.c_str()),
                                        "FILECOPY",
                                        1};
            HANDLE token = NULL;
            if (!driver.getToken(&request, &token)) {
                problem = LastErrorText("TavGetImpersonateUserToken");
                RevertToSelf();
                return;
            }
            // Guards against an empty pass: had getToken left the thread's token alone, after
            // would equal before whatever the release did.
            const ThreadToken during = CurrentToken();
            int released = 0;
            if (c.otherThread)
                RunOnThread([&] { released = driver.release(&token); }, REQUEST_TIME);
            else
                released = driver.release(&token);
            // Read on the thread that took the token, even when another released it, and before
            // RevertToSelf, which would wipe out the state to be compared.
            const ThreadToken after = CurrentToken();
            RevertToSelf();
            // The causes are tried in order: a release that reports failure, a token that was
            // never put on the thread, and last a wrong token afterwards.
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
    // A probe is enough here, as the thread's token is what is judged and no file needs copying.
    request.copy = false;
    // The temporary account's probe goes into AccountFolder; the host's own uses the scratch
    // folder.
    const bool temporary = context.account.made && account.user == context.account.nameA;
    request.probe =
        (temporary ? AccountFolder(context) : context.scratch.priv) + "\\token-probe.txt";
    request.account = account;
    // The callbacks take these pointers by value, so each holds a share and the values live as
    // long as any callback does, even past this function's return.
    auto before = std::make_shared<ThreadToken>();
    auto after = std::make_shared<ThreadToken>();
    auto setUp = std::make_shared<bool>(true);
    const Answer answer = Run(
        context, request,
        [=] {
            if (previous != NO_PREVIOUS &&
                !ImpersonateSelf(static_cast<SECURITY_IMPERSONATION_LEVEL>(previous)))
                *setUp = false;
            *before = CurrentToken();
        },
        [=] {
            *after = CurrentToken();
            RevertToSelf();
        });
    // Comes before the answer: if the earlier token could not be set up, the request's result says
    // nothing of its return.
    if (!*setUp)
        return "ImpersonateSelf failed";
    if (!answer.finished || !answer.result)
        return Shown(answer);
    if (!(*after == *before))
        return "after the request the thread has " + Shown(*after) + "; before, " + Shown(*before);
    return "";
}

} // namespace

void CheckTokens(Context& context) {
    // Each state gets two releases and one whole request, so 3 x 3 = 9 results are reported.
    const int previous[] = {NO_PREVIOUS, SecurityImpersonation, SecurityIdentification};
    Account account;
    Limit limit = Limit::NoTempAccount;
    std::string detail;
    // Without a temporary account, the host's own account is served as a host may opt in to.
    const EnvironmentSetting ownAccount(OWN_ACCOUNT_OPT_IN, "1");
    // Must follow the setting above, because the trial for the host's own account depends on the
    // opt-in.
    const bool usable = TokenAccount(context, &account, &limit, &detail);
    const std::string as =
        account.user == context.account.nameA
            ? "as the temporary account"
            : "as " + account.user + ", the host's own account (" + OWN_ACCOUNT_OPT_IN + "=1)";
    for (const int before : previous) {
        for (const bool otherThread : {false, true}) {
            const std::string name = std::string("tokens: a release from ") +
                                     (otherThread ? "another thread" : "the owner thread") + ", " +
                                     PreviousName(before) + ": the very token back";
            // An unusable account still reports every case by name as skipped, with one shared
            // reason.
            if (!usable)
                context.report->Skip(name, limit, detail);
            else
                context.report->Judge(name, ReleaseProblem(context, account, {before, otherThread}),
                                      as);
        }
        const std::string name =
            std::string("tokens: a request, ") + PreviousName(before) + ": the very token back";
        if (!usable)
            context.report->Skip(name, limit, detail);
        else
            context.report->Judge(name, RequestProblem(context, account, before), as);
    }
}

} // namespace check
