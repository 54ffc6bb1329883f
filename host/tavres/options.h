// SPDX-License-Identifier: MIT
// tavres's command line: the commands and options of tavres.options, their
// rules, and the values given. The build makes from that table the field of
// each option (OptionValues), its rules and its binding to the field
// (tavres_options.h), so that the parser here knows no option by name.
#ifndef TAVRES_OPTIONS_H
#define TAVRES_OPTIONS_H

#include <stddef.h>

#include <string>
#include <vector>

namespace tavres {

enum ExitStatus { SUCCEEDED = 0, FAILED = 1, USAGE_ERROR = 2, LOAD_ERROR = 3 };

struct OptionValues;

// A command of the table: its arguments as the help names them, and how many it takes.
struct CommandText {
    const char* name;
    const char* arguments;
    size_t fewest, most;
    const char* text;
};
const size_t ANY_COUNT = static_cast<size_t>(-1);

struct GroupText {
    const char* name;
    const char* title;
};

// What the table says an option's value may be, and what the option goes with.
struct OptionLimits {
    bool mayBeEmpty;
    long long lowest, highest; // a number from lowest to highest; NO_RANGE: any text
    const char* excludes;      // the option that may not be given with it, or ""
    const char* needs;         // the option without which it means nothing, or ""
    bool alone;                // it takes no other argument
};
const long long NO_RANGE = -1;

// Where the option's value goes: a flag's bool, a value's text, or a repeated value's texts.
struct Binding {
    bool OptionValues::*flag;
    std::string OptionValues::*text;
    std::vector<std::string> OptionValues::*list;
};

struct OptionRule {
    const char* name;
    char shortName;       // 0: none
    const char* value;    // empty: a flag
    const char* group;    // where the help lists it
    const char* commands; // " copy probe ": the commands that take it
    OptionLimits limits;
    Binding binding;
    const char* text;
};

} // namespace tavres

#include "tavres_options.h" // OptionValues, COMMAND_TEXTS, GROUP_TEXTS, OPTION_RULES

namespace tavres {

// A command line as given: the command, its arguments, and the options in their fields.
struct CommandLine {
    std::string command;
    std::vector<std::string> arguments;
    OptionValues options;
    std::vector<const OptionRule*> given;
};

// Fills line from argv: USAGE_ERROR with the reason told, else SUCCEEDED.
int ParseCommandLine(int argc, char** argv, CommandLine* line);

// The checks of the whole line for its command: arguments, options it takes, the options'
// rules with each other. USAGE_ERROR with the reason told, else SUCCEEDED.
int CheckCommand(const CommandLine& line, const CommandText& command);

// An option given alone that takes no other argument (--version), or null.
const OptionRule* AloneOption(const CommandLine& line);

const CommandText* FindCommand(const std::string& name);
bool TakesOption(const CommandText& command, const OptionRule& option);

// One line: what is wrong, and where to read more. Returns USAGE_ERROR.
int UsageError(const std::string& problem, const std::string& command = "");

} // namespace tavres

#endif
