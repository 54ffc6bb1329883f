// SPDX-License-Identifier: MIT
// A request on Windows: where tavres receives the response, the driver writes
// it on a worker thread to a pipe at standard output (the tool and the driver
// share one C runtime, so one table of descriptors) while this thread reads
// it. Ctrl-C ends the tool as the system ends it.
#include "run.h"

#include "response.h"

#include <io.h>
#include <fcntl.h>
#include <stdio.h>
#include <windows.h>

#include <thread>

namespace tavres {

namespace {

// The copy's response received through a pipe at standard output; false where the pipe
// cannot be set up: nothing has run then.
class ResponsePipe {
  public:
    bool Run(const brackwater::Driver& driver, brackwater::Request& request, Outcome* outcome) {
        int ends[2];
        fflush(stdout);
        if (_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT) != 0)
            return false;
        const int saved = _dup(1);
        if (saved < 0 || _dup2(ends[1], 1) != 0) {
            _close(ends[0]);
            _close(ends[1]);
            if (saved >= 0)
                _close(saved);
            return false;
        }
        _close(ends[1]); // standard output is now the pipe's only writing end
        std::thread worker([&] {
            RunOnThisThread(driver, request, outcome);
            fflush(stdout);
            _dup2(saved, 1); // the pipe's end of file
        });
        std::string response;
        char buffer[4096];
        for (int got; (got = _read(ends[0], buffer, sizeof buffer)) > 0;)
            response.append(buffer, static_cast<size_t>(got));
        worker.join();
        _close(ends[0]);
        _close(saved);
        outcome->responseLines = SplitLines(response);
        if (!outcome->responseLines.empty())
            outcome->tempFile = outcome->responseLines[0];
        return true;
    }
};

} // namespace

void RunRequest(const brackwater::Driver& driver, brackwater::Request& request, const RunPlan& plan,
                Outcome* outcome) {
    ResponsePipe received;
    if (!plan.receive || !received.Run(driver, request, outcome))
        RunOnThisThread(driver, request, outcome);
}

} // namespace tavres
