// SPDX-License-Identifier: MIT
// A request from the command line: copy and probe built from named fields,
// a raw vector as given, run, and its outcome.
#ifndef TAVRES_REQUEST_H
#define TAVRES_REQUEST_H

#include "BrackwaterHost.h"
#include "failure.h"
#include "log.h"
#include "options.h"
#include "password.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace tavres {

// What a request did, as far as tavres knows it.
struct Outcome {
    bool succeeded = false;
    uint32_t error = 0;
    std::string records;                    // of this request
    std::vector<std::string> responseLines; // as tavres received them, or read them back
    std::string tempFile;                   // the copy's new file, where known
    std::string earlierTempFile; // what the response file named before the request: not its own
    bool tempFileRemoved = false;
    double seconds = 0;
    StepWords described; // the failed step, where known
};

// Everything a request needs besides the driver and the password: the user's log and the
// private log of the request.
struct RequestSetting {
    LogDestination log;
    PrivateLog privateLog;
    bool outputOpen = true; // standard output was open when the tool started
};

// Opens the log the user named and makes the request's private log: FAILED with the reason
// told, else SUCCEEDED.
int PrepareLog(const CommandLine& line, bool standardErrorOpen, RequestSetting* setting);

// copy and probe: the 11 entries, with the account from the options.
int RunFileRequest(const brackwater::Driver& driver, const CommandLine& line,
                   RequestSetting& setting, Password& password);

// request: the vector as given, entry 0 added.
int RunRawRequest(const brackwater::Driver& driver, const CommandLine& line,
                  RequestSetting& setting);

} // namespace tavres

#endif
