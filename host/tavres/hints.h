// SPDX-License-Identifier: MIT
// The hints of a failure's line: what tavres can tell besides the code, by looking at what
// stands at a path (opened without access) or at what this process may do.
#ifndef TAVRES_HINTS_H
#define TAVRES_HINTS_H

#include "failure.h"

#include <string>

namespace tavres {

// Whether the two paths name one file.
bool IsSameFile(const std::string& a, const std::string& b);

// Whether the response is a file of another account in a sticky world-writable folder,
// which the request's account may not write, whoever may write the folder.
bool IsOthersFileInStickyFolder(const RequestPaths& paths);

// What stands at the path where it is no file ("it is a folder"), or "".
std::string NoFileHint(const std::string& path);

// The hint of 1314, another account refused.
std::string PrivilegeHint();

} // namespace tavres

#endif
