// SPDX-License-Identifier: MIT
#include "request.h"

#include "environment.h"
#include "report.h"
#include "response.h"
#include "run.h"
#include "tempfile.h"
#include "win32layer.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>

namespace tavres {

namespace {

#ifdef _WIN32
// Windows logs an account on by a logon type of its own list, which has no 0:
// another account takes the interactive logon (LOGON32_LOGON_INTERACTIVE).
const char OTHER_ACCOUNT_LOGON_TYPE[] = "2";
#else
const char OTHER_ACCOUNT_LOGON_TYPE[] = "0";
#endif

// The logon type as given, else the default for the request's account.
std::string LogonType(const OptionValues& options) {
    if (!options.logonType.empty())
        return options.logonType;
    return options.user.empty() ? "0" : OTHER_ACCOUNT_LOGON_TYPE;
}

std::string DriverFileName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a failed copy's file may be known only from the response file (FindTempFile).
bool ReadsResponseBackAfterAFailure() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

RequestPaths PathsOf(const CommandLine& line) {
    const OptionValues& options = line.options;
    RequestPaths paths;
    paths.copy = line.command == "copy";
    paths.path = line.arguments[0];
    paths.folder = options.temp;
    paths.response = options.response;
    paths.otherAccount = !options.user.empty();
    paths.account = paths.otherAccount ? options.user : CurrentAccount();
    return paths;
}

// The copy's temporary file, known from the driver: the response that tavres received, or
// the record of the failed call. A copy whose response went to a file names it there: read
// back for what tavres tells of a copy that succeeded, never to remove a file by it. On
// Windows alone the source is opened after the response's lines were written, and its
// records do not name the temporary file: only there the response file is read back for a
// failed copy's file, when it names another than it named before the request.
void FindTempFile(const OptionValues& options, const RequestAccount& account,
                  const FailedCall& failed, Outcome& outcome) {
    if (outcome.tempFile.empty() && !options.response.empty() && outcome.succeeded)
        outcome.responseLines = ReadResponseFile(options.response, account);
    if (outcome.tempFile.empty() && !outcome.responseLines.empty())
        outcome.tempFile = outcome.responseLines[0];
    if (outcome.succeeded || !outcome.tempFile.empty())
        return;
    outcome.tempFile = failed.tempFile;
    if (outcome.tempFile.empty() && failed.tempUnnamed && !options.response.empty()) {
        outcome.responseLines = ReadResponseFile(options.response, account);
        if (!outcome.responseLines.empty() && outcome.responseLines[0] != outcome.earlierTempFile)
            outcome.tempFile = outcome.responseLines[0];
    }
}

// Standard output could not take what tavres printed: a copy whose name went only there
// goes again, as nobody got its name.
int FailOutput(const CommandLine& line, const RequestAccount& account, const std::string& problem,
               Outcome& outcome) {
    std::string said = "tavres: standard output cannot be written: " + problem;
    const bool nameLost = line.command == "copy" && line.options.response.empty() &&
                          !outcome.tempFile.empty() && !outcome.tempFileRemoved;
    std::string why;
    if (nameLost && RemoveTempFile(outcome.tempFile, line.options.temp, account, &why))
        said += "; the copy " + Shown(outcome.tempFile) + " was removed";
    else if (nameLost)
        said += "; the copy " + Shown(outcome.tempFile) + " was left: " + why;
    fprintf(stderr, "%s\n", said.c_str());
    return FAILED;
}

// Ends a copy or probe: the failure told with its step, a failed copy's temporary file
// removed, and the response or the JSON object printed.
int Report(const brackwater::Driver& driver, const CommandLine& line, const RequestSetting& setting,
           const RequestAccount& account, bool recordsRead, Outcome& outcome) {
    const OptionValues& options = line.options;
    const RequestPaths paths = PathsOf(line);
    const FailedCall failed =
        outcome.succeeded ? FailedCall() : ReadFailedCall(outcome.records, outcome.error, paths);
    if (paths.copy)
        FindTempFile(options, account, failed, outcome);
    if (!outcome.succeeded) {
        outcome.described =
            DescribeFailure(failed, outcome.error, paths, recordsRead, outcome.tempFile);
        std::string problem;
        if (paths.copy && !options.keep && !outcome.tempFile.empty())
            outcome.tempFileRemoved =
                RemoveTempFile(outcome.tempFile, options.temp, account, &problem);
        fprintf(stderr, "%s\n", ReasonLine(driver.getName(), outcome).c_str());
    }
    if (options.verbose)
        PrintVerbose(paths, outcome);
    if (options.json)
        PrintJson(line, paths, outcome);
    else if (options.response.empty() && (outcome.succeeded || options.keep))
        for (const std::string& responseLine : outcome.responseLines)
            printf("%s\n", responseLine.c_str());
    std::string problem;
    if (!OutputWritten(setting.outputOpen, &problem))
        return FailOutput(line, account, problem, outcome);
    return outcome.succeeded ? SUCCEEDED : FAILED;
}

} // namespace

void RunOnThisThread(const brackwater::Driver& driver, brackwater::Request& request,
                     Outcome* outcome) {
    const brackwater::Answer answer = brackwater::Run(driver, request);
    outcome->succeeded = answer.result != 0;
    outcome->error = outcome->succeeded ? ERROR_SUCCESS : answer.error;
}

int PrepareLog(const CommandLine& line, bool standardErrorOpen, RequestSetting* setting) {
    std::string problem;
    if (!setting->log.Open(line.options.log, standardErrorOpen && line.options.verbose, &problem)) {
        fprintf(stderr, "tavres: %s\n", problem.c_str());
        return FAILED;
    }
    if (!setting->privateLog.Make() && !line.options.log.empty())
        SetLogSetting(line.options.log); // no private log: the records go where the user asked
    return SUCCEEDED;
}

int RunFileRequest(const brackwater::Driver& driver, const CommandLine& line,
                   RequestSetting& setting, Password& password) {
    const OptionValues& options = line.options;
    const bool copy = line.command == "copy";
    brackwater::RequestFields fields;
    fields.copy = copy;
    fields.moduleName = DriverFileName(options.driver);
    fields.response = options.response; // none: the driver writes to standard output
    fields.temp = options.temp;
    (copy ? fields.source : fields.probe) = line.arguments[0];
    fields.account.user = options.user;
    fields.account.domain = options.domain;
    fields.account.logonType = LogonType(options);
    fields.account.logonProvider = options.logonProvider;
    brackwater::Request request(fields);
    request.Borrow(BRACKWATER_ENTRY_ACCOUNT_TEXT3, password.Text()); // never copied
    const RequestAccount account(driver, options, LogonType(options), password.Text());
    Outcome outcome;
    if (copy && !options.response.empty() && ReadsResponseBackAfterAFailure()) {
        const std::vector<std::string> earlier = ReadResponseFile(options.response, account);
        if (!earlier.empty())
            outcome.earlierTempFile = earlier[0];
    }
    RunPlan plan;
    plan.receive = copy && options.response.empty();
    plan.showProgress = !options.quiet;
    plan.source = line.arguments[0];
    plan.folder = options.temp;
    plan.privateLog = &setting.privateLog;
    plan.account = &account;
    const auto start = std::chrono::steady_clock::now();
    RunRequest(driver, request, plan, &outcome);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool recordsRead = setting.privateLog.Made();
    outcome.records = FinishLog(setting.privateLog, setting.log);
    return Report(driver, line, setting, account, recordsRead, outcome);
}

int RunRawRequest(const brackwater::Driver& driver, const CommandLine& line,
                  RequestSetting& setting) {
    std::vector<std::string> entries = {DriverFileName(line.options.driver)};
    entries.insert(entries.end(), line.arguments.begin(), line.arguments.end());
    brackwater::Request request(entries);
    for (const std::string& entry : line.options.null)
        request.Null(static_cast<size_t>(atoi(entry.c_str())));
    RunPlan plan;
    plan.privateLog = &setting.privateLog;
    Outcome outcome;
    RunRequest(driver, request, plan, &outcome);
    outcome.records = FinishLog(setting.privateLog, setting.log);
    if (outcome.succeeded)
        return SUCCEEDED;
    fprintf(stderr, "%s\n", ReasonLine(driver.getName(), outcome).c_str());
    return FAILED;
}

} // namespace tavres
