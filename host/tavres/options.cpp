// SPDX-License-Identifier: MIT
// The command line, GNU style: --name VALUE, --name=VALUE, -x, and "--" to end the options.
#include "options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavres {

namespace {

const OptionRule* FindLongOption(const std::string& name) {
    for (const OptionRule& option : OPTION_RULES)
        if (name == option.name)
            return &option;
    return nullptr;
}

const OptionRule* FindShortOption(char letter) {
    for (const OptionRule& option : OPTION_RULES)
        if (option.shortName != 0 && option.shortName == letter)
            return &option;
    return nullptr;
}

bool IsGiven(const CommandLine& line, const char* name) {
    for (const OptionRule* option : line.given)
        if (strcmp(option->name, name) == 0)
            return true;
    return false;
}

// A decimal number from lowest to highest, digits only.
bool IsNumberIn(const std::string& text, long long lowest, long long highest) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    const long long number = strtoll(text.c_str(), nullptr, 10);
    return number >= lowest && number <= highest;
}

// The value judged by the option's limits, then put in its field.
int StoreOption(const OptionRule& option, const std::string& value, CommandLine* line) {
    line->given.push_back(&option);
    const Binding& binding = option.binding;
    if (binding.flag != nullptr) {
        line->options.*binding.flag = true;
        return SUCCEEDED;
    }
    const OptionLimits& limits = option.limits;
    if (value.empty() && !limits.mayBeEmpty)
        return UsageError(std::string("an empty value for ") + option.name);
    if (limits.highest != NO_RANGE && !IsNumberIn(value, limits.lowest, limits.highest))
        return UsageError("not a number from " + std::to_string(limits.lowest) + " to " +
                          std::to_string(limits.highest) + " for " + option.name + ": " + value);
    if (binding.list != nullptr)
        (line->options.*binding.list).push_back(value);
    else
        line->options.*binding.text = value;
    return SUCCEEDED;
}

// The word at argv[*i], an option: its value from "=VALUE" or the next word.
int ParseOption(int argc, char** argv, int* i, CommandLine* line) {
    const std::string word = argv[*i];
    const bool isLong = word[1] == '-';
    const size_t equals = isLong ? word.find('=') : std::string::npos;
    const std::string name = word.substr(0, equals);
    const OptionRule* option =
        isLong ? FindLongOption(name) : (word.size() == 2 ? FindShortOption(word[1]) : nullptr);
    if (option == nullptr)
        return UsageError("unknown option " + name);
    std::string value;
    if (*option->value == '\0') {
        if (equals != std::string::npos)
            return UsageError(name + " takes no value");
    } else if (equals != std::string::npos) {
        value = word.substr(equals + 1);
    } else if (*i + 1 < argc) {
        value = argv[++*i];
    } else {
        return UsageError("missing value for " + name);
    }
    return StoreOption(*option, value, line);
}

} // namespace

int UsageError(const std::string& problem, const std::string& command) {
    const std::string help = command.empty() ? "tavres --help" : "tavres " + command + " --help";
    fprintf(stderr, "tavres: %s (try '%s')\n", problem.c_str(), help.c_str());
    return USAGE_ERROR;
}

const CommandText* FindCommand(const std::string& name) {
    for (const CommandText& command : COMMAND_TEXTS)
        if (name == command.name)
            return &command;
    return nullptr;
}

bool TakesOption(const CommandText& command, const OptionRule& option) {
    return strstr(option.commands, (" " + std::string(command.name) + " ").c_str()) != nullptr;
}

int ParseCommandLine(int argc, char** argv, CommandLine* line) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (optionsEnded || word.size() < 2 || word[0] != '-') {
            if (line->command.empty())
                line->command = word;
            else
                line->arguments.push_back(word);
        } else if (ParseOption(argc, argv, &i, line) != SUCCEEDED) {
            return USAGE_ERROR;
        }
    }
    return SUCCEEDED;
}

const OptionRule* AloneOption(const CommandLine& line) {
    for (const OptionRule* option : line.given)
        if (option->limits.alone)
            return option;
    return nullptr;
}

int CheckCommand(const CommandLine& line, const CommandText& command) {
    const std::string& name = line.command;
    const size_t given = line.arguments.size();
    if (given < command.fewest || given > command.most)
        return UsageError("wrong number of arguments for " + name, name);
    for (const OptionRule* option : line.given)
        if (!TakesOption(command, *option))
            return UsageError(std::string(option->name) + " does not apply to " + name, name);
    for (const OptionRule* option : line.given) {
        const OptionLimits& limits = option->limits;
        if (*limits.excludes != '\0' && IsGiven(line, limits.excludes))
            return UsageError(std::string(option->name) + " and " + limits.excludes +
                                  " exclude each other",
                              name);
        if (*limits.needs != '\0' && !IsGiven(line, limits.needs))
            return UsageError(std::string(option->name) + " needs " + limits.needs, name);
    }
    // A null entry names one of the vector's: entry 0, the driver's name, or one given.
    for (const std::string& entry : line.options.null)
        if (static_cast<size_t>(atoi(entry.c_str())) > given)
            return UsageError("--null names an entry beyond the vector: " + entry, name);
    return SUCCEEDED;
}

} // namespace tavres
