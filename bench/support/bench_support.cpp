// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include "BrackwaterHost.h"
#include "win32layer.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>

// Gives the benchmark programs their working folders, test files, copy requests, child processes
// and clock. Main reads the library's flags, lets the caller register its benchmarks and then runs
// them. Places and the driver are built on first use and kept in function statics, so later calls
// share one folder per place and one loaded driver. Setup steps that cannot go on end the process
// through Abort, while a failed copy or child process is reported to the caller.
extern char** environ;

namespace bench {

namespace {

[[noreturn]] void Abort(const std::string& what) {
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(2);
}

// Reads errno itself, so it must be called straight after the call that failed.
[[noreturn]] void AbortErrno(const std::string& what) {
    Abort(what + ": " + strerror(errno));
}

std::vector<fs::path>& ScratchFolders() {
    static std::vector<fs::path> folders;
    return folders;
}

void RemoveScratch() {
    for (const fs::path& folder : ScratchFolders()) {
        // The error_code overload keeps remove_all from throwing, so one folder that cannot be
        // removed does not stop the loop before the others.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    ScratchFolders().clear();
}

std::string FileSystemKind(const char* path);

// Our own folder below base, removed when the program ends.
Place MakePlace(const std::string& name, const fs::path& base) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and pattern
    // holds the real folder name afterwards.
    std::string pattern = (base / "bw-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        AbortErrno("cannot make a folder below " + base.string());
    ScratchFolders().push_back(pattern);
    benchmark::AddCustomContext("folder_" + name, pattern);
    benchmark::AddCustomContext("filesystem_" + name, FileSystemKind(pattern.c_str()));
    return Place{name, pattern};
}

// A variable that is set but empty counts as unset, so callers have only null to test for.
const char* Environment(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The kind of file system at path, for the results' context.
std::string FileSystemKind(const char* path) {
    struct statfs status;
    if (statfs(path, &status) != 0)
        return "unknown";
    switch (status.f_type) {
    // ext2 and ext3 share this magic number, so they are reported as ext4 too.
    case EXT4_SUPER_MAGIC: return "ext4";
    case TMPFS_MAGIC: return "tmpfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case XFS_SUPER_MAGIC: return "xfs";
    default: return "other";
    }
}

bool IsTmpfs(const char* path) {
    struct statfs status;
    return statfs(path, &status) == 0 && status.f_type == TMPFS_MAGIC;
}

// A null base means that the place is not offered; a base that is given but unusable ends the
// program in MakePlace instead.
std::unique_ptr<Place> OptionalPlace(const char* name, const char* base) {
    if (base == nullptr)
        return nullptr;
    return std::make_unique<Place>(MakePlace(name, base));
}

const brackwater::Driver& LoadedDriver() {
    // The lambda runs once, at the first call. A failed load ends the process, so callers need no
    // check of their own.
    static const brackwater::Driver driver = [] {
        brackwater::Driver loaded;
        std::string problem;
        if (!brackwater::LoadDriver(BRACKWATER_MODULE_PATH, &loaded, &problem))
            Abort("cannot load the driver: " + problem);
        return loaded;
    }();
    return driver;
}

void WriteAll(int fd, const char* data, size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is treated as a failure too, since retrying it could loop for
        // ever.
        if (done <= 0)
            AbortErrno("cannot write " + path.string());
        // write may take fewer bytes than asked, so the next round goes on from where this one
        // stopped.
        data += done;
        size -= static_cast<size_t>(done);
    }
}

// Content that no file system can compress or deduplicate.
void FillRandom(std::vector<char>& buffer, uint64_t& state) {
    // Works in whole 8-byte steps and leaves a shorter tail as it was: a 20-byte buffer gets bytes
    // 0 to 15 filled. The state must not be zero, because shifts and xors would keep it zero. It
    // is handed back to the caller, so the next call continues the sequence instead of repeating
    // the block.
    for (size_t i = 0; i + sizeof state <= buffer.size(); i += sizeof state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&buffer[i], &state, sizeof state);
    }
}

int CreateTruncated(const fs::path& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        AbortErrno("cannot create " + path.string());
    return fd;
}

void SyncAndClose(int fd, const fs::path& path) {
    // fsync makes the kernel write the data out now, so that this work does not fall into a later
    // measurement.
    if (fsync(fd) != 0 || close(fd) != 0)
        AbortErrno("cannot sync " + path.string());
}

} // namespace

uint64_t Sized(uint64_t real, uint64_t tiny) {
    // The environment is read once, so every size in a run follows the same choice.
    static const bool isTiny = Environment("BRACKWATER_BENCH_TINY") != nullptr;
    return isTiny ? tiny : real;
}

const Place& Disk() {
    static const Place disk = MakePlace("disk", [] {
        const char* base = Environment("BRACKWATER_BENCH_DISK");
        const char* temp = Environment("TMPDIR");
        // The benchmark's own variable wins over TMPDIR, and /tmp is the last resort.
        return base != nullptr ? base : temp != nullptr ? temp : "/tmp";
    }());
    return disk;
}

const Place* Tmpfs() {
    static const std::unique_ptr<Place> tmpfs = OptionalPlace("tmpfs", [] {
        const char* base = Environment("BRACKWATER_BENCH_TMPFS");
        // A base named by the variable is taken as it is; only the fallback /dev/shm is checked to
        // be a tmpfs.
        return base != nullptr ? base : IsTmpfs("/dev/shm") ? "/dev/shm" : nullptr;
    }());
    return tmpfs.get();
}

const Place* Reflink() {
    static const std::unique_ptr<Place> reflink =
        OptionalPlace("reflink", Environment("BRACKWATER_BENCH_REFLINK"));
    return reflink.get();
}

std::vector<const Place*> DiskAndTmpfs() {
    std::vector<const Place*> places{&Disk()};
    if (Tmpfs() != nullptr)
        places.push_back(Tmpfs());
    return places;
}

fs::path NewFolder(const fs::path& parent, const std::string& stem) {
    // The counter is shared by all parents and stems, so no two calls in a process get the same
    // name: "names-10" may become "names-10-0", and the next folder ends in "-1".
    static std::atomic<unsigned> counter{0};
    const fs::path folder = parent / (stem + "-" + std::to_string(counter++));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // mkdir fails if the folder still exists, so a leftover that could not be removed ends the
    // program and is never taken for an empty folder.
    if (mkdir(folder.c_str(), 0700) != 0)
        AbortErrno("cannot make " + folder.string());
    return folder;
}

void MakeFile(const fs::path& path, uint64_t size) {
    const int fd = CreateTruncated(path);
    std::vector<char> buffer(MiB);
    // The seed depends on the size alone: files of one size have the same bytes in every run,
    // while another size starts another sequence.
    uint64_t state = 0x2545F4914F6CDD1Dull ^ size;
    for (uint64_t left = size; left > 0;) {
        FillRandom(buffer, state);
        // The last piece is cut to what is left: 2.5 MiB is written as 1 MiB, 1 MiB and 512 KiB.
        const size_t piece = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        WriteAll(fd, buffer.data(), piece, path);
        left -= piece;
    }
    SyncAndClose(fd, path);
}

void MakeSparseFile(const fs::path& path, uint64_t size, uint64_t dataBytes, int pieces) {
    const int fd = CreateTruncated(path);
    // Sets the full length without writing data, so whatever the pieces below do not cover stays a
    // hole, including the stretch after the last piece.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        AbortErrno("cannot size " + path.string());
    // pieces must be above zero. The division rounds down, so 10 bytes in 3 pieces gives 3 bytes
    // each and 9 in all.
    std::vector<char> buffer(dataBytes / static_cast<uint64_t>(pieces));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int piece = 0; piece < pieces; ++piece) {
        FillRandom(buffer, state);
        // Pieces start at equal distances: 1 GiB in 4 pieces puts them at 0, 256, 512 and 768 MiB.
        // dataBytes has to stay below size for holes to remain between them.
        const off_t at = static_cast<off_t>(size / static_cast<uint64_t>(pieces)) * piece;
        if (lseek(fd, at, SEEK_SET) != at)
            AbortErrno("cannot seek in " + path.string());
        WriteAll(fd, buffer.data(), buffer.size(), path);
    }
    SyncAndClose(fd, path);
}

uint64_t DiskUse(const fs::path& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        AbortErrno("cannot stat " + path.string());
    // st_blocks counts units of 512 bytes, whatever block size the file system uses. Holes take no
    // blocks, so a sparse file can give far less than its length.
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

namespace {

brackwater::RequestFields CopyFields(const fs::path& response, const fs::path& tempFolder,
                                     const fs::path& source) {
    brackwater::RequestFields fields;
    fields.response = response.string();
    fields.temp = tempFolder.string();
    fields.source = source.string();
    return fields;
}

} // namespace

CopyRequest::CopyRequest(const fs::path& response, const fs::path& tempFolder,
                         const fs::path& source)
    : request_(CopyFields(response, tempFolder, source)) {}

namespace {

// "error <code>: <message>", as the system words the code.
std::string WindowsFailure(DWORD error) {
    char text[512];
    // No arguments are passed for placeholders such as %1, so the flag to ignore inserts is needed
    // to leave them unexpanded.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    // System messages end in a line break, which would split the one-line failure text.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    return "error " + std::to_string(error) + ": " +
           (length > 0 ? std::string(text, length) : "no message text is known for this code");
}

} // namespace

bool CopyRequest::Run() {
    const brackwater::Answer answer = brackwater::Run(LoadedDriver(), request_);
    if (answer.result == 1)
        return true;
    // Set only on failure and not cleared by a later success, so the text is meaningful only after
    // Run has returned false.
    failure_ = WindowsFailure(answer.error);
    return false;
}

fs::path CopyRequest::TempFile() const {
    // Reads the response file anew at each call. If it cannot be opened, line stays empty and so
    // does the returned path.
    std::ifstream response(request_.Text(BRACKWATER_ENTRY_RESPONSE_FILE));
    std::string line;
    std::getline(response, line);
    return line;
}

namespace {

std::vector<char*> ArgumentVector(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow the strings' own storage, so argv must outlive the result and stay
    // unchanged while it is used.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

int WaitFor(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool ExitedWell(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A field of /proc/<pid>/status that counts kB, in bytes.
uint64_t StatusBytes(pid_t child, const char* name) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string field;
    uint64_t kib = 0;
    // Goes through the file word by word, so name must include the colon. For "VmHWM: 1234 kB" the
    // next word is read as 1234 and 1263616 is returned; a field that is not found gives 0.
    while (status >> field)
        if (field == name && status >> kib)
            return kib * KiB;
    return 0;
}

} // namespace

std::string ErrnoFailure(int err) {
    return "errno " + std::to_string(err) + ": " + strerror(err);
}

namespace {

std::string HowItEnded(const std::string& program, int status) {
    if (WIFEXITED(status))
        return program + " exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return program + " was killed by signal " + std::to_string(WTERMSIG(status));
    return program + " ended with status " + std::to_string(status);
}

} // namespace

bool RunChild(const std::vector<std::string>& argv, std::string* failure) {
    std::vector<char*> args = ArgumentVector(argv);
    pid_t child;
    // posix_spawnp returns the error number instead of setting errno, so that value is what the
    // failure text is made from.
    const int spawned = posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
    if (spawned != 0) {
        if (failure != nullptr)
            *failure = "cannot start " + argv[0] + ": " + ErrnoFailure(spawned);
        return false;
    }
    const int status = WaitFor(child);
    if (ExitedWell(status))
        return true;
    if (failure != nullptr)
        *failure = HowItEnded(argv[0], status);
    return false;
}

// A spawned or forked child's usage figures would count the parent's memory,
// in which it ran until exec. So the child is traced: it stops at its exec and
// again as it exits, while its memory still stands, and the peak of the
// memory it had after exec (VmHWM) is read there.
uint64_t PeakResidentOf(const std::vector<std::string>& argv) {
    std::vector<char*> args = ArgumentVector(argv);
    const pid_t child = fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        // Asking to be traced before the exec is what makes the child stop with SIGTRAP once the
        // new program is loaded, where the parent waits for it.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers inherited from the parent; with exit, the child could run
        // RemoveScratch on folders the parent still uses.
        _exit(127);
    }
    int status = WaitFor(child); // stopped at exec
    // Without this option there would be no stop at the exit, and the child's memory would be gone
    // before it could be read.
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
    uint64_t peak = 0;
    int signal = 0;
    for (;;) {
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
        status = WaitFor(child);
        if (!WIFSTOPPED(status))
            break;
        // An event stop carries the event number above the signal: with SIGTRAP 5 and
        // PTRACE_EVENT_EXIT 6, status >> 8 is 0x605. A plain SIGTRAP stop gives just 5.
        const bool exiting = status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
        if (exiting)
            peak = StatusBytes(child, "VmHWM:");
        // Trap stops are not passed on, as they come from tracing; any other signal is delivered
        // at the next continue, so the program meets it as it would untraced.
        signal = exiting || WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    }
    return ExitedWell(status) ? peak : 0;
}

double Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. No
// values give 0.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int Main(int argc, char** argv, void (*registerAll)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    atexit(RemoveScratch);
    // Sized returns its second argument only in a tiny run, so passing 0 and 1 turns it into a yes
    // or no question.
    benchmark::AddCustomContext("tiny", Sized(0, 1) != 0 ? "yes" : "no");
    // Places built while registering add their folder and file system to the context, which must
    // happen before the run reports it.
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RemoveScratch();
    return 0;
}

} // namespace bench
