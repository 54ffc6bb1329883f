// SPDX-License-Identifier: MIT
// The cost of one temporary name in a folder that already holds 0, 10,000
// or 100,000 QRX files, beside the cost of the bare exclusive create of such
// a name, which is what the file system itself charges as its folder grows:
// each name is timed alone and removed, untimed, before the next, so the
// folder holds the same number throughout.
#include "bench_support.h"

#include "win32layer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <random>

namespace {

using namespace bench;

const char PREFIX[] = "QRX";

// A folder that holds `files` temporary files, filled once per program.
const fs::path& FilledFolder(const Place& place, uint64_t files) {
    static std::map<std::pair<std::string, uint64_t>, fs::path> filled;
    const auto key = std::make_pair(place.name, files);
    auto found = filled.find(key);
    if (found != filled.end())
        return found->second;
    const fs::path folder = NewFolder(place.folder, "names-" + std::to_string(files));
    char name[MAX_PATH];
    for (uint64_t i = 0; i < files; ++i)
        if (GetTempFileNameA(folder.c_str(), PREFIX, 0, name) == 0)
            return filled.emplace(key, fs::path()).first->second;
    return filled.emplace(key, folder).first->second;
}

// A name as the layer makes it, by the least that makes one: a random
// number and an exclusive create.
UINT BareCreate(const char* folder, char* name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    snprintf(name, MAX_PATH, "%s/%s%016llX.TMP", folder, PREFIX,
             static_cast<unsigned long long>(random()));
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

UINT LayerName(const char* folder, char* name) {
    return GetTempFileNameA(folder, PREFIX, 0, name);
}

void TempNames(benchmark::State& state, const Place& place, uint64_t files,
               UINT (*makeName)(const char*, char*)) {
    const fs::path& folder = FilledFolder(place, files);
    if (folder.empty()) {
        state.SkipWithError("cannot fill the folder");
        return;
    }
    char name[MAX_PATH];
    for (auto _ : state) {
        const double start = Now();
        const UINT made = makeName(folder.c_str(), name);
        const double took = Now() - start;
        if (made == 0) {
            state.SkipWithError("no name was made");
            break;
        }
        state.SetIterationTime(took);
        unlink(name);
    }
}

void RegisterAll() {
    const std::pair<const char*, UINT (*)(const char*, char*)> ways[] = {
        {"tempname",         LayerName },
        {"exclusive_create", BareCreate}
    };
    for (const Place* place : DiskAndTmpfs())
        for (uint64_t files : {Sized(0, 0), Sized(10000, 10), Sized(100000, 100)})
            for (const auto& [way, makeName] : ways)
                benchmark::RegisterBenchmark(
                    (std::string(way) + "/" + place->name + "/files:" + std::to_string(files))
                        .c_str(),
                    [place, files, makeName = makeName](benchmark::State& state) {
                        TempNames(state, *place, files, makeName);
                    })
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, RegisterAll);
}
