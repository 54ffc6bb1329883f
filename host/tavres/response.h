// SPDX-License-Identifier: MIT
// The response file that the driver wrote, read back for what tavres tells of the copy.
#ifndef TAVRES_RESPONSE_H
#define TAVRES_RESPONSE_H

#include "account.h"

#include <string>
#include <vector>

namespace tavres {

// The lines of a response, without their line ends (LF, or CR LF from a text stream).
std::vector<std::string> SplitLines(const std::string& text);

// Its lines; only a plain file is read, never waited on.
std::vector<std::string> ReadResponseFile(const std::string& path, const RequestAccount& account);

} // namespace tavres

#endif
