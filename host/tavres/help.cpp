// SPDX-License-Identifier: MIT
#include "help.h"

#include <stdio.h>
#include <string.h>

namespace tavres {

namespace {

// Prints the tool's help to standard output, laid out from the command, option and group tables.
// Help picks the topic and hands it to the page for the whole tool or for one command. Both pages
// send each option through PrintOptionGroup, OptionLabel and PrintEntry, and PrintWrapped breaks
// the texts into lines. The column is counted by hand along that path, so whatever prints before
// PrintWrapped must pass on where it stopped.
const size_t HELP_WIDTH = 79;
const size_t LABEL_WIDTH = 24;

// Prints text from column indent, its words wrapped at HELP_WIDTH; the first line
// continues at column `at`.
void PrintWrapped(const std::string& text, size_t indent, size_t at) {
    size_t column = at;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty())
            continue;
        // The 1 is the space before the word: from column 70 a word of 8 ends at 79 and stays, one
        // of 9 wraps. A word is never split, so one wider than the line runs past it.
        if (!first && column + 1 + word.size() > HELP_WIDTH) {
            printf("\n%*s", static_cast<int>(indent), "");
            column = indent;
        } else if (!first) {
            putchar(' ');
            ++column;
        }
        // Pads only before the first word, when the label ended short of the indent; later words
        // already stand at or past it.
        while (column < indent) {
            putchar(' ');
            ++column;
        }
        fputs(word.c_str(), stdout);
        column += word.size();
        first = false;
    }
    putchar('\n');
}

// "  label   text", the text in its column, or below the label when the label is longer.
void PrintEntry(const std::string& label, const std::string& text) {
    printf("  %s", label.c_str());
    size_t column = 2 + label.size();
    // Keeps two spaces after the label: one of 20 characters ends at column 22 and shares its
    // line, one of 21 sends the text below.
    if (column + 2 > LABEL_WIDTH) {
        printf("\n");
        column = 0;
    }
    PrintWrapped(text, LABEL_WIDTH, column);
}

std::string OptionLabel(const OptionRule& option) {
    std::string label;
    if (option.shortName != 0)
        label = std::string("-") + option.shortName + ", ";
    label += option.name;
    if (*option.value != '\0')
        label += std::string(" ") + option.value;
    return label;
}

// The options of one group that pass the filter, under the group's title.
template <typename Filter> void PrintOptionGroup(const GroupText& group, Filter takes) {
    // The title waits for the first option that passes, so a group with none prints nothing.
    bool titled = false;
    for (const OptionRule& option : OPTION_RULES) {
        if (strcmp(option.group, group.name) != 0 || !takes(option))
            continue;
        if (!titled)
            printf("\n%s:\n", group.title);
        titled = true;
        PrintEntry(OptionLabel(option), option.text);
    }
}

int ShowToolHelp() {
    printf("usage: tavres COMMAND [ARGUMENTS] [OPTIONS]\n"
           "Runs requests through the FILECOPY resource driver as the service host does.\n"
           "\ncommands:\n");
    for (const CommandText& command : COMMAND_TEXTS) {
        std::string label = command.name;
        if (*command.arguments != '\0')
            label += std::string(" ") + command.arguments;
        const std::string text = command.text;
        // The cut needs a period and a space, so an abbreviation followed by a space would end the
        // sentence early.
        const size_t end = text.find(". ");
        PrintEntry(label,
                   end == std::string::npos ? text : text.substr(0, end + 1)); // its first sentence
    }
    // Only the first group is shown here, so the order of GROUP_TEXTS matters.
    PrintOptionGroup(GROUP_TEXTS[0], [](const OptionRule&) { return true; });
    printf("\n'tavres help COMMAND' or 'tavres COMMAND --help' tells more of each command.\n");
    return SUCCEEDED;
}

int ShowCommandHelp(const CommandText& command) {
    printf("usage: tavres %s", command.name);
    if (*command.arguments != '\0')
        printf(" %s", command.arguments);
    printf(" [OPTIONS]\n");
    PrintWrapped(command.text, 0, 0);
    for (const GroupText& group : GROUP_TEXTS)
        PrintOptionGroup(group,
                         [&](const OptionRule& option) { return TakesOption(command, option); });
    return SUCCEEDED;
}

} // namespace

int Help(const CommandLine& line) {
    std::string topic = line.command;
    if (topic == "help") {
        if (line.arguments.size() > FindCommand("help")->most)
            return UsageError("help takes one command at most");
        // "help" alone leaves the topic empty, for the tool's page; "help --help" explains help
        // itself.
        topic = !line.arguments.empty() ? line.arguments[0] : line.options.help ? "help" : "";
    }
    if (topic.empty())
        return ShowToolHelp();
    const CommandText* command = FindCommand(topic);
    if (command == nullptr)
        return UsageError("unknown command " + topic);
    return ShowCommandHelp(*command);
}

} // namespace tavres
