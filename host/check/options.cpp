// SPDX-License-Identifier: MIT
// brackwater-check's command line: one table of its options, from which both the parsing and
// the help are made.
#include "check.h"

#include <stdio.h>
#include <string.h>

namespace check {

namespace {

// An option: a value (its placeholder and field) or a flag (its field), and its help. Options
// without help are listed together on the help's last line.
struct Option {
    const char* name;
    const char* placeholder;
    std::string Options::*value;
    bool Options::*flag;
    const char* help;
};

const Option OPTIONS[] = {
    {"--driver",        "PATH", &Options::driver,       nullptr,
     "the driver (default: ..\\Brackwater.dll from this program)"                                               },
    {"--tavcommon",     "PATH", &Options::tavcommon,    nullptr,
     "the TavCommon.dll the driver binds to (default: the one beside\n"
     "                        this program)"                                                                    },
    {"--json",          "",     nullptr,                &Options::json,       "print the results as JSON"       },
    {"--allowed-skips", "FILE", &Options::allowedSkips, nullptr,
     "a SKIP whose reason is not a line of FILE counts as a failure"                                            },
    {"--scratch",       "DIR",  &Options::scratch,      nullptr,
     "where the scratch folder is made (default: the temporary folder)"                                         },
    {"--fat-folder",    "DIR",  &Options::fatFolder,    nullptr,
     "a folder on a FAT or exFAT volume to try"                                                                 },
    {"--refs-folder",   "DIR",  &Options::refsFolder,   nullptr,              "a folder on a ReFS volume to try"},
    {"--wine-limits",   "",     nullptr,                &Options::wineLimits,
     "print the reasons a SKIP gives under Wine, one a line"                                                    },
    {"--help",          "",     nullptr,                &Options::help,       ""                                },
    {"--version",       "",     nullptr,                &Options::version,    ""                                },
};

const Option* Find(const char* name) {
    for (const Option& option : OPTIONS)
        if (strcmp(name, option.name) == 0)
            return &option;
    return nullptr;
}

} // namespace

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const Option* option = Find(argv[i]);
        if (option == nullptr || (option->value != nullptr && i + 1 == argc))
            return false;
        if (option->value != nullptr)
            options->*option->value = argv[++i];
        else
            options->*option->flag = true;
    }
    return true;
}

void PrintHelp() {
    fputs("usage: brackwater-check [OPTIONS]\n"
          "Runs the driver's security checks on this host: one line per check (PASS, FAIL, or\n"
          "SKIP with the reason), then a summary. Run it as an administrator for every check.\n"
          "\n"
          "options:\n",
          stdout);
    std::string plain;
    for (const Option& option : OPTIONS) {
        if (*option.help == '\0') {
            plain += (plain.empty() ? "" : ", ") + std::string(option.name);
            continue;
        }
        const std::string usage =
            std::string(option.name) + (*option.placeholder ? " " : "") + option.placeholder;
        printf("  %-20s  %s\n", usage.c_str(), option.help);
    }
    printf("  %s\n", plain.c_str());
}

} // namespace check
