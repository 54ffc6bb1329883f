// SPDX-License-Identifier: MIT
// tavres: runs requests through a resource driver as the service host does.
//
//   tavres name | usage
//   tavres copy SOURCE [options]
//   tavres probe PATH [options]
//   tavres request ENTRY1 ... ENTRY10 [--null N]...
//   tavres help [COMMAND] | --help | --version
//
// The tool loads the driver module, builds the request's argument vector and
// reports the driver's result: exit status 0 for success, 1 for a failed
// request (with the failed step, its path and the reason on standard error),
// 2 for a usage error, 3 when the driver cannot be loaded, 130 or 143 when a
// copy is interrupted. The commands and options, with their help, are those
// of tavres.options, from which the manual page is made as well.
#include "Brackwater.h"
#include "win32layer.h"

#include "BrackwaterVersion.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include "layer.h" // the layer's one way in, for the log

#include <dlfcn.h>
#include <poll.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>
#endif

namespace {

// The rows of tavres.options, as the build writes them into tavres_options.h.
struct CommandText {
    const char* name;
    const char* arguments;
    const char* text;
};
struct GroupText {
    const char* name;
    const char* title;
};
struct OptionText {
    const char* name;
    char shortName;    // 0: none
    const char* value; // empty: a flag
    const char* group;
    const char* commands; // " copy probe ": the commands that take it
    const char* text;
};

#include "tavres_options.h"

#define DRIVER_FILE_NAME BRACKWATER_MODULE_NAME
const char NO_VALUE[] = BRACKWATER_NO_VALUE;
const int REQUEST_ENTRIES = BRACKWATER_REQUEST_ENTRIES;
const size_t PASSWORD_ENTRY = BRACKWATER_ENTRY_ACCOUNT_TEXT3;
const uint32_t USAGE_BUFFER_SIZE = BRACKWATER_USAGE_BUFFER_SIZE;
const int32_t LARGEST_NUMBER = 2147483647; // entries 9 and 10 are 32-bit numbers
const int LARGEST_ENTRY = 1000;

enum ExitStatus { SUCCEEDED = 0, FAILED = 1, USAGE_ERROR = 2, LOAD_ERROR = 3 };

// ---- The command line.

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::vector<int> nulls;
    std::string driver, log, temp, response, user, domain, passwordFile, logonType,
        logonProvider = "0"; // an empty logon type: the default one
    std::vector<const OptionText*> given;
    bool help = false, version = false, keep = false, quiet = false, verbose = false, json = false;
    bool logGiven = false;
};

// Where each option of the table keeps its value; a flag has a bool, a value option a text.
struct Binding {
    const char* name;
    std::string Options::*text;
    bool Options::*flag;
};

const Binding bindings[] = {
    {"--driver",         &Options::driver,        nullptr          },
    {"--log",            &Options::log,           nullptr          },
    {"--temp",           &Options::temp,          nullptr          },
    {"--response",       &Options::response,      nullptr          },
    {"--user",           &Options::user,          nullptr          },
    {"--domain",         &Options::domain,        nullptr          },
    {"--password-file",  &Options::passwordFile,  nullptr          },
    {"--logon-type",     &Options::logonType,     nullptr          },
    {"--logon-provider", &Options::logonProvider, nullptr          },
    {"--null",           nullptr,                 nullptr          }, // a list of entries
    {"--help",           nullptr,                 &Options::help   },
    {"--version",        nullptr,                 &Options::version},
    {"--keep",           nullptr,                 &Options::keep   },
    {"--quiet",          nullptr,                 &Options::quiet  },
    {"--verbose",        nullptr,                 &Options::verbose},
    {"--json",           nullptr,                 &Options::json   },
};

// The values that may be empty: an empty domain is this machine.
bool MayBeEmpty(const std::string& name) {
    return name == "--domain";
}

const Binding* BindingOf(const OptionText& option) {
    for (const Binding& binding : bindings)
        if (strcmp(binding.name, option.name) == 0)
            return &binding;
    return nullptr;
}

// One line: what is wrong, and where to read more.
int UsageError(const std::string& problem, const std::string& command = "") {
    const std::string help = command.empty() ? "tavres --help" : "tavres " + command + " --help";
    fprintf(stderr, "tavres: %s (try '%s')\n", problem.c_str(), help.c_str());
    return USAGE_ERROR;
}

const OptionText* FindLongOption(const std::string& name) {
    for (const OptionText& option : OPTION_TEXTS)
        if (name == option.name)
            return &option;
    return nullptr;
}

const OptionText* FindShortOption(char letter) {
    for (const OptionText& option : OPTION_TEXTS)
        if (option.shortName != 0 && option.shortName == letter)
            return &option;
    return nullptr;
}

const CommandText* FindCommand(const std::string& name) {
    for (const CommandText& command : COMMAND_TEXTS)
        if (name == command.name)
            return &command;
    return nullptr;
}

bool TakesOption(const CommandText& command, const OptionText& option) {
    return strstr(option.commands, (" " + std::string(command.name) + " ").c_str()) != nullptr;
}

// A decimal number from 0 to largest, digits only.
bool ParseNumber(const std::string& text, long long largest, long long* number) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    *number = strtoll(text.c_str(), nullptr, 10);
    return *number <= largest;
}

int StoreOption(const OptionText& option, const std::string& value, Options& options) {
    const Binding* binding = BindingOf(option);
    if (binding == nullptr)
        return UsageError(std::string("the option ") + option.name + " is not built in");
    options.given.push_back(&option);
    if (binding->flag != nullptr) {
        options.*binding->flag = true;
        return SUCCEEDED;
    }
    if (value.empty() && !MayBeEmpty(option.name))
        return UsageError(std::string("an empty value for ") + option.name);
    if (strcmp(option.value, "N") == 0) {
        long long number = 0;
        const long long largest =
            strcmp(option.name, "--null") == 0 ? LARGEST_ENTRY : LARGEST_NUMBER;
        if (!ParseNumber(value, largest, &number))
            return UsageError(std::string("not a number from 0 to ") + std::to_string(largest) +
                              " for " + option.name + ": " + value);
    }
    if (binding->text == nullptr) {
        options.nulls.push_back(atoi(value.c_str()));
        return SUCCEEDED;
    }
    options.*binding->text = value;
    if (strcmp(option.name, "--log") == 0)
        options.logGiven = true;
    return SUCCEEDED;
}

// Returns USAGE_ERROR when the command line is wrong, SUCCEEDED otherwise.
int ParseCommandLine(int argc, char** argv, Options& options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            if (options.command.empty())
                options.command = word;
            else
                options.arguments.push_back(word);
            continue;
        }
        const bool isLong = word[1] == '-';
        const size_t equals = isLong ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, equals);
        const OptionText* option =
            isLong ? FindLongOption(name) : (word.size() == 2 ? FindShortOption(word[1]) : nullptr);
        if (option == nullptr)
            return UsageError("unknown option " + name);
        std::string value;
        if (*option->value == '\0') {
            if (equals != std::string::npos)
                return UsageError(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return UsageError("missing value for " + name);
        }
        if (StoreOption(*option, value, options) != SUCCEEDED)
            return USAGE_ERROR;
    }
    return SUCCEEDED;
}

// ---- Help, from the table.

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
        if (!first && column + 1 + word.size() > HELP_WIDTH) {
            printf("\n%*s", static_cast<int>(indent), "");
            column = indent;
        } else if (!first) {
            putchar(' ');
            ++column;
        }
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
    if (column + 2 > LABEL_WIDTH) {
        printf("\n");
        column = 0;
    }
    PrintWrapped(text, LABEL_WIDTH, column);
}

std::string OptionLabel(const OptionText& option) {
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
    bool titled = false;
    for (const OptionText& option : OPTION_TEXTS) {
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
        const size_t end = text.find(". ");
        PrintEntry(label,
                   end == std::string::npos ? text : text.substr(0, end + 1)); // its first sentence
    }
    PrintOptionGroup(GROUP_TEXTS[0], [](const OptionText&) { return true; });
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
                         [&](const OptionText& option) { return TakesOption(command, option); });
    return SUCCEEDED;
}

// ---- What differs between the two platforms: loading, the tool's folder, settings.

typedef const char* (*GetNameEntry)(void);
typedef int (*UsageEntry)(char*, uint32_t);
typedef int (*GetOriginalEntry)(int, char**);

struct Driver {
    GetNameEntry getName;
    UsageEntry usage;
    GetOriginalEntry getOriginal;
};

#ifdef _WIN32
// A name that fills the buffer may have been cut short: the buffer grows until it holds the
// whole name (at most the system's 32,767 characters); a name that cannot be had is ".".
std::string ToolFolder() {
    std::string tool(MAX_PATH, '\0');
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameA(NULL, &tool[0], static_cast<DWORD>(tool.size()));
        if (length == 0 || length < tool.size() || tool.size() > 32767 * 3)
            break;
        tool.resize(tool.size() * 2);
    }
    tool.resize(length < tool.size() ? length : 0);
    const size_t slash = tool.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : tool.substr(0, slash);
}
std::string DefaultDriver() {
    return ToolFolder() + "\\" BRACKWATER_DRIVER_FROM_TOOL "\\" DRIVER_FILE_NAME;
}
std::string DefaultTempFolder() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    return length > 0 && length <= MAX_PATH ? std::string(path, length) : std::string(".");
}
void SetLogFile(const std::string& path) {
    _putenv_s("TAVCOMMON_LOG", path.c_str());
}

// An entry by its plain name; GetProcAddress's own type says nothing of the entry's.
template <typename Entry> Entry FindEntry(HMODULE module, const char* name) {
    return reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The driver's imports (TavCommon.dll) resolve from the driver's own folder first, so that a
// driver beside the service's TavCommon.dll binds to that one; where that folder has none, as
// in the release's layout (the driver at the top, this tool and the stand-in in tools\), from
// this tool's folder; then the system's. Never from the current folder or PATH.
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes the folder of a full path only: a relative --driver,
// or the "." of a tool folder that could not be had, is made full first.
bool LoadDriver(const std::string& path, Driver* driver, std::string* problem) {
    std::string full(MAX_PATH, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), &full[0], NULL);
    if (length >= full.size()) {
        full.resize(length);
        length = GetFullPathNameA(path.c_str(), length, &full[0], NULL);
    }
    if (length == 0 || length >= full.size()) {
        *problem =
            "error " + std::to_string(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    full.resize(length);
    HMODULE module =
        LoadLibraryExA(full.c_str(), NULL,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == NULL) {
        *problem = "error " + std::to_string(GetLastError());
        return false;
    }
    driver->getName = FindEntry<GetNameEntry>(module, "TavResGetName");
    driver->usage = FindEntry<UsageEntry>(module, "TavResUsage");
    driver->getOriginal = FindEntry<GetOriginalEntry>(module, "TavResGetOriginal");
    *problem = "it lacks the driver's entries";
    return driver->getName != NULL && driver->usage != NULL && driver->getOriginal != NULL;
}

std::string CurrentAccount() {
    char name[257];
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string("the current account");
}
#else
std::string ToolFolder() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string tool(path, static_cast<size_t>(length));
    return tool.substr(0, tool.find_last_of('/'));
}
std::string DefaultDriver() {
    return ToolFolder() + "/" BRACKWATER_DRIVER_FROM_TOOL "/" DRIVER_FILE_NAME;
}
std::string DefaultTempFolder() {
    const char* folder = getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}
void SetLogFile(const std::string& path) {
    setenv("TAVCOMMON_LOG", path.c_str(), 1);
}

bool LoadDriver(const std::string& path, Driver* driver, std::string* problem) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *problem = dlerror();
        return false;
    }
    driver->getName = reinterpret_cast<GetNameEntry>(dlsym(module, "TavResGetName"));
    driver->usage = reinterpret_cast<UsageEntry>(dlsym(module, "TavResUsage"));
    driver->getOriginal = reinterpret_cast<GetOriginalEntry>(dlsym(module, "TavResGetOriginal"));
    *problem = "it lacks the driver's entries";
    return driver->getName != nullptr && driver->usage != nullptr && driver->getOriginal != nullptr;
}

std::string CurrentAccount() {
    const struct passwd* account = getpwuid(geteuid());
    return account != nullptr ? account->pw_name : "uid " + std::to_string(geteuid());
}
#endif

// ---- The password.

// The password's one buffer: read into it, handed to the driver from it, wiped after the request.
// A first line of up to 1023 bytes; one more byte is read, to see where the line ends.
struct Password {
    char text[1025];
};

// Overwrites a secret in a way that the compiler may not leave out.
void Wipe(char* secret, size_t size) {
    volatile char* bytes = secret;
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

// The file's first line, without its line end (LF, CR LF, or a lone CR). The file is
// read unbuffered, straight into the one buffer, so that no other copy of it is made.
// On failure, *problem says why.
bool ReadPassword(const std::string& path, Password* password, std::string* problem) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *problem = strerror(errno);
        return false;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    const size_t size = sizeof password->text;
    const size_t got = fread(password->text, 1, size - 1, file); // one byte for the terminator
    const int readError = ferror(file) ? errno : 0;
    fclose(file);
    password->text[got] = '\0';
    const size_t length = strcspn(password->text, "\r\n");
    Wipe(password->text + length, size - length); // the line end and whatever followed it
    if (readError != 0) {
        *problem = strerror(readError);
        return false;
    }
    if (length == got && got == size - 1) { // a cut line, not a whole one
        *problem = "its first line is longer than 1023 bytes";
        return false;
    }
    return true;
}

// ---- The log: the driver's records, from the request's private log to where the user wants them.

// The records' destination: a file the user named, the system's log, standard error, or nowhere.
class LogDestination {
  public:
    // Opens the destination that the options or TAVCOMMON_LOG name; false with the reason.
    bool Open(const Options& options, bool standardErrorOpen, std::string* problem) {
        const char* setting = getenv("TAVCOMMON_LOG");
        path_ = options.logGiven ? options.log : (setting != nullptr ? setting : "");
        if (path_.empty()) {
            kind_ = standardErrorOpen ? STANDARD_ERROR : NOWHERE;
            return true;
        }
#ifndef _WIN32
        if (path_ == "syslog") {
            kind_ = SYSTEM_LOG;
            return true;
        }
        // As the common library opens a log: through the layer's one way in, so that another
        // account's symlink or file in a shared folder is refused, never appended to.
        struct stat status;
        fd_ = layer_open_path(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600,
                              &status);
#else
        fd_ = _open(path_.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
#endif
        if (fd_ < 0) {
            *problem = "the log " + path_ + " cannot be opened: " + strerror(errno);
            return false;
        }
        kind_ = LOG_FILE;
        return true;
    }

    // The records as the common library wrote them, each line one record.
    void Write(const std::string& records) const {
        if (records.empty())
            return;
        switch (kind_) {
        case NOWHERE: return;
        case STANDARD_ERROR: fwrite(records.data(), 1, records.size(), stderr); return;
        case LOG_FILE: WriteAll(records); return;
        case SYSTEM_LOG: WriteToSystemLog(records); return;
        }
    }

    ~LogDestination() {
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    void WriteAll(const std::string& records) const {
        size_t done = 0;
        while (done < records.size()) {
            const auto put =
                write(fd_, records.data() + done, static_cast<unsigned>(records.size() - done));
            if (put <= 0)
                return;
            done += static_cast<size_t>(put);
        }
    }

    void WriteToSystemLog(const std::string& records) const {
#ifndef _WIN32
        size_t start = 0;
        for (size_t end; (end = records.find('\n', start)) != std::string::npos; start = end + 1)
            syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(end - start),
                   records.data() + start);
#else
        (void)records;
#endif
    }

    enum Kind { NOWHERE, STANDARD_ERROR, LOG_FILE, SYSTEM_LOG } kind_ = NOWHERE;
    std::string path_;
    int fd_ = -1;
};

// A folder of the tool's own for one request, readable by no one else: it holds the
// request's log, which the common library writes and tavres reads afterwards.
class PrivateFolder {
  public:
    bool Make() {
#ifdef _WIN32
        for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
            const std::string path = DefaultTempFolder() + "tavres-" +
                                     std::to_string(GetCurrentProcessId()) + "-" +
                                     std::to_string(GetTickCount() + attempt);
            if (CreateDirectoryA(path.c_str(), NULL))
                path_ = path;
        }
#else
        std::string pattern = DefaultTempFolder() + "/tavres-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr)
            path_ = pattern;
#endif
        return !path_.empty();
    }

    std::string LogPath() const {
        return path_ + "/request.log";
    }

    // The records written so far, at most a megabyte of them.
    std::string Records() const {
        std::string records;
        FILE* file = fopen(LogPath().c_str(), "rb");
        if (file == nullptr)
            return records;
        char buffer[4096];
        for (size_t got;
             records.size() < (1u << 20) && (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
            records.append(buffer, got);
        fclose(file);
        return records;
    }

    void Remove() {
        if (path_.empty())
            return;
        remove(LogPath().c_str());
#ifdef _WIN32
        RemoveDirectoryA(path_.c_str());
#else
        rmdir(path_.c_str());
#endif
        path_.clear();
    }

    ~PrivateFolder() {
        Remove();
    }

  private:
    std::string path_;
};

// ---- What the driver's record says of the failed call.

// The log's one escape undone: \xNN; any other backslash is the path's own.
std::string Unescaped(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            plain += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// One record: "STAMP pid=N tid=N FILE:LINE error=N [errno=N ]CALL(ARGUMENTS)[ = RESULT]".
struct Record {
    DWORD error = 0;
    std::string call;      // CopyFile, CreateFile, ...
    std::string arguments; // as logged, escaped
};

bool ParseRecord(const std::string& line, Record* record) {
    const size_t code = line.find(" error=");
    if (code == std::string::npos)
        return false;
    size_t call = line.find(' ', code + 1);
    if (call != std::string::npos && line.compare(call + 1, 6, "errno=") == 0)
        call = line.find(' ', call + 1); // the errno behind a code of unknown cause
    const size_t open = call == std::string::npos ? call : line.find('(', call);
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    record->error = static_cast<DWORD>(strtoul(line.c_str() + code + 7, nullptr, 10));
    record->call = line.substr(call + 1, open - call - 1);
    record->arguments = line.substr(open + 1, close - open - 1); // GetFileType(...) = N: its path
    return true;
}

// The record of the failed call: the first with the request's code, else the first.
bool FailedCall(const std::string& records, DWORD error, Record* failed) {
    bool found = false;
    size_t start = 0;
    for (size_t end; (end = records.find('\n', start)) != std::string::npos; start = end + 1) {
        Record record;
        if (!ParseRecord(records.substr(start, end - start), &record))
            continue;
        if (!found || (failed->error != error && record.error == error))
            *failed = record;
        found = true;
    }
    return found;
}

// The target of a logged CopyFile("source", "target", 0): the last quoted argument.
std::string CopyTarget(const Record& record) {
    const std::string end = "\", 0";
    const size_t last = record.arguments.rfind("\", \"");
    if (record.call != "CopyFile" || last == std::string::npos ||
        record.arguments.size() < end.size() ||
        record.arguments.compare(record.arguments.size() - end.size(), end.size(), end) != 0)
        return "";
    return Unescaped(
        record.arguments.substr(last + 4, record.arguments.size() - end.size() - last - 4));
}

// The path a record names first: its first quoted argument, or "".
std::string FirstPath(const Record& record) {
    if (record.arguments.empty() || record.arguments[0] != '"')
        return "";
    const size_t end = record.arguments.find("\", ", 1);
    const size_t close = end == std::string::npos ? record.arguments.rfind('"') : end;
    if (close == std::string::npos || close == 0)
        return "";
    return Unescaped(record.arguments.substr(1, close - 1));
}

// Whether the failed call was the copy's own look at or read of the source: the
// response's two lines were written before it.
bool IsSourceStep(const Record& record, bool copy, const std::string& source) {
    return copy && record.call != "CopyFile" && FirstPath(record) == source;
}

// ---- The request's outcome, and how it is told.

struct Outcome {
    bool succeeded = false;
    DWORD error = ERROR_SUCCESS;
    std::string records;                    // of this request
    std::vector<std::string> responseLines; // as tavres received them, or read them back
    std::string tempFile;                   // the copy's new file, where known
    std::string earlierTempFile; // what the response file named before the request: not its own
    bool tempFileRemoved = false;
    double seconds = 0;
    std::string step; // the failed step in words; empty where it is not known
    std::string hint;
};

// The reason for a failed request, as the system words it.
std::string MessageFor(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  error, 0, text, sizeof text, NULL);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    if (length == 0)
        return "no message text is known for this code";
    return std::string(text, length);
}

// The codes with which taking on the request's account fails.
bool IsAccountError(DWORD error) {
    return error == ERROR_LOGON_FAILURE || error == ERROR_PRIVILEGE_NOT_HELD ||
           error == ERROR_NO_SUCH_DOMAIN || error == 1385 /* logon type not granted */ ||
           error == 1327 /* account restriction */ || error == 1331 /* account disabled */;
}

std::string AccountOf(const Options& options) {
    return options.user.empty() ? CurrentAccount() : options.user;
}

bool SameFile(const std::string& a, const std::string& b) {
#ifdef _WIN32
    (void)a;
    (void)b;
    return false; // the runtime's stat knows no file identity there
#else
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
#endif
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the response is a file of another account in a shared (sticky) folder, which
// the request's account may not write, whoever may write the folder.
bool IsOthersFileInSharedFolder(const Options& options) {
#ifdef _WIN32
    (void)options;
    return false;
#else
    struct stat file, folder;
    if (lstat(options.response.c_str(), &file) != 0 ||
        stat(FolderOf(options.response).c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return false;
    uid_t account = geteuid();
    if (!options.user.empty()) {
        const struct passwd* named = getpwnam(options.user.c_str());
        if (named == nullptr)
            return false;
        account = named->pw_uid;
    }
    return file.st_uid != account;
#endif
}

// The step that failed without a record of its own: taking on the account, or the response.
void DescribeUnloggedStep(const Options& options, bool copy, Outcome* outcome) {
    const DWORD error = outcome->error;
    if (IsAccountError(error)) {
        outcome->step = "the request cannot run as " + AccountOf(options);
#ifndef _WIN32
        if (error == ERROR_LOGON_FAILURE)
            outcome->hint = "no such account";
        if (error == ERROR_NO_SUCH_DOMAIN)
            outcome->hint = "only this machine's accounts are known here";
#endif
        if (error == ERROR_PRIVILEGE_NOT_HELD)
            outcome->hint = "this account may not act as others";
        return;
    }
    if (!copy)
        return;
    if (options.response.empty()) {
        outcome->step = "the response cannot be written";
        return;
    }
    outcome->step = "the response " + options.response + " cannot be written";
    if (error == ERROR_SHARING_VIOLATION && SameFile(options.response, options.arguments[0]))
        outcome->hint = "the response is the source";
    if (error == ERROR_ACCESS_DENIED && IsOthersFileInSharedFolder(options))
        outcome->hint = "another account's file in a shared folder";
}

// The failed step in words, from the driver's record of it where there is one. Where
// tavres could not read the request's records, only the account's refusal is known.
void DescribeFailure(const Options& options, bool copy, bool recordsRead, Outcome* outcome) {
    Record record;
    if (!FailedCall(outcome->records, outcome->error, &record)) {
        if (recordsRead || IsAccountError(outcome->error))
            DescribeUnloggedStep(options, copy, outcome);
        return;
    }
    const std::string& path = options.arguments[0];
    if (record.call == "GetTempFileName") {
        outcome->step = "no temporary file can be made in " + options.temp;
    } else if (record.call == "CopyFile") {
        outcome->step = "the source " + path + " cannot be copied into " + CopyTarget(record);
    } else if (IsSourceStep(record, copy, path)) {
        outcome->step = outcome->tempFile.empty()
                            ? "the source " + path + " cannot be read"
                            : "the source " + path + " cannot be copied into " + outcome->tempFile;
    } else if (record.call == "SetSecurityInfo" || (copy && record.call == "CreateFile")) {
        outcome->step = "the temporary file cannot be made private";
    } else if (record.call == "ReOpenFile") {
        outcome->step = "the file " + path + " cannot be opened for writing";
    } else if (record.call == "GetFileType") {
        outcome->step = path + " is not a disk file";
    } else if (record.call == "CreateFile" && !copy) {
        outcome->step = "a file cannot be created at " + path;
    } else if (record.call == "CreateFile") {
        outcome->step = path + " cannot be reached";
    }
}

std::string ReasonLine(const Driver& driver, const Outcome& outcome) {
    std::string line = "tavres: ";
    line += outcome.step.empty() ? std::string(driver.getName()) + " request failed" : outcome.step;
    line += ": error " + std::to_string(outcome.error) + ": " + MessageFor(outcome.error);
    if (!outcome.hint.empty())
        line += " (" + outcome.hint + ")";
    return line;
}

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

void PrintJson(const Options& options, const Outcome& outcome, bool copy) {
    const bool answered = outcome.succeeded || options.keep; // a response names a file that stays
    const std::string response =
        answered && outcome.responseLines.size() > 1 ? outcome.responseLines[1] : "";
    printf("{\"command\": %s, \"account\": %s, \"%s\": %s, \"temporary_file\": %s, "
           "\"response\": %s, \"result\": \"%s\", \"code\": %lu, \"text\": %s, "
           "\"step\": %s, \"seconds\": %.3f}\n",
           JsonString(options.command).c_str(), JsonString(AccountOf(options)).c_str(),
           copy ? "source" : "path", JsonString(options.arguments[0]).c_str(),
           JsonOrNull(outcome.tempFileRemoved ? "" : outcome.tempFile).c_str(),
           JsonOrNull(response).c_str(), outcome.succeeded ? "succeeded" : "failed",
           static_cast<unsigned long>(outcome.error),
           JsonString(outcome.succeeded ? "" : MessageFor(outcome.error)).c_str(),
           JsonOrNull(outcome.step).c_str(), outcome.seconds);
}

void PrintVerbose(const Options& options, const Outcome& outcome, bool copy) {
    const std::string account = AccountOf(options);
    const bool accountFailed =
        !outcome.succeeded && outcome.records.empty() && IsAccountError(outcome.error);
    fprintf(stderr, "tavres: the request %s as %s\n", accountFailed ? "could not run" : "ran",
            account.c_str());
    if (accountFailed)
        return;
    if (!copy) {
        fprintf(stderr, "tavres: %s %s\n", options.arguments[0].c_str(),
                outcome.succeeded ? "can be written" : "cannot be written");
        return;
    }
    if (!outcome.tempFile.empty())
        fprintf(stderr, "tavres: the temporary file %s was made\n", outcome.tempFile.c_str());
    if (outcome.succeeded)
        fprintf(stderr, "tavres: %s copied into it\n", options.arguments[0].c_str());
    if (outcome.tempFileRemoved)
        fprintf(stderr, "tavres: the failed copy's temporary file was removed\n");
}

// ---- Removing what a failed copy leaves.

// Removes the copy's temporary file by its name, where the name is still a plain file in
// the temporary folder as the driver made it: a symlink or anything else put there is left.
bool RemoveTempFile(const std::string& path, const std::string& tempFolder, std::string* problem) {
    std::string folder = tempFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    if (path.empty() || FolderOf(path) != folder) {
        *problem = "it is not in the temporary folder";
        return false;
    }
#ifdef _WIN32
    if (!DeleteFileA(path.c_str())) {
        *problem = MessageFor(GetLastError());
        return false;
    }
#else
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *problem = "no plain file stands there";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        *problem = strerror(errno);
        return false;
    }
#endif
    return true;
}

// ---- Running requests.

std::string DriverFileName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The vector of the request, with the password from its own buffer and the null entries.
std::vector<char*> RequestVector(std::vector<std::string>& texts, const std::vector<int>& nulls,
                                 char* password) {
    std::vector<char*> vector;
    for (std::string& text : texts)
        vector.push_back(&text[0]);
    if (password != nullptr)
        vector[PASSWORD_ENTRY] = password;
    for (int entry : nulls)
        if (static_cast<size_t>(entry) < vector.size())
            vector[static_cast<size_t>(entry)] = nullptr;
    vector.push_back(nullptr); // as a main routine's vector ends
    return vector;
}

// Runs the request on this thread; the reason of a failure is this thread's last error.
void RunOnThisThread(const Driver& driver, std::vector<char*>& vector, Outcome* outcome) {
    outcome->succeeded = driver.getOriginal(static_cast<int>(vector.size() - 1), vector.data());
    outcome->error = outcome->succeeded ? ERROR_SUCCESS : GetLastError();
}

// The lines of a response, without their line ends (LF, or CR LF from a text stream).
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
        if (!lines.back().empty() && lines.back().back() == '\r')
            lines.back().pop_back();
    }
    return lines;
}

#ifndef _WIN32

// The signals that end a copy: their handler only writes the signal's number to a pipe,
// which the main thread watches beside the response.
int signalPipe[2] = {-1, -1};

void NoteSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const ssize_t put = write(signalPipe[1], &number, 1);
    (void)put;
    errno = saved;
}

bool CatchInterrupts() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Blocks SIGINT and SIGTERM on this thread (and the threads it starts) or unblocks them.
void BlockInterrupts(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::string Size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// One line on standard error, rewritten in place, of a copy that takes longer than a moment:
// what the temporary file holds so far, of how much, at which rate, and the time still to go.
class Progress {
  public:
    Progress(bool shown, const std::string& source) : enabled_(shown && isatty(STDERR_FILENO)) {
        struct stat status;
        if (stat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            total_ = static_cast<double>(status.st_size);
    }

    void Started(const std::string& tempFile) {
        tempFile_ = tempFile;
        start_ = std::chrono::steady_clock::now();
    }

    void Tick() {
        if (!enabled_ || tempFile_.empty())
            return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        struct stat status;
        if (elapsed < MOMENT_SECONDS || stat(tempFile_.c_str(), &status) != 0)
            return;
        const double copied = static_cast<double>(status.st_size);
        const double rate = copied / elapsed;
        std::string line = Size(copied);
        if (total_ >= 0)
            line += " of " + Size(total_);
        line += ", " + Size(rate) + "/s";
        if (total_ >= copied && rate > 0)
            line += ", " + std::to_string(static_cast<long>((total_ - copied) / rate + 0.5)) +
                    " s left";
        fprintf(stderr, "\rtavres: %s\x1b[K", line.c_str());
        fflush(stderr);
        shown_ = true;
    }

    void Clear() {
        if (shown_)
            fputs("\r\x1b[K", stderr);
        shown_ = false;
    }

  private:
    static constexpr double MOMENT_SECONDS = 1.0;
    const bool enabled_;
    double total_ = -1;
    std::string tempFile_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
};

// The copy's response received through a pipe at standard output, on which the driver
// writes it; the request runs on a worker thread while this one reads the response, shows
// the progress and watches for an interrupt.
class OwnedCopy {
  public:
    OwnedCopy(const Options& options, PrivateFolder& folder)
        : options_(options), folder_(folder), progress_(!options.quiet, options.arguments[0]) {}

    bool Run(const Driver& driver, std::vector<char*>& vector, Outcome* outcome) {
        int ends[2];
        fflush(stdout);
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        savedOutput_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedOutput_ < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        close(ends[1]); // standard output is now the pipe's only writing end
        BlockInterrupts(true);
        std::thread worker([&] {
            RunOnThisThread(driver, vector, outcome);
            fflush(stdout);
            dup2(savedOutput_, STDOUT_FILENO); // the pipe's end of file
        });
        BlockInterrupts(false);
        Watch(ends[0], outcome);
        worker.join();
        close(ends[0]);
        close(savedOutput_);
        progress_.Clear();
        outcome->responseLines = SplitLines(response_);
        return true;
    }

  private:
    void Watch(int response, Outcome* outcome) {
        pollfd watched[2] = {
            {response,      POLLIN, 0},
            {signalPipe[0], POLLIN, 0}
        };
        for (bool ended = false; !ended;) {
            const int ready = poll(watched, 2, 200);
            if (ready < 0 && errno != EINTR)
                break;
            if (watched[0].revents != 0)
                ended = !ReadResponse(response, outcome);
            if (watched[1].revents != 0)
                Interrupted(response, outcome);
            progress_.Tick();
        }
    }

    // Reads what is there; false at the end of the response.
    bool ReadResponse(int response, Outcome* outcome) {
        char buffer[4096];
        const ssize_t got = read(response, buffer, sizeof buffer);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        response_.append(buffer, static_cast<size_t>(got));
        const size_t end = response_.find('\n');
        if (outcome->tempFile.empty() && end != std::string::npos) {
            outcome->tempFile = response_.substr(0, end);
            progress_.Started(outcome->tempFile);
        }
        return true;
    }

    // SIGINT or SIGTERM: the partial copy is removed, and the tool ends as the signal would.
    [[noreturn]] void Interrupted(int response, Outcome* outcome) {
        unsigned char signal = SIGINT;
        if (read(signalPipe[0], &signal, 1) != 1)
            signal = SIGINT;
        // A copy that has just begun may not have written its first line yet: it is waited
        // for a moment, so that the new file is known and removed.
        pollfd line = {response, POLLIN, 0};
        while (outcome->tempFile.empty() && poll(&line, 1, 1000) > 0 &&
               ReadResponse(response, outcome)) {
        }
        progress_.Clear();
        std::string problem;
        if (outcome->tempFile.empty())
            fprintf(stderr, "tavres: interrupted before the copy began\n");
        else if (RemoveTempFile(outcome->tempFile, options_.temp, &problem))
            fprintf(stderr, "tavres: interrupted: the partial copy %s was removed\n",
                    outcome->tempFile.c_str());
        else
            fprintf(stderr, "tavres: interrupted: the partial copy %s was left: %s\n",
                    outcome->tempFile.c_str(), problem.c_str());
        folder_.Remove();
        fflush(stderr);
        _exit(128 + signal);
    }

    const Options& options_;
    PrivateFolder& folder_;
    Progress progress_;
    int savedOutput_ = -1;
    std::string response_;
};

// A request whose response tavres does not read: it runs on a worker thread, which
// SIGINT and SIGTERM do not reach, while this one watches for them, so that an interrupt
// still removes the private log's folder. False where the watch cannot be set up.
bool RunInterruptible(const Driver& driver, std::vector<char*>& vector, Outcome* outcome,
                      PrivateFolder& folder) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0)
        return false;
    BlockInterrupts(true);
    std::thread worker([&] {
        RunOnThisThread(driver, vector, outcome);
        close(done[1]); // the end of file that this thread waits for
    });
    BlockInterrupts(false);
    pollfd watched[2] = {
        {done[0],       POLLIN, 0},
        {signalPipe[0], POLLIN, 0}
    };
    while (poll(watched, 2, -1) >= 0 || errno == EINTR) {
        if (watched[1].revents != 0) {
            unsigned char signal = SIGINT;
            if (read(signalPipe[0], &signal, 1) != 1)
                signal = SIGINT;
            folder.Remove();
            fprintf(stderr, "tavres: interrupted\n");
            fflush(stderr);
            _exit(128 + signal);
        }
        if (watched[0].revents != 0)
            break;
    }
    worker.join();
    close(done[0]);
    return true;
}
#endif

#ifdef _WIN32
// The copy's response received through a pipe at standard output, on which the driver
// writes it (the tool and the driver share one C runtime, so one table of descriptors);
// the request runs on a worker thread while this one reads. Ctrl-C ends the tool as before.
bool ReceiveResponse(const Driver& driver, std::vector<char*>& vector, Outcome* outcome) {
    int ends[2];
    fflush(stdout);
    if (_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT) != 0)
        return false;
    const int saved = _dup(1);
    if (saved < 0 || _dup2(ends[1], 1) != 0) {
        _close(ends[0]);
        _close(ends[1]);
        if (saved >= 0)
            _close(saved);
        return false;
    }
    _close(ends[1]); // standard output is now the pipe's only writing end
    std::thread worker([&] {
        RunOnThisThread(driver, vector, outcome);
        fflush(stdout);
        _dup2(saved, 1); // the pipe's end of file
    });
    std::string response;
    char buffer[4096];
    for (int got; (got = _read(ends[0], buffer, sizeof buffer)) > 0;)
        response.append(buffer, static_cast<size_t>(got));
    worker.join();
    _close(ends[0]);
    _close(saved);
    outcome->responseLines = SplitLines(response);
    if (!outcome->responseLines.empty())
        outcome->tempFile = outcome->responseLines[0];
    return true;
}
#endif

// The response lines that the driver wrote to the named file, read back for what tavres
// tells of the copy; only a plain file is read, never waited on.
std::vector<std::string> ReadResponseFile(const std::string& path) {
#ifdef _WIN32
    HANDLE file = CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
    std::string text;
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK) {
        char buffer[2 * 4096];
        DWORD got = 0;
        if (ReadFile(file, buffer, sizeof buffer, &got, NULL))
            text.assign(buffer, got);
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return SplitLines(text);
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    std::string text;
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        char buffer[2 * 4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            text.assign(buffer, static_cast<size_t>(got));
    }
    if (fd >= 0)
        close(fd);
    return SplitLines(text);
#endif
}

#ifdef _WIN32
// Windows logs an account on by a logon type of its own list, which has no 0:
// another account takes the interactive logon (LOGON32_LOGON_INTERACTIVE).
const char OTHER_ACCOUNT_LOGON_TYPE[] = "2";
#else
const char OTHER_ACCOUNT_LOGON_TYPE[] = "0";
#endif

// The logon type as given, else the default for the request's account.
std::string LogonType(const Options& options) {
    if (!options.logonType.empty())
        return options.logonType;
    return options.user.empty() ? "0" : OTHER_ACCOUNT_LOGON_TYPE;
}

// Everything a request needs besides the driver: the log, the password, the private folder.
struct RequestSetting {
    LogDestination log;
    PrivateFolder folder;
    bool privateLog = false;
};

int PrepareLog(const Options& options, bool standardErrorOpen, RequestSetting* setting) {
    std::string problem;
    if (!setting->log.Open(options, standardErrorOpen, &problem)) {
        fprintf(stderr, "tavres: %s\n", problem.c_str());
        return FAILED;
    }
    setting->privateLog = setting->folder.Make();
    if (setting->privateLog)
        SetLogFile(setting->folder.LogPath());
    else if (options.logGiven)
        SetLogFile(options.log); // no private log: the records go where the user asked
    return SUCCEEDED;
}

// Ends a request: the records passed on, the failure told with its step, a failed copy's
// temporary file removed, and the response or the JSON object printed.
int Report(const Driver& driver, const Options& options, RequestSetting& setting, bool copy,
           Outcome& outcome) {
    if (setting.privateLog)
        outcome.records = setting.folder.Records();
    setting.folder.Remove();
    setting.log.Write(outcome.records);
    if (copy && outcome.tempFile.empty()) {
        if (!options.response.empty() && outcome.succeeded)
            outcome.responseLines = ReadResponseFile(options.response);
        if (!outcome.responseLines.empty())
            outcome.tempFile = outcome.responseLines[0];
    }
    if (!outcome.succeeded) {
        Record record;
        if (copy && outcome.tempFile.empty() &&
            FailedCall(outcome.records, outcome.error, &record)) {
            outcome.tempFile = CopyTarget(record);
            // A failed look at the source comes after the response's lines were written.
            if (outcome.tempFile.empty() && !options.response.empty() &&
                IsSourceStep(record, copy, options.arguments[0])) {
                outcome.responseLines = ReadResponseFile(options.response);
                // A line that the file held already is an earlier request's.
                if (!outcome.responseLines.empty() &&
                    outcome.responseLines[0] != outcome.earlierTempFile)
                    outcome.tempFile = outcome.responseLines[0];
            }
        }
        DescribeFailure(options, copy, setting.privateLog, &outcome);
        std::string problem;
        if (copy && !options.keep && !outcome.tempFile.empty())
            outcome.tempFileRemoved = RemoveTempFile(outcome.tempFile, options.temp, &problem);
        fprintf(stderr, "%s\n", ReasonLine(driver, outcome).c_str());
    }
    if (options.verbose)
        PrintVerbose(options, outcome, copy);
    if (options.json)
        PrintJson(options, outcome, copy);
    else if (options.response.empty() && (outcome.succeeded || options.keep))
        for (const std::string& line : outcome.responseLines)
            printf("%s\n", line.c_str());
    return outcome.succeeded ? SUCCEEDED : FAILED;
}

// A copy or probe request: the 11 entries, with the account from the options.
int RunFileRequest(const Driver& driver, const Options& options, RequestSetting& setting,
                   Password& password, bool copy) {
    const std::string& path = options.arguments[0];
    std::vector<std::string> texts(REQUEST_ENTRIES);
    texts[BRACKWATER_ENTRY_MODULE_NAME] = DriverFileName(options.driver);
    texts[BRACKWATER_ENTRY_RESPONSE_FILE] = options.response;
    texts[BRACKWATER_ENTRY_TEMP_FOLDER] = options.temp;
    texts[BRACKWATER_ENTRY_MODE] = copy ? "1" : "0";
    texts[BRACKWATER_ENTRY_SOURCE_PATH] = copy ? path : NO_VALUE;
    texts[BRACKWATER_ENTRY_PROBE_PATH] = copy ? NO_VALUE : path;
    texts[BRACKWATER_ENTRY_ACCOUNT_TEXT1] = options.user.empty() ? NO_VALUE : options.user;
    texts[BRACKWATER_ENTRY_ACCOUNT_TEXT2] = options.domain.empty() ? NO_VALUE : options.domain;
    // BRACKWATER_ENTRY_ACCOUNT_TEXT3, the password, comes from its own buffer (PASSWORD_ENTRY).
    texts[BRACKWATER_ENTRY_ACCOUNT_NUMBER1] = LogonType(options);
    texts[BRACKWATER_ENTRY_ACCOUNT_NUMBER2] = options.logonProvider;
    std::vector<int> nulls;
    const bool owned = copy && options.response.empty();
    if (owned)
        nulls.push_back(BRACKWATER_ENTRY_RESPONSE_FILE); // the driver writes to standard output
    std::vector<char*> vector = RequestVector(texts, nulls, password.text);
    Outcome outcome;
    if (copy && !options.response.empty()) {
        const std::vector<std::string> earlier = ReadResponseFile(options.response);
        if (!earlier.empty())
            outcome.earlierTempFile = earlier[0];
    }
    const auto start = std::chrono::steady_clock::now();
#ifndef _WIN32
    OwnedCopy received(options, setting.folder);
    const bool watched =
        CatchInterrupts() && (owned ? received.Run(driver, vector, &outcome)
                                    : RunInterruptible(driver, vector, &outcome, setting.folder));
    signal(SIGINT, SIG_DFL); // nothing watches for them now: they end the tool as before
    signal(SIGTERM, SIG_DFL);
    if (!watched)
        RunOnThisThread(driver, vector, &outcome);
#else
    if (!owned || !ReceiveResponse(driver, vector, &outcome))
        RunOnThisThread(driver, vector, &outcome);
#endif
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Wipe(password.text, sizeof password.text);
    return Report(driver, options, setting, copy, outcome);
}

int RunRawRequest(const Driver& driver, const Options& options, RequestSetting& setting) {
    std::vector<std::string> texts = {DriverFileName(options.driver)};
    texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> vector = RequestVector(texts, options.nulls, nullptr);
    Outcome outcome;
#ifndef _WIN32
    const bool watched =
        CatchInterrupts() && RunInterruptible(driver, vector, &outcome, setting.folder);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (!watched)
        RunOnThisThread(driver, vector, &outcome);
#else
    RunOnThisThread(driver, vector, &outcome);
#endif
    if (setting.privateLog)
        outcome.records = setting.folder.Records();
    setting.folder.Remove();
    setting.log.Write(outcome.records);
    if (outcome.succeeded)
        return SUCCEEDED;
    fprintf(stderr, "%s\n", ReasonLine(driver, outcome).c_str());
    return FAILED;
}

int PrintUsage(const Driver& driver) {
    char text[USAGE_BUFFER_SIZE];
    if (!driver.usage(text, sizeof text))
        return FAILED;
    fputs(text, stdout);
    return SUCCEEDED;
}

// ---- The command line's checks beyond its words.

size_t ArgumentsOf(const CommandText& command, bool* atLeast) {
    *atLeast = strcmp(command.name, "request") == 0;
    if (*atLeast)
        return REQUEST_ENTRIES - 1;
    if (strcmp(command.name, "help") == 0)
        return 0;
    return *command.arguments != '\0' ? 1 : 0;
}

int CheckCommand(const Options& options, const CommandText& command) {
    bool atLeast = false;
    const size_t wanted = ArgumentsOf(command, &atLeast);
    const size_t given = options.arguments.size();
    if (atLeast ? given < wanted : given != wanted)
        return UsageError("wrong number of arguments for " + options.command, options.command);
    for (const OptionText* option : options.given)
        if (!TakesOption(command, *option))
            return UsageError(std::string(option->name) + " does not apply to " + options.command,
                              options.command);
    if (options.quiet && options.verbose)
        return UsageError("--quiet and --verbose exclude each other", options.command);
    for (int entry : options.nulls)
        if (static_cast<size_t>(entry) > given)
            return UsageError("--null names an entry beyond the vector: " + std::to_string(entry),
                              options.command);
    return SUCCEEDED;
}

// `tavres help [COMMAND]` and `--help`: a command's help, or the tool's.
int Help(const Options& options) {
    std::string topic = options.command;
    if (topic == "help") {
        if (options.arguments.size() > 1)
            return UsageError("help takes one command at most");
        topic = !options.arguments.empty() ? options.arguments[0] : options.help ? "help" : "";
    }
    if (topic.empty())
        return ShowToolHelp();
    const CommandText* command = FindCommand(topic);
    if (command == nullptr)
        return UsageError("unknown command " + topic);
    return ShowCommandHelp(*command);
}

#ifndef _WIN32
// A descriptor 0, 1 or 2 that the tool starts without is opened on /dev/null, so that no
// file opened later takes its place; returns whether standard error was open.
bool OpenStandardDescriptors() {
    bool standardErrorOpen = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (fd == STDERR_FILENO)
            standardErrorOpen = false;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return standardErrorOpen;
}
#else
bool OpenStandardDescriptors() {
    return true;
}
#endif

int Run(Options& options, const CommandText& command, bool standardErrorOpen) {
    const std::string name = command.name;
    const bool fileRequest = name == "copy" || name == "probe";
    if (options.driver.empty())
        options.driver = DefaultDriver();
    if (fileRequest && options.temp.empty())
        options.temp = DefaultTempFolder(); // a probe passes it too, and makes nothing there
    // The password first: its file may keep the tool waiting, and a signal that ends
    // the tool then leaves no private log's folder behind.
    Password password;
    snprintf(password.text, sizeof password.text, "%s", NO_VALUE);
    std::string problem;
    if (!options.passwordFile.empty() && !ReadPassword(options.passwordFile, &password, &problem)) {
        Wipe(password.text, sizeof password.text);
        fprintf(stderr, "tavres: the password file %s cannot be read: %s\n",
                options.passwordFile.c_str(), problem.c_str());
        return FAILED;
    }
    RequestSetting setting;
    if (fileRequest || name == "request") {
        if (PrepareLog(options, standardErrorOpen, &setting) != SUCCEEDED) {
            Wipe(password.text, sizeof password.text);
            return FAILED;
        }
    }
    Driver driver;
    if (!LoadDriver(options.driver, &driver, &problem)) {
        Wipe(password.text, sizeof password.text);
        fprintf(stderr, "tavres: cannot load the driver %s: %s\n", options.driver.c_str(),
                problem.c_str());
        return LOAD_ERROR;
    }
    if (name == "name")
        return printf("%s\n", driver.getName()) > 0 ? SUCCEEDED : FAILED;
    if (name == "usage")
        return PrintUsage(driver);
    if (name == "request")
        return RunRawRequest(driver, options, setting);
    return RunFileRequest(driver, options, setting, password, name == "copy");
}

} // namespace

int main(int argc, char** argv) {
    const bool standardErrorOpen = OpenStandardDescriptors();
    Options options;
    if (ParseCommandLine(argc, argv, options) != SUCCEEDED)
        return USAGE_ERROR;
    if (options.version) {
        if (argc != 2)
            return UsageError("--version takes no other argument");
        return printf("tavres (Brackwater) %s\n", BRACKWATER_VERSION) > 0 ? SUCCEEDED : FAILED;
    }
    if (options.help || options.command == "help")
        return Help(options);
    if (options.command.empty())
        return UsageError("no command given");
    const CommandText* command = FindCommand(options.command);
    if (command == nullptr)
        return UsageError("unknown command " + options.command);
    if (CheckCommand(options, *command) != SUCCEEDED)
        return USAGE_ERROR;
    fflush(stdout);
    const int status = Run(options, *command, standardErrorOpen);
    fflush(stdout);
    return status;
}
