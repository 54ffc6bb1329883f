// SPDX-License-Identifier: MIT
// Every write of a request is bounded: in signals (a pipe whose reader has
// gone, the file-size limit: EPIPE and EFBIG, never SIGPIPE or SIGXFSZ), in
// time (a response that takes nothing for the layer's bound fails with its
// code) and in size (a copy stops at the size its source had when it began;
// a source that reports no size gives at most a few MiB).
#include "syscall_faults.h"
#include "temp_folder_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using BoundedWritesTest = TempFolderTest;

namespace {

namespace fs = std::filesystem;
using host::Request;

const unsigned HANG_GUARD_SECONDS = 300;
const off_t UNSIZED_LIMIT = 4 << 20; // the layer's bound for a source that reports no size

// What a request in a child process did, and what it left on its thread.
struct ChildRun {
    bool ended = false; // the child ended by itself, no signal took it
    int signal = 0;     // the signal that ended it
    DWORD result = 0, error = 0;
    bool maskKept = false;    // SIGPIPE and SIGXFSZ blocked afterwards exactly as before
    bool nonePending = false; // neither is pending afterwards
};

// Runs a call in a child process with SIGPIPE and SIGXFSZ at their default
// action, which ends a process; a hang guard of minutes ends a call that never returns.
ChildRun InChild(const std::function<DWORD()>& call) {
    int reply[2];
    if (pipe(reply) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(reply[0]);
        alarm(HANG_GUARD_SECONDS);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        sigset_t before, after, pending;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        const DWORD result = call();
        const DWORD error = GetLastError();
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        sigpending(&pending);
        const uint32_t values[4] = {
            result, error,
            sigismember(&before, SIGPIPE) == sigismember(&after, SIGPIPE) &&
                sigismember(&before, SIGXFSZ) == sigismember(&after, SIGXFSZ),
            !sigismember(&pending, SIGPIPE) && !sigismember(&pending, SIGXFSZ)};
        _exit(write(reply[1], values, sizeof values) == sizeof values ? 0 : 1);
    }
    close(reply[1]);
    uint32_t values[4] = {};
    const bool replied = read(reply[0], values, sizeof values) == sizeof values;
    close(reply[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ChildRun run;
    run.ended = replied && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.result = values[0];
    run.error = values[1];
    run.maskKept = values[2] != 0;
    run.nonePending = values[3] != 0;
    return run;
}

// ---- SIGPIPE and SIGXFSZ ------------------------------------------------------

// The reader of a FIFO goes away just before the first write to it.
int readerOfFifo = -1;
ssize_t WriteAfterTheReaderWent(int fd, const void* buffer, size_t size) {
    if (readerOfFifo >= 0) {
        close(readerOfFifo);
        readerOfFifo = -1;
    }
    return sys::kernel.write(fd, buffer, size);
}

ssize_t CopyRefusedAcrossFileSystems(int, loff_t*, int, loff_t*, size_t, unsigned) {
    errno = EXDEV;
    return -1;
}

// A response FIFO whose reader goes away once the driver has opened it, or
// standard output (the host's own stream) a pipe whose reader has gone,
// fails the request with 232 (EPIPE): the host lives on, SIGPIPE neither
// pending nor blocked afterwards.
TEST_F(BoundedWritesTest, AResponseWhoseReaderWentFailsWith232AndTheHostLivesOn) {
    const fs::path fifo = scratch / "response.fifo", source = scratch / "source.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host::WriteFile(source, "content");
    for (const bool standardOutput : {false, true}) {
        const ChildRun run = InChild([&] {
            Request request = Request::Copy(fifo, temp, source);
            if (standardOutput) {
                int ends[2];
                if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
                    return DWORD{99};
                close(ends[0]);
                close(ends[1]);
                request.Null(1);
            } else {
                readerOfFifo = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                sys::table.write = WriteAfterTheReaderWent;
            }
            const int result = request.Run();
            SetLastError(request.lastError());
            return static_cast<DWORD>(result);
        });
        SCOPED_TRACE(standardOutput ? "standard output" : "a response FIFO");
        EXPECT_TRUE(run.ended) << "ended by signal " << run.signal;
        EXPECT_EQ(run.result, 0u);
        EXPECT_EQ(run.error, static_cast<DWORD>(ERROR_NO_DATA));
        EXPECT_TRUE(run.maskKept);
        EXPECT_TRUE(run.nonePending);
    }
}

// Under a file-size limit the copy fails with 223 (EFBIG) wherever it
// writes, and the temporary file is emptied; a response line past the limit
// fails the request with 223 as well. The host lives on, SIGXFSZ neither
// pending nor blocked afterwards.
TEST_F(BoundedWritesTest, PastTheFileSizeLimitARequestFailsWith223AndTheHostLivesOn) {
    const fs::path source = scratch / "source.txt";
    host::WriteFile(source, std::string(1 << 20, 's'));
    const struct {
        const char* what;
        rlim_t limit;
        bool buffer;  // the kernel refuses the in-kernel copy: the buffer loop writes
        bool emptied; // the copy began and is emptied
    } cases[] = {
        {"the copy in the kernel",    64 << 10, false, true },
        {"the copy by the buffer",    64 << 10, true,  true },
        {"the response's first line", 8,        false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp);
        fs::create_directory(temp);
        fs::remove(response);
        const ChildRun run = InChild([&] {
            if (c.buffer)
                sys::table.copy_file_range = CopyRefusedAcrossFileSystems;
            rlimit limit = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            Request request = Request::Copy(response, temp, source);
            const int result = request.Run();
            SetLastError(request.lastError());
            return static_cast<DWORD>(result);
        });
        EXPECT_TRUE(run.ended) << "ended by signal " << run.signal;
        EXPECT_EQ(run.result, 0u);
        EXPECT_EQ(run.error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
        EXPECT_TRUE(run.maskKept);
        EXPECT_TRUE(run.nonePending);
        if (c.emptied) {
            EXPECT_EQ(fs::file_size(OnlyTempFile()), 0u);
        }
    }
}

// A host that blocks SIGPIPE itself gets it left pending, as the write would
// have left it, and keeps its mask.
TEST_F(BoundedWritesTest, ASignalThatTheHostBlocksItselfIsLeftPendingForIt) {
    const fs::path fifo = scratch / "response.fifo", source = scratch / "source.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host::WriteFile(source, "content");
    const ChildRun run = InChild([&] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        readerOfFifo = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        sys::table.write = WriteAfterTheReaderWent;
        Request request = Request::Copy(fifo, temp, source);
        request.Run();
        sigset_t pending, mask;
        sigpending(&pending);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        const DWORD left = (sigismember(&pending, SIGPIPE) == 1 ? 1 : 0) |
                           (sigismember(&mask, SIGPIPE) == 1 ? 2 : 0) |
                           (sigismember(&mask, SIGXFSZ) == 1 ? 4 : 0);
        int taken = 0;
        sigwait(&pipeSignal, &taken); // what the host does with it
        return left;
    });
    EXPECT_TRUE(run.ended) << "ended by signal " << run.signal;
    EXPECT_EQ(run.result, 3u) << "1: SIGPIPE left pending, 2: still blocked, 4: SIGXFSZ blocked";
}

// ---- The response's bounded wait ----------------------------------------------

// A FIFO at path whose buffer is full and whose reader never reads: its descriptor, or -1.
int FullFifo(const fs::path& path) {
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    const int reader = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string filler(4096, 'f');
    while (reader >= 0 && write(reader, filler.data(), filler.size()) > 0) {
    }
    while (reader >= 0 && write(reader, "f", 1) > 0) {
    }
    return reader;
}

// A response FIFO whose reader never reads (its buffer full) fails the
// request with 1460 after the layer's bounded wait, instead of holding it for
// ever; no copy is made, as after any failed response write, and nothing is
// logged for the response.
TEST_F(BoundedWritesTest, AResponseThatTakesNothingFailsWith1460AfterABoundedWait) {
    const fs::path fifo = scratch / "response.fifo", source = scratch / "source.txt";
    host::WriteFile(source, "content");
    const int reader = FullFifo(fifo);
    ASSERT_GE(reader, 0);
    Request request = Request::Copy(fifo, temp, source);
    EXPECT_EQ(request.Run(), 0); // the hang guard is the test's own timeout
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_TRUE(host::FilesIn(temp).empty()) << "no copy is made for a response that failed";
    EXPECT_TRUE(LogRecords().empty());
    ExpectTokensBalanced(1);
    close(reader);
}

// The waits for room of the response's writes, as the layer asks for them;
// the first claims room only after any deadline of a write has passed.
std::vector<int> responseWaits;
int PollLateWithoutRoom(pollfd* fds, nfds_t count, int milliseconds) {
    responseWaits.push_back(milliseconds);
    if (milliseconds <= 0 || responseWaits.size() > 1) {
        fds[0].revents = 0;
        return 0; // never waits, however it is asked
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // past the deadline
    (void)count;
    fds[0].revents = POLLOUT; // room that is gone again by the write
    return 1;
}

// A wait for room is never begun once the write's deadline has passed: the
// write that finds no room again then fails at once with 1460.
TEST_F(BoundedWritesTest, AResponseWriteBeginsNoWaitAfterItsDeadline) {
    const fs::path fifo = scratch / "response.fifo", source = scratch / "source.txt";
    host::WriteFile(source, "content");
    const int reader = FullFifo(fifo);
    ASSERT_GE(reader, 0);
    responseWaits.clear();
    const sys::Table before = sys::table;
    sys::table.poll = PollLateWithoutRoom;
    Request request = Request::Copy(fifo, temp, source);
    const int result = request.Run();
    sys::table = before;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    ASSERT_EQ(responseWaits.size(), 1u) << "a wait begun after the deadline";
    EXPECT_GT(responseWaits[0], 0);
    EXPECT_LE(responseWaits[0], 100);
    close(reader);
}

// ---- A copy stops at the size its source had ------------------------------------

// Grows the source once, at the first call of the chosen kind: after the copy has taken the
// source's size, before it has read anything.
fs::path growing;
off_t growTo = 0;
enum class GrowAt { PREAD, COPY_FILE_RANGE, LSEEK } growAt;
bool grown = false;
off_t writtenEnd = 0; // the end of the farthest write into the copy

void GrowOnce(GrowAt at) {
    if (grown || at != growAt)
        return;
    grown = true;
    struct stat status {};
    stat(growing.c_str(), &status);
    const int fd = open(growing.c_str(), O_WRONLY | O_CLOEXEC);
    // Data past the old end, then a length far beyond it: what the copy must not take.
    const std::string more(4096, 'G');
    (void)pwrite(fd, more.data(), more.size(), status.st_size);
    (void)ftruncate(fd, growTo);
    close(fd);
}
ssize_t GrowingPread(int fd, void* buffer, size_t size, off_t offset) {
    GrowOnce(GrowAt::PREAD);
    return sys::kernel.pread(fd, buffer, size, offset);
}
ssize_t GrowingCopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size,
                             unsigned flags) {
    GrowOnce(GrowAt::COPY_FILE_RANGE);
    const ssize_t copied = sys::kernel.copy_file_range(in, inOffset, out, outOffset, size, flags);
    if (copied > 0)
        writtenEnd = std::max<off_t>(writtenEnd, *outOffset);
    return copied;
}
ssize_t NotedPwrite(int fd, const void* buffer, size_t size, off_t offset) {
    const ssize_t put = sys::kernel.pwrite(fd, buffer, size, offset);
    if (put > 0)
        writtenEnd = std::max<off_t>(writtenEnd, offset + put);
    return put;
}
off_t GrowingLseek(int fd, off_t offset, int whence) {
    GrowOnce(GrowAt::LSEEK);
    return sys::kernel.lseek(fd, offset, whence);
}

// A source that another account grows once the copy has its size: the copy
// is the source as it was, whichever way it goes, and nothing past that size
// is written; an empty one grown to 64 MiB (or to 1 TiB, until the disk is
// full) fails with 223 after at most 4 MiB, the temporary file emptied and
// the failure logged.
TEST_F(BoundedWritesTest, ACopyStopsAtTheSizeItsSourceHadWhenItBegan) {
    const fs::path source = scratch / "source";
    const struct {
        const char* what;
        size_t size; // 0: empty
        bool sparse;
        bool buffer; // the in-kernel copy refused: the buffer loop
        GrowAt at;
        DWORD error; // 0: copied as it was
    } cases[] = {
        {"empty, grown at the first read",          0,    false, false, GrowAt::PREAD,           ERROR_FILE_TOO_LARGE},
        {"4 KiB, grown at the in-kernel copy",      4096, false, false, GrowAt::COPY_FILE_RANGE, 0                   },
        {"4 KiB, grown at the buffer's first read", 4096, false, true,  GrowAt::PREAD,           0                   },
        {"16 MiB sparse, grown at the first seek",  0,    true,  false, GrowAt::LSEEK,           0                   },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(source);
        if (c.sparse) {
            const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
            const std::string data(70000, 'd');
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20),
                      static_cast<ssize_t>(data.size()));
            close(fd);
        } else {
            host::WriteFile(source, std::string(c.size, 'o'));
        }
        const std::string before = host::ReadFile(source);
        fs::remove_all(temp);
        fs::create_directory(temp);
        TavTestReset();
        growing = source;
        growTo = off_t{64} << 20;
        growAt = c.at;
        grown = false;
        writtenEnd = 0;
        const sys::Table saved = sys::table;
        sys::table.pread = GrowingPread;
        sys::table.pwrite = NotedPwrite;
        sys::table.copy_file_range = c.buffer ? CopyRefusedAcrossFileSystems : GrowingCopyFileRange;
        sys::table.lseek = GrowingLseek;
        Request request = Request::Copy(response, temp, source);
        const int result = request.Run();
        sys::table = saved;
        EXPECT_TRUE(grown) << "the source was not grown during the copy";
        EXPECT_LE(writtenEnd, c.error == 0 ? static_cast<off_t>(before.size()) : UNSIZED_LIMIT + 1)
            << "written past what the copy may take";
        EXPECT_EQ(result, c.error == 0 ? 1 : 0);
        EXPECT_EQ(request.lastError(), c.error);
        const fs::path copy = OnlyTempFile();
        if (c.error == 0) {
            EXPECT_EQ(fs::file_size(copy), before.size());
            EXPECT_TRUE(host::ReadFile(copy) == before);
        } else {
            EXPECT_EQ(fs::file_size(copy), 0u);
            EXPECT_EQ(LogRecords().size(), 1u);
        }
    }
    fs::remove(source);
}

// A source that reports no size is read to its end, up to the bound: a file
// of the process file system whole, an empty file that another account fills
// with exactly the bound before the read, and one byte more fails with 223.
TEST_F(BoundedWritesTest, ASourceThatReportsNoSizeGivesAtMostTheBound) {
    const fs::path source = scratch / "source";
    struct Case {
        const char* what;
        off_t grownTo; // -1: /proc/self/status as it is
        DWORD error;
    };
    const Case cases[] = {
        {"/proc/self/status",       -1,                0                   },
        {"filled to the bound",     UNSIZED_LIMIT,     0                   },
        {"filled one byte past it", UNSIZED_LIMIT + 1, ERROR_FILE_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp);
        fs::create_directory(temp);
        TavTestReset();
        const fs::path from = c.grownTo < 0 ? fs::path("/proc/self/status") : source;
        const sys::Table saved = sys::table;
        if (c.grownTo >= 0) {
            host::WriteFile(source, "");
            growing = source;
            growTo = c.grownTo;
            growAt = GrowAt::PREAD;
            grown = false;
            sys::table.pread = GrowingPread;
        }
        Request request = Request::Copy(response, temp, from);
        const int result = request.Run();
        sys::table = saved;
        EXPECT_EQ(result, c.error == 0 ? 1 : 0);
        EXPECT_EQ(request.lastError(), c.error);
        const uintmax_t copied = fs::file_size(OnlyTempFile());
        if (c.error != 0) {
            EXPECT_EQ(copied, 0u);
        } else if (c.grownTo >= 0) {
            EXPECT_EQ(copied, static_cast<uintmax_t>(c.grownTo));
        } else {
            EXPECT_NE(host::ReadFile(OnlyTempFile()).find("Name:"), std::string::npos);
        }
    }
}

} // namespace
