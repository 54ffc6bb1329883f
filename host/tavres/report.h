// SPDX-License-Identifier: MIT
// A request's outcome, as tavres tells it: the reason of a failure in one
// line, the response's lines or one JSON object on standard output, and with
// --verbose what was done as which account.
#ifndef TAVRES_REPORT_H
#define TAVRES_REPORT_H

#include "failure.h"
#include "options.h"
#include "request.h"

#include <string>

namespace tavres {

// "tavres: STEP: error N: TEXT (HINT)", or without a step "tavres: NAME request failed: ...".
std::string ReasonLine(const char* resourceName, const Outcome& outcome);

void PrintVerbose(const RequestPaths& paths, const Outcome& outcome);
void PrintJson(const CommandLine& line, const RequestPaths& paths, const Outcome& outcome);

// Whether what tavres printed on standard output reached it: false with the reason where
// standard output was closed when the tool started, or a write or the flush failed.
bool OutputWritten(bool openAtStart, std::string* problem);

// A name as tavres shows it in a message: escaped as the log's records escape it (a
// backslash apart), so that no name breaks the line or forges another.
std::string Shown(const std::string& name);

// The reason for a code, as the system words it.
std::string MessageFor(uint32_t error);

} // namespace tavres

#endif
