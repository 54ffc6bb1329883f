// SPDX-License-Identifier: MIT
// A failed request's step in words: read from the driver's record of the
// failed call, by its row of common/LogCalls.h, or, where the driver wrote no
// record (the account, the response), told by the code.
#ifndef TAVRES_FAILURE_H
#define TAVRES_FAILURE_H

#include <stdint.h>

#include <string>

namespace tavres {

// What a request worked on, as it was passed to the driver.
struct RequestPaths {
    bool copy = false;
    std::string path;   // the source of a copy, the probe's path
    std::string folder; // the temporary folder
    std::string response;
    std::string account;       // the request's account, as tavres names it
    bool otherAccount = false; // --user named one
};

// The record of the failed call: the first with the request's code, else the first.
struct FailedCall {
    bool found = false;
    const char* identifier = ""; // its row of common/LogCalls.h
    std::string tempFile;     // the failed copy's temporary file where the record names it, or ""
    bool tempUnnamed = false; // a temporary file stands that the record does not name (Windows)
};

FailedCall ReadFailedCall(const std::string& records, uint32_t error, const RequestPaths& paths);

// The failed step in words, with the hint where there is one; both empty where not known.
struct StepWords {
    std::string step;
    std::string hint;
};

// From the record where there is one; else, where the records could be read or the code is
// the account's, from the code. tempFile: the failed copy's file, where known.
StepWords DescribeFailure(const FailedCall& call, uint32_t error, const RequestPaths& paths,
                          bool recordsRead, const std::string& tempFile);

// The codes with which taking on the request's account fails.
bool IsAccountError(uint32_t error);

} // namespace tavres

#endif
