// SPDX-License-Identifier: MIT
// The check of accounts: real logons of the temporary account for each logon type, the types
// refused, a wrong password refused, and the logon rights a type needs.
#include "check.h"

#include <stdio.h>

#include <memory>

namespace check {

namespace {

// The gaps are the types that ALLOWED_TYPES covers: 2, 3, 4, 5 and 8. The check's name in
// CheckDisallowedTypes spells this list out again, so the two have to change together.
const int DISALLOWED_TYPES[] = {0, 1, 6, 7, 9, 10, 11, -1};

void CheckDisallowedTypes(Context& context) {
    const std::string name = "accounts: logon types 0, 1, 6, 7, 9, 10, 11, -1 refused (87)";
    Account account = context.account.made ? AccountOf(context.account, 0) : Account();
    if (!context.account.made) {
        account.user = "bwcheck-no-such-account";
        account.password = "not a password";
    }
    std::string problem;
    for (const int type : DISALLOWED_TYPES) {
        account.logonType = std::to_string(type);
        Request request;
        request.copy = false;
        request.probe = context.scratch.priv + "\\disallowed-type.txt";
        request.account = account;
        const std::string wrong = ExpectFailure(Run(context, request), ERROR_INVALID_PARAMETER);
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

} // namespace check
