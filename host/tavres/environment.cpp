// SPDX-License-Identifier: MIT
#include "environment.h"

#include "Brackwater.h"

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace tavres {

namespace {

const char LOG_SETTING[] = "TAVCOMMON_LOG";

#ifdef _WIN32
const char FOLDER_SEPARATOR[] = "\\";

// A name that fills the buffer may have been cut short: the buffer grows until it holds the
// whole name (at most the system's 32,767 characters); a name that cannot be had is ".".
std::string ToolFolder() {
    std::string tool(MAX_PATH, '\0');
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameA(NULL, &tool[0], static_cast<DWORD>(tool.size()));
        if (length == 0 || length < tool.size() || tool.size() > 32767 * 3)
            break;
        tool.resize(tool.size() * 2);
    }
    tool.resize(length < tool.size() ? length : 0);
    const size_t slash = tool.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : tool.substr(0, slash);
}
#else
const char FOLDER_SEPARATOR[] = "/";

std::string ToolFolder() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string tool(path, static_cast<size_t>(length));
    return tool.substr(0, tool.find_last_of('/'));
}
#endif

} // namespace

std::string DefaultDriver() {
    return ToolFolder() + FOLDER_SEPARATOR + BRACKWATER_DRIVER_FROM_TOOL + FOLDER_SEPARATOR +
           BRACKWATER_MODULE_NAME;
}

std::string LogSetting() {
    const char* setting = getenv(LOG_SETTING);
    return setting != nullptr ? setting : "";
}

#ifdef _WIN32
std::string FullFolderPath(const std::string& folder) {
    char full[MAX_PATH + 1];
    const DWORD length = GetFullPathNameA(folder.c_str(), sizeof full, full, NULL);
    return length > 0 && length <= MAX_PATH ? std::string(full, length) : folder;
}

std::string DefaultTempFolder() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    return length > 0 && length <= MAX_PATH ? std::string(path, length) : std::string(".");
}

std::string CurrentAccount() {
    char name[257];
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string("the current account");
}

void SetLogSetting(const std::string& path) {
    _putenv_s(LOG_SETTING, path.c_str());
}
#else
std::string FullFolderPath(const std::string& folder) {
    std::string full;
    if (folder[0] != '/') {
        char current[4096];
        if (getcwd(current, sizeof current) == nullptr)
            return folder; // the driver is told the folder as given, and says why it fails
        full = current;
    }
    size_t start = 0;
    for (size_t end; start <= folder.size(); start = end + 1) {
        end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        const std::string part = folder.substr(start, end - start);
        if (part.empty() || part == ".")
            continue;
        full += "/" + part;
    }
    return full.empty() ? "/" : full;
}

std::string DefaultTempFolder() {
    const char* folder = getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

std::string CurrentAccount() {
    const struct passwd* account = getpwuid(geteuid());
    return account != nullptr ? account->pw_name : "uid " + std::to_string(geteuid());
}

void SetLogSetting(const std::string& path) {
    setenv(LOG_SETTING, path.c_str(), 1);
}
#endif

} // namespace tavres
