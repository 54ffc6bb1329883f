// SPDX-License-Identifier: MIT
#include "report.h"

#include "environment.h"
#include "logrecord.h"
#include "win32layer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace tavres {

namespace {

// A JSON string: quotes, backslashes and control bytes escaped; bytes that are not
// well-formed UTF-8 as the code points of the same number, so that the text stays valid.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        for (size_t k = 1; k < length; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                length = 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || length == 0 || (length == 2 && c < 0xC2)) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.append(text, i, length);
            i += length - 1;
        }
    }
    return out + "\"";
}

std::string JsonOrNull(const std::string& text) {
    return text.empty() ? "null" : JsonString(text);
}

} // namespace

// Backslashes apart: they are every Windows path's separator, and doubled would make a path
// that cannot be copied from the message.
std::string Shown(const std::string& name) {
    std::string shown;
    size_t start = 0;
    for (size_t end; (end = name.find('\\', start)) != std::string::npos; start = end + 1)
        shown += tavlog::Escaped(name.substr(start, end - start)) + "\\";
    return shown + tavlog::Escaped(name.substr(start));
}

bool OutputWritten(bool openAtStart, std::string* problem) {
    errno = 0;
    const bool flushed = fflush(stdout) == 0 && !ferror(stdout);
    if (openAtStart && flushed)
        return true;
    *problem = !openAtStart ? "it is closed" : strerror(errno != 0 ? errno : EIO);
    return false;
}

std::string MessageFor(uint32_t error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  error, 0, text, sizeof text, NULL);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    if (length == 0)
        return "no message text is known for this code";
    return std::string(text, length);
}

std::string ReasonLine(const char* resourceName, const Outcome& outcome) {
    const StepWords& described = outcome.described;
    std::string line = "tavres: ";
    line += described.step.empty() ? std::string(resourceName) + " request failed" : described.step;
    line += ": error " + std::to_string(outcome.error) + ": " + MessageFor(outcome.error);
    if (!described.hint.empty())
        line += " (" + described.hint + ")";
    return line;
}

void PrintJson(const CommandLine& line, const RequestPaths& paths, const Outcome& outcome) {
    const bool answered = outcome.succeeded || line.options.keep; // a response names a kept file
    const std::string response =
        answered && outcome.responseLines.size() > 1 ? outcome.responseLines[1] : "";
    printf("{\"command\": %s, \"account\": %s, \"%s\": %s, \"temporary_file\": %s, "
           "\"response\": %s, \"result\": \"%s\", \"code\": %lu, \"text\": %s, "
           "\"step\": %s, \"seconds\": %.3f}\n",
           JsonString(line.command).c_str(), JsonString(paths.account).c_str(),
           paths.copy ? "source" : "path", JsonString(paths.path).c_str(),
           JsonOrNull(outcome.tempFileRemoved ? "" : outcome.tempFile).c_str(),
           JsonOrNull(response).c_str(), outcome.succeeded ? "succeeded" : "failed",
           static_cast<unsigned long>(outcome.error),
           JsonString(outcome.succeeded ? "" : MessageFor(outcome.error)).c_str(),
           JsonOrNull(outcome.described.step).c_str(), outcome.seconds);
}

void PrintVerbose(const RequestPaths& paths, const Outcome& outcome) {
    const bool accountFailed =
        !outcome.succeeded && outcome.records.empty() && IsAccountError(outcome.error);
    fprintf(stderr, "tavres: the request %s as %s\n", accountFailed ? "could not run" : "ran",
            Shown(paths.account).c_str());
    if (accountFailed)
        return;
    if (!paths.copy) {
        fprintf(stderr, "tavres: %s %s\n", Shown(paths.path).c_str(),
                outcome.succeeded ? "can be written" : "cannot be written");
        return;
    }
    if (!outcome.tempFile.empty())
        fprintf(stderr, "tavres: the temporary file %s was made\n",
                Shown(outcome.tempFile).c_str());
    if (outcome.succeeded)
        fprintf(stderr, "tavres: %s copied into it\n", Shown(paths.path).c_str());
    if (outcome.tempFileRemoved)
        fprintf(stderr, "tavres: the failed copy's temporary file was removed\n");
}

} // namespace tavres
