// SPDX-License-Identifier: MIT
#include "driver_host.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include "BrackwaterEmulator.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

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
    const std::string program(path, length < MAX_PATH ? length : 0);
    const std::string folder = program.substr(0, program.find_last_of('\\'));
    return folder.substr(0, folder.find_last_of('\\') + 1) + BRACKWATER_MODULE_FILE;
}
unsigned long ProcessId() {
    return GetCurrentProcessId();
}
#else
std::string ModulePath() {
    return BRACKWATER_MODULE_PATH;
}
unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}
#endif

Driver Load() {
    const std::string path = ModulePath();
    Driver driver;
    std::string problem;
    if (!brackwater::LoadDriver(path, &driver, &problem))
        Abort("cannot load the driver " + path + ": " + problem);
    return driver;
}

} // namespace

const Driver& LoadedDriver() {
    static const Driver driver = Load();
    return driver;
}

namespace {

// A request of the host's own account: the mode and the path it works on.
brackwater::RequestFields HostAccountFields(bool copy, const fs::path& tempFolder) {
    brackwater::RequestFields fields;
    fields.copy = copy;
    fields.temp = tempFolder.string();
    return fields;
}

} // namespace

Request Request::Copy(const fs::path& response, const fs::path& tempFolder,
                      const fs::path& source) {
    brackwater::RequestFields fields = HostAccountFields(true, tempFolder);
    fields.response = response.string();
    fields.source = source.string();
    return Request(fields);
}

Request Request::Probe(const fs::path& path, const fs::path& tempFolder) {
    brackwater::RequestFields fields = HostAccountFields(false, tempFolder);
    fields.probe = path.string();
    return Request(fields);
}

Request::Request(std::vector<std::string> entries) : request_(std::move(entries)) {}

Request::Request(const brackwater::RequestFields& fields) : request_(fields) {}

Request& Request::Set(size_t entry, const std::string& text) {
    request_.Set(entry, text);
    return *this;
}

Request& Request::Null(size_t entry) {
    request_.Null(entry);
    return *this;
}

int Request::Run() {
    return RunWithCount(static_cast<int>(request_.Count()));
}

int Request::RunWithCount(int count) {
    const brackwater::Answer answer = brackwater::Run(LoadedDriver(), request_, count);
    lastError_ = answer.error;
    return answer.result;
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
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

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
    std::vector<std::string> words = {BRACKWATER_EMULATOR_WORDS program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}
#endif

#ifdef _WIN32
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}
#endif

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

} // namespace host
