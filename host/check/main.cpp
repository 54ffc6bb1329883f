// SPDX-License-Identifier: MIT
// brackwater-check: the driver's promises, checked on the Windows host it runs on.
//
//   brackwater-check [--driver PATH] [--tavcommon PATH] [--json] [--allowed-skips FILE]
//                    [--scratch DIR] [--fat-folder DIR] [--refs-folder DIR]
//
// Exit status: 0 when no check failed (and, with --allowed-skips, every SKIP's reason is
// one of the file's lines); 1 otherwise; 2 for a usage error; 3 when the driver cannot be
// loaded or the scratch folder made.
#include "check.h"

#include "BrackwaterVersion.h"

#include <stdio.h>

namespace {

using namespace check;

// main hands these numbers back as the process's exit status, so scripts that test it depend on
// the values. FAILED is returned only after the checks have run to the end.
enum ExitStatus { SUCCEEDED = 0, FAILED = 1, USAGE_ERROR = 2, SETUP_ERROR = 3 };

// The checks, in the order they run, from the one list in check.h.
void (*const CHECKS[])(Context&) = {
#define CHECK_ROW(name) name,
    BRACKWATER_CHECKS(CHECK_ROW)
#undef CHECK_ROW
};

std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    // On a path too long for the buffer GetModuleFileNameA returns the buffer's size, so a length
    // of MAX_PATH means a truncated name, not a usable one.
    if (length == 0 || length >= MAX_PATH)
        return std::string();
    std::string program(path, length);
    // The last backslash is dropped too: C:\bw\check\brackwater-check.exe gives C:\bw\check, and
    // callers add their own separator.
    return program.substr(0, program.find_last_of('\\'));
}

// Resolves the text of a path without asking whether the file exists. When the buffer is too small
// the call returns the size it needs, which fails the length test, and the path comes back as it
// was given.
std::string FullPath(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, NULL);
    return length > 0 && length < MAX_PATH ? std::string(full, length) : path;
}

int Main(Options& options) {
    const std::string folder = ProgramFolder();
    if (options.driver.empty())
        options.driver = folder + "\\..\\Brackwater.dll";
    if (options.tavcommon.empty())
        options.tavcommon = folder + "\\TavCommon.dll";
    options.driver = FullPath(options.driver);
    options.tavcommon = FullPath(options.tavcommon);
    std::set<std::string> allowed;
    const bool filtering = !options.allowedSkips.empty();
    if (filtering && !ReadAllowedSkips(options.allowedSkips, &allowed)) {
        fprintf(stderr, "brackwater-check: cannot read %s\n", options.allowedSkips.c_str());
        return USAGE_ERROR;
    }

    Report report(options.json);
    Context context;
    context.report = &report;
    context.fatFolder = options.fatFolder;
    context.refsFolder = options.refsFolder;
    std::string problem;
    if (!LoadDriver(options.driver, options.tavcommon, &context.driver, &problem)) {
        fprintf(stderr, "brackwater-check: cannot load %s: %s\n", options.driver.c_str(),
                problem.c_str());
        return SETUP_ERROR;
    }
    RunCleanupsAtAnyEnd();
    if (!MakeScratch(options.scratch, &context.scratch, &problem)) {
        fprintf(stderr, "brackwater-check: no scratch folder: %s\n", problem.c_str());
        RunCleanups();
        return SETUP_ERROR;
    }
    if (!options.json)
        printf("brackwater-check %s: driver %s, TavCommon %s%s\n", BRACKWATER_VERSION,
               options.driver.c_str(), context.driver.tavcommonPath.c_str(),
               UnderWine() ? (", under Wine " + WineVersion()).c_str() : "");
    // TavCommon's records go to a log of the check's own, not between its lines.
    const std::string log = context.scratch.root + "\\tavcommon.log";
    SetEnvironmentVariableA("TAVCOMMON_LOG", log.c_str());
    MakeTempAccount(&context.account);
    for (void (*check)(Context&) : CHECKS)
        check(context);
    RunCleanups();

    const Summary summary = Summarize(report.results(), filtering ? &allowed : nullptr);
    PrintResults(report, summary, filtering, options.driver, context.driver.tavcommonPath);
    return summary.failed == 0 && summary.disallowed == 0 ? SUCCEEDED : FAILED;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr, "brackwater-check: wrong usage (try 'brackwater-check --help')\n");
        return USAGE_ERROR;
    }
    if (options.help || options.version || options.wineLimits) {
        if (options.help)
            PrintHelp();
        else if (options.version)
            printf("brackwater-check (Brackwater) %s\n", BRACKWATER_VERSION);
        else
            PrintWineLimits();
        return SUCCEEDED;
    }
    const int status = Main(options);
    fflush(stdout);
    return status;
}
