// SPDX-License-Identifier: MIT
// What the layer holds while it works: the folder a probe's file was made in
// (its delete on close removes that entry and no other), descriptors above
// the standard streams and never inherited by a child, and the files it
// makes with exactly the mode it means, whatever the umask and the source.
#include "driver_fixture.h"
#include "file_checks.h"
#include "skips.h"
#include "syscalls.h"
#include "win32layer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using host::Request;

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

class HeldFileTest : public DriverTest {
  protected:
    HeldFileTest() {
        fs::create_directory(temp);
        host::WriteFile(source, "the source");
    }

    const fs::path temp = scratch / "temp";
    const fs::path source = scratch / "source.txt";
};

// Another account owns a folder and a symlink to root's folder in a sticky
// folder and swaps the two (RENAME_EXCHANGE) in a loop while root probes a
// path through that name: each probe either makes and removes its file in
// the account's folder or is refused, and root's file of the same name
// behind the link is never deleted.
TEST_F(HeldFileTest, TheProbesDeleteOnCloseNeverRemovesAnEntryElsewhere) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's entries");
    const struct passwd* other = getpwnam("nobody");
    const int PROBES = 20000; // the old removal by name lost the victim within a few hundred
    const fs::path victimFolder = scratch / "victim";
    fs::create_directory(victimFolder);
    ASSERT_EQ(chmod(victimFolder.c_str(), 0700), 0);
    const fs::path victim = victimFolder / "probe-target";
    host::WriteFile(victim, "root's own data");
    const fs::path shared = scratch / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path swapped = shared / "swapped", spare = shared / "spare";
    fs::create_directory(swapped);
    fs::create_directory_symlink(victimFolder, spare);
    for (const fs::path& entry : {swapped, spare})
        ASSERT_EQ(lchown(entry.c_str(), other->pw_uid, other->pw_gid), 0);

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done.load())
            syscall(SYS_renameat2, AT_FDCWD, swapped.c_str(), AT_FDCWD, spare.c_str(),
                    2 /* RENAME_EXCHANGE */);
    });
    int made = 0, refused = 0, otherFailures = 0;
    for (int i = 0; i < PROBES && fs::exists(victim); ++i) {
        Request probe = Request::Probe(swapped / "probe-target", temp);
        if (probe.Run() == 1)
            ++made;
        else if (probe.lastError() == ERROR_ACCESS_DENIED)
            ++refused;
        else
            ++otherFailures;
    }
    done = true;
    swapper.join();
    EXPECT_TRUE(fs::exists(victim))
        << "root's file was deleted after " << made + refused << " probes";
    EXPECT_EQ(host::ReadFile(victim), "root's own data");
    EXPECT_GT(made, 0);
    EXPECT_EQ(otherFailures, 0);
    for (const fs::path& folder : {swapped, spare})
        if (fs::is_directory(fs::symlink_status(folder))) {
            EXPECT_TRUE(fs::is_empty(folder)) << folder << ": a probe's file was left behind";
        }
}

// A host whose standard output is closed: copies answered on standard output
// fail with 6 (the handle is invalid), and no descriptor of the layer's ever
// takes number 1, so the other threads' files never get those lines.
TEST_F(HeldFileTest, AResponseToAClosedStandardOutputFailsAndReachesNoOtherFile) {
    const int THREADS = 8, REQUESTS = 100;
    std::vector<std::vector<int>> results(THREADS);
    std::vector<std::vector<DWORD>> errors(THREADS);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    close(STDOUT_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            const fs::path response = scratch / ("response" + std::to_string(t));
            for (int i = 0; i < REQUESTS; ++i) {
                const bool toStandardOutput = (t + i) % 2 == 0;
                Request request = Request::Copy(response, temp, source);
                if (toStandardOutput)
                    request.Null(1);
                results[t].push_back(request.Run());
                errors[t].push_back(toStandardOutput ? request.lastError() : ERROR_SUCCESS);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    clearerr(stdout);

    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < REQUESTS; ++i) {
            const bool toStandardOutput = (t + i) % 2 == 0;
            EXPECT_EQ(results[t][i], toStandardOutput ? 0 : 1) << t << "/" << i;
            if (toStandardOutput) {
                EXPECT_EQ(errors[t][i], static_cast<DWORD>(ERROR_INVALID_HANDLE)) << t << "/" << i;
            }
        }
    for (const fs::path& made : host::FilesIn(temp))
        EXPECT_EQ(host::ReadFile(made), "the source") << made;
    for (int t = 0; t < THREADS; ++t) {
        const std::vector<std::string> lines =
            host::ReadLines(scratch / ("response" + std::to_string(t)));
        ASSERT_EQ(lines.size(), 2u) << t;
        EXPECT_EQ(lines[1], "FileCopy.txt");
    }
}

// The temporary file is exactly 0600 under any umask, so that the request's
// account can write it and no one else can read it; a new copy target takes
// the source's permission bits less the umask and never its set-id or
// sticky bits.
TEST_F(HeldFileTest, FilesAreMadeWithExactlyTheModeMeant) {
    struct Case {
        mode_t umask;
        mode_t sourceMode;
        mode_t targetMode;
    } cases[] = {
        {0777, 0644,  0000},
        {0022, 06755, 0755},
        {0000, 01777, 0777},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(source.c_str(), c.sourceMode), 0);
        host::WriteFile(scratch / "response", ""); // readable afterwards, whatever the umask
        const mode_t before = umask(c.umask);
        Request request = Request::Copy(scratch / "response", temp, source);
        const int result = request.Run();
        const fs::path target = scratch / "target";
        const BOOL copied = CopyFileA(source.c_str(), target.c_str(), FALSE);
        umask(before);
        EXPECT_EQ(result, 1) << std::oct << c.umask << ": error " << request.lastError();
        const fs::path made = host::ReadLines(scratch / "response").at(0);
        EXPECT_EQ(ModeOf(made), 0600u) << std::oct << c.umask;
        EXPECT_EQ(host::ReadFile(made), "the source");
        EXPECT_NE(copied, FALSE) << std::oct << c.sourceMode;
        EXPECT_EQ(ModeOf(target), c.targetMode) << std::oct << c.sourceMode;
        fs::remove(made);
        fs::remove(target);
    }
}

// Where the temporary file's mode cannot be made 0600 (the umask took bits
// and the change is refused), the request fails with that reason, logged
// once, and the file is gone again.
TEST_F(HeldFileTest, ATemporaryFileWhoseModeCannotBeSetIsNotLeftBehind) {
    struct Refusing {
        static int Fchmod(int, mode_t) {
            errno = EPERM;
            return -1;
        }
    };
    const sys::Table before = sys::table;
    sys::table.fchmod = Refusing::Fchmod;
    const mode_t mask = umask(0277);
    Request request = Request::Copy(scratch / "response", temp, source);
    const int result = request.Run();
    umask(mask);
    sys::table = before;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(host::FilesIn(temp).empty());
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(std::string(log[0].message).rfind("GetTempFileName(", 0), 0u) << log[0].message;
}

// The temporary file that a thread made is the target of its next copy into
// that name, unless the copy must not replace an existing file: then it
// fails with 80 and the file stays as it was made. Later copies into the
// name open it by its name. One whose file was removed meanwhile fails.
TEST_F(HeldFileTest, ACopyThatMustNotReplaceLeavesTheTemporaryFileAlone) {
    char name[MAX_PATH] = "";
    ASSERT_NE(GetTempFileNameA(temp.c_str(), "QRX", 0, name), 0u);
    SetLastError(0);
    EXPECT_EQ(CopyFileA(source.c_str(), name, TRUE), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(host::ReadFile(name), "");
    ASSERT_NE(GetTempFileNameA(temp.c_str(), "QRX", 0, name), 0u);
    EXPECT_NE(CopyFileA(source.c_str(), name, FALSE), FALSE) << GetLastError();
    EXPECT_EQ(host::ReadFile(name), "the source");
    EXPECT_EQ(ModeOf(name), 0600u);
    // A second copy into that name finds the file by its name, as any other target.
    const fs::path other = scratch / "other.txt";
    host::WriteFile(other, "another source");
    EXPECT_NE(CopyFileA(other.c_str(), name, FALSE), FALSE) << GetLastError();
    EXPECT_EQ(host::ReadFile(name), "another source");
    // A temporary file removed before its copy is made again by the copy, as
    // CopyFileA makes any missing target: the layer keeps nothing of the name.
    ASSERT_NE(GetTempFileNameA(temp.c_str(), "QRX", 0, name), 0u);
    fs::remove(name);
    EXPECT_NE(CopyFileA(source.c_str(), name, FALSE), FALSE) << GetLastError();
    EXPECT_EQ(host::ReadFile(name), "the source");
}

size_t OpenDescriptors() {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A copy or an open gives back every descriptor it took, whether it fails
// part way (a symlink or an existing file at a target, a folder as the
// source or the target, a folder opened to go with its handle) or succeeds.
TEST_F(HeldFileTest, CopiesAndOpensLeaveNoDescriptorOpen) {
    const fs::path folder = scratch / "folder", link = scratch / "link";
    const fs::path existing = scratch / "existing";
    fs::create_directory(folder);
    fs::create_symlink(source, link);
    host::WriteFile(existing, "existing");
    struct Case {
        const char* what;
        fs::path from, to;
        BOOL failIfExists;
    } cases[] = {
        {"a symlink at the target", source,              link,     FALSE},
        {"an existing target kept", source,              existing, TRUE },
        {"a folder as the target",  source,              folder,   FALSE},
        {"a folder as the source",  folder,              existing, FALSE},
        {"a missing source",        scratch / "missing", existing, FALSE},
    };
    const size_t before = OpenDescriptors();
    for (const Case& c : cases) {
        EXPECT_EQ(CopyFileA(c.from.c_str(), c.to.c_str(), c.failIfExists), FALSE) << c.what;
        EXPECT_EQ(OpenDescriptors(), before) << c.what;
    }
    const HANDLE opened = CreateFileA(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_EQ(opened, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenDescriptors(), before) << "a folder to go with its handle";
    EXPECT_TRUE(fs::is_directory(folder));

    // Copies that succeed: through the host's own absolute link and a "." on
    // the way (the walk's path), and into the last of two temporary names.
    fs::create_directory_symlink(scratch.path(), scratch / "here");
    const fs::path through = scratch / "here" / "." / "through.txt";
    EXPECT_NE(CopyFileA(source.c_str(), through.c_str(), FALSE), FALSE) << GetLastError();
    EXPECT_EQ(host::ReadFile(scratch / "through.txt"), "the source");
    EXPECT_EQ(OpenDescriptors(), before) << "a copy through a link";
    char first[MAX_PATH] = "", second[MAX_PATH] = "";
    ASSERT_NE(GetTempFileNameA(temp.c_str(), "QRX", 0, first), 0u);
    ASSERT_NE(GetTempFileNameA(temp.c_str(), "QRX", 0, second), 0u);
    EXPECT_NE(CopyFileA(source.c_str(), second, FALSE), FALSE) << GetLastError();
    EXPECT_EQ(OpenDescriptors(), before) << "two temporary names, one copy";
}

// DeleteFileA finds the name as every path is found: in a sticky folder the
// request's own symlink goes itself (what it names stays), and another
// account's symlink on the way is never followed to delete what it leads to.
TEST_F(HeldFileTest, DeleteFileRemovesTheEntryItFoundAndFollowsNoOtherAccountsLink) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's link");
    const struct passwd* other = getpwnam("nobody");
    const fs::path shared = scratch / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path victimFolder = scratch / "victim";
    fs::create_directory(victimFolder);
    host::WriteFile(victimFolder / "file", "root's own data");
    fs::create_directory_symlink(victimFolder, shared / "theirs");
    ASSERT_EQ(lchown((shared / "theirs").c_str(), other->pw_uid, other->pw_gid), 0);
    fs::create_symlink(source, shared / "own");

    SetLastError(0);
    EXPECT_EQ(DeleteFileA((shared / "theirs" / "file").c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::exists(victimFolder / "file"));
    EXPECT_NE(DeleteFileA((shared / "own").c_str()), FALSE) << GetLastError();
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "own")));
    EXPECT_EQ(host::ReadFile(source), "the source");
}

// A copy into a name that is not the thread's temporary file judges what
// stands there before writing it, as every path is judged: in a sticky folder
// another account's file, or a second name of root's, is refused with 5, and
// so is a read-only file; each stays as it was.
TEST_F(HeldFileTest, ACopyIntoAnExistingNameJudgesTheFileThere) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's file");
    const struct passwd* other = getpwnam("nobody");
    const fs::path shared = scratch / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path theirs = shared / "theirs", second = shared / "second";
    const fs::path readOnly = scratch / "read-only";
    host::WriteFile(theirs, "as it was");
    ASSERT_EQ(lchown(theirs.c_str(), other->pw_uid, other->pw_gid), 0);
    host::WriteFile(scratch / "roots", "as it was");
    fs::create_hard_link(scratch / "roots", second);
    host::WriteFile(readOnly, "as it was");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    for (const fs::path& target : {theirs, second, readOnly}) {
        SetLastError(0);
        EXPECT_EQ(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE) << target;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << target;
        EXPECT_EQ(host::ReadFile(target), "as it was") << target;
    }
}

// A file of exactly one byte is emptied as a longer one is: by a copy of an
// empty source over it, and by an open that truncates.
TEST_F(HeldFileTest, AOneByteFileIsEmptied) {
    const fs::path empty = scratch / "empty", target = scratch / "target";
    host::WriteFile(empty, "");
    host::WriteFile(target, "x");
    EXPECT_NE(CopyFileA(empty.c_str(), target.c_str(), FALSE), FALSE);
    EXPECT_EQ(host::ReadFile(target), "");
    for (const DWORD disposition : {DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}}) {
        host::WriteFile(target, "x");
        const HANDLE file =
            CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << disposition;
        CloseHandle(file);
        EXPECT_EQ(host::ReadFile(target), "") << disposition;
    }
}

// A symlink at a copy's target name is never followed, in any folder, even
// the request's own: the file it leads to is not written (1921), one that
// leads to the source is a copy onto itself (32), and a dangling one makes
// no file where it points.
TEST_F(HeldFileTest, ACopysTargetNameThatIsASymlinkIsNeverFollowed) {
    const fs::path victim = scratch / "victim", link = scratch / "link";
    host::WriteFile(victim, "as it was");
    const struct {
        const char* what;
        fs::path leadsTo;
        DWORD error;
    } cases[] = {
        {"to another file", victim,           ERROR_CANT_RESOLVE_FILENAME},
        {"to the source",   source,           ERROR_SHARING_VIOLATION    },
        {"to no file",      scratch / "none", ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const auto& c : cases) {
        fs::remove(link);
        fs::create_symlink(c.leadsTo, link);
        SetLastError(0);
        EXPECT_EQ(CopyFileA(source.c_str(), link.c_str(), FALSE), FALSE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
    }
    EXPECT_EQ(host::ReadFile(victim), "as it was");
    EXPECT_EQ(host::ReadFile(source), "the source");
    EXPECT_FALSE(fs::exists(scratch / "none"));
}

// A probe's second open for writing judges the file by the folder that holds
// it; a file whose folder cannot be found (its name gone) is judged as in a
// shared folder: another account's is refused (5), the request's own opens.
TEST_F(HeldFileTest, AFileWhoseFolderCannotBeFoundIsTrustedOnlyAsTheRequestsOwn) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to give a file another owner");
    const struct passwd* other = getpwnam("nobody");
    const struct {
        const char* what;
        bool theirs, named;
        DWORD error; // 0: opened for writing
    } cases[] = {
        {"another account's, in a plain folder", true,  true,  0                  },
        {"another account's, its name gone",     true,  false, ERROR_ACCESS_DENIED},
        {"the request's own, its name gone",     false, false, 0                  },
    };
    for (const auto& c : cases) {
        const fs::path file = scratch / "file";
        host::WriteFile(file, "x");
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        if (c.theirs) {
            ASSERT_EQ(chown(file.c_str(), other->pw_uid, other->pw_gid), 0);
        }
        const HANDLE looked =
            CreateFileA(file.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(looked, INVALID_HANDLE_VALUE) << c.what;
        if (!c.named)
            fs::remove(file);
        SetLastError(0);
        const HANDLE written = ReOpenFile(looked, GENERIC_WRITE, 0, 0);
        EXPECT_EQ(written != INVALID_HANDLE_VALUE, c.error == 0) << c.what;
        if (written != INVALID_HANDLE_VALUE) {
            CloseHandle(written);
        } else {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
        CloseHandle(looked);
        fs::remove(file);
    }
}

// The copy's first call takes one byte, the next fails.
int copyCalls = 0;
ssize_t OneByteThenFail(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size,
                        unsigned flags) {
    if (copyCalls++ == 0)
        return sys::kernel.copy_file_range(in, inOffset, out, outOffset, size > 0 ? 1 : 0, flags);
    errno = EIO;
    return -1;
}

// A request leaves no byte where it fails: a temporary file that the copy
// wrote one byte into before failing is emptied, and so is a response file of
// one byte when the request fails before its first line.
TEST_F(HeldFileTest, AFailedRequestLeavesNoSingleByteBehind) {
    host::WriteFile(source, "two");
    const sys::Table before = sys::table;
    sys::table.copy_file_range = OneByteThenFail;
    copyCalls = 0;
    Request copy = Request::Copy(scratch / "response", temp, source);
    EXPECT_EQ(copy.Run(), 0);
    sys::table = before;
    EXPECT_EQ(copy.lastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    ASSERT_GE(copyCalls, 2) << "the copy did not write its byte first";
    EXPECT_EQ(host::ReadFile(OnlyFileIn(temp)), "");

    host::WriteFile(scratch / "response", "x");
    Request noFolder = Request::Copy(scratch / "response", scratch / "missing", source);
    EXPECT_EQ(noFolder.Run(), 0);
    EXPECT_EQ(host::ReadFile(scratch / "response"), "");
}

// A child that the host starts while a copy holds its files open gets none of
// them: every descriptor the layer opens is close-on-exec, also one it moved
// above closed standard streams.
TEST_F(HeldFileTest, AChildStartedDuringACopyInheritsNoneOfItsFiles) {
    static std::string childSees, slots; // slots: what the standard streams' slots hold
    struct Spawner {
        // At the copy itself: the source, the target and the response are open now.
        static ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset,
                                     size_t size, unsigned flags) {
            for (int fd = 0; fd < 3; ++fd) {
                char held[PATH_MAX] = "";
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                if (readlink(self.c_str(), held, sizeof held - 1) > 0)
                    slots += std::string(held) + "\n";
            }
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) == 0) {
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
                char shell[] = "/bin/sh", option[] = "-c";
                char script[] = "for f in /proc/$$/fd/*; do readlink \"$f\"; done";
                char* argv[] = {shell, option, script, nullptr};
                pid_t child = 0;
                if (posix_spawn(&child, shell, &actions, nullptr, argv, environ) == 0) {
                    close(ends[1]);
                    char buffer[4096];
                    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
                        childSees.append(buffer, static_cast<size_t>(got));
                    waitpid(child, nullptr, 0);
                } else {
                    close(ends[1]);
                }
                close(ends[0]);
                posix_spawn_file_actions_destroy(&actions);
            }
            return sys::kernel.copy_file_range(in, inOffset, out, outOffset, size, flags);
        }
    };
    // With the standard streams closed, the layer's descriptors are moved above
    // them: the moved ones are close-on-exec too.
    for (const bool streamsClosed : {false, true}) {
        childSees.clear();
        int saved[3] = {-1, -1, -1};
        if (streamsClosed) {
            fflush(stdout);
            for (int fd = 0; fd < 3; ++fd) {
                saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
                close(fd);
            }
        }
        const sys::Table before = sys::table;
        sys::table.copy_file_range = Spawner::CopyFileRange;
        Request request = Request::Copy(scratch / "response", temp, source);
        const int result = request.Run();
        sys::table = before;
        if (streamsClosed) {
            for (int fd = 0; fd < 3; ++fd) {
                dup2(saved[fd], fd);
                close(saved[fd]);
            }
            clearerr(stdout);
        }
        EXPECT_EQ(result, 1) << streamsClosed << ": error " << request.lastError();
        ASSERT_FALSE(childSees.empty()) << streamsClosed << ": the child listed no descriptor";
        EXPECT_EQ(childSees.find(scratch.path().string()), std::string::npos)
            << streamsClosed << ": the child holds: " << childSees;
        EXPECT_EQ(slots.find(scratch.path().string()), std::string::npos)
            << "a file of the layer's in a standard stream's slot: " << slots;
        slots.clear();
        for (const fs::path& made : host::FilesIn(temp))
            fs::remove(made);
    }
}

} // namespace
