// SPDX-License-Identifier: MIT
// The check of long names beyond ASCII in the temporary folder.
#include "check.h"

namespace check {

namespace {

// The characters beyond ASCII that the code page in force can write, each as its bytes.
std::vector<std::string> CodePageLetters() {
    static const wchar_t candidates[] = L"\u00e4\u00f6\u00fc\u00df\u00e9\u00f1\u00e5\u00f8"
                                        L"\u0436\u044f\u03b1\u03b2\u65e5\u672c\u8a9e\uac00";
    std::vector<std::string> letters;
    for (const wchar_t* c = candidates; *c; ++c) {
        char bytes[8];
        BOOL defaulted = FALSE;
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c, 1, bytes,
                                               sizeof bytes, NULL, &defaulted);
        if (length > 0 && !defaulted && static_cast<unsigned char>(bytes[0]) >= 0x80)
            letters.push_back(std::string(bytes, static_cast<size_t>(length)));
    }
    return letters;
}

// Under parent, folders of letters (and ASCII to fill) until the path is exactly
// length bytes in the code page in force; empty when that cannot be made.
std::string LongFolder(const std::string& parent, size_t length,
                       const std::vector<std::string>& letters) {
    std::string path = parent;
    if (!CreateDirectoryA(parent.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        return "";
    size_t next = 0;
    while (path.size() < length) {
        const size_t budget = std::min<size_t>(length - path.size() - 1, 100);
        std::string component;
        while (component.size() + letters[next % letters.size()].size() <= budget &&
               component.size() < budget / 2)
            component += letters[next++ % letters.size()];
        component.append(budget - component.size(), 'x');
        path += "\\" + component;
        const std::wstring wide = L"\\\\?\\" + Wide(path);
        if (!CreateDirectoryW(wide.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
            return "";
    }
    return path;
}

const char LONG_FOLDER_CONTENT[] = "a copy into a long folder\n";

std::string LongCopyProblem(const Context& context, const std::string& folder) {
    const std::string source = context.scratch.priv + "\\names-source.txt";
    WriteWholeFile(source, LONG_FOLDER_CONTENT);
    Request request;
    request.temp = folder;
    request.source = source;
    const Answer answer = Run(context, request);
    if (!answer.finished || !answer.result)
        return Shown(answer);
    const std::string temp = ResponseTempName(context.scratch.priv + "\\response.txt");
    if (temp.compare(0, folder.size() + 1, folder + "\\") != 0)
        return "the response names " + temp + ", not a file in the folder";
    if (GetFileAttributesW((L"\\\\?\\" + Wide(temp)).c_str()) == INVALID_FILE_ATTRIBUTES)
        return "the file the response names does not exist: " + temp;
    std::string content;
    if (!ReadWholeFile(temp, &content) || content != LONG_FOLDER_CONTENT)
        return "the file the response names is not the copy: " + temp;
    return "";
}

} // namespace

void CheckNames(Context& context) {
    const UINT codePage = GetACP();
    const std::vector<std::string> letters = CodePageLetters();
    const std::string name =
        "names: a non-ASCII temporary folder of MAX_PATH - 14 bytes (code page " +
        std::to_string(codePage) + ")";
    const std::string longer = "names: a temporary folder of MAX_PATH - 13 bytes refused (111)";
    const size_t limit = MAX_PATH - 14;
    if (letters.empty() || context.scratch.priv.size() + 20 > limit) {
        context.report->SkipFor(name, "the code page in force writes no letter beyond ASCII, "
                                      "or the scratch folder's path is too long");
        return;
    }
    const std::string fitting = LongFolder(context.scratch.priv + "\\names-a", limit, letters);
    if (fitting.empty())
        context.report->Fail(name, LastErrorText("CreateDirectoryW"));
    else
        context.report->Judge(name, LongCopyProblem(context, fitting), "copied, the name in it");

    const std::string tooLong = LongFolder(context.scratch.priv + "\\names-b", limit + 1, letters);
    const std::string plain = LongFolder(context.scratch.priv + "\\names-c", limit + 1, {"x"});
    char made[MAX_PATH + 16] = "";
    const bool systemChecks =
        !plain.empty() && GetTempFileNameA(plain.c_str(), "QRX", 0, made) == 0;
    if (!systemChecks && made[0] != '\0')
        DeleteFileA(made);
    Request request;
    request.temp = tooLong;
    request.source = context.scratch.priv + "\\names-source.txt";
    std::string problem = ExpectFailure(Run(context, request), ERROR_BUFFER_OVERFLOW);
    if (!problem.empty() && !systemChecks)
        return context.report->Skip(longer, Limit::TempNameLength);
    if (problem.empty() && HoldsTempName(tooLong))
        problem = "a QRX*.TMP file was left";
    context.report->Judge(longer, problem);
}

} // namespace check
