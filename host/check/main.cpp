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
#include <string.h>

#include <fstream>
#include <set>

namespace {

using namespace check;

enum ExitStatus { SUCCEEDED = 0, FAILED = 1, USAGE_ERROR = 2, SETUP_ERROR = 3 };

const char HELP[] =
    "usage: brackwater-check [OPTIONS]\n"
    "Runs the driver's security checks on this host: one line per check (PASS, FAIL, or\n"
    "SKIP with the reason), then a summary. Run it as an administrator for every check.\n"
    "\n"
    "options:\n"
    "  --driver PATH         the driver (default: ..\\Brackwater.dll from this program)\n"
    "  --tavcommon PATH      the TavCommon.dll the driver binds to (default: the one beside\n"
    "                        this program)\n"
    "  --json                print the results as JSON\n"
    "  --allowed-skips FILE  a SKIP whose reason is not a line of FILE counts as a failure\n"
    "  --scratch DIR         where the scratch folder is made (default: the temporary folder)\n"
    "  --fat-folder DIR      a folder on a FAT or exFAT volume to try\n"
    "  --refs-folder DIR     a folder on a ReFS volume to try\n"
    "  --wine-limits         print the reasons a SKIP gives under Wine, one a line\n"
    "  --help, --version\n";

struct Options {
    std::string driver, tavcommon, allowedSkips, scratch, fatFolder, refsFolder;
    bool json = false, help = false, version = false, wineLimits = false;
};

std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::string();
    std::string program(path, length);
    return program.substr(0, program.find_last_of('\\'));
}

std::string FullPath(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, NULL);
    return length > 0 && length < MAX_PATH ? std::string(full, length) : path;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    const struct {
        const char* name;
        std::string Options::*field;
    } values[] = {
        {"--driver",        &Options::driver      },
        {"--tavcommon",     &Options::tavcommon   },
        {"--allowed-skips", &Options::allowedSkips},
        {"--scratch",       &Options::scratch     },
        {"--fat-folder",    &Options::fatFolder   },
        {"--refs-folder",   &Options::refsFolder  },
    };
    const struct {
        const char* name;
        bool Options::*field;
    } flags[] = {
        {"--json",        &Options::json      },
        {"--help",        &Options::help      },
        {"--version",     &Options::version   },
        {"--wine-limits", &Options::wineLimits},
    };
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const auto& flag : flags)
            if (strcmp(argv[i], flag.name) == 0)
                known = options->*flag.field = true;
        for (const auto& value : values) {
            if (strcmp(argv[i], value.name) != 0)
                continue;
            if (i + 1 == argc)
                return false;
            options->*value.field = argv[++i];
            known = true;
        }
        if (!known)
            return false;
    }
    return true;
}

std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Pass: return "PASS";
    case Outcome::Fail: return "FAIL";
    default: return "SKIP";
    }
}

struct Summary {
    int passed = 0, failed = 0, skipped = 0, disallowed = 0;
};

Summary Summarize(const std::vector<Result>& results, const std::set<std::string>* allowed) {
    Summary summary;
    for (const Result& result : results) {
        if (result.outcome == Outcome::Pass)
            ++summary.passed;
        else if (result.outcome == Outcome::Fail)
            ++summary.failed;
        else
            ++summary.skipped;
        if (result.outcome == Outcome::Skip && allowed != nullptr && !allowed->count(result.detail))
            ++summary.disallowed;
    }
    return summary;
}

void PrintJson(const Options& options, const Driver& driver, const Report& report,
               const Summary& summary) {
    printf("{\n  \"version\": %s,\n  \"driver\": %s,\n  \"tavcommon\": %s,\n  \"wine\": %s,\n"
           "  \"results\": [\n",
           JsonText(BRACKWATER_VERSION).c_str(), JsonText(options.driver).c_str(),
           JsonText(driver.tavcommonPath).c_str(),
           UnderWine() ? JsonText(WineVersion()).c_str() : "null");
    const std::vector<Result>& results = report.results();
    for (size_t i = 0; i < results.size(); ++i)
        printf("    {\"check\": %s, \"result\": \"%s\", \"detail\": %s}%s\n",
               JsonText(results[i].name).c_str(), OutcomeName(results[i].outcome),
               JsonText(results[i].detail).c_str(), i + 1 < results.size() ? "," : "");
    printf("  ],\n  \"summary\": {\"pass\": %d, \"fail\": %d, \"skip\": %d, "
           "\"skips_not_allowed\": %d}\n}\n",
           summary.passed, summary.failed, summary.skipped, summary.disallowed);
}

bool ReadAllowedSkips(const std::string& path, std::set<std::string>* allowed) {
    std::ifstream file(path);
    if (!file)
        return false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            allowed->insert(line);
    }
    return true;
}

// Ctrl+C, Ctrl+Break or a closed console window: the account and the folder go first.
BOOL WINAPI OnConsoleControl(DWORD event) {
    (void)event;
    RunCleanups();
    return FALSE; // the default handler then ends the process
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* exception) {
    (void)exception;
    RunCleanups();
    return EXCEPTION_CONTINUE_SEARCH;
}

void RunChecks(Context& context) {
    CheckTemporaryFile(context);
    CheckAccounts(context);
    CheckTokens(context);
    CheckPipeOpens(context);
    CheckSharedFolders(context);
    CheckSourceAliases(context);
    CheckDevices(context);
    CheckNames(context);
    CheckOneRuleSet(context);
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
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SetUnhandledExceptionFilter(OnCrash);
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
    RunChecks(context);
    RunCleanups();

    const Summary summary = Summarize(report.results(), filtering ? &allowed : nullptr);
    if (options.json) {
        PrintJson(options, context.driver, report, summary);
    } else {
        printf("%d passed, %d failed, %d skipped", summary.passed, summary.failed, summary.skipped);
        if (filtering)
            printf(" (%d of the skips for a reason not allowed)", summary.disallowed);
        printf("\n");
    }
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
            fputs(HELP, stdout);
        else if (options.version)
            printf("brackwater-check (Brackwater) %s\n", BRACKWATER_VERSION);
        else
            for (const std::string& reason : WineReasons())
                printf("%s\n", reason.c_str());
        return SUCCEEDED;
    }
    const int status = Main(options);
    fflush(stdout);
    return status;
}
