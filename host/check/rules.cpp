// SPDX-License-Identifier: MIT
// The checks of the one rule set that only a Windows host can answer: a response
// that a trusted link leads to a pipe is refused (every handle judged, whatever its
// type); a pipe named through the object namespace (\??\pipe\) is never opened; and
// another account's file at the response or probe path is not written (the owner
// rule). Under Wine each that needs what Wine lacks skips with that limit's reason.
#include "check.h"

#include <aclapi.h>
#include <stdio.h>

namespace check {

namespace {

// A pipe of the check's own that waits for a client without blocking anyone.
class IdlePipe {
  public:
    explicit IdlePipe(const char* role) {
        char name[96];
        snprintf(name, sizeof name, "pipe\\brackwater-rules-%s-%lu", role,
                 static_cast<unsigned long>(GetCurrentProcessId()));
        name_ = name;
        pipe_ = CreateNamedPipeA(("\\\\.\\" + name_).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                 4096, 0, NULL);
    }
    ~IdlePipe() {
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
    }
    IdlePipe(const IdlePipe&) = delete;
    IdlePipe& operator=(const IdlePipe&) = delete;

    bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; } // "pipe\..."
    // Whether the path leads to this pipe: a client that comes is sent away again.
    bool ReachedBy(const std::string& path) {
        HANDLE client = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, 0, NULL, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
        if (client == INVALID_HANDLE_VALUE)
            return false;
        const bool pipe = GetFileType(client) == FILE_TYPE_PIPE;
        CloseHandle(client);
        DisconnectNamedPipe(pipe_);
        ConnectNamedPipe(pipe_, NULL); // listening again, without waiting
        return pipe;
    }
    // Empty while no client has come, else what came.
    std::string Visited() const {
        if (!ConnectNamedPipe(pipe_, NULL) && GetLastError() == ERROR_PIPE_LISTENING)
            return "";
        return "a client opened the pipe";
    }

  private:
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

enum class Role { Response, Probe, Source };

Request RequestNaming(const Context& context, Role role, const std::string& path) {
    Request request;
    request.temp = context.scratch.priv;
    request.copy = role != Role::Probe;
    request.response = role == Role::Response ? path : context.scratch.priv + "\\rules.response";
    request.source = role == Role::Source ? path : context.scratch.priv + "\\rules.source";
    request.probe = path;
    return request;
}

// \??\pipe\NAME: a drive path to GetFullPathNameA, a pipe to CreateFileA.
void CheckObjectNamespace(Context& context) {
    WriteWholeFile(context.scratch.priv + "\\rules.source", "the source");
    const struct {
        Role role;
        const char* what;
    } roles[] = {
        {Role::Response, "response"},
        {Role::Probe,    "probe"   },
        {Role::Source,   "source"  }
    };
    for (const auto& role : roles) {
        const std::string name = std::string("rules: \\??\\pipe\\ as the ") + role.what +
                                 " path refused (5), the pipe never opened";
        IdlePipe pipe(role.what);
        if (!pipe.ok()) {
            context.report->Fail(name, LastErrorText("CreateNamedPipeA"));
            continue;
        }
        DeleteFileA((context.scratch.priv + "\\rules.response").c_str());
        const Answer answer =
            Run(context, RequestNaming(context, role.role, "\\\\?\?\\" + pipe.name()));
        std::string problem = ExpectFailure(answer, ERROR_ACCESS_DENIED);
        if (problem.empty())
            problem = pipe.Visited();
        context.report->Judge(name, problem);
    }
}

// A symbolic link of the host's own at the response path, to a pipe: the link is
// trusted and followed, and the handle it gives is no disk file, judged all the same.
void CheckLinkToAPipe(Context& context) {
    const std::string name = "rules: a trusted link at the response path to a pipe refused (5)";
    IdlePipe pipe("link");
    if (!pipe.ok()) {
        context.report->Fail(name, LastErrorText("CreateNamedPipeA"));
        return;
    }
    const std::string link = context.scratch.priv + "\\rules-pipe-link";
    const std::string target = "\\\\.\\" + pipe.name();
    if (!CreateSymbolicLinkA(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        !CreateSymbolicLinkA(link.c_str(), target.c_str(), 0)) {
        context.report->Skip(name, Limit::NoSymlinks, LastErrorText("CreateSymbolicLinkA"));
        return;
    }
    if (!pipe.ReachedBy(link)) {
        DeleteFileA(link.c_str());
        context.report->Skip(name, Limit::NoSymlinks, "the link does not lead to the pipe");
        return;
    }
    const Answer answer = Run(context, RequestNaming(context, Role::Response, link));
    std::string problem = ExpectFailure(answer, ERROR_ACCESS_DENIED);
    if (problem.empty())
        problem = pipe.Visited();
    DeleteFileA(link.c_str());
    context.report->Judge(name, problem);
}

// The process may set another account as a file's owner (SeRestorePrivilege).
bool MayGiveAway() {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
        return false;
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    const bool known = LookupPrivilegeValueA(NULL, SE_RESTORE_NAME, &privileges.Privileges[0].Luid);
    const bool adjusted = known &&
                          AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL) &&
                          GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return adjusted;
}

// Another account's file at the response and at the probe path, in the shared folder,
// which everyone may add entries to: its owner could rewrite what is written there.
void CheckAnotherAccountsFile(Context& context) {
    const std::string names[] = {
        "rules: another account's file at the response path refused (5), kept as it was",
        "rules: another account's file at the probe path refused (5), kept as it was",
    };
    std::string reason;
    if (!context.account.made)
        reason = ReasonFor(Limit::NoTempAccount, context.account.problem);
    else if (!MayGiveAway())
        reason = "no SeRestorePrivilege, to give a file to the temporary account";
    for (int i = 0; i < 2; ++i) {
        if (!reason.empty()) {
            context.report->SkipFor(names[i], reason);
            continue;
        }
        const std::string path =
            context.scratch.shared + (i == 0 ? "\\rules.theirs" : "\\rules.probed");
        WriteWholeFile(path, "their own data");
        const DWORD given = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                                  OWNER_SECURITY_INFORMATION,
                                                  context.account.sid.get(), NULL, NULL, NULL);
        if (given != ERROR_SUCCESS) {
            context.report->SkipFor(names[i],
                                    "SetNamedSecurityInfoA: error " + std::to_string(given));
            continue;
        }
        WriteWholeFile(context.scratch.priv + "\\rules.source", "the source");
        const Answer answer =
            Run(context, RequestNaming(context, i == 0 ? Role::Response : Role::Probe, path));
        std::string problem = ExpectFailure(answer, ERROR_ACCESS_DENIED);
        std::string content;
        if (problem.empty() && (!ReadWholeFile(path, &content) || content != "their own data"))
            problem = "the file was written";
        DeleteFileA(path.c_str());
        context.report->Judge(names[i], problem);
    }
}

} // namespace

void CheckOneRuleSet(Context& context) {
    CheckObjectNamespace(context);
    CheckLinkToAPipe(context);
    CheckAnotherAccountsFile(context);
}

} // namespace check
