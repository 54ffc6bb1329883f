// SPDX-License-Identifier: MIT
// The checks with a named pipe server of the check's own: what it learns of a request that
// opens it as the response, probe, source or log, and the pipe refused as a probe or source.
#include "check.h"

#include <stdio.h>

namespace check {

namespace {

const DWORD READ_WAIT = 1500;

// What the server end saw of its one client.
struct PipeSeen {
    bool connected = false;
    bool impersonated = false;
    DWORD impersonateError = 0;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD bytesRead = 0;
};

// One instance of a pipe of the check's own, served on a thread: it waits for one client,
// takes the client's token as ImpersonateNamedPipeClient gives it, and disconnects it.
class PipeServer {
  public:
    PipeServer() {
        static LONG counter = 0;
        char name[96];
        snprintf(name, sizeof name, "\\\\.\\pipe\\brackwater-check-%lu-%ld",
                 static_cast<unsigned long>(GetCurrentProcessId()),
                 static_cast<long>(InterlockedIncrement(&counter)));
        path_ = name;
        pipe_ = CreateNamedPipeA(
            name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, NULL);
        stop_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        connected_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        // Listening before the constructor returns: a client that comes at once finds it.
        if (pipe_ != INVALID_HANDLE_VALUE && stop_ != NULL && connected_ != NULL && Listen())
            thread_ = CreateThread(NULL, 0, Serve, this, 0, NULL);
    }
    ~PipeServer() {
        Stop();
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
        if (stop_ != NULL)
            CloseHandle(stop_);
        if (connected_ != NULL)
            CloseHandle(connected_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    bool ok() const { return thread_ != NULL; }
    const std::string& path() const { return path_; }

    // Ends the wait for a client (a client already there is served to the end).
    PipeSeen Stop() {
        if (thread_ != NULL) {
            SetEvent(stop_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = NULL;
        }
        return seen_;
    }

  private:
    static DWORD WINAPI Serve(void* self) {
        static_cast<PipeServer*>(self)->Serve();
        return 0;
    }

    // Waits for an overlapped operation, or for the stop when stoppable; false when it did
    // not complete (it is then cancelled and done with).
    bool Await(OVERLAPPED* overlapped, DWORD milliseconds, bool stoppable, DWORD* count) {
        HANDLE events[2] = {overlapped->hEvent, stop_};
        const DWORD waited = WaitForMultipleObjects(stoppable ? 2 : 1, events, FALSE, milliseconds);
        if (waited != WAIT_OBJECT_0)
            CancelIoEx(pipe_, overlapped);
        return GetOverlappedResult(pipe_, overlapped, count, TRUE) && waited == WAIT_OBJECT_0;
    }

    bool Listen() {
        listening_.hEvent = connected_;
        if (ConnectNamedPipe(pipe_, &listening_))
            return clientWaiting_ = true;
        clientWaiting_ = GetLastError() == ERROR_PIPE_CONNECTED;
        pending_ = GetLastError() == ERROR_IO_PENDING;
        return clientWaiting_ || pending_;
    }

    bool Connect() {
        DWORD count = 0;
        return clientWaiting_ || (pending_ && Await(&listening_, INFINITE, true, &count));
    }

    void ReadWhatCame(HANDLE event) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        ResetEvent(event);
        char buffer[4096];
        DWORD count = 0;
        if (ReadFile(pipe_, buffer, sizeof buffer, &count, &overlapped) ||
            (GetLastError() == ERROR_IO_PENDING && Await(&overlapped, READ_WAIT, false, &count)))
            seen_.bytesRead += count;
    }

    bool TakeClientToken() {
        if (!ImpersonateNamedPipeClient(pipe_)) {
            seen_.impersonateError = GetLastError();
            return false;
        }
        HANDLE token = NULL;
        DWORD size = 0;
        seen_.impersonated = true;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            GetTokenInformation(token, TokenImpersonationLevel, &seen_.level, sizeof seen_.level,
                                &size);
            CloseHandle(token);
        }
        RevertToSelf();
        return true;
    }

    // The token is taken at once, while the client is surely there; should the system want
    // data read first, it is taken again after a read.
    void Serve() {
        HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (event == NULL)
            return;
        if (Connect()) {
            seen_.connected = true;
            if (!TakeClientToken()) {
                ReadWhatCame(event);
                TakeClientToken();
            } else {
                ReadWhatCame(event);
            }
            DisconnectNamedPipe(pipe_);
        }
        CloseHandle(event);
    }

    std::string path_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = NULL;
    HANDLE thread_ = NULL;
    HANDLE connected_ = NULL;
    OVERLAPPED listening_ = {};
    bool clientWaiting_ = false;
    bool pending_ = false;
    PipeSeen seen_;
};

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

enum class PipeRole { Response, Probe, Source, Log };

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

} // namespace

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

// A pipe is no file: refused as a probe without anything written to it, and as a source.
void CheckPipeDevices(Context& context) {
    const struct {
        PipeRole role;
        const char* name;
    } cases[] = {
        {PipeRole::Probe,  "devices: a probe of a pipe refused (5), nothing written to it"},
        {PipeRole::Source, "devices: a pipe as the source refused (5)"                    },
    };
    for (const auto& c : cases) {
        PipeServer server;
        if (!server.ok()) {
            context.report->Fail(c.name, LastErrorText("CreateNamedPipeA"));
            continue;
        }
        const Answer answer = Run(context, RequestWithPipe(context, c.role, server.path()));
        const PipeSeen seen = server.Stop();
        std::string problem = ExpectFailure(answer, ERROR_ACCESS_DENIED);
        if (seen.bytesRead > 0)
            problem += (problem.empty() ? "" : "; ") + std::to_string(seen.bytesRead) +
                       " bytes were written to the pipe";
        context.report->Judge(c.name, problem);
    }
}

} // namespace check
