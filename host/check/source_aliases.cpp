// SPDX-License-Identifier: MIT
// The check of a response that is the source by another name.
#include "check.h"

namespace check {

namespace {

const char SOURCE_CONTENT[] = "the source, which no response may empty\r\n";

std::string ShortName(const std::string& path) {
    char name[MAX_PATH];
    const DWORD length = GetShortPathNameA(path.c_str(), name, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(name, length) : std::string();
}

std::string OtherCase(std::string path) {
    for (char& c : path)
        c = c >= 'a' && c <= 'z'   ? static_cast<char>(c - 'a' + 'A')
            : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                   : c;
    return path;
}

std::string AdminShare(const std::string& path) {
    if (path.size() < 3 || path[1] != ':')
        return "";
    return std::string("\\\\localhost\\") + path[0] + "$" + path.substr(2);
}

bool CanLookAt(const std::string& path) {
    HANDLE file =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace

void CheckSourceAliases(Context& context) {
    const std::string source = context.scratch.priv + "\\Brackwater check source file.txt";
    const std::string link = context.scratch.priv + "\\source-by-a-hard-link.txt";
    WriteWholeFile(source, SOURCE_CONTENT);
    const bool linked = CreateHardLinkA(link.c_str(), source.c_str(), NULL) != FALSE;
    const std::string linkProblem = LastErrorText("CreateHardLinkA");
    const std::string shortName = ShortName(source);
    const struct {
        const char* what;
        std::string alias;
        bool available;
        Limit limit; // why it is not, where that is this host's limit
    } cases[] = {
        {"its 8.3 short name", shortName,          !shortName.empty() && shortName != source,
         Limit::NoShortNames                                                                                     },
        {"another case",       OtherCase(source),  true,                                      Limit::NoShortNames},
        {"a \\\\?\\ path",     "\\\\?\\" + source, true,                                      Limit::NoShortNames},
        {"a hard link",        link,               true,                                      Limit::NoShortNames},
        {"\\\\localhost\\C$",  AdminShare(source), CanLookAt(AdminShare(source)),
         Limit::NoAdminShare                                                                                     },
    };
    for (const auto& alias : cases) {
        const std::string name =
            std::string("response is the source by ") + alias.what + ": refused (32)";
        if (!alias.available) {
            context.report->Skip(name, alias.limit);
            continue;
        }
        if (alias.alias == link && !linked) {
            context.report->Fail(name, linkProblem);
            continue;
        }
        Request request;
        request.source = source;
        request.response = alias.alias;
        std::string problem = ExpectFailure(Run(context, request), ERROR_SHARING_VIOLATION);
        std::string content;
        if (!ReadWholeFile(source, &content) || content != SOURCE_CONTENT)
            problem += (problem.empty() ? "" : "; ") + std::string("the source was changed");
        context.report->Judge(name, problem, "the source unchanged");
    }
}

} // namespace check
