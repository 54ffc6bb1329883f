// SPDX-License-Identifier: MIT
// Large copies: a request against cp and against a bare copy_file_range loop
// on the disk, on tmpfs and from one to the other; clones on a file system
// that has them; a sparse image; and the resident set of a host copying 4 GiB.
#include "bench_support.h"
#include "BrackwaterEmulator.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace {

using namespace bench;

// A source file of the given shape, made once per program, before any timing.
const fs::path& Source(const Place& place, const std::string& name,
                       const std::function<void(const fs::path&)>& make) {
    static std::map<fs::path, fs::path> made;
    const fs::path path = place.folder / name;
    auto found = made.find(path);
    if (found == made.end()) {
        make(path);
        found = made.emplace(path, path).first;
    }
    return found->second;
}

const fs::path& PlainSource(const Place& place, uint64_t size) {
    return Source(place, "source-" + std::to_string(size),
                  [size](const fs::path& path) { MakeFile(path, size); });
}

// A copy made into folder; empty when it failed, with the reason in failure.
using Copy =
    std::function<fs::path(const fs::path& source, const fs::path& folder, std::string& failure)>;

fs::path ByRequest(const fs::path& source, const fs::path& folder, std::string& failure) {
    CopyRequest request(folder / "response", folder, source);
    if (request.Run())
        return request.TempFile();
    failure = request.Failure();
    return fs::path();
}

fs::path ByCp(const fs::path& source, const fs::path& folder, std::string& failure) {
    const fs::path target = folder / "copy";
    return RunChild({"cp", source.string(), target.string()}, &failure) ? target : fs::path();
}

fs::path ByCpReflink(const fs::path& source, const fs::path& folder, std::string& failure) {
    const fs::path target = folder / "copy";
    return RunChild({"cp", "--reflink=always", source.string(), target.string()}, &failure)
               ? target
               : fs::path();
}

// The least a program can do: the kernel's copy, asked until the source ends.
fs::path ByBareCopyFileRange(const fs::path& source, const fs::path& folder, std::string& failure) {
    const fs::path target = folder / "copy";
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ssize_t done = in >= 0 && out >= 0 ? 1 : -1;
    while (done > 0 || (done < 0 && errno == EINTR))
        done = copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (done != 0)
        failure = ErrnoFailure(errno);
    close(in);
    close(out);
    return done == 0 ? target : fs::path();
}

// One way of copying under comparison: its name, its source, and the copy.
struct Way {
    std::string name;
    std::function<const fs::path&()> source;
    Copy copy;
};

// What is done to the source, untimed, before each copy.
using Prepare = void (*)(const fs::path& source);

void KeepCached(const fs::path&) {}

// Drops this one file's pages from the page cache, so that the copy reads the disk.
void Evict(const fs::path& source) {
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// Side by side: each round copies once in every way, starting with a
// different one each round, so that the load of the moment weighs on all of
// them alike; each copy is timed alone and removed, untimed, after it. The
// counters are medians over the rounds: each way's time and disk use, and
// the first way's time as a ratio of each other's, taken round by round.
void SideBySide(benchmark::State& state, const std::vector<Way>& ways, const fs::path& folder,
                Prepare prepare) {
    std::vector<const fs::path*> sources;
    for (const Way& way : ways)
        sources.push_back(&way.source());
    std::vector<std::vector<double>> times(ways.size());
    std::vector<double> diskUse(ways.size());
    static unsigned rotation = 0;
    bool failed = false;
    for (auto _ : state) {
        double total = 0;
        const size_t first = rotation++ % ways.size();
        for (size_t k = 0; k < ways.size() && !failed; ++k) {
            const size_t i = (first + k) % ways.size();
            prepare(*sources[i]);
            std::string failure;
            const double start = Now();
            const fs::path made = ways[i].copy(*sources[i], folder, failure);
            const double took = Now() - start;
            failed = made.empty();
            if (failed) {
                state.SkipWithError((ways[i].name + ": the copy failed: " + failure).c_str());
                break;
            }
            times[i].push_back(took);
            total += took;
            diskUse[i] = static_cast<double>(DiskUse(made)) / MiB;
            fs::remove(made);
        }
        if (failed)
            break;
        state.SetIterationTime(total);
    }
    if (failed)
        return;
    for (size_t i = 0; i < ways.size(); ++i) {
        state.counters[ways[i].name + "_ms"] = Median(times[i]) * 1e3;
        state.counters[ways[i].name + "_disk_MiB"] = diskUse[i];
        std::vector<double> ratios;
        for (size_t round = 0; i > 0 && round < times[0].size(); ++round)
            ratios.push_back(times[0][round] / times[i][round]);
        if (i > 0)
            state.counters["ratio_vs_" + ways[i].name] = Median(ratios);
    }
    state.counters["source_disk_MiB"] = static_cast<double>(DiskUse(*sources[0])) / MiB;
}

void Register(const std::string& name, const std::vector<Way>& ways, const fs::path& folder,
              Prepare prepare = KeepCached) {
    benchmark::RegisterBenchmark(
        name.c_str(), [=](benchmark::State& state) { SideBySide(state, ways, folder, prepare); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

const uint64_t LARGE = Sized(GiB, MiB);

void RegisterLargeCopies(const Place& from, const Place& to, const std::string& name) {
    const fs::path folder = NewFolder(to.folder, "copies-" + from.name);
    auto source = [&from]() -> const fs::path& { return PlainSource(from, LARGE); };
    std::vector<Way> ways{
        {"request", source, ByRequest},
        {"cp",      source, ByCp     }
    };
    if (&from == &to)
        ways.push_back({"bare_copy_file_range", source, ByBareCopyFileRange});
    Register("copy_1GiB/" + name, ways, folder);
    if (&from == &Disk())
        Register("copy_1GiB_uncached/" + name, ways, folder, Evict);
}

void RegisterClones(const Place& place) {
    const fs::path folder = NewFolder(place.folder, "clones");
    auto large = [&place]() -> const fs::path& { return PlainSource(place, LARGE); };
    auto small = [&place]() -> const fs::path& { return PlainSource(place, MiB); };
    Register("clone",
             {
                 {"request_1GiB",    large, ByRequest  },
                 {"request_1MiB",    small, ByRequest  },
                 {"cp_reflink_1GiB", large, ByCpReflink}
    },
             folder);
}

void RegisterSparse(const Place& place) {
    const fs::path folder = NewFolder(place.folder, "sparse");
    auto image = [&place]() -> const fs::path& {
        return Source(place, "sparse-image", [](const fs::path& path) {
            MakeSparseFile(path, Sized(8 * GiB, 8 * MiB), Sized(MiB, 64 * KiB), 4);
        });
    };
    Register("sparse_8GiB/" + place.name,
             {
                 {"request", image, ByRequest},
                 {"cp",      image, ByCp     }
    },
             folder);
}

#ifndef BRACKWATER_BENCH_SANITIZED
// The peak resident set of tavres copying a file through the driver, as a host would.
void MeasureResident(benchmark::State& state, const fs::path& source, const fs::path& folder) {
    uint64_t peak = 0;
    for (auto _ : state) {
        peak = PeakResidentOf({BRACKWATER_EMULATOR_WORDS TAVRES_PATH, "copy", source.string(),
                               "--temp", folder.string(), "--response",
                               (folder / "response").string()});
        if (peak == 0) {
            state.SkipWithError("tavres failed");
            break;
        }
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove(entry.path());
    }
    state.counters["peak_resident_MiB"] = static_cast<double>(peak) / MiB;
}

// Whether this process may trace a child, as the measure of the resident set does:
// qemu-user passes no ptrace through.
bool CanTraceAChild() {
    const pid_t child = fork();
    if (child == 0)
        _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void RegisterResident(const std::string& name, std::function<const fs::path&()> source,
                      const Place& to) {
    const fs::path folder = NewFolder(to.folder, "resident");
    benchmark::RegisterBenchmark(
        ("resident/" + name).c_str(),
        [=](benchmark::State& state) { MeasureResident(state, source(), folder); })
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
}
#endif

void RegisterAll() {
    const Place& disk = Disk();
    RegisterLargeCopies(disk, disk, disk.name);
    if (const Place* tmpfs = Tmpfs()) {
        RegisterLargeCopies(*tmpfs, *tmpfs, tmpfs->name);
        RegisterLargeCopies(disk, *tmpfs, "disk_to_tmpfs");
    }
    if (const Place* reflink = Reflink())
        RegisterClones(*reflink);
    RegisterSparse(disk);

#ifndef BRACKWATER_BENCH_SANITIZED
    auto huge = [&disk]() -> const fs::path& { return PlainSource(disk, Sized(4 * GiB, 4 * MiB)); };
    auto small = [&disk]() -> const fs::path& { return PlainSource(disk, 4 * KiB); };
    if (!CanTraceAChild()) {
        fprintf(stderr, "resident: not measured: ptrace is refused here (qemu-user has none)\n");
        return;
    }
    RegisterResident("4KiB/disk", small, disk);
    RegisterResident("4GiB/disk", huge, disk);
    if (const Place* tmpfs = Tmpfs())
        RegisterResident("4GiB/disk_to_tmpfs", huge, *tmpfs);
#endif
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, RegisterAll);
}
