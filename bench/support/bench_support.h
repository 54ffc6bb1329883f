/* SPDX-License-Identifier: MIT */
/*
 * What the benchmarks share: where they work, the driver loaded as a host
 * loads it, requests as a host builds them, files of a given shape, child
 * processes, and the clock.
 *
 * Each program works in folders of its own below the bases that bench/run
 * names (BRACKWATER_BENCH_DISK, _TMPFS, _REFLINK) and removes them at exit.
 * BRACKWATER_BENCH_TINY=1 shrinks every size, so that CI runs each
 * benchmark once in seconds.
 */
#ifndef BRACKWATER_BENCH_SUPPORT_H
#define BRACKWATER_BENCH_SUPPORT_H

#include "BrackwaterHost.h"

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
const uint64_t GiB = 1024 * MiB;

// The real size, or the tiny one in a smoke run.
uint64_t Sized(uint64_t real, uint64_t tiny);

// A file system to work on: its short name in benchmark names, and our folder on it.
struct Place {
    std::string name;
    fs::path folder;
};
const Place& Disk();
const Place* Tmpfs();   // null where there is no tmpfs
const Place* Reflink(); // null unless bench/run made a file system that clones
std::vector<const Place*> DiskAndTmpfs();

// A new, empty folder below parent, with a name of its own.
fs::path NewFolder(const fs::path& parent, const std::string& stem);

// A file of size bytes of incompressible content, written through and synced.
void MakeFile(const fs::path& path, uint64_t size);
// A file of size bytes that holds data only in `pieces` runs of dataBytes in all.
void MakeSparseFile(const fs::path& path, uint64_t size, uint64_t dataBytes, int pieces);
// The bytes a file takes on its file system.
uint64_t DiskUse(const fs::path& path);

// A copy request as a host builds it, run through the loaded driver.
class CopyRequest {
  public:
    CopyRequest(const fs::path& response, const fs::path& tempFolder, const fs::path& source);
    CopyRequest(const CopyRequest&) = delete;
    CopyRequest& operator=(const CopyRequest&) = delete;
    bool Run();
    // Why the last Run failed: the Windows error code and its message text.
    const std::string& Failure() const { return failure_; }
    fs::path TempFile() const; // the response's first line
  private:
    brackwater::Request request_;
    std::string failure_;
};

// "errno <code>: <text>" for a failed system call.
std::string ErrnoFailure(int err);

// Runs a program to its end; true when it exited 0, else failure (when
// given) says how it ended.
bool RunChild(const std::vector<std::string>& argv, std::string* failure = nullptr);

// Runs a program to its end and reads the peak of its own resident set as
// it exits (the peak of the memory it had after exec, so none of ours);
// 0 when it failed.
uint64_t PeakResidentOf(const std::vector<std::string>& argv);

double Now(); // monotonic seconds
double Median(std::vector<double> values);

// The benchmarks' main: registerAll adds them once the places are known.
int Main(int argc, char** argv, void (*registerAll)());

} // namespace bench

#endif
