// SPDX-License-Identifier: MIT
// What tavres takes from the system it runs on, each platform its own way:
// its own folder, the driver installed with it, the default temporary
// folder, the account that runs it, and the common library's log setting.
#ifndef TAVRES_ENVIRONMENT_H
#define TAVRES_ENVIRONMENT_H

#include <string>

namespace tavres {

// The driver installed with tavres, by its path from the tool's own folder.
std::string DefaultDriver();

// Linux: $TMPDIR, else /tmp. Windows: the folder that GetTempPath names.
std::string DefaultTempFolder();

// The folder as a full path, from the current folder where it is relative, "." parts left
// out: a response names the temporary file by its full path.
std::string FullFolderPath(const std::string& folder);

// The name of the account that runs tavres.
std::string CurrentAccount();

// TAVCOMMON_LOG, which the common library reads for each record; "" where unset.
std::string LogSetting();
void SetLogSetting(const std::string& path);

} // namespace tavres

#endif
