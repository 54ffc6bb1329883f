// SPDX-License-Identifier: MIT
// tavres: runs requests through a resource driver as the service host does.
//
//   tavres name | usage
//   tavres --help | --version
//   tavres copy SOURCE [--temp DIR] [--response FILE] [account options]
//   tavres probe PATH [--temp DIR] [account options]
//   tavres request ENTRY1 ... ENTRY10 [--null N]...
//
// The tool loads the driver module, builds the request's argument vector and
// reports the driver's result: exit status 0 for success, 1 for a failed
// request (with the reason on standard error), 2 for a usage error, 3 when
// the driver cannot be loaded.
#include "Brackwater.h"
#include "win32layer.h"

#include "BrackwaterVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifdef _WIN32
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

#define DRIVER_FILE_NAME BRACKWATER_MODULE_NAME
const char NO_VALUE[] = BRACKWATER_NO_VALUE;
const int REQUEST_ENTRIES = BRACKWATER_REQUEST_ENTRIES;
const size_t PASSWORD_ENTRY = BRACKWATER_ENTRY_ACCOUNT_TEXT3;
const uint32_t USAGE_BUFFER_SIZE = BRACKWATER_USAGE_BUFFER_SIZE;

enum ExitStatus { SUCCEEDED = 0, FAILED = 1, USAGE_ERROR = 2, LOAD_ERROR = 3 };

const char TOOL_HELP[] =
    "usage: tavres COMMAND [ARGUMENTS] [OPTIONS]\n"
    "Runs requests through the FILECOPY resource driver as the service host does.\n"
    "\n"
    "commands:\n"
    "  name                      print the driver's resource name\n"
    "  usage                     print the driver's usage text\n"
    "  copy SOURCE               copy SOURCE into a new temporary file; the response tells where\n"
    "  probe PATH                show that a file can be written at PATH\n"
    "  request ENTRY1...ENTRY10  run a raw argument vector (entry 0 is the driver's file name)\n"
    "\n"
    "common options:\n"
    "  --driver PATH   the driver module (default: " DRIVER_FILE_NAME " as installed with tavres)\n"
    "  --log FILE      where the common library writes its log (default: standard error)\n"
    "  --help          print this help, or with a command that command's\n"
    "  --version       print the version of tavres\n"
    "\n"
    "'tavres COMMAND --help' tells more of each command.\n";

const char COPY_HELP[] =
    "usage: tavres copy SOURCE [--temp DIR] [--response FILE] [account options]\n"
    "Copies SOURCE into a new file QRX*.TMP in DIR (default: $TMPDIR, else /tmp). The response,\n"
    "two lines (the temporary file's path, then FileCopy.txt), goes to FILE or to standard "
    "output.\n";

const char PROBE_HELP[] =
    "usage: tavres probe PATH [--temp DIR] [account options]\n"
    "Shows that a file can be written at PATH: a new file is created and removed again; a file\n"
    "that exists already is opened for writing and left as it was.\n";

const char ACCOUNT_HELP[] =
    "\n"
    "account options:\n"
    "  --user NAME           run as this account (default: the current one)\n"
    "  --domain TEXT         the account's domain\n"
    "  --password-file FILE  the account's password: the file's first line\n"
#ifdef _WIN32
    "  --logon-type N        the logon type (default 0, and with --user 2: an interactive\n"
    "                        logon, as Windows knows no logon type 0)\n"
#else
    "  --logon-type N        the logon type (default 0)\n"
#endif
    "  --logon-provider N    the logon provider (default 0, the system's default provider)\n";

const char REQUEST_HELP[] =
    "usage: tavres request ENTRY1 ... ENTRY10 [ENTRY11...] [--null N]...\n"
    "Runs the argument vector as given; entry 0 is the driver's file name. '--null N' passes a\n"
    "null pointer as entry N. Entries: 1 response file, 2 temporary folder, 3 mode (0 probes),\n"
    "4 source, 5 probe path, 6 user, 7 domain, 8 password, 9 logon type, 10 logon provider;\n"
    "the text "
    "_tav_NULL_"
    " in entries 4 to 8 stands for an absent value.\n";

struct Options {
    std::string command;
    std::vector<std::string> arguments;
    std::vector<int> nulls;
    std::string driver, log, temp, response, user, domain, passwordFile;
    std::string logonType, logonProvider = "0"; // an empty logon type: the default one
    bool help = false;
    bool version = false;
};

typedef const char* (*GetNameEntry)(void);
typedef int (*UsageEntry)(char*, uint32_t);
typedef int (*GetOriginalEntry)(int, char**);

struct Driver {
    GetNameEntry getName;
    UsageEntry usage;
    GetOriginalEntry getOriginal;
};

// One line: what is wrong, and where to read more.
int UsageError(const char* problem, const std::string& what) {
    fprintf(stderr, "tavres: %s%s (try 'tavres --help')\n", problem, what.c_str());
    return USAGE_ERROR;
}

// ---- What differs between the two platforms: loading, the tool's folder, settings.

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
#endif

// ---- The command line.

bool IsOption(const std::string& word) {
    return word.size() > 2 && word.compare(0, 2, "--") == 0;
}

std::string* ValueOption(Options& options, const std::string& name) {
    static const struct {
        const char* name;
        std::string Options::*field;
    } table[] = {
        {"--driver",         &Options::driver       },
        {"--log",            &Options::log          },
        {"--temp",           &Options::temp         },
        {"--response",       &Options::response     },
        {"--user",           &Options::user         },
        {"--domain",         &Options::domain       },
        {"--password-file",  &Options::passwordFile },
        {"--logon-type",     &Options::logonType    },
        {"--logon-provider", &Options::logonProvider},
    };
    for (const auto& entry : table)
        if (name == entry.name)
            return &(options.*entry.field);
    return nullptr;
}

bool ParseEntryNumber(const std::string& text, int* number) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 1000)
        return false;
    *number = static_cast<int>(value);
    return true;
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
        if (optionsEnded || !IsOption(word)) {
            if (options.command.empty())
                options.command = word;
            else
                options.arguments.push_back(word);
            continue;
        }
        if (word == "--help" || word == "--version") {
            (word == "--help" ? options.help : options.version) = true;
            continue;
        }
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        if (name != "--null" && ValueOption(options, name) == nullptr)
            return UsageError("unknown option ", name); // before it can take a value
        std::string value;
        if (equals != std::string::npos)
            value = word.substr(equals + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            return UsageError("missing value for ", name);
        if (name == "--null") {
            int entry = 0;
            if (!ParseEntryNumber(value, &entry))
                return UsageError("not an entry number: ", value);
            options.nulls.push_back(entry);
            continue;
        }
        *ValueOption(options, name) = value;
    }
    return SUCCEEDED;
}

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
bool ReadPassword(const std::string& path, Password* password) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    setvbuf(file, nullptr, _IONBF, 0);
    const size_t size = sizeof password->text;
    const size_t got = fread(password->text, 1, size - 1, file); // one byte for the terminator
    const bool read = !ferror(file);
    fclose(file);
    password->text[got] = '\0';
    const size_t length = strcspn(password->text, "\r\n");
    Wipe(password->text + length, size - length);    // the line end and whatever followed it
    return read && (length < got || got < size - 1); // a whole first line, not a cut one
}

std::string DriverFileName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

// ---- Running requests.

int RunVector(const Driver& driver, std::vector<std::string>& texts, const std::vector<int>& nulls,
              char* password = nullptr) {
    std::vector<char*> vector;
    for (std::string& text : texts)
        vector.push_back(&text[0]);
    if (password != nullptr)
        vector[PASSWORD_ENTRY] = password;
    for (int entry : nulls)
        if (static_cast<size_t>(entry) < vector.size())
            vector[static_cast<size_t>(entry)] = nullptr;
    vector.push_back(nullptr); // as a main routine's vector ends
    if (driver.getOriginal(static_cast<int>(texts.size()), vector.data()))
        return SUCCEEDED;
    const DWORD error = GetLastError();
    fprintf(stderr, "tavres: %s request failed: error %lu: %s\n", driver.getName(),
            static_cast<unsigned long>(error), MessageFor(error).c_str());
    return FAILED;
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

// A copy or probe request: the 11 entries, with the account from the options.
int RunFileRequest(const Driver& driver, const Options& options, bool copy) {
    Password password;
    snprintf(password.text, sizeof password.text, "%s", NO_VALUE);
    if (!options.passwordFile.empty() && !ReadPassword(options.passwordFile, &password)) {
        Wipe(password.text, sizeof password.text);
        return UsageError("cannot read the password file (or its first line is too long) ",
                          options.passwordFile);
    }
    const std::string& path = options.arguments[0];
    std::vector<std::string> texts(REQUEST_ENTRIES);
    texts[BRACKWATER_ENTRY_MODULE_NAME] = DriverFileName(options.driver);
    texts[BRACKWATER_ENTRY_RESPONSE_FILE] = options.response;
    texts[BRACKWATER_ENTRY_TEMP_FOLDER] = options.temp.empty() ? DefaultTempFolder() : options.temp;
    texts[BRACKWATER_ENTRY_MODE] = copy ? "1" : "0";
    texts[BRACKWATER_ENTRY_SOURCE_PATH] = copy ? path : NO_VALUE;
    texts[BRACKWATER_ENTRY_PROBE_PATH] = copy ? NO_VALUE : path;
    texts[BRACKWATER_ENTRY_ACCOUNT_TEXT1] = options.user.empty() ? NO_VALUE : options.user;
    texts[BRACKWATER_ENTRY_ACCOUNT_TEXT2] = options.domain.empty() ? NO_VALUE : options.domain;
    // BRACKWATER_ENTRY_ACCOUNT_TEXT3, the password, comes from its own buffer (PASSWORD_ENTRY).
    texts[BRACKWATER_ENTRY_ACCOUNT_NUMBER1] = LogonType(options);
    texts[BRACKWATER_ENTRY_ACCOUNT_NUMBER2] = options.logonProvider;
    std::vector<int> nulls;
    if (options.response.empty()) // no response file: the driver writes to standard output
        nulls.push_back(BRACKWATER_ENTRY_RESPONSE_FILE);
    const int status = RunVector(driver, texts, nulls, password.text);
    Wipe(password.text, sizeof password.text);
    return status;
}

int RunRawRequest(const Driver& driver, const Options& options) {
    std::vector<std::string> texts = {DriverFileName(options.driver)};
    texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
    for (int entry : options.nulls)
        if (static_cast<size_t>(entry) >= texts.size())
            return UsageError("--null names an entry beyond the vector: ", std::to_string(entry));
    return RunVector(driver, texts, options.nulls);
}

int PrintUsage(const Driver& driver) {
    char text[USAGE_BUFFER_SIZE];
    if (!driver.usage(text, sizeof text))
        return FAILED;
    fputs(text, stdout);
    return SUCCEEDED;
}

struct Command {
    const char* name;
    size_t arguments; // exact, except for request, which takes at least this many
    const char* help;
};

const Command commands[] = {
    {"name",    0,                   "usage: tavres name\nPrints the driver's resource name.\n"},
    {"usage",   0,                   "usage: tavres usage\nPrints the driver's usage text.\n"  },
    {"copy",    1,                   COPY_HELP                                                 },
    {"probe",   1,                   PROBE_HELP                                                },
    {"request", REQUEST_ENTRIES - 1, REQUEST_HELP                                              },
};

const Command* FindCommand(const std::string& name) {
    for (const Command& command : commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

int ShowHelp(const Command* command) {
    if (command == nullptr) {
        fputs(TOOL_HELP, stdout);
        return SUCCEEDED;
    }
    fputs(command->help, stdout);
    if (command->help == COPY_HELP || command->help == PROBE_HELP)
        fputs(ACCOUNT_HELP, stdout);
    return SUCCEEDED;
}

int Run(const Options& options, const Command& command) {
    if (!options.log.empty())
        SetLogFile(options.log);
    Driver driver;
    std::string problem;
    if (!LoadDriver(options.driver, &driver, &problem)) {
        fprintf(stderr, "tavres: cannot load the driver %s: %s\n", options.driver.c_str(),
                problem.c_str());
        return LOAD_ERROR;
    }
    const std::string name = command.name;
    if (name == "name")
        return printf("%s\n", driver.getName()) > 0 ? SUCCEEDED : FAILED;
    if (name == "usage")
        return PrintUsage(driver);
    if (name == "request")
        return RunRawRequest(driver, options);
    return RunFileRequest(driver, options, name == "copy");
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (ParseCommandLine(argc, argv, options) != SUCCEEDED)
        return USAGE_ERROR;
    if (options.version && !options.help)
        return printf("tavres (Brackwater) %s\n", BRACKWATER_VERSION) > 0 ? SUCCEEDED : FAILED;
    if (options.command.empty())
        return options.help ? ShowHelp(nullptr) : UsageError("no command given", "");
    const Command* command = FindCommand(options.command);
    if (command == nullptr)
        return UsageError("unknown command ", options.command);
    if (options.help)
        return ShowHelp(command);
    const bool isRequest = command->arguments == REQUEST_ENTRIES - 1;
    if (isRequest ? options.arguments.size() < command->arguments
                  : options.arguments.size() != command->arguments)
        return UsageError("wrong number of arguments for ", options.command);
    if (!isRequest && !options.nulls.empty())
        return UsageError("--null belongs to the request command", "");
    if (options.driver.empty())
        options.driver = DefaultDriver();
    fflush(stdout);
    return Run(options, *command);
}
