// SPDX-License-Identifier: MIT
// Running one request, each platform its own way (run_posix.cpp,
// run_windows.cpp): on a worker thread, with the response received through
// a pipe at standard output where tavres receives it, and on Linux watched
// for SIGINT and SIGTERM, with the progress of a long copy.
#ifndef TAVRES_RUN_H
#define TAVRES_RUN_H

#include "BrackwaterHost.h"
#include "account.h"
#include "log.h"
#include "request.h"

#include <string>

namespace tavres {

struct RunPlan {
    bool receive = false;             // the response comes to tavres through standard output
    bool showProgress = false;        // on a terminal, a copy that takes longer than a moment
    std::string source;               // the copy's source, for the progress
    std::string folder;               // the temporary folder, where an interrupted copy is removed
    PrivateLog* privateLog = nullptr; // removed when an interrupt ends the tool
    const RequestAccount* account = nullptr; // as which an interrupted copy is removed
};

// Runs the request on the calling thread: outcome->succeeded and ->error (request.cpp).
void RunOnThisThread(const brackwater::Driver& driver, brackwater::Request& request,
                     Outcome* outcome);

// Runs the request: outcome->succeeded and ->error, and where received the response's lines.
void RunRequest(const brackwater::Driver& driver, brackwater::Request& request, const RunPlan& plan,
                Outcome* outcome);

} // namespace tavres

#endif
