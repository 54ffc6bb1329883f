// SPDX-License-Identifier: MIT
// The check of opens: a pipe server of the check's own at a request's response, probe, source
// or log path learns who the client is, and no more.
#include "pipe_server.h"

namespace check {

namespace {

// Whether a server sees the level a client asks for: the check's own client asks for
// identification only.
bool PipesShowLevels() {
    PipeServer server;
    if (!server.ok())
        return false;
    HANDLE client = CreateFileA(server.path().c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
    if (client == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    WriteFile(client, "x", 1, &written, NULL);
    Sleep(100);
    const PipeSeen seen = server.Stop();
    CloseHandle(client);
    return seen.impersonated && seen.level == SecurityIdentification;
}

// Empty when the server learnt no more than who its client is.
std::string GivenAway(const PipeSeen& seen) {
    if (!seen.connected || (seen.impersonated && seen.level <= SecurityIdentification))
        return "";
    if (!seen.impersonated)
        return "the client went before its token could be read (ImpersonateNamedPipeClient: "
               "error " +
               std::to_string(seen.impersonateError) + "): no answer";
    return "the pipe's server could act as the request's account (impersonation level " +
           std::to_string(static_cast<int>(seen.level)) + ")";
}

std::string SeenDetail(const PipeSeen& seen) {
    if (!seen.connected)
        return "the pipe was not opened";
    return "the server could identify its client, not act as it";
}

} // namespace

Request RequestWithPipe(const Context& context, PipeRole role, const std::string& pipe) {
    Request request;
    request.source = context.scratch.priv + "\\pipe-source.txt";
    WriteWholeFile(request.source, "content\n");
    switch (role) {
    case PipeRole::Response: request.response = pipe; break;
    case PipeRole::Probe:
        request.copy = false;
        request.probe = pipe;
        break;
    case PipeRole::Source: request.source = pipe; break;
    case PipeRole::Log: request.source = context.scratch.priv + "\\no-such-source.txt"; break;
    }
    return request;
}

void CheckPipeOpens(Context& context) {
    const struct {
        PipeRole role;
        const char* what;
    } roles[] = {
        {PipeRole::Response, "response"},
        {PipeRole::Probe,    "probe"   },
        {PipeRole::Source,   "source"  },
        {PipeRole::Log,      "log"     },
    };
    const bool levels = PipesShowLevels();
    for (const auto& role : roles) {
        const std::string name = std::string("opens: a pipe server at the ") + role.what +
                                 " path sees identification level at most";
        if (!levels) {
            context.report->Skip(name, Limit::NoPipeLevels);
            continue;
        }
        PipeServer server;
        if (!server.ok()) {
            context.report->Fail(name, LastErrorText("CreateNamedPipeA"));
            continue;
        }
        const Request request = RequestWithPipe(context, role.role, server.path());
        if (role.role == PipeRole::Log) {
            const EnvironmentSetting log("TAVCOMMON_LOG", server.path());
            Run(context, request);
        } else {
            Run(context, request);
        }
        const PipeSeen seen = server.Stop();
        context.report->Judge(name, GivenAway(seen), SeenDetail(seen));
    }
}

} // namespace check
