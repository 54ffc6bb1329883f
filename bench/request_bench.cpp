// SPDX-License-Identifier: MIT
// Small requests: a 4 KiB copy request in-process against the bare system
// calls that do the same work and against spawning cp; the throughput of
// 1 to 8 threads, each in a folder of its own or all in one; the cost of the
// layer's system-call table (a request's bare calls through it, and one call);
// and the heap allocations of a request, by the module that makes them.
//
// As in service, the folders only fill while requests run; each block of
// requests starts with fresh folders.
#include "bench_support.h"
#include "heap_count.h"
#include "syscalls.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace bench;

const uint64_t SMALL = 4 * KiB;
const char SECOND_LINE[] = "FileCopy.txt\n";

const fs::path& SmallSource(const Place& place) {
    static std::map<std::string, fs::path> made;
    auto found = made.find(place.name);
    if (found == made.end()) {
        const fs::path path = place.folder / "source-4KiB";
        MakeFile(path, SMALL);
        found = made.emplace(place.name, path).first;
    }
    return found->second;
}

// What the bare ways share: the paths, the next temporary name with its
// response line, the two lines written, and the reason of a failed step.
class BareWork {
  public:
    BareWork(const fs::path& response, const fs::path& folder, const fs::path& source, int thread)
        : response_(response.string()), folder_(folder.string()), source_(source.string()),
          thread_(thread) {}
    const std::string& Failure() const { return failure_; }

  protected:
    std::string response_, folder_, source_;
    char line_[512], path_[512];
    size_t lineLength_ = 0;

    // The next name, and the response opened and emptied in one call.
    int NextNameAndResponse() {
        NextName();
        return open(response_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }

    static bool WriteAll(int fd, const char* text, size_t length) {
        return write(fd, text, length) == static_cast<ssize_t>(length);
    }

    bool WriteLines(int fd) {
        return WriteAll(fd, line_, lineLength_) &&
               WriteAll(fd, SECOND_LINE, sizeof SECOND_LINE - 1);
    }

    // Keeps the reason of a failed step (a short write counts as one).
    bool Check(bool fine) {
        if (!fine)
            failure_ = errno != 0 ? ErrnoFailure(errno) : "a short write or copy";
        errno = 0;
        return fine;
    }

    // The next name, in path_, and its response line, in line_.
    void NextName() {
        const int length = snprintf(line_, sizeof line_, "%s/QRX%02X%014llX.TMP\n", folder_.c_str(),
                                    thread_ & 0xFF, counter_++);
        lineLength_ = static_cast<size_t>(length);
        memcpy(path_, line_, lineLength_ - 1);
        path_[lineLength_ - 1] = '\0';
    }

  private:
    int thread_;
    unsigned long long counter_ = 0;
    std::string failure_;
};

// The same work as a request with nothing but the system calls it needs:
// the response emptied, a new temporary file, the two lines, the copy.
class BareRequest : public BareWork {
  public:
    using BareWork::BareWork;

    bool Run() {
        const int response = NextNameAndResponse();
        const int temp = open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool done = Check(response >= 0 && temp >= 0 && WriteLines(response));
        const int source = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
        done = done && Check(source >= 0 && copy_file_range(source, nullptr, temp, nullptr, SMALL,
                                                            0) == static_cast<ssize_t>(SMALL));
        close(source);
        close(temp);
        close(response);
        return done;
    }
};

// The same calls as BareRequest through the layer's system-call table and its
// wrappers, as the layer makes them: what the table's indirection costs.
class TableCallsRequest : public BareWork {
  public:
    using BareWork::BareWork;

    bool Run() {
        NextName();
        const int response = Open(response_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int temp = Open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        bool done = Check(response >= 0 && temp >= 0 && Write(response, line_, lineLength_) &&
                          Write(response, SECOND_LINE, sizeof SECOND_LINE - 1));
        const int source = Open(source_.c_str(), O_RDONLY, 0);
        off_t from = 0, to = 0;
        size_t copied = 0;
        done = done && Check(source >= 0 &&
                             sys::CopyFileRange(source, &from, temp, &to, SMALL, &copied) == 0 &&
                             copied == SMALL);
        sys::Close(source);
        sys::Close(temp);
        sys::Close(response);
        return done;
    }

  private:
    static int Open(const char* path, int flags, mode_t mode) {
        int fd = -1;
        sys::Open(path, flags, mode, &fd);
        return fd;
    }
    static bool Write(int fd, const char* text, size_t length) {
        size_t put = 0;
        return sys::WriteSome(fd, text, length, &put) == 0 && put == length;
    }
};

// The request's Win32 call sequence made bare: the system calls that the
// driver's one flow makes through the layer, in its order, with nothing
// around them, to show what the Windows functions' sequence itself costs,
// apart from what the driver and the layer add around it. CreateFileA with
// OPEN_ALWAYS opens the response as it stands first (which tells a file that
// was there), inside its folder, held without access, and looks at both; each path is resolved by
// the kernel in one call that refuses a symlink anywhere on it (the benchmark's paths have none).
// The source is looked at once, without access; the response and the source are looked at for their
// identities before the response is emptied by its end of file and given its stream, which asks the
// kernel nothing. layer_CreateTempFile creates the file in one call and looks at it; the source's
// look is asked its type and opened for reading through its descriptor; the copy between the two
// handles looks at both and copies. Each write (the two lines, the copy) holds SIGPIPE and SIGXFSZ
// off around it.
class Win32CallsRequest : public BareWork {
  public:
    Win32CallsRequest(const fs::path& response, const fs::path& folder, const fs::path& source,
                      int thread)
        : BareWork(response, folder, source, thread),
          responseFolder_(response.parent_path().string()),
          responseName_(response.filename().string()) {}

    bool Run() {
        NextName();
        const int response = OpenResponse();
        if (response < 0)
            return false;
        const bool done =
            MakeName() &&
            Check(Held([&] { return WriteAll(response, line_, lineLength_); }) &&
                  Held([&] { return WriteAll(response, SECOND_LINE, sizeof SECOND_LINE - 1); })) &&
            Copy();
        if (looked_ >= 0)
            close(looked_);
        looked_ = -1;
        close(response);
        return done;
    }

  private:
    std::string responseFolder_, responseName_;

    // A write of the request, with SIGPIPE and SIGXFSZ blocked around it: the block and its
    // undoing.
    template <typename Write> static bool Held(Write write) {
        sigset_t both, before;
        sigemptyset(&both);
        sigaddset(&both, SIGPIPE);
        sigaddset(&both, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &both, &before);
        const bool done = write();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return done;
    }

    // The kernel's resolution that refuses a symlink anywhere on the path. Where the
    // kernel has no openat2 (or qemu-user passes none through), one plain open stands
    // in, so that the baseline still makes one call.
    static int OpenWithoutSymlinks(const char* path, int flags, mode_t mode = 0) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = mode;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        return openat(AT_FDCWD, path, flags | O_NOFOLLOW, mode);
    }

    // CreateFileA: the folder held by a path descriptor and looked at, the
    // name opened in it, the folder let go, what was opened looked at.
    int OpenInFolder(const std::string& folder, const std::string& name, int flags, mode_t mode) {
        const int held = OpenWithoutSymlinks(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        if (!Check(held >= 0 && fstat(held, &status) == 0)) {
            if (held >= 0)
                close(held);
            return -1;
        }
        const int fd = openat(held, name.c_str(), flags | O_NOFOLLOW, mode);
        close(held);
        if (!Check(fd >= 0 && fstat(fd, &status) == 0)) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    }

    // The response: opened as it stands (it is there), the source looked at,
    // both compared, the response emptied where it holds anything, and given
    // its stream.
    int OpenResponse() {
        const int fd = OpenInFolder(responseFolder_, responseName_,
                                    O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
        struct stat status, source;
        if (fd < 0 || !LookAtSource() ||
            !Check(fstat(fd, &status) == 0 && fstat(looked_, &source) == 0)) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        const bool emptied = status.st_size == 0 || ftruncate(fd, 0) == 0;
        if (!Check(emptied)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The source's one look: the path opened without access and without
    // following a symlink, and looked at; kept for the copy.
    bool LookAtSource() {
        looked_ = OpenWithoutSymlinks(source_.c_str(), O_NOFOLLOW | O_CLOEXEC | O_PATH);
        struct stat status;
        return Check(looked_ >= 0 && fstat(looked_, &status) == 0 && !S_ISLNK(status.st_mode));
    }

    // layer_CreateTempFile: the exclusive create in one call, looked at (its
    // mode is 0600 already under this umask).
    bool MakeName() {
        made_ = OpenWithoutSymlinks(
            path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
            0600);
        struct stat status;
        return Check(made_ >= 0 && fstat(made_, &status) == 0);
    }

    // The look's type, the source opened for reading through its descriptor,
    // both files looked at by the copy, the copy, and the closes of the source
    // read, its look (in Run) and the temporary file.
    bool Copy() {
        struct stat status, target;
        if (!Check(fstat(looked_, &status) == 0 && S_ISREG(status.st_mode))) {
            close(made_);
            return false;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(looked_);
        const int source = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        loff_t from = 0, to = 0;
        const bool done = Check(source >= 0 && fstat(source, &status) == 0 &&
                                fstat(made_, &target) == 0 && Held([&] {
                                    return copy_file_range(source, &from, made_, &to, SMALL, 0) ==
                                           static_cast<ssize_t>(SMALL);
                                }));
        if (source >= 0)
            close(source);
        close(made_);
        return done;
    }

    int looked_ = -1;
    int made_ = -1;
};

// cp of the source to a new name, as a host without a driver would do it.
class CpRequest {
  public:
    CpRequest(const fs::path& folder, const fs::path& source) : folder_(folder), source_(source) {}
    bool Run() {
        const fs::path target = folder_ / ("copy-" + std::to_string(counter_++));
        return RunChild({"cp", source_.string(), target.string()}, &failure_);
    }
    const std::string& Failure() const { return failure_; }

  private:
    fs::path folder_, source_;
    std::string failure_;
    unsigned long counter_ = 0;
};

enum class Way { Request, BareCalls, Win32Calls, TableCalls, Cp };
enum class Folders { Own, Shared };

const char* WayName(Way way) {
    switch (way) {
    case Way::Request: return "request";
    case Way::BareCalls: return "bare_calls";
    case Way::Win32Calls: return "win32_calls";
    case Way::TableCalls: return "table_calls";
    case Way::Cp: return "cp";
    }
    return "?";
}

// What one thread of a block shares with the others: the start, the end,
// the count, and the first failure with its reason.
struct Block {
    std::atomic<int> ready{0};
    std::atomic<bool> started{false}, stopped{false};
    std::atomic<uint64_t> requests{0};
    std::mutex mutex;
    std::string failure;

    void Fail(const std::string& reason) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty())
            failure = reason.empty() ? "no reason was given" : reason;
    }
};

// Each thread runs at least one request, however slow the machine is at the
// moment: a block that ended before its first request would have nothing to
// count, and a ratio nothing to divide.
template <typename Kind> void RunUntilStopped(Kind& kind, Block& block) {
    ++block.ready;
    while (!block.started)
        std::this_thread::yield();
    uint64_t done = 0;
    do {
        if (!kind.Run()) {
            block.Fail(kind.Failure());
            break;
        }
        ++done;
    } while (!block.stopped);
    block.requests += done;
}

void RunThread(const Place& place, Way way, const fs::path& folder, int thread, Block& block) {
    const fs::path response = folder / ("response-" + std::to_string(thread));
    const fs::path& source = SmallSource(place);
    if (way == Way::Request) {
        CopyRequest request(response, folder, source);
        RunUntilStopped(request, block);
    } else if (way == Way::BareCalls) {
        BareRequest request(response, folder, source, thread);
        RunUntilStopped(request, block);
    } else if (way == Way::Win32Calls) {
        Win32CallsRequest request(response, folder, source, thread);
        RunUntilStopped(request, block);
    } else if (way == Way::TableCalls) {
        TableCallsRequest request(response, folder, source, thread);
        RunUntilStopped(request, block);
    } else {
        CpRequest request(folder, source);
        RunUntilStopped(request, block);
    }
}

// A block's requests per second, or why one of its requests failed.
struct Rate {
    double perSecond = 0;
    std::string failure;
};

// Requests of one way on `threads` threads at once for about `seconds` (and
// at least one request on each), each thread in a new folder of its own or
// all in one new folder. The folders are removed afterwards.
Rate RequestsPerSecond(const Place& place, Way way, Folders folders, int threads, double seconds) {
    std::vector<fs::path> used;
    for (int thread = 0; thread < threads; ++thread)
        if (folders == Folders::Own || thread == 0)
            used.push_back(NewFolder(place.folder, WayName(way)));
    Block block;
    std::vector<std::thread> running;
    for (int thread = 0; thread < threads; ++thread)
        running.emplace_back(RunThread, std::cref(place), way,
                             std::cref(used[folders == Folders::Own ? thread : 0]), thread,
                             std::ref(block));
    while (block.ready < threads)
        std::this_thread::yield();
    const double start = Now();
    block.started = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    block.stopped = true;
    for (std::thread& thread : running)
        thread.join();
    const double took = Now() - start;
    for (const fs::path& folder : used)
        fs::remove_all(folder);
    if (!block.failure.empty())
        return Rate{0, block.failure};
    return Rate{static_cast<double>(block.requests) / took, ""};
}

// The median over the rounds of one round's a against the same round's b.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t round = 0; round < a.size(); ++round)
        ratios.push_back(a[round] / b[round]);
    return Median(ratios);
}

// Side by side: each round runs a block of requests of every way in turn,
// starting with a different one each round. The counters are medians over the
// rounds: each way's requests per second, and the first way's throughput and
// time per request as ratios of each other way's, taken round by round.
void SideBySide(benchmark::State& state, const Place& place, const std::vector<Way>& ways,
                Folders folders, int threads) {
    const double seconds = Sized(200, 5) / 1000.0;
    std::vector<std::vector<double>> rates(ways.size());
    static unsigned rotation = 0;
    for (auto _ : state) {
        const size_t first = rotation++ % ways.size();
        const double start = Now();
        for (size_t k = 0; k < ways.size(); ++k) {
            const size_t i = (first + k) % ways.size();
            const Rate rate = RequestsPerSecond(place, ways[i], folders, threads, seconds);
            if (!rate.failure.empty()) {
                state.SkipWithError(
                    (std::string(WayName(ways[i])) + ": a request failed: " + rate.failure)
                        .c_str());
                return;
            }
            rates[i].push_back(rate.perSecond);
        }
        state.SetIterationTime(Now() - start);
    }
    for (size_t i = 0; i < ways.size(); ++i) {
        state.counters[std::string(WayName(ways[i])) + "_per_s"] = Median(rates[i]);
    }
    for (size_t i = 1; i < ways.size(); ++i) {
        const std::string other = WayName(ways[i]);
        state.counters["ratio_vs_" + other] = MedianRatio(rates[0], rates[i]);
        state.counters["time_ratio_vs_" + other] = MedianRatio(rates[i], rates[0]);
        // The references against each other: what one costs beside the other.
        for (size_t j = i + 1; j < ways.size(); ++j)
            state.counters[std::string(WayName(ways[j])) + "_time_ratio_vs_" + other] =
                MedianRatio(rates[i], rates[j]);
    }
}

void Register(const std::string& name, const Place& place, const std::vector<Way>& ways,
              Folders folders, int threads) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&place, ways, folders, threads](benchmark::State& state) {
                                     SideBySide(state, place, ways, folders, threads);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void RegisterSmall(const Place& place) {
    Register("request_4KiB/" + place.name, place,
             {Way::Request, Way::BareCalls, Way::Win32Calls, Way::Cp}, Folders::Own, 1);
    // The calls of a request through the layer's table against the same calls made directly.
    Register("table_4KiB/" + place.name, place, {Way::TableCalls, Way::BareCalls}, Folders::Own, 1);
}

// One cheap system call (fstat of an open file) made directly and through the
// table, in alternating blocks: the time of each, and the table's as a ratio.
void OneCall(benchmark::State& state) {
    const fs::path folder = NewFolder(Disk().folder, "one-call");
    MakeFile(folder / "file", 1);
    const int fd = open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC);
    const int calls = static_cast<int>(Sized(20000, 100));
    std::vector<double> direct, table;
    struct stat status;
    for (auto _ : state) {
        const double start = Now();
        for (int i = 0; i < calls; ++i)
            benchmark::DoNotOptimize(fstat(fd, &status));
        const double middle = Now();
        for (int i = 0; i < calls; ++i)
            benchmark::DoNotOptimize(sys::Fstat(fd, &status));
        const double end = Now();
        direct.push_back((middle - start) / calls);
        table.push_back((end - middle) / calls);
        state.SetIterationTime(end - start);
    }
    close(fd);
    fs::remove_all(folder);
    state.counters["direct_ns"] = Median(direct) * 1e9;
    state.counters["table_ns"] = Median(table) * 1e9;
    state.counters["time_ratio_vs_direct"] = MedianRatio(table, direct);
}

void RegisterThroughput(const Place& place) {
    for (Folders folders : {Folders::Own, Folders::Shared})
        for (int threads : {1, 2, 4, 8})
            Register("throughput/" + place.name + (folders == Folders::Own ? "/own" : "/shared") +
                         "/threads:" + std::to_string(threads),
                     place, {Way::Request, Way::BareCalls}, folders, threads);
}

#ifndef BRACKWATER_BENCH_SANITIZED
// Which module made an allocation, by the address it was called from.
std::string ModuleOf(const void* caller) {
    Dl_info info;
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr)
        return "other";
    const std::string file = fs::path(info.dli_fname).filename().string();
    if (file == "Brackwater.so")
        return "driver";
    if (file.rfind("libwin32layer", 0) == 0)
        return "layer";
    if (file.rfind("libTavCommon", 0) == 0)
        return "tavcommon";
    if (file.rfind("libc.so", 0) == 0)
        return "libc";
    return "other";
}

// Counts the heap allocations of whole requests, by the module that asks for each.
void HeapAllocations(benchmark::State& state, const Place& place) {
    const fs::path folder = NewFolder(place.folder, "heap");
    CopyRequest request(folder / "response", folder, SmallSource(place));
    request.Run(); // the first request of a thread may set up what later ones reuse
    std::map<std::string, double> byModule{
        {"driver",    0},
        {"layer",     0},
        {"tavcommon", 0},
        {"libc",      0},
        {"other",     0}
    };
    for (auto _ : state) {
        HeapCountStart();
        const bool done = request.Run();
        const void** callers;
        size_t kept;
        const size_t total = HeapCountStop(&callers, &kept);
        if (!done || kept < total) {
            state.SkipWithError(done ? "too many allocations to attribute"
                                     : ("a request failed: " + request.Failure()).c_str());
            break;
        }
        for (size_t i = 0; i < kept; ++i)
            byModule[ModuleOf(callers[i])] += 1;
    }
    for (const auto& [module, count] : byModule)
        state.counters["heap_" + module] =
            benchmark::Counter(count, benchmark::Counter::kAvgIterations);
    fs::remove_all(folder);
}
#endif

void RegisterAll() {
    benchmark::RegisterBenchmark("table_one_call/fstat", OneCall)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (const Place* place : DiskAndTmpfs()) {
        RegisterSmall(*place);
        RegisterThroughput(*place);
    }
#ifndef BRACKWATER_BENCH_SANITIZED
    benchmark::RegisterBenchmark("request_4KiB/heap_allocations",
                                 [](benchmark::State& state) { HeapAllocations(state, Disk()); })
        ->Iterations(100)
        ->Repetitions(1);
#endif
}

} // namespace

int main(int argc, char** argv) {
    return bench::Main(argc, argv, RegisterAll);
}
