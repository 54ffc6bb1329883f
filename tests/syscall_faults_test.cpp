// SPDX-License-Identifier: MIT
// What the kernel can do to a request and no real file system does on
// demand: a signal (EINTR) or a short transfer at any call of a copy, a close
// that reports lost data, a sandbox that refuses the in-kernel copy, a file
// that appears at the temporary name just before it is taken, and a failure
// of every call of a request in turn. The faults come from the layer's
// system-call table (syscall_faults.h); the files are real.
#include "driver_fixture.h"
#include "file_checks.h"
#include "syscall_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using faults::Call;
using faults::Fault;
using faults::Injector;
using faults::Step;

// The last close among the calls: a copy closes its source, then the file it wrote.
Step LastClose(const std::vector<Step>& steps) {
    Step last{Call::close, 0};
    for (const Step& step : steps)
        if (step.call == Call::close)
            last = step;
    return last;
}

std::string Content(size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + i / 977 + seed * 7) & 0xFF);
    return content;
}

// Writes data at these offsets of a file of the given length; the rest are holes.
void WriteSparse(const fs::path& path, off_t length, const std::vector<off_t>& offsets) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    const std::string data = Content(70000, 5);
    for (off_t offset : offsets)
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

bool HasHoles(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && status.st_blocks * 512 < status.st_size / 2;
}

// The ways a copy goes, each with a source that takes it there.
struct CopyWay {
    const char* what;
    size_t size;  // 0: sparse
    bool refused; // the kernel refuses the in-kernel copy (EXDEV): the buffer loop
};

const CopyWay COPY_WAYS[] = {
    {"in the kernel, small",                 4096,   false},
    {"in the kernel, past the clone's size", 700001, false},
    {"through the buffer, several rounds",   700001, true },
    {"sparse, by its data extents",          0,      false},
};

class SyscallFaultTest : public DriverTest {
  protected:
    // Makes the source of a way; false when this file system keeps no holes.
    bool MakeSource(const CopyWay& way) {
        if (way.size > 0) {
            host::WriteFile(source, Content(way.size, 1));
            return true;
        }
        WriteSparse(source, 16 << 20, {0, 8 << 20, (16 << 20) - 70000});
        return HasHoles(source);
    }

    // Plans the way's own refusal: the first in-kernel copy is refused as across file systems.
    static void PlanWay(Injector& injector, const CopyWay& way) {
        if (way.refused)
            injector.Plan(Step{Call::copy_file_range, 1}, Fault::Failing(EXDEV));
    }

    // The calls of one copy of the way's source, as it goes without faults.
    std::vector<Step> CallsOfACopy(Injector& injector, const CopyWay& way) {
        injector.Reset();
        PlanWay(injector, way);
        EXPECT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE) << way.what;
        std::vector<Step> steps = injector.Recorded();
        injector.Reset();
        return steps;
    }

    const fs::path source = scratch / "source";
    const fs::path target = scratch / "target";
};

// A signal or a short transfer at any call of a copy changes nothing of its result.
TEST_F(SyscallFaultTest, ACopyCompletesWhereverASignalOrAShortTransferComes) {
    Injector injector;
    for (const CopyWay& way : COPY_WAYS) {
        if (!MakeSource(way)) {
            ADD_FAILURE() << "this file system keeps no holes: " << way.what;
            continue;
        }
        const std::string expected = host::ReadFile(source);
        const int descriptors = faults::OpenDescriptors();
        for (const Step& step : CallsOfACopy(injector, way)) {
            if (step.call == Call::close)
                continue; // an interrupted close is a failure of its own (below)
            for (const Fault& fault : {Fault::Failing(EINTR), Fault::Short()}) {
                if (fault.kind == Fault::SHORT && !faults::Transfers(step.call))
                    continue;
                const std::string what = std::string(way.what) + ", " + step.Describe() +
                                         (fault.kind == Fault::SHORT ? " short" : " interrupted");
                host::WriteFile(target, "an older, longer target than some sources");
                injector.Reset();
                PlanWay(injector, way);
                injector.Plan(step, fault);
                SetLastError(0);
                EXPECT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE)
                    << what << ": error " << GetLastError();
                EXPECT_TRUE(host::ReadFile(target) == expected) << what;
            }
        }
        EXPECT_EQ(faults::OpenDescriptors(), descriptors) << way.what;
    }
}

// What a close of the written file reports only then fails the copy with that
// reason, logged as the copy's failure; through the driver the temporary file
// is then gone from the request's hands (its handle is closed), so it keeps
// what the file system kept of it. CloseHandle reports it too.
TEST_F(SyscallFaultTest, AFailedCloseOfTheWrittenFileFailsTheCopyWithItsReason) {
    const struct {
        int err;
        DWORD error;
    } cases[] = {
        {EIO,    ERROR_IO_DEVICE        },
        {EDQUOT, ERROR_DISK_FULL        },
        {ENOSPC, ERROR_DISK_FULL        },
        {EINTR,  ERROR_OPERATION_ABORTED}, // whether the data reached the file is unknown
    };
    const CopyWay& way = COPY_WAYS[1];
    ASSERT_TRUE(MakeSource(way));
    const fs::path temp = scratch / "temp";
    fs::create_directory(temp);
    const fs::path response = scratch / "response";
    // The target and the response exist from here on, so that each copy and each request below
    // makes the same calls (a response that is made, not found, takes more).
    ASSERT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE);
    host::WriteFile(response, "");
    Injector injector;
    for (const auto& c : cases) {
        SCOPED_TRACE(strerror(c.err));
        injector.Reset();
        ASSERT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE);
        const Step copysClose = LastClose(injector.Recorded());
        injector.Reset();
        injector.Plan(copysClose, Fault::Failing(c.err));
        SetLastError(0);
        EXPECT_EQ(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE);
        EXPECT_EQ(GetLastError(), c.error);

        // The request's last close through the table is the response's; the one before it the
        // copy's.
        // Recorded with the response there already, as it is for the run that fails.
        host::Request request = host::Request::Copy(response, temp, source);
        ASSERT_EQ(request.Run(), 1);
        injector.Reset();
        ASSERT_EQ(request.Run(), 1);
        Step requestsClose = LastClose(injector.Recorded());
        --requestsClose.nth;
        fs::remove_all(temp);
        fs::create_directory(temp);
        TavTestReset();
        injector.Reset();
        injector.Plan(requestsClose, Fault::Failing(c.err));
        EXPECT_EQ(request.Run(), 0);
        EXPECT_EQ(request.lastError(), c.error);
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error, c.error);
        EXPECT_EQ(std::string(log[0].message).rfind("CopyFile(", 0), 0u) << log[0].message;
        const fs::path tempFile = OnlyFileIn(temp);
        EXPECT_EQ(host::ReadLines(response),
                  (std::vector<std::string>{tempFile.string(), "FileCopy.txt"}));
        fs::remove(tempFile);
        ExpectTokensBalanced(1);

        const HANDLE file = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        injector.Reset();
        injector.Plan(Step{Call::close, 1}, Fault::Failing(c.err));
        SetLastError(0);
        EXPECT_EQ(CloseHandle(file), FALSE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// A sandbox that refuses the in-kernel copy or the clone (EPERM, as seccomp
// filters answer) costs the copy its speed, not its result; a real lack of
// permission in the loop that takes over shows with its own code.
TEST_F(SyscallFaultTest, ASandboxRefusingTheInKernelCopyFallsBackToTheBufferLoop) {
    const struct {
        const char* what;
        std::vector<std::pair<Step, int>> refusals;
        DWORD error; // 0: copied
    } cases[] = {
        {"copy_file_range refused",               {{{Call::copy_file_range, 1}, EPERM}}, 0},
        {"the clone and copy_file_range refused",
         {{{Call::clone_file, 1}, EPERM}, {{Call::copy_file_range, 1}, EPERM}},
         0                                                                                },
        {"then the write refused as well",
         {{{Call::copy_file_range, 1}, EPERM}, {{Call::pwrite, 1}, EPERM}},
         ERROR_ACCESS_DENIED                                                              },
        {"then the read refused as well",
         {{{Call::copy_file_range, 1}, EPERM}, {{Call::pread, 1}, EACCES}},
         ERROR_ACCESS_DENIED                                                              },
    };
    const std::string content = Content(700001, 3);
    host::WriteFile(source, content);
    Injector injector;
    for (const auto& c : cases) {
        injector.Reset();
        for (const auto& [step, err] : c.refusals)
            injector.Plan(step, Fault::Failing(err));
        SetLastError(0);
        const BOOL copied = CopyFileA(source.c_str(), target.c_str(), FALSE);
        EXPECT_EQ(copied != FALSE, c.error == 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        if (c.error == 0) {
            EXPECT_TRUE(host::ReadFile(target) == content) << c.what;
            EXPECT_GT(injector.CountOf(Call::pwrite), 0u) << c.what << ": no buffer loop";
        }
    }
}

// A temporary name is taken only by making a new file there: a file that
// another account puts at the chosen name just before is neither opened nor
// emptied, and another name is tried.
TEST_F(SyscallFaultTest, TheTemporaryFileNeverReusesAFileAtItsChosenName) {
    static int collisions = 0;
    static std::vector<std::string> planted;
    // The table's opens, with another account's file made at the name just before.
    struct Colliding {
        static void Plant(const char* path, uint64_t flags) {
            if (collisions > 0 && (flags & O_EXCL) != 0) {
                --collisions;
                planted.push_back(path);
                host::WriteFile(path, "another account's file");
            }
        }
        static int OpenAt2(int folder, const char* path, const open_how* how, size_t size) {
            Plant(path, how->flags);
            return sys::kernel.openat2(folder, path, how, size);
        }
    };
    const fs::path temp = scratch / "temp";
    fs::create_directory(temp);
    const HANDLE looked = CreateFileA(temp.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(looked, INVALID_HANDLE_VALUE); // a resolution tells whether openat2 answers
    CloseHandle(looked);
    if (layer_openat2_missing.load())
        GTEST_SKIP() << "the kernel answers openat2 with ENOSYS (qemu-user passes it no "
                        "further): the names are planted at the openat2 call";
    const struct {
        int collisions;
        DWORD error; // 0: a name is found
    } cases[] = {
        {1,  0                },
        {63, 0                },
        {64, ERROR_FILE_EXISTS}, // every attempt of a call collides
    };
    for (const auto& c : cases) {
        collisions = c.collisions;
        planted.clear();
        const sys::Table before = sys::table;
        sys::table.openat2 = Colliding::OpenAt2;
        char name[MAX_PATH] = "";
        SetLastError(0);
        const UINT made = GetTempFileNameA(temp.c_str(), "QRX", 0, name);
        sys::table = before;

        EXPECT_EQ(made != 0, c.error == 0) << c.collisions;
        EXPECT_EQ(GetLastError(), c.error) << c.collisions;
        EXPECT_EQ(planted.size(), static_cast<size_t>(c.collisions));
        for (const std::string& path : planted)
            EXPECT_EQ(host::ReadFile(path), "another account's file") << path;
        if (made != 0) {
            EXPECT_EQ(std::count(planted.begin(), planted.end(), name), 0);
            EXPECT_EQ(fs::file_size(name), 0u);
        }
        EXPECT_EQ(host::FilesIn(temp).size(), planted.size() + (made != 0 ? 1 : 0));
        fs::remove_all(temp);
        fs::create_directory(temp);
    }
}

// Every errno value that a system call could give becomes a code that has a
// message text, and so does every code of the layer's list.
TEST_F(SyscallFaultTest, EveryCodeTheLayerCanReportHasAMessageText) {
    std::set<DWORD> codes = {
#define LISTED_CODE(name, code, text) name,
        WIN32LAYER_ERRORS(LISTED_CODE)
#undef LISTED_CODE
    };
    const fs::path file = scratch / "file";
    Injector injector;
    for (int err = 1; err < 134; ++err) {
        if (err == EINTR)
            continue; // retried, never reported
        host::WriteFile(file, "");
        injector.Reset();
        injector.Plan(Step{Call::unlinkat, 1}, Fault::Failing(err));
        SetLastError(0);
        EXPECT_EQ(DeleteFileA(file.c_str()), FALSE) << strerror(err);
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << strerror(err);
        codes.insert(GetLastError());
    }
    for (DWORD code : codes) {
        char text[512] = "";
        const DWORD length =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
        EXPECT_GT(length, 2u) << "no text for " << code;
        EXPECT_EQ(std::string(text).find("\r\n"), length - 2) << code;
    }
}

// Share modes cost no system call: ReOpenFile of a handle that the layer made
// knows its file from the handle's claim, and makes its one open.
TEST_F(SyscallFaultTest, ReOpenFileKnowsItsFileWithoutALookAndLeaksNothingWhenRefused) {
    const fs::path file = scratch / "file";
    host::WriteFile(file, "content");
    const HANDLE looked = CreateFileA(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(looked, INVALID_HANDLE_VALUE);
    Injector injector;
    const HANDLE reopened = ReOpenFile(looked, GENERIC_READ, FILE_SHARE_READ, 0);
    EXPECT_NE(reopened, INVALID_HANDLE_VALUE) << GetLastError();
    const std::vector<Step> calls = injector.Recorded();
    ASSERT_EQ(calls.size(), 1u) << calls.back().Describe();
    EXPECT_EQ(calls[0].call, Call::open) << calls[0].Describe();
    CloseHandle(reopened);
    // One that a share mode refuses leaves no descriptor behind.
    const HANDLE held =
        CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int descriptors = faults::OpenDescriptors();
    SetLastError(0);
    EXPECT_EQ(ReOpenFile(looked, GENERIC_READ, FILE_SHARE_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(faults::OpenDescriptors(), descriptors);
    CloseHandle(held);
    CloseHandle(looked);
}

// The wrappers that the table's rows make: a signal is retried, an error of
// the kernel comes back as its errno, and a call's result reaches the
// caller. Each form of a made wrapper is here once or more.
TEST_F(SyscallFaultTest, TheWrappersMadeFromTheRowsRetryASignalAndGiveTheErrnoBack) {
    const fs::path file = scratch / "file";
    host::WriteFile(file, "12345");
    const int folder = open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_GE(fd, 0);
    off_t at = -1;
    struct stat status {};
    const struct {
        const char* what;
        Call call;
        std::function<int()> run; // the wrapper's call: 0 or an errno
        std::function<bool()> done;
    } cases[] = {
        {"UnlinkAt", Call::unlinkat,
         [&] {
             host::WriteFile(scratch / "name", "");
             return sys::UnlinkAt(folder, "name", 0);
         }, [&] { return !fs::exists(scratch / "name"); }},
        {"Lseek",    Call::lseek,
         [&] {
             at = -1;
             return sys::Lseek(fd, 0, SEEK_END, &at);
         }, [&] { return at == 5; }                      },
        {"Fstat",    Call::fstat,
         [&] {
             status = {};
             return sys::Fstat(fd, &status);
         }, [&] { return status.st_size == 5; }          },
    };
    Injector injector;
    for (const auto& c : cases) {
        injector.Reset();
        injector.Plan(Step{c.call, 1}, Fault::Failing(EINTR));
        EXPECT_EQ(c.run(), 0) << c.what;
        EXPECT_TRUE(c.done()) << c.what;
        EXPECT_EQ(injector.CountOf(c.call), 2u) << c.what << ": the call made again";
        injector.Reset();
        injector.Plan(Step{c.call, 1}, Fault::FailingFromNowOn(EIO));
        EXPECT_EQ(c.run(), EIO) << c.what;
    }
    // The kernel's own errors, and the flags as given.
    EXPECT_EQ(sys::UnlinkAt(folder, "missing", 0), ENOENT);
    EXPECT_EQ(sys::UnlinkAt(folder, "file", AT_REMOVEDIR), ENOTDIR);
    EXPECT_EQ(sys::Lseek(-1, 0, SEEK_SET, &at), EBADF);
    EXPECT_EQ(at, -1);
    EXPECT_TRUE(fs::exists(file));
    close(fd);
    close(folder);
}

// ---- A response that is the source -------------------------------------------

// Names of the source under which it may come as the response.
class ResponseIsTheSourceTest : public SyscallFaultTest {
  protected:
    void SetUp() override {
        SyscallFaultTest::SetUp();
        fs::create_directory(temp);
        host::WriteFile(source, content);
        fs::create_hard_link(source, scratch / "hard-link");
        fs::create_symlink(source, scratch / "symlink");
    }

    // The request fails, and the source is as it was: never emptied, never written.
    void ExpectSourceKept(host::Request& request, const std::string& what) {
        EXPECT_EQ(request.Run(), 0) << what;
        EXPECT_NE(request.lastError(), static_cast<DWORD>(ERROR_SUCCESS)) << what;
        EXPECT_TRUE(host::ReadFile(source) == content) << what;
        EXPECT_TRUE(host::FilesIn(temp).empty()) << what;
        ExpectTokensBalanced(1);
    }

    const std::string content = Content(5000, 3);
    const fs::path temp = scratch / "temp";
    const std::vector<fs::path> names = {source, scratch / "hard-link", scratch / "symlink"};
};

// With a descriptor or two free, the response opens and the look at the source
// does not: the request fails with 4 and the source stays whole.
TEST_F(ResponseIsTheSourceTest, FewDescriptorsFreeNeverEmptyTheSource) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    for (const fs::path& name : names) {
        for (int spare = 0; spare < 6; ++spare) {
            TavTestReset();
            const std::string what = name.filename().string() + ", " + std::to_string(spare);
            host::Request request = host::Request::Copy(name, temp, source);
            rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
            const int result = request.Run();
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
            EXPECT_EQ(result, 0) << what;
            const DWORD error = request.lastError();
            EXPECT_TRUE(error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_SHARING_VIOLATION)
                << what << ": error " << error;
            EXPECT_TRUE(host::ReadFile(source) == content) << what;
            EXPECT_TRUE(host::FilesIn(temp).empty()) << what;
        }
    }
}

// Each call of the request failing in turn, out of descriptors or memory or
// refused, fails it and leaves the source whole: no failed call is taken for
// "another file".
TEST_F(ResponseIsTheSourceTest, AnyCallFailingInTheChecksLeavesTheSourceWhole) {
    Injector injector;
    for (const fs::path& name : names) {
        host::Request first = host::Request::Copy(name, temp, source);
        injector.Reset();
        ASSERT_EQ(first.Run(), 0);
        ASSERT_EQ(first.lastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        const std::vector<Step> steps = injector.Recorded();
        for (const Step& step : steps) {
            for (int err : {EMFILE, ENOMEM, EACCES}) {
                const std::string what =
                    name.filename().string() + ", " + step.Describe() + ": " + strerror(err);
                TavTestReset();
                host::Request request = host::Request::Copy(name, temp, source);
                injector.Reset();
                injector.Plan(step, Fault::Failing(err));
                ExpectSourceKept(request, what);
            }
        }
    }
}

// ---- Every call of a request failing in turn --------------------------------

struct RequestKind {
    const char* what;
    bool copy;
    bool existing; // probe: a file stands at the path already
};

const RequestKind REQUEST_KINDS[] = {
    {"copy",                   true,  false},
    {"probe of a new file",    false, false},
    {"probe of existing file", false, true },
};

class EveryCallFailsTest : public SyscallFaultTest {
  protected:
    void SetUp() override {
        SyscallFaultTest::SetUp();
        fs::create_directory(temp);
        host::WriteFile(source, Content(700001, 9));
    }

    host::Request RequestOf(const RequestKind& kind) {
        fs::remove(response);
        if (kind.existing)
            host::WriteFile(probe, "was here before");
        else
            fs::remove(probe);
        if (kind.copy)
            return host::Request::Copy(response, temp, source);
        return host::Request::Probe(probe, temp);
    }

    // How many calls opening the response takes, which the driver does not
    // log: the first calls of a copy. They are the calls of a copy without a
    // source (none to look at) into a missing folder, less the failing
    // GetTempFileNameA's and the response's close.
    size_t CallsOfTheResponsesOpen(Injector& injector) {
        const fs::path missing = scratch / "missing";
        fs::remove(response);
        char name[MAX_PATH];
        injector.Reset();
        EXPECT_EQ(GetTempFileNameA(missing.c_str(), "QRX", 0, name), 0u);
        const size_t tempNameCalls = injector.Recorded().size();
        host::Request request =
            host::Request::Copy(response, missing, source).Set(4, host::NO_VALUE);
        injector.Reset();
        EXPECT_EQ(request.Run(), 0);
        const std::vector<Step> steps = injector.Recorded();
        EXPECT_EQ(steps.back().call, Call::close);
        fs::remove(response);
        TavTestReset();
        return steps.size() - tempNameCalls - 1;
    }

    // The request as it stands after a failed call: one record with the code
    // (none where the response could not be opened: the driver logs only the
    // temporary name, the copy and the probe), the response and the files all
    // or nothing, the source and an existing probe file as they were.
    void ExpectFailedCleanly(const RequestKind& kind, const host::Request& request, bool logs,
                             bool tempFileClosed, const std::string& what) {
        // The call's own reason; a probe that cannot look at what it opened
        // refuses it as it refuses anything but a plain file.
        const DWORD error = request.lastError();
        EXPECT_TRUE(error == ERROR_IO_DEVICE || (!kind.copy && error == ERROR_ACCESS_DENIED))
            << what << ": error " << error;
        const std::vector<TavTestLogRecord> log = LogRecords();
        EXPECT_EQ(log.size(), logs ? 1u : 0u) << what;
        if (!log.empty()) {
            EXPECT_EQ(log[0].error, error) << what;
        }
        if (kind.copy) {
            const std::vector<fs::path> made = host::FilesIn(temp);
            ASSERT_LE(made.size(), 1u) << what;
            const std::vector<std::string> lines = host::ReadLines(response);
            if (made.empty()) {
                EXPECT_TRUE(lines.empty()) << what;
            } else {
                EXPECT_EQ(lines, (std::vector<std::string>{made[0].string(), "FileCopy.txt"}))
                    << what;
                // Once its close failed, the file keeps what the file system kept.
                if (!tempFileClosed) {
                    EXPECT_EQ(fs::file_size(made[0]), 0u) << what;
                }
            }
        }
        if (kind.existing)
            EXPECT_EQ(host::ReadFile(probe), "was here before") << what;
        else
            EXPECT_FALSE(fs::exists(probe)) << what;
    }

    // A write or the close of the response that fails fails the request with
    // its reason, unlogged, and the lines written before it stay. After a
    // failed write no copy is made and the temporary file goes again; after a
    // failed close (the last call) the copy stays, named by both lines.
    void ExpectResponseCutShort(const host::Request& request, size_t linesWritten,
                                const std::string& what) {
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_IO_DEVICE)) << what;
        EXPECT_TRUE(LogRecords().empty()) << what;
        const std::vector<fs::path> made = host::FilesIn(temp);
        const std::vector<std::string> lines = host::ReadLines(response);
        if (linesWritten < 2) {
            EXPECT_TRUE(made.empty()) << what;
            EXPECT_EQ(lines.size(), linesWritten) << what;
            return;
        }
        ASSERT_EQ(made.size(), 1u) << what;
        EXPECT_TRUE(host::ReadFile(made[0]) == host::ReadFile(source)) << what;
        EXPECT_EQ(lines, (std::vector<std::string>{made[0].string(), "FileCopy.txt"})) << what;
    }

    void ExpectSucceeded(const RequestKind& kind, const std::string& what) {
        EXPECT_EQ(Counts().logRecords, 0) << what;
        if (kind.copy) {
            const std::vector<std::string> lines = host::ReadLines(response);
            ASSERT_EQ(lines.size(), 2u) << what;
            EXPECT_TRUE(host::ReadFile(lines[0]) == host::ReadFile(source)) << what;
        } else if (kind.existing) {
            EXPECT_EQ(host::ReadFile(probe), "was here before") << what;
        }
    }

    const fs::path temp = scratch / "temp";
    const fs::path response = scratch / "response";
    const fs::path probe = scratch / "probe";
};

// Each call that a request makes fails in turn, with EIO. A request that
// cannot do without the call fails with the device's code and one log
// record, leaves no half copy and nothing else behind; one that can (a
// refused clone, a failed close of the file it only read) succeeds whole.
// A failed write or close of the response fails the request too, with the
// copy made and the lines written before it. No descriptor stays open.
TEST_F(EveryCallFailsTest, EachCallOfARequestFailingInTurnFailsItCleanlyOrNotAtAll) {
    Injector injector;
    // The count of the response's own calls assumes that openat2 answers, as it does on
    // the kernels this runs on, but not under qemu-user.
    const HANDLE looked = CreateFileA(temp.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(looked, INVALID_HANDLE_VALUE); // a resolution tells whether openat2 answers
    CloseHandle(looked);
    if (layer_openat2_missing.load())
        GTEST_SKIP() << "the kernel answers openat2 with ENOSYS (qemu-user passes it no "
                        "further): the response's calls cannot be counted here";
    for (const RequestKind& kind : REQUEST_KINDS) {
        host::Request first = RequestOf(kind);
        injector.Reset();
        ASSERT_EQ(first.Run(), 1) << kind.what;
        const std::vector<Step> steps = injector.Recorded();
        ASSERT_FALSE(steps.empty()) << kind.what;
        const size_t unlogged = kind.copy ? CallsOfTheResponsesOpen(injector) : 0;
        const Step lastClose = LastClose(steps);
        int failed = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            const std::string what = std::string(kind.what) + ", " + step.Describe() + " fails";
            fs::remove_all(temp);
            fs::create_directory(temp);
            host::Request request = RequestOf(kind);
            TavTestReset();
            const int descriptors = faults::OpenDescriptors();
            injector.Reset();
            injector.Plan(step, Fault::Failing(EIO));
            const int result = request.Run();
            EXPECT_EQ(faults::OpenDescriptors(), descriptors) << what;
            ExpectTokensBalanced(1);
            if (result == 0) {
                ++failed;
                const bool responsesClose = step.call == Call::close && step.nth == lastClose.nth;
                if (kind.copy && (step.call == Call::write || responsesClose))
                    ExpectResponseCutShort(request, step.call == Call::write ? step.nth - 1 : 2,
                                           what);
                else
                    ExpectFailedCleanly(kind, request, i >= unlogged,
                                        kind.copy && step.call == Call::close &&
                                            step.nth == lastClose.nth - 1,
                                        what);
            } else {
                ExpectSucceeded(kind, what);
            }
        }
        EXPECT_GT(failed, 0) << kind.what;
    }
}

// The response's writes and close, and the copy's own, going wrong as no real
// file system does on demand: a write in part is written on, a write that
// takes no byte is a full disk (never tried again for ever), and where a
// second call fails after the first, the request keeps the first one's reason.
TEST_F(EveryCallFailsTest, WritesThatTakeNothingOrPartAndSecondFaultsKeepTheFirstReason) {
    struct Planned {
        Step step;
        Fault fault;
    };
    const Step responseWrite{Call::write, 1}, copyWrite{Call::pwrite, 1};
    const Step refusedCopy{Call::copy_file_range, 1};
    const Step last{Call::close, 0}; // the response's close, the request's last call
    const struct {
        const char* what;
        std::vector<Planned> plans;
        int result;
        DWORD error;
        size_t lines; // of the response
        int records;
    } cases[] = {
        {"the response's line in part",                          {{responseWrite, Fault::Short()}}, 1, 0,               2, 0},
        {"the response's line takes nothing",
         {{responseWrite, Fault::Nothing()}},
         0,                                                                                            ERROR_DISK_FULL,
         0,                                                                                                                0},
        {"the copy's write takes nothing",
         {{refusedCopy, Fault::Failing(EXDEV)}, {copyWrite, Fault::Nothing()}},
         0,                                                                                            ERROR_DISK_FULL,
         2,                                                                                                                1},
        {"the copy fails, then the response's close",
         {{refusedCopy, Fault::Failing(EIO)}, {last, Fault::Failing(ENOSPC)}},
         0,                                                                                            ERROR_IO_DEVICE,
         2,                                                                                                                1},
        {"the response's line fails, then its close",
         {{responseWrite, Fault::Failing(EIO)}, {last, Fault::Failing(ENOSPC)}},
         0,                                                                                            ERROR_IO_DEVICE,
         0,                                                                                                                0},
        {"the response's close fails, the request's only fault",
         {{last, Fault::Failing(ENOSPC)}},
         0,                                                                                            ERROR_DISK_FULL,
         2,                                                                                                                0},
    };
    Injector injector;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Where the response's close falls, in a run with the other faults alone.
        Step responseClose{Call::close, 0};
        for (int run = 0; run < 2; ++run) {
            fs::remove_all(temp);
            fs::create_directory(temp);
            host::Request request = RequestOf(REQUEST_KINDS[0]);
            TavTestReset();
            injector.Reset();
            for (const Planned& planned : c.plans) {
                if (planned.step.call != Call::close)
                    injector.Plan(planned.step, planned.fault);
                else if (run == 1)
                    injector.Plan(responseClose, planned.fault);
            }
            const int result = request.Run();
            if (run == 0) {
                responseClose = LastClose(injector.Recorded());
                continue;
            }
            EXPECT_EQ(result, c.result);
            if (c.result == 0) {
                EXPECT_EQ(request.lastError(), c.error);
            }
            EXPECT_EQ(host::ReadLines(response).size(), c.lines);
            EXPECT_EQ(Counts().logRecords, c.records);
            if (c.records > 0) {
                EXPECT_EQ(LogRecords()[0].error, c.error);
            }
            ExpectTokensBalanced(1);
        }
    }
}

// ---- What a name may hold by the time it is opened ---------------------------

// The calls at one name, changed by another account just before the kernel
// answers: a file planted or taken away, an entry swapped for a symlink or for
// another file.
struct Interference {
    fs::path folder;
    std::string name;
    int plants = 0;         // exclusive creates at the name that find a file put there first
    bool unplant = false;   // the look at the name finds it free again
    fs::path swapIn;        // put at the name once, right after the next look at it
    bool swapFirst = false; // ... or right before it
    int notFolders = 0;     // opens of the name as a folder that find something else there
};
Interference interference;

void SwapIn() {
    if (!interference.swapIn.empty())
        rename(interference.swapIn.c_str(), (interference.folder / interference.name).c_str());
    interference.swapIn.clear();
}

int InterferingFstatAt(int folder, const char* path, struct stat* status, int flags) {
    if (interference.name == path) {
        if (interference.unplant)
            unlink((interference.folder / interference.name).c_str());
        if (interference.swapFirst)
            SwapIn();
        const int result = sys::kernel.fstatat(folder, path, status, flags);
        SwapIn();
        return result;
    }
    return sys::kernel.fstatat(folder, path, status, flags);
}

int InterferingOpenAt(int folder, const char* path, int flags, mode_t mode) {
    if (interference.name == path && (flags & O_EXCL) != 0 && interference.plants > 0) {
        --interference.plants;
        host::WriteFile(interference.folder / interference.name, "planted");
    }
    if (interference.name == path && (flags & O_DIRECTORY) != 0 && interference.notFolders > 0) {
        --interference.notFolders;
        errno = ENOTDIR;
        return -1;
    }
    return sys::kernel.openat(folder, path, flags, mode);
}

// The exclusive create of a path that needs no walk is one openat2 of the whole path.
int InterferingOpenAt2(int folder, const char* path, const open_how* how, size_t size) {
    const char* slash = strrchr(path, '/');
    if (interference.name == (slash != nullptr ? slash + 1 : path) && (how->flags & O_EXCL) != 0 &&
        interference.plants > 0) {
        --interference.plants;
        host::WriteFile(interference.folder / interference.name, "planted");
    }
    return sys::kernel.openat2(folder, path, how, size);
}

// Another account's swap between the layer's look at a name and its open:
// the open keeps refusing a symlink (the look judged a file), delete on close
// removes only the file it made (not another one moved to its name), and in a
// sticky folder a name that is taken and freed again at each look is given
// up after a bounded number of looks; a few such rounds are outlived.
TEST_F(SyscallFaultTest, WhatIsSwappedInAtANameAfterItsLookIsNeverTakenForIt) {
    const fs::path shared = scratch / "shared", victim = scratch / "victim";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    host::WriteFile(victim, "not to be written");
    const struct {
        const char* what;
        bool inShared;
        int plants;
        bool swapLink, swapFile, probe; // probe: a new file, delete on close
        DWORD error;                    // 0: opened
    } cases[] = {
        {"a symlink swapped in after the look",  true,  0,    true,  false, false,
         ERROR_CANT_RESOLVE_FILENAME                                                                },
        {"another file moved to a probe's name", false, 0,    false, true,  true,  0                },
        {"a name taken at three looks",          true,  3,    false, false, false, 0                },
        {"a name taken at every look",           true,  1000, false, false, false, ERROR_FILE_EXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = c.inShared ? shared : scratch.path();
        const fs::path name = folder / "name";
        fs::remove(name);
        if (c.swapLink) {
            host::WriteFile(name, "judged");
            fs::create_symlink(victim, scratch / "link");
        }
        if (c.swapFile)
            host::WriteFile(scratch / "other", "another file");
        interference = Interference{folder,
                                    "name",
                                    c.plants,
                                    c.plants > 0,
                                    c.swapLink   ? scratch / "link"
                                    : c.swapFile ? scratch / "other"
                                                 : fs::path(),
                                    c.swapFile,
                                    0};
        const sys::Table before = sys::table;
        sys::table.fstatat = InterferingFstatAt;
        sys::table.openat = InterferingOpenAt;
        sys::table.openat2 = InterferingOpenAt2;
        SetLastError(0);
        const HANDLE file =
            c.probe ? CreateFileA(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr)
                    : CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        const DWORD error = GetLastError();
        sys::table = before;
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == 0) << "error " << error;
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(host::ReadFile(victim), "not to be written");
        if (c.swapFile) {
            EXPECT_EQ(host::ReadFile(name), "another file") << "removed in the probe's place";
        }
        fs::remove(name);
    }
}

// A path whose folder on the way is something else at each of the walk's looks
// fails with 3 after a bounded number of looks; a few such looks are outlived.
TEST_F(SyscallFaultTest, AFolderThatIsNoFolderAtEveryLookEndsTheWalk) {
    const fs::path folder = scratch / "folder";
    fs::create_directory(folder);
    host::WriteFile(folder / "file", "content");
    Injector injector;
    for (const int notFolders : {3, 1000}) {
        injector.Reset();
        injector.Plan(Step{Call::openat2, 1}, Fault::FailingFromNowOn(EPERM)); // walked, each step
        interference =
            Interference{scratch.path(), "folder", 0, false, fs::path(), false, notFolders};
        const sys::Table before = sys::table;
        sys::table.openat = InterferingOpenAt;
        SetLastError(0);
        const HANDLE file = CreateFileA((folder / "file").c_str(), GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        const DWORD error = GetLastError();
        sys::table = before;
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, notFolders < 1000) << notFolders;
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        } else {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        }
    }
}

// A copy whose write fails and whose close of the target fails then keeps the
// write's reason: the first failure is what the copy reports.
TEST_F(SyscallFaultTest, ALaterFailedCloseKeepsTheFirstFailuresReason) {
    host::WriteFile(source, Content(4096, 2));
    // The target exists from here on, so that both copies below make the same calls.
    ASSERT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE);
    Injector injector;
    ASSERT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE);
    const Step targetsClose = LastClose(injector.Recorded());
    injector.Reset();
    injector.Plan(Step{Call::copy_file_range, 1}, Fault::Failing(EIO));
    injector.Plan(targetsClose, Fault::Failing(ENOSPC));
    SetLastError(0);
    EXPECT_EQ(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
}

} // namespace
