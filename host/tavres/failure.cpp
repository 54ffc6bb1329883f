// SPDX-License-Identifier: MIT
#include "failure.h"

#include "LogCalls.h"
#include "logrecord.h"
#include "hints.h"
#include "report.h"
#include "win32layer.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace tavres {

namespace {

const long ANY_ACCESS = -1;
// The access of the look at the source on Windows, FILE_READ_ATTRIBUTES, as its record shows it.
const long SOURCE_LOOK_ACCESS = 0x80;

// What a record's first value is.
enum Subject { FOLDER, TEMP_FILE, SOURCE, PROBE, ADDRESS };

// tavres's words for the failure of one logged call.
struct CallWords {
    Subject subject;
    DWORD disposition;        // a CreateFile row's disposition (its fifth value), or 0: any
    int tempValue;            // the value that names a failed copy's temporary file, or -1
    const char* words;        // {path}, {folder} and {temp} stand for the request's names
    const char* withoutTemp;  // the words where the temporary file is not known; null: the same
    bool tempUnnamed = false; // a temporary file stands, which the record does not name
    long access = ANY_ACCESS; // a CreateFile row's access (its second value), where it tells
};

// One for each row of common/LogCalls.h: a row without its words here fails the build.
const CallWords WordsTempName = {FOLDER, 0, -1, "no temporary file can be made in {folder}",
                                 nullptr};
// Every failure of the copy step, a look at the source or its read included: the
// response's lines were written, and the record names the temporary file.
const CallWords WordsCopy = {SOURCE, 0, 1, "the source {path} cannot be copied into {temp}",
                             "the source {path} cannot be copied"};
const CallWords WordsCopyEmpty = {TEMP_FILE, 0, 0, "the failed copy {temp} cannot be emptied",
                                  nullptr};
// A response that could not be written: the temporary file it was to name stays.
const CallWords WordsTempRemove = {TEMP_FILE, 0, 0,
                                   "the temporary file {temp}, which no response names, cannot be "
                                   "removed",
                                   nullptr};
// The look at the source, to tell it from a response that holds data: before anything was made.
const CallWords WordsResponseSourceLook = {
    SOURCE, OPEN_EXISTING, -1, "the source {path} cannot be read", nullptr, false, 0};
const CallWords WordsResponseSourceIdentity = {SOURCE, 0, -1, "the source {path} cannot be read",
                                               nullptr};
// Every failure of the probe: its one record, the create that shows a file can be written.
const CallWords WordsProbe = {PROBE, CREATE_ALWAYS, -1, "a file cannot be created at {path}",
                              nullptr};
const CallWords WordsRelease = {
    ADDRESS, 0, -1, "the request's account cannot be given back after the request", nullptr};

struct Row {
    const char* identifier;
    const char* call;
    const char* format;
    const CallWords& words;
};

#define TAVRES_LOGGED_CALL(identifier, call, format, step)                                         \
    {#identifier, call, format, Words##identifier},
const Row ROWS[] = {BRACKWATER_LOG_CALLS(TAVRES_LOGGED_CALL)};
#undef TAVRES_LOGGED_CALL

// The position of a CreateFile record's disposition among its values.
const size_t DISPOSITION_VALUE = 4;
const size_t ACCESS_VALUE = 1;

bool IsSubject(const CallWords& words, const std::string& first, const RequestPaths& paths) {
    switch (words.subject) {
    case FOLDER: return paths.copy && first == paths.folder;
    case TEMP_FILE: return paths.copy;
    case SOURCE: return paths.copy && first == paths.path;
    case PROBE: return !paths.copy && first == paths.path;
    case ADDRESS: return true;
    }
    return false;
}

// The row that wrote the record, with the record's values; null where none did.
const Row* RowOf(const tavlog::Record& record, const RequestPaths& paths,
                 std::vector<std::string>* values) {
    const std::string call = tavlog::CallOf(record);
    for (const Row& row : ROWS) {
        if (call != row.call)
            continue;
        const CallWords& words = row.words;
        const auto fits = [&](const std::vector<std::string>& read) {
            if (read.empty() || !IsSubject(words, read[0], paths))
                return false;
            if (words.disposition != 0 &&
                (read.size() <= DISPOSITION_VALUE ||
                 strtoul(read[DISPOSITION_VALUE].c_str(), nullptr, 16) != words.disposition))
                return false;
            if (words.access != ANY_ACCESS &&
                (read.size() <= ACCESS_VALUE ||
                 strtol(read[ACCESS_VALUE].c_str(), nullptr, 16) != words.access))
                return false;
            return words.tempValue < 0 || static_cast<size_t>(words.tempValue) < read.size();
        };
        if (tavlog::ReadMessage(record.message, row.format, values, fits))
            return &row;
    }
    return nullptr;
}

const Row* FindRow(const char* identifier) {
    for (const Row& row : ROWS)
        if (strcmp(row.identifier, identifier) == 0)
            return &row;
    return nullptr;
}

std::string Replaced(std::string text, const std::string& name, const std::string& value) {
    for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
}

// The step that failed without a record of its own: taking on the account, or the response.
StepWords DescribeUnloggedStep(uint32_t error, const RequestPaths& paths) {
    StepWords described;
    if (IsAccountError(error)) {
        described.step = "the request cannot run as " + Shown(paths.account);
#ifndef _WIN32
        if (error == ERROR_LOGON_FAILURE)
            described.hint = "no such account";
        if (error == ERROR_NO_SUCH_DOMAIN)
            described.hint = "only this machine's accounts are known here";
#endif
        if (error == ERROR_PRIVILEGE_NOT_HELD)
            described.hint = PrivilegeHint();
        return described;
    }
    if (paths.copy && error == ERROR_INVALID_NAME &&
        paths.folder.find_first_of("\r\n") != std::string::npos) {
        described.step = "no temporary file can be made in " + Shown(paths.folder);
        described.hint = "a line end in the folder's name would break the response";
        return described;
    }
    if (!paths.copy)
        return described;
    if (paths.response.empty()) {
        described.step = "the response cannot be written";
        return described;
    }
    described.step = "the response " + Shown(paths.response) + " cannot be written";
    if (error == ERROR_SHARING_VIOLATION && IsSameFile(paths.response, paths.path))
        described.hint = "the response is the source";
    if (error == ERROR_ACCESS_DENIED && IsOthersFileInStickyFolder(paths))
        described.hint = "another account's file in a sticky world-writable folder";
    return described;
}

} // namespace

bool IsAccountError(uint32_t error) {
    return error == ERROR_LOGON_FAILURE || error == ERROR_PRIVILEGE_NOT_HELD ||
           error == ERROR_NO_SUCH_DOMAIN || error == ERROR_LOGON_TYPE_NOT_GRANTED ||
           error == ERROR_ACCOUNT_RESTRICTION || error == ERROR_ACCOUNT_DISABLED;
}

FailedCall ReadFailedCall(const std::string& records, uint32_t error, const RequestPaths& paths) {
    FailedCall failed;
    bool codeFound = false;
    size_t start = 0;
    for (size_t end; (end = records.find('\n', start)) != std::string::npos; start = end + 1) {
        tavlog::Record record;
        std::vector<std::string> values;
        const Row* row = nullptr;
        if (!tavlog::ParseRecord(records.substr(start, end - start), &record) ||
            (row = RowOf(record, paths, &values)) == nullptr)
            continue;
        if (failed.found && (codeFound || record.error != error))
            continue;
        failed.found = true;
        codeFound = record.error == error;
        failed.identifier = row->identifier;
        const int temp = row->words.tempValue;
        failed.tempFile = temp >= 0 ? values[static_cast<size_t>(temp)] : "";
        failed.tempUnnamed = row->words.tempUnnamed;
    }
    return failed;
}

StepWords DescribeFailure(const FailedCall& call, uint32_t error, const RequestPaths& paths,
                          bool recordsRead, const std::string& tempFile) {
    const Row* row = call.found ? FindRow(call.identifier) : nullptr;
    if (row == nullptr) {
        if (recordsRead || IsAccountError(error))
            return DescribeUnloggedStep(error, paths);
        return StepWords();
    }
    const CallWords& words = row->words;
    const std::string temp = !call.tempFile.empty() ? call.tempFile : tempFile;
    std::string text =
        temp.empty() && words.withoutTemp != nullptr ? words.withoutTemp : words.words;
    text = Replaced(text, "{path}", Shown(paths.path));
    text = Replaced(text, "{folder}", Shown(paths.folder));
    StepWords described;
    described.step = Replaced(text, "{temp}", Shown(temp));
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND) &&
        (words.subject == SOURCE || words.subject == PROBE))
        described.hint = NoFileHint(paths.path);
    return described;
}

} // namespace tavres
