// SPDX-License-Identifier: MIT
// Every path the module touches goes through one way in, with one set of
// rules: the source, the temporary folder and the log as well as the
// response and the probe. Another account's symlink in a sticky folder that
// everyone may write is never followed, whether the kernel resolves the path
// in one call or the layer walks it (openat2 missing or refused), and the
// layer's answers at the edges: a second name, a name taken between the look
// and the create, a path directly under the root, a device, a read-only file.
#include "driver_fixture.h"
#include "file_checks.h"
#include "skips.h"
#include "syscall_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using host::Request;

const char SECRET[] = "root's own data";

class OneWayInTest : public DriverTest {
  protected:
    OneWayInTest() : other(getpwnam("nobody")) {
        fs::create_directory(temp);
        host::WriteFile(source, "the source");
    }

    // A folder that is sticky and that everyone may write, as /tmp is.
    fs::path SharedFolder(const std::string& name) {
        const fs::path folder = scratch / name;
        fs::create_directory(folder);
        EXPECT_EQ(chmod(folder.c_str(), 01777), 0);
        return folder;
    }

    void OwnedByThem(const fs::path& path) {
        EXPECT_EQ(lchown(path.c_str(), other->pw_uid, other->pw_gid), 0) << path;
    }

    // A file of root's that no one else may read.
    fs::path Secret(const std::string& name) {
        const fs::path secret = scratch / name;
        host::WriteFile(secret, SECRET);
        EXPECT_EQ(chmod(secret.c_str(), 0600), 0);
        return secret;
    }

    const struct passwd* other;
    const fs::path temp = scratch / "temp";
    const fs::path source = scratch / "source.txt";
    const fs::path response = scratch / "response.txt";
};

// How the kernel answers openat2 in a run: as it is, or missing, or refused
// by a sandbox (which falls back as a missing call does).
struct Kernel {
    const char* what;
    int err; // 0: openat2 as it is
};
const Kernel KERNELS[] = {
    {"",                              0     },
    {", openat2 missing",             ENOSYS},
    {", openat2 refused with EPERM",  EPERM },
    {", openat2 refused with EACCES", EACCES},
    {", openat2 refused with EINVAL", EINVAL},
};

// The source and the temporary folder reached through another account's
// symlink in a sticky folder, at the name or as a folder on the way: refused
// with 5 and logged once, nothing of the file behind the link read or
// written; the request's own link is followed. After one ENOSYS the layer
// asks the kernel for openat2 no more; a refusal is asked again each time.
TEST_F(OneWayInTest, SourceAndTemporaryFolderThroughAnotherAccountsLinkAreRefused) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's links");
    const fs::path secret = Secret("secret.txt");
    const fs::path theirFolder = scratch / "their-folder";
    fs::create_directory(theirFolder);
    OwnedByThem(theirFolder);
    enum Role { SOURCE, SOURCE_FOLDER, TEMP, TEMP_FOLDER };
    struct Case {
        const char* what;
        Role role;
        bool theirs;
    } cases[] = {
        {"their link as the source",                       SOURCE,        true },
        {"their link on the source's way",                 SOURCE_FOLDER, true },
        {"their link as the temporary folder",             TEMP,          true },
        {"their link on the temporary folder's way",       TEMP_FOLDER,   true },
        {"the request's own link as the source",           SOURCE,        false},
        {"the request's own link as the temporary folder", TEMP,          false},
    };
    faults::Injector injector;
    int number = 0;
    for (const Kernel& kernel : KERNELS) {
        for (const Case& c : cases) {
            const std::string what = c.what + std::string(kernel.what);
            const fs::path shared = SharedFolder("shared" + std::to_string(number++));
            const fs::path link = shared / "planted";
            fs::path copied = source, tempFolder = temp;
            if (c.role == SOURCE) {
                fs::create_symlink(secret, link);
                copied = link;
            } else if (c.role == SOURCE_FOLDER) {
                fs::create_directory_symlink(secret.parent_path(), link);
                copied = link / secret.filename();
            } else if (c.role == TEMP) {
                fs::create_directory_symlink(theirFolder, link);
                tempFolder = link;
            } else {
                fs::create_directory_symlink(theirFolder.parent_path(), link);
                tempFolder = link / theirFolder.filename();
            }
            if (c.theirs)
                OwnedByThem(link);
            TavTestReset();
            injector.Reset();
            if (kernel.err != 0)
                injector.Plan({faults::Call::openat2, 1},
                              faults::Fault::FailingFromNowOn(kernel.err));

            Request request = Request::Copy(response, tempFolder, copied);
            const int result = request.Run();
            const size_t openat2Calls = injector.CountOf(faults::Call::openat2);
            const bool toSecret = c.role == SOURCE || c.role == SOURCE_FOLDER;
            // Where the kernel itself has no openat2 (an old one, or qemu-user), every row
            // is the ENOSYS row.
            const bool noOpenat2 = kernel.err == ENOSYS || layer_openat2_missing.load();
            if (noOpenat2)
                EXPECT_EQ(openat2Calls, 1u) << what << ": ENOSYS is remembered";
            else
                EXPECT_GT(openat2Calls, 1u) << what;
            ExpectTokensBalanced(1);
            if (!c.theirs) {
                EXPECT_EQ(result, 1) << what << ": error " << request.lastError();
                const fs::path made = host::ReadLines(response).at(0);
                EXPECT_EQ(host::ReadFile(made), toSecret ? SECRET : "the source") << what;
                fs::remove(made);
                continue;
            }
            EXPECT_EQ(result, 0) << what;
            EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
            const std::vector<TavTestLogRecord> log = LogRecords();
            ASSERT_EQ(log.size(), 1u) << what;
            EXPECT_EQ(log[0].error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
            // A source refused is refused at the look that compares it with a response that
            // holds data, before anything is written; with a new response it is the copy's
            // failure.
            const std::string message = log[0].message;
            const bool named =
                toSecret
                    ? message.rfind("CreateFile(\"" + copied.string() + "\", 0x00000000", 0) == 0 ||
                          message.rfind("CopyFile(\"" + copied.string() + "\", ", 0) == 0
                    : message.rfind("GetTempFileName(", 0) == 0;
            EXPECT_TRUE(named) << what << ": " << message;
            EXPECT_TRUE(host::FilesIn(theirFolder).empty()) << what;
            for (const fs::path& made : host::FilesIn(temp)) {
                EXPECT_EQ(host::ReadFile(made), "") << what;
                fs::remove(made);
            }
            EXPECT_EQ(host::ReadFile(secret), SECRET) << what;
        }
    }
}

// The log (TAVCOMMON_LOG, tavres --log) is opened as the host opens it, under
// the same rules: another account's symlink to a file of root's, or that
// account's own file, in a sticky folder is refused and the record goes
// nowhere; a free name there makes the host's log.
TEST_F(OneWayInTest, TheLogThroughAnotherAccountsLinkOrFileIsRefused) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's log");
    const fs::path secret = Secret("root-only.log");
    const fs::path shared = SharedFolder("shared");
    struct Case {
        const char* what;
        int planted; // 0: nothing, 1: their symlink to root's file, 2: their own file
        size_t records;
    } cases[] = {
        {"their symlink to root's file", 1, 0},
        {"their own file",               2, 0},
        {"a free name",                  0, 1},
    };
    int number = 0;
    for (const Case& c : cases) {
        const fs::path log = shared / ("log" + std::to_string(number++));
        if (c.planted == 1) {
            fs::create_symlink(secret, log);
            OwnedByThem(log);
        } else if (c.planted == 2) {
            host::WriteFile(log, "");
            ASSERT_EQ(chmod(log.c_str(), 0666), 0);
            OwnedByThem(log);
        }
        std::vector<std::string> words =
            host::ProgramCommand(BRACKWATER_BINARY_DIR "/bin/tavres",
                                 {"--log", log.string(), "copy", (scratch / "missing").string(),
                                  "--temp", temp.string()});
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        ASSERT_EQ(posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_NE(WEXITSTATUS(status), 0) << c.what << ": the copy of a missing file failed";
        EXPECT_EQ(host::ReadFile(secret), SECRET) << c.what;
        if (c.planted != 1) {
            EXPECT_EQ(host::ReadLines(log).size(), c.records) << c.what;
        }
    }
}

// Another account swaps its own file in at the temporary name, in a folder it
// may write, after the name is made and before the copy (here at the first
// response line's write, so that it happens every time): the copy never goes
// into that file: it goes into the file the request made, through its handle.
TEST_F(OneWayInTest, TheCopyGoesIntoTheTemporaryFileItMadeOrNowhere) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to swap in another account's file");
    const fs::path secret = Secret("secret.txt");
    const fs::path theirFolder = scratch / "their-folder";
    fs::create_directory(theirFolder);
    OwnedByThem(theirFolder);
    static fs::path folder;
    static int swaps;
    folder = theirFolder;
    swaps = 0;
    struct Swapper {
        static ssize_t Write(int fd, const void* buffer, size_t size) {
            for (const fs::path& made : host::FilesIn(folder)) {
                if (made.filename().string().rfind("QRX", 0) != 0)
                    continue;
                const fs::path theirs = folder / "theirs";
                host::WriteFile(theirs, "");
                chmod(theirs.c_str(), 0666);
                lchown(theirs.c_str(), getpwnam("nobody")->pw_uid, getpwnam("nobody")->pw_gid);
                fs::rename(theirs, made);
                ++swaps;
            }
            return sys::kernel.write(fd, buffer, size);
        }
    };
    const sys::Table before = sys::table;
    sys::table.write = Swapper::Write;
    Request request = Request::Copy(response, theirFolder, secret);
    const int result = request.Run();
    sys::table = before;

    EXPECT_GE(swaps, 1);
    EXPECT_EQ(result, 1) << "error " << request.lastError();
    for (const fs::path& made : host::FilesIn(theirFolder))
        EXPECT_EQ(host::ReadFile(made), "") << made << ": their file got the copy";
    ExpectTokensBalanced(1);
}

// Another account that owns the temporary folder swaps in a second name of
// root's file at the temporary name after the copy fails and before the
// failed copy is emptied: only the file the request made is ever emptied,
// root's file stays whole, and the request fails with the copy's reason.
TEST_F(OneWayInTest, OnlyTheFileTheRequestMadeIsEmptiedAfterAFailedCopy) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to swap in a second name of root's file");
    const fs::path victim = Secret("victim.txt");
    const fs::path theirFolder = scratch / "their-folder";
    fs::create_directory(theirFolder);
    OwnedByThem(theirFolder);
    static fs::path folder, linked;
    static int swaps;
    folder = theirFolder;
    linked = victim;
    swaps = 0;
    struct Swapper {
        static ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                                     size_t size, unsigned flags) {
            (void)in, (void)inOffset, (void)out, (void)outOffset, (void)size, (void)flags;
            for (const fs::path& made : host::FilesIn(folder)) {
                if (made.filename().string().rfind("QRX", 0) != 0)
                    continue;
                fs::remove(made);
                fs::create_hard_link(linked, made);
                ++swaps;
            }
            errno = EIO;
            return -1;
        }
    };
    const sys::Table before = sys::table;
    sys::table.copy_file_range = Swapper::CopyFileRange;
    Request request = Request::Copy(response, theirFolder, source);
    const int result = request.Run();
    sys::table = before;

    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(host::ReadFile(victim), SECRET) << "root's file was emptied";
    ExpectTokensBalanced(1);
}

// The edges of the rules: a file with exactly two names in a shared folder is
// refused for writing as one with more; a name that another account takes
// between the look and the exclusive create is judged as what it is then; a
// response or probe directly under the root; a device or a read-only file at
// the probe path is not writable there.
TEST_F(OneWayInTest, TwoNamesAndANameTakenMeanwhileAreJudgedInASharedFolder) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's file");
    struct Case {
        const char* what;
        bool probe;
        bool secondName; // root's own file, with one more name elsewhere
        bool takenMeanwhile;
        int result;
    } cases[] = {
        {"root's file with a second name",         false, true,  false, 0},
        {"root's file with a second name, probed", true,  true,  false, 0},
        {"root's file with one name",              false, false, false, 1},
        {"a name taken between look and create",   false, false, true,  0},
    };
    static fs::path taken;
    static const struct passwd* them;
    them = other;
    struct Taker {
        static int FstatAt(int folder, const char* path, struct stat* status, int flags) {
            const int result = sys::kernel.fstatat(folder, path, status, flags);
            if (result != 0 && errno == ENOENT && taken.filename() == path) {
                host::WriteFile(taken, "their own data");
                lchown(taken.c_str(), them->pw_uid, them->pw_gid);
                errno = ENOENT;
            }
            return result;
        }
    };
    int number = 0;
    for (const Case& c : cases) {
        TavTestReset();
        const fs::path shared = SharedFolder("shared" + std::to_string(number++));
        const fs::path named = shared / "named";
        if (c.secondName || !c.takenMeanwhile) {
            host::WriteFile(named, "root's own data");
            if (c.secondName)
                fs::create_hard_link(named, scratch / ("second" + std::to_string(number)));
        }
        const sys::Table before = sys::table;
        if (c.takenMeanwhile) {
            taken = named;
            sys::table.fstatat = Taker::FstatAt;
        }
        Request request =
            c.probe ? Request::Probe(named, temp) : Request::Copy(named, temp, source);
        const int result = request.Run();
        sys::table = before;
        EXPECT_EQ(result, c.result) << c.what << ": error " << request.lastError();
        if (c.result == 0) {
            EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
            EXPECT_EQ(host::ReadFile(named),
                      c.takenMeanwhile ? "their own data" : "root's own data")
                << c.what;
        } else {
            EXPECT_EQ(host::ReadLines(named).size(), 2u) << c.what;
        }
        for (const fs::path& made : host::FilesIn(temp))
            fs::remove(made);
    }
}

// A probe says a file can be written only where one can: a block device, a
// kernel file that no one may write (/proc/version) and a read-only file of
// root's are refused with 5, even for root; a response and a probe directly
// under the root work as anywhere else.
TEST_F(OneWayInTest, ProbesOfWhatNoOneWritesAreRefusedAndTheRootFolderWorks) {
    SKIP_UNLESS_ROOT("to make a device and to write at the root folder");
    const fs::path device = scratch / "block-device";
    ASSERT_EQ(mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    const fs::path readOnly = scratch / "read-only.txt";
    host::WriteFile(readOnly, "read only");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    for (const fs::path& path : {device, fs::path("/proc/version"), readOnly}) {
        TavTestReset();
        Request probe = Request::Probe(path, temp);
        EXPECT_EQ(probe.Run(), 0) << path;
        EXPECT_EQ(probe.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << path;
        EXPECT_EQ(Counts().logRecords, 1) << path;
    }
    EXPECT_EQ(host::ReadFile(readOnly), "read only");

    const std::string unique = std::to_string(getpid());
    const fs::path atRoot = "/brackwater-probe-" + unique;
    Request probe = Request::Probe(atRoot, temp);
    EXPECT_EQ(probe.Run(), 1) << probe.lastError();
    EXPECT_FALSE(fs::exists(fs::symlink_status(atRoot)));
    const fs::path responseAtRoot = "/brackwater-response-" + unique;
    Request copy = Request::Copy(responseAtRoot, temp, source);
    EXPECT_EQ(copy.Run(), 1) << copy.lastError();
    EXPECT_EQ(host::ReadLines(responseAtRoot).size(), 2u);
    fs::remove(responseAtRoot);
}

// In a user namespace of its own an owner that has no mapping shows as the
// overflow id, whoever it is: a symlink in a sticky folder whose owner and
// folder's owner both have none is never taken as the folder owner's, while
// a link of the request's own mapped account is followed. The check runs in
// a fresh process of this program that enters such a namespace first.
TEST_F(OneWayInTest, OwnersWithoutAMappingAreNeverTrusted) {
    const char* links = getenv("BRACKWATER_UNMAPPED_LINKS");
    if (links != nullptr) {
        const std::string theirs = std::string(links) + "/theirs",
                          own = std::string(links) + "/own";
        fs::remove_all(scratch.path()); // this process ends without its fixture's cleanup
        if (unshare(CLONE_NEWUSER) != 0)
            _exit(77);
        host::WriteFile("/proc/self/setgroups", "deny");
        host::WriteFile("/proc/self/uid_map", "0 0 1");
        host::WriteFile("/proc/self/gid_map", "0 0 1");
        const HANDLE refused =
            CreateFileA(theirs.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD error = GetLastError();
        const HANDLE followed =
            CreateFileA(own.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (refused != INVALID_HANDLE_VALUE)
            _exit(1);
        _exit(error != ERROR_ACCESS_DENIED ? 2 : followed == INVALID_HANDLE_VALUE ? 3 : 0);
    }
    SKIP_UNLESS_ROOT("to give files owners without a mapping and enter a namespace");
    const fs::path shared = SharedFolder("shared");
    const uid_t UNMAPPED_OWNER = 40001, UNMAPPED_LINKER = 40002;
    ASSERT_EQ(chown(shared.c_str(), UNMAPPED_OWNER, UNMAPPED_OWNER), 0);
    fs::create_symlink(source, shared / "theirs");
    ASSERT_EQ(lchown((shared / "theirs").c_str(), UNMAPPED_LINKER, UNMAPPED_LINKER), 0);
    fs::create_symlink(source, shared / "own");
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);

    std::vector<std::string> words =
        host::ProgramCommand(fs::read_symlink("/proc/self/exe").string(),
                             {"--gtest_filter=OneWayInTest.OwnersWithoutAMappingAreNeverTrusted"});
    std::string variable = "BRACKWATER_UNMAPPED_LINKS=" + shared.string();
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<char*> environment = {&variable[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no user namespace of its own for this process: the kernel refuses "
                        "it, or qemu-user keeps a thread of its own in every process";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: their link was followed, 2: refused with another reason, 3: the own link refused";
}

} // namespace
