// SPDX-License-Identifier: MIT
// A failed or interrupted copy's temporary file, which tavres removes.
#ifndef TAVRES_TEMPFILE_H
#define TAVRES_TEMPFILE_H

#include "account.h"

#include <string>

namespace tavres {

// Removes the copy's temporary file by its name, as the request's account, where the name is
// still a plain file in the temporary folder as the driver made it; false with the reason.
bool RemoveTempFile(const std::string& path, const std::string& folder,
                    const RequestAccount& account, std::string* problem);

} // namespace tavres

#endif
