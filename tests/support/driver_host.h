/* SPDX-License-Identifier: MIT */
/*
 * What the tests need to act as a host: the driver module loaded as a host
 * loads it, requests built as a host builds them, and scratch folders with
 * real files.
 */
#ifndef BRACKWATER_TESTS_DRIVERHOST_H
#define BRACKWATER_TESTS_DRIVERHOST_H

#include "BrackwaterHost.h"
#include "win32layer.h"

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

namespace host {

namespace fs = std::filesystem;

extern const char NO_VALUE[]; // the no-value marker

// The driver's three entries, from the module loaded once per process (the host library's).
using Driver = brackwater::Driver;
const Driver& LoadedDriver();

// One request of the host's own account, built by the host library; entries can be replaced
// or made null.
class Request {
  public:
    static Request Copy(const fs::path& response, const fs::path& tempFolder,
                        const fs::path& source);
    static Request Probe(const fs::path& path, const fs::path& tempFolder);
    explicit Request(std::vector<std::string> entries);
    explicit Request(const brackwater::RequestFields& fields);

    Request& Set(size_t entry, const std::string& text);
    Request& Null(size_t entry);

    // Runs the request with the given count (default: all entries); records the last error.
    int Run();
    int RunWithCount(int count);
    DWORD lastError() const { return lastError_; }

  private:
    brackwater::Request request_;
    DWORD lastError_ = 0;
};

// A fresh folder of its own, removed with all it holds.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& content);
std::vector<std::string> ReadLines(const fs::path& path); // without their line endings
std::vector<fs::path> FilesIn(const fs::path& folder);

// The line ending that a text stream writes on this platform.
extern const char LINE_END[];

#ifndef _WIN32
// The words that start a program of this build with these arguments: the program's path,
// after the emulator and its options where the build's programs run under one.
std::vector<std::string> ProgramCommand(const std::string& program,
                                        const std::vector<std::string>& arguments = {});
#endif

#ifdef _WIN32
// Whether this process runs under Wine rather than Windows itself: the few
// places where Wine's answer differs from Windows' documented one say so.
bool UnderWine();
#endif

} // namespace host

#endif
