// SPDX-License-Identifier: MIT
// The check of devices named as the probe or the source.
#include "pipe_server.h"

namespace check {

namespace {

bool HasConsole() {
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(input);
    return true;
}

std::string SystemVolume() {
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    return std::string("\\\\.\\") + (length > 0 ? system[0] : 'C') + ":";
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

} // namespace

void CheckDevices(Context& context) {
    const bool console = HasConsole();
    const struct {
        const char* path;
        bool needsConsole;
    } devices[] = {
        {"NUL", false},
        {"CON", true },
        {"",    false}, // the system volume
    };
    for (const auto& device : devices) {
        const std::string path = *device.path ? device.path : SystemVolume();
        const std::string name = "devices: a probe of " + path + " refused (5)";
        if (device.needsConsole && !console) {
            context.report->Skip(name, Limit::NoConsole);
            continue;
        }
        Request request;
        request.copy = false;
        request.probe = path;
        context.report->Judge(name, ExpectFailure(Run(context, request), ERROR_ACCESS_DENIED));
    }
    CheckPipeDevices(context);
    const std::string consoleSource = "devices: the console (CONIN$) as the source refused (5)";
    if (!console)
        return context.report->Skip(consoleSource, Limit::NoConsole);
    Request request;
    request.source = "CONIN$";
    context.report->Judge(consoleSource, ExpectFailure(Run(context, request), ERROR_ACCESS_DENIED));
}

} // namespace check
