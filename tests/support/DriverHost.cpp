// SPDX-License-Identifier: MIT
#include "DriverHost.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include "BrackwaterEmulator.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

// Runs requests against the driver module as a host process would. The first request loads the
// module and looks up its entries, and later ones reuse them. A request owns its texts, hands the
// driver pointers into them, and keeps the last error beside the returned result. The remaining
// helpers make scratch folders and read, write and list the files that a test compares.
const char NO_VALUE[] = BRACKWATER_NO_VALUE;
#ifdef _WIN32
const char LINE_END[] = "\r\n";
#else
const char LINE_END[] = "\n";
#endif

namespace {

[[noreturn]] void Abort(const std::string& what) {
    fprintf(stderr, "%s\n", what.c_str());
    abort();
}

#ifdef _WIN32
// The test programs live in bin\tests, the driver in bin, beside tavres.exe.
std::string ModulePath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    // A length of MAX_PATH means the name was cut off, so it counts as no name at all.
    const std::string program(path, length < MAX_PATH ? length : 0);
    const std::string folder = program.substr(0, program.find_last_of('\\'));
    return folder.substr(0, folder.find_last_of('\\') + 1) + BRACKWATER_MODULE_FILE;
}
void* LoadModule(const char* path) {
    return reinterpret_cast<void*>(LoadLibraryA(path));
}
void* FindEntry(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
unsigned long ProcessId() {
    return GetCurrentProcessId();
}
#else
std::string ModulePath() {
    return BRACKWATER_MODULE_PATH;
}
void* LoadModule(const char* path) {
    // RTLD_NOW makes an unresolved function fail here, at the load, rather than in the middle of a
    // test.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* FindEntry(void* module, const char* name) {
    return dlsym(module, name);
}
unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}
#endif

// The cast is unchecked: the name must belong to an export with exactly the signature of Entry.
template <typename Entry> Entry Find(void* module, const char* name) {
    void* entry = FindEntry(module, name);
    if (entry == nullptr)
        Abort(std::string("the driver does not export ") + name);
    return reinterpret_cast<Entry>(entry);
}

// The module is never unloaded, so the entries stay valid until the process ends.
Driver Load() {
    const std::string path = ModulePath();
    void* module = LoadModule(path.c_str());
    if (module == nullptr)
        Abort("cannot load the driver " + path);
    Driver driver;
    driver.getName = Find<decltype(driver.getName)>(module, "TavResGetName");
    driver.usage = Find<decltype(driver.usage)>(module, "TavResUsage");
    driver.getOriginal = Find<decltype(driver.getOriginal)>(module, "TavResGetOriginal");
    return driver;
}

} // namespace

const Driver& LoadedDriver() {
    // Initialised on the first call, once even when threads race. A failed load aborts, so no
    // caller sees a null entry.
    static const Driver driver = Load();
    return driver;
}

namespace {

// A request of the host's own account, every entry named: the mode and the path it works on.
Request HostAccountRequest(const char* mode, const std::string& response,
                           const std::string& tempFolder, const std::string& source,
                           const std::string& probe) {
    // The size is fixed here because the indexed assignments below do not check their range.
    std::vector<std::string> entries(BRACKWATER_REQUEST_ENTRIES);
    entries[BRACKWATER_ENTRY_MODULE_NAME] = "Brackwater";
    entries[BRACKWATER_ENTRY_RESPONSE_FILE] = response;
    entries[BRACKWATER_ENTRY_TEMP_FOLDER] = tempFolder;
    entries[BRACKWATER_ENTRY_MODE] = mode;
    entries[BRACKWATER_ENTRY_SOURCE_PATH] = source;
    entries[BRACKWATER_ENTRY_PROBE_PATH] = probe;
    entries[BRACKWATER_ENTRY_ACCOUNT_TEXT1] = NO_VALUE;
    entries[BRACKWATER_ENTRY_ACCOUNT_TEXT2] = NO_VALUE;
    entries[BRACKWATER_ENTRY_ACCOUNT_TEXT3] = NO_VALUE;
    entries[BRACKWATER_ENTRY_ACCOUNT_NUMBER1] = "0";
    entries[BRACKWATER_ENTRY_ACCOUNT_NUMBER2] = "0";
    return Request(std::move(entries));
}

} // namespace

Request Request::Copy(const fs::path& response, const fs::path& tempFolder,
                      const fs::path& source) {
    return HostAccountRequest("1", response.string(), tempFolder.string(), source.string(),
                              NO_VALUE);
}

Request Request::Probe(const fs::path& path, const fs::path& tempFolder) {
    return HostAccountRequest("0", NO_VALUE, tempFolder.string(), NO_VALUE, path.string());
}

// isNull_ takes its size from texts_ after the move, so texts_ must stay declared before it.
Request::Request(std::vector<std::string> entries)
    : texts_(std::move(entries)), isNull_(texts_.size(), false) {}

// Setting past the end lengthens the request, and with it the count that Run passes: entry 5 of a
// three-entry request makes six, with 3 and 4 empty but not null.
Request& Request::Set(size_t entry, const std::string& text) {
    if (entry >= texts_.size()) {
        texts_.resize(entry + 1);
        isNull_.resize(entry + 1, false);
    }
    texts_[entry] = text;
    isNull_[entry] = false;
    return *this;
}

Request& Request::Null(size_t entry) {
    // Set grows the vectors and clears the flag, so the flag has to be raised after it. A later
    // Set makes the entry a text again.
    Set(entry, "");
    isNull_[entry] = true;
    return *this;
}

int Request::Run() {
    return RunWithCount(static_cast<int>(texts_.size()));
}

// The count goes to the driver unchecked, while the vector holds all entries and a closing null: a
// smaller count leaves entries beyond it, and one more than the entries takes in the null.
int Request::RunWithCount(int count) {
    std::vector<char*> vector;
    for (size_t i = 0; i < texts_.size(); ++i)
        vector.push_back(isNull_[i] ? nullptr : &texts_[i][0]);
    vector.push_back(nullptr);
    SetLastError(0);
    const int result = LoadedDriver().getOriginal(count, vector.data());
    // Read before any other call can replace it.
    lastError_ = GetLastError();
    return result;
}

// On Linux the folder is made by mkdtemp, a new name that no other account can have taken in a
// shared temporary folder (another account's test may have left one of the same prefix), then
// opened to others to pass through as a folder made with the usual umask is.
ScratchFolder::ScratchFolder() {
#ifdef _WIN32
    static std::atomic<int> made{0};
    const std::string name =
        "brackwater-test-" + std::to_string(ProcessId()) + "-" + std::to_string(made.fetch_add(1));
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
#else
    std::string name =
        (fs::temp_directory_path() / ("brackwater-test-" + std::to_string(ProcessId()) + "-XXXXXX"))
            .string();
    if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0755) != 0)
        Abort("no scratch folder " + name + ": " + strerror(errno));
    path_ = name;
#endif
}

ScratchFolder::~ScratchFolder() {
    // The overload with an error code does not throw for a file that can't be removed, which in a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream content(ReadFile(path));
    // "a\r\n\r\nb\r\n" gives "a", "" and "b": blank lines count, but the final line ending adds
    // none.
    for (std::string line; std::getline(content, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

#ifndef _WIN32
std::vector<std::string> ProgramCommand(const std::string& program,
                                        const std::vector<std::string>& arguments) {
    // No comma follows the macro, so it must expand to nothing or to words that each end in one.
    std::vector<std::string> words = {BRACKWATER_EMULATOR_WORDS program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}
#endif

#ifdef _WIN32
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and Windows' own does not.
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}
#endif

// Lists one level, subfolders included as entries, in no particular order; a missing folder
// throws.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

} // namespace host
