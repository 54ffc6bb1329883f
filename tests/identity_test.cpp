// SPDX-License-Identifier: MIT
// Requests under the accounts they name: the built driver, loaded as a host
// loads it, with the common library's stand-in, as root for root and for
// nobody, one after the other and side by side; and tavres with --user.
#include "driver_host.h"
#include "skips.h"
#include "TavCommon.h"
#include "thread_identity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using host::NO_VALUE;
using host::Request;

// The test of a refused copy searches the log for this text, so it must be a string that a log
// record would not hold by chance.
const char SECRET[] = "Pa55-never-written";
// The refusal with ERROR_LOGON_FAILURE rests on the user database of the test machine holding no
// account of this name.
const char UNKNOWN_ACCOUNT[] = "no-such-account-7f3a";
// Refusals pairs this with the process's own account name, which exists, so that the domain alone
// is the cause of the refusal.
const char FOREIGN_DOMAIN[] = "ELSEWHERE";

// The request for an account: its name (or the marker for the host's own) and a password.
Request As(Request request, const std::string& user) {
    // Parameter 6 takes the account and 8 the password; 7, the domain, stays as the caller left
    // it. The request comes by value, so an entry of a constant table can be passed again and
    // again without taking on an account itself.
    request.Set(6, user).Set(8, SECRET);
    return request;
}

// Both ids in one value, so that a single EXPECT_EQ checks user and group together and a file with
// the right user but the wrong group still fails.
struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner& other) const { return uid == other.uid && gid == other.gid; }
};
// Asks stat, which follows a symlink to the file it names. When stat fails, both ids become -1, on
// Linux 4294967295, which belongs to no account: a missing file therefore fails a comparison of
// owners instead of passing it.
Owner OwnerOf(const fs::path& path) {
    struct stat status;
    // The check must come before the fields are read, since a failed stat leaves the structure
    // unset.
    if (stat(path.c_str(), &status) != 0)
        return Owner{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return Owner{status.st_uid, status.st_gid};
}

// Keeps the log's lines that contain the text as a plain substring, not as a pattern, in the order
// of the log. The tests count the result first and then look at its first line.
std::vector<std::string> LinesWith(const fs::path& log, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : host::ReadLines(log))
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

// Folders that root and nobody may write, a source that nobody may read and one it may not.
class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_MAY_ACT_AS_NOBODY();
        ASSERT_TRUE(ids::FindAccount("nobody", &nobody));
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        MakeFolder(rootFolder, 0755, 0, 0);
        MakeFolder(nobodyFolder, 0700, nobody.uid, nobody.gid);
        host::WriteFile(source, "what nobody may read\n");
        ASSERT_EQ(chmod(source.c_str(), 0644), 0);
        host::WriteFile(rootOnlySource, "what only root may read\n");
        ASSERT_EQ(chmod(rootOnlySource.c_str(), 0600), 0);
        setenv("TAVCOMMON_LOG", log.c_str(), 1);
    }
    void TearDown() override { unsetenv("TAVCOMMON_LOG"); }

    // The mode is set by chmod after creation because the umask cuts the mode a new folder gets,
    // but not the one chmod gives. The ASSERT macros need a function that returns void, and a
    // failed one leaves this helper, not the test that called it.
    static void MakeFolder(const fs::path& folder, mode_t mode, uid_t uid, gid_t gid) {
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    }

    // Valid once SetUp has filled the account; called earlier, it would hand out ids that were not
    // looked up yet.
    Owner Nobody() const { return Owner{nobody.uid, nobody.gid}; }

    ids::Account nobody;
    // Must stay declared above the paths below: members are initialised in the order of their
    // declaration, and the paths are built from this folder.
    host::ScratchFolder scratch;
    const fs::path rootFolder = scratch / "root";     // only root may write here
    const fs::path nobodyFolder = scratch / "nobody"; // nobody's own
    const fs::path source = scratch / "readable.txt";
    const fs::path rootOnlySource = scratch / "root-only.txt";
    // Lies directly in the scratch folder, whose mode 0755 gives nobody no right to write. A
    // record that appears here while a request runs as nobody was therefore written under the
    // host's identity.
    const fs::path log = scratch / "tavcommon.log";
};

// Runs the same probe under different accounts and folders. The rights differ by row, so result,
// error and the emptied folder are checked in each turn; the log is read once at the end, when the
// one refused row must have left exactly one record.
TEST_F(IdentityTest, AProbeHasTheRightsOfItsAccountAndLeavesNothing) {
    const struct {
        const char* what;
        const char* user;
        bool inRootFolder; // else in nobody's
        // A granted probe pairs 1 with error 0, a refused one pairs 0 with the reason. Root
        // succeeds even in nobody's folder of mode 0700, because its override of permissions does
        // not depend on the owner.
        int result;
        DWORD error;
    } cases[] = {
        {"nobody in root's folder",                 "nobody", true,  0, ERROR_ACCESS_DENIED},
        {"nobody in its own folder",                "nobody", false, 1, 0                  },
        {"root in root's folder",                   "root",   true,  1, 0                  },
        {"root in nobody's folder",                 "root",   false, 1, 0                  },
        {"the host's own account in root's folder", NO_VALUE, true,  1, 0                  },
    };
    for (const auto& c : cases) {
        const fs::path folder = c.inRootFolder ? rootFolder : nobodyFolder;
        // The temporary folder is nobody's in every row, also in those for root, so that the place
        // of the probe is what decides the outcome.
        Request request = As(Request::Probe(folder / "probe", nobodyFolder), c.user);
        EXPECT_EQ(request.Run(), c.result) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        // Looked at after each request rather than at the end, so that a file left behind is
        // blamed on the row that left it.
        EXPECT_TRUE(host::FilesIn(folder).empty()) << c.what;
    }
    const std::vector<std::string> records = LinesWith(log, "Brackwater.cpp:");
    ASSERT_EQ(records.size(), 1u);
    // Error 5 is ERROR_ACCESS_DENIED in decimal. The quoted path must be the whole path of the
    // probe, since the closing quotation mark is part of the text searched for.
    EXPECT_NE(records[0].find("error=5 CreateFile(\"" + (rootFolder / "probe").string() + "\""),
              std::string::npos)
        << records[0];
}

// The copy gets as far as a new temporary file and a response that names it, and fails when the
// source is opened. The test checks what such a half-done request leaves: one log record, a
// response of two lines, and an empty file that belongs to nobody.
TEST_F(IdentityTest, NobodyCannotCopyARootOnlySourceAndTheFailureIsLogged) {
    const fs::path response = nobodyFolder / "response.txt";
    Request request = As(Request::Copy(response, nobodyFolder, rootOnlySource), "nobody");
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // The log is the host's own: written although the request ran as nobody.
    const std::vector<std::string> records = LinesWith(log, "Brackwater.cpp:");
    ASSERT_EQ(records.size(), 1u);
    // The search text ends after the prefix QRX because the rest of the temporary file's name
    // differs from run to run.
    EXPECT_NE(records[0].find("error=5 CopyFile(\"" + rootOnlySource.string() + "\", \"" +
                              (nobodyFolder / "QRX").string()),
              std::string::npos)
        << records[0];
    // A log created while the thread still acted as nobody would show nobody's ids here, or would
    // not exist.
    EXPECT_EQ(OwnerOf(log), (Owner{geteuid(), getegid()}));
    EXPECT_EQ(host::ReadFile(log).find(SECRET), std::string::npos);

    // The first line of the response is the path of the temporary file, which is how the tests
    // find a file whose name they cannot foresee.
    const std::vector<std::string> lines = host::ReadLines(response);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(host::ReadFile(lines[0]), "") << "nothing of the source reached the copy";
    // This also proves that the file exists: for a missing one OwnerOf gives -1 for both ids,
    // which cannot equal nobody's.
    EXPECT_EQ(OwnerOf(lines[0]), Nobody());
}

// The counterpart to the refused copy, with a source that nobody may read. Linux gives a new file
// to the file-system ids of the thread that creates it, so the owners show under which identity
// both files were made.
TEST_F(IdentityTest, ACopyForNobodyBelongsToNobody) {
    const fs::path response = nobodyFolder / "response.txt";
    Request request = As(Request::Copy(response, nobodyFolder, source), "nobody");
    // ASSERT rather than EXPECT, because the checks below read a response that a failed request
    // need not have completed.
    ASSERT_EQ(request.Run(), 1);
    const std::vector<std::string> lines = host::ReadLines(response);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(host::ReadFile(lines[0]), host::ReadFile(source));
    EXPECT_EQ(OwnerOf(lines[0]), Nobody()) << "the temporary file";
    EXPECT_EQ(OwnerOf(response), Nobody()) << "the response file";
}

// At success and at each failure after the token, the thread's ids are what they were.
TEST_F(IdentityTest, EveryRequestGivesTheThreadBackExactlyItsIdentity) {
    const fs::path response = nobodyFolder / "response.txt";
    // The rows stop at different steps: a missing parameter, the response file, the temporary
    // file, the source, the probe. Where the codes differ they also confirm the step, as with 3
    // for the missing folder of a response and 2 for a missing source. The account is not in the
    // table; As adds it in the loop.
    const struct {
        const char* what;
        Request request;
        int result;
        DWORD error;
    } cases[] = {
        {"a copy",                Request::Copy(response, nobodyFolder,                        source),                                       1,                                                                               0},
        {"a probe",                       Request::Probe(nobodyFolder / "probe",                                     nobodyFolder),             1,         0                                                                          },
        {"no temporary folder",                       Request::Probe(nobodyFolder / "probe",                         nobodyFolder).Null(2), 0,
         ERROR_INVALID_PARAMETER    },
        {"a response file in a missing folder",
         Request::Copy(scratch / "none" / "r",         nobodyFolder,                                                 source),                                                                          0,                                                                                                  ERROR_PATH_NOT_FOUND},
        {"a response file where only root may write",
         Request::Copy(rootFolder / "r",                         nobodyFolder,                  source),                                                                                                      0,                                                                                                                                                 ERROR_ACCESS_DENIED},
        {"a temporary folder only root may write",                      Request::Copy(response,                         rootFolder,                                                            source),0,
         ERROR_ACCESS_DENIED},
        {"a missing source",                Request::Copy(response,                                     nobodyFolder,                                                                  scratch / "none"),                                                                                                               0,
         ERROR_FILE_NOT_FOUND},
        {"a source only root may read",           Request::Copy(response,nobodyFolder,rootOnlySource),                                                                                                                0,
         ERROR_ACCESS_DENIED},
        {"a probe where only root may write",Request::Probe(rootFolder / "probe",                      nobodyFolder),                                                                                              0,
         ERROR_ACCESS_DENIED                                                                                                                                                                                                 },
    };
    for (const auto& c : cases) {
        // Taken anew for each row, so that a row that changes the ids is reported alone and does
        // not make the rows after it fail.
        const ids::ThreadIds before = ids::OfThisThread();
        Request request = As(c.request, "nobody");
        EXPECT_EQ(request.Run(), c.result) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        EXPECT_EQ(ids::OfThisThread(), before) << c.what;
    }
}

// A request as nobody holds none of the host's capabilities: not
// CAP_SYS_PTRACE either, by which /proc/<pid>/cwd of root's processes would
// lead past a folder that nobody may not enter, into one open to all below
// it. As root the same paths work.
TEST_F(IdentityTest, NobodyReachesNothingThroughTheFoldersOfRootsProcesses) {
    MakeFolder(scratch / "hidden", 0700, 0, 0);
    const fs::path hidden = scratch / "hidden" / "open"; // open to all, below root's 0700
    MakeFolder(hidden, 0777, 0, 0);
    host::WriteFile(hidden / "inside.txt", "root's, behind a closed folder\n");
    ASSERT_EQ(chmod((hidden / "inside.txt").c_str(), 0644), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(hidden.c_str()) == 0 && write(ready[1], "c", 1) == 1)
            pause();
        _exit(0);
    }
    close(ready[1]);
    char word = 0;
    ASSERT_EQ(read(ready[0], &word, 1), 1);
    close(ready[0]);
    const fs::path through = fs::path("/proc") / std::to_string(child) / "cwd";
    const fs::path response = nobodyFolder / "response.txt";
    const struct {
        const char* what;
        Request request;
    } cases[] = {
        {"a source there", Request::Copy(response, nobodyFolder,                      through / "inside.txt")},
        {"a response there",                Request::Copy(through / "response.txt",                     nobodyFolder, source)},
        {"a temporary file",         Request::Copy(response,                               through,                                               source)},
        {"a probe there",         Request::Probe(through / "probe",nobodyFolder)},
    };
    for (const auto& c : cases) {
        Request asNobody = As(c.request, "nobody");
        EXPECT_EQ(asNobody.Run(), 0) << c.what;
        EXPECT_EQ(asNobody.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
        Request asRoot = As(c.request, "root");
        EXPECT_EQ(asRoot.Run(), 1) << c.what;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::vector<fs::path> left = host::FilesIn(hidden);
    EXPECT_EQ(left.size(), 3u) << "the file, root's response and root's temporary file";
}

// A request as nobody never reaches the host's own process entries, where
// the kernel's check (ptrace's) passes whatever the thread's ids: no link of
// the process file system is followed for it (cwd, root, fd/N, /proc/self,
// /proc/thread-self), and no pseudo-file of it is copied, also by the
// process's number (cmdline, maps). Each is refused with 5 and logged; the
// account's file gets nothing. As root, the host's own account, each works.
TEST_F(IdentityTest, NobodyReachesNothingOfTheHostsOwnProcess) {
    MakeFolder(scratch / "hidden", 0700, 0, 0);
    const fs::path open = scratch / "hidden" / "open"; // open to all, below root's 0700
    MakeFolder(open, 0777, 0, 0);
    host::WriteFile(open / "inside.txt", "root's, behind a closed folder\n");
    ASSERT_EQ(chmod((open / "inside.txt").c_str(), 0644), 0);
    const int held = ::open(open.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(open.c_str()), 0);
    const std::string self = "/proc/self", number = "/proc/" + std::to_string(getpid());
    const std::string heldFolder = self + "/fd/" + std::to_string(held);
    const fs::path response = nobodyFolder / "response.txt";
    const struct {
        const char* what;
        Request request;
    } cases[] = {
        {"a source through /proc/self/cwd",
         Request::Copy(response,                                               nobodyFolder,                                           self + "/cwd/inside.txt")},
        {"a source through /proc/thread-self",
         Request::Copy(response,                               nobodyFolder,                                                                                                       "/proc/thread-self/cwd/inside.txt")},
        {"a source through the host's number",
         Request::Copy(response,                               nobodyFolder,number + "/cwd/inside.txt")},
        {"a source through /proc/self/root",
         Request::Copy(response,nobodyFolder,                                                                                                        self + "/root" + (open / "inside.txt").string())},
        {"a source through /proc/self/fd/N",
         Request::Copy(response,                                     nobodyFolder,heldFolder + "/inside.txt")},
        {"the host's /proc/self/cmdline",                     Request::Copy(response,                                               nobodyFolder,                                                     self + "/cmdline")},
        {"the host's maps by its number",                                                      Request::Copy(response,                                    nobodyFolder,                                                number + "/maps")},
        {"a response at the host's pipe",
         Request::Copy("/dev/fd/" + std::to_string(pipeEnds[1]),                                                nobodyFolder,                    source)},
        {"a temporary folder through fd/N",                                          Request::Copy(response,  heldFolder,         source)},
        {"a probe through /proc/self/cwd", Request::Probe(self + "/cwd/probe",nobodyFolder)},
    };
    for (const auto& c : cases) {
        fs::remove(log);
        fs::remove(response);
        Request asNobody = As(c.request, "nobody");
        EXPECT_EQ(asNobody.Run(), 0) << c.what;
        EXPECT_EQ(asNobody.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
        for (const std::string& line : host::ReadLines(response))
            if (line.rfind(nobodyFolder.string(), 0) == 0) {
                EXPECT_EQ(host::ReadFile(line), "") << c.what;
            }
        Request asRoot = As(c.request, "root");
        EXPECT_EQ(asRoot.Run(), 1) << c.what << ": error " << asRoot.lastError();
    }
    ASSERT_EQ(chdir(before), 0);
    char drained[65536];
    EXPECT_GT(read(pipeEnds[0], drained, sizeof drained), 0) << "root's response in the pipe";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    close(held);
}

// ---- Capabilities that the host thread put down ------------------------------

bool Opens(const fs::path& path) {
    // An attempt to read, used as a question to the kernel: the descriptor is closed at once and
    // its number serves as the answer. False stands for a failed open of whatever cause, a missing
    // file included, so the caller must have made the file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Going back from nobody's file user id to 0 makes the kernel put every permitted
// file capability back in effect; the request must put down again what the thread had down.
TEST_F(IdentityTest, CapabilitiesTheHostThreadPutDownStayDownAfterEveryRequest) {
    const fs::path sealed = scratch / "sealed"; // root's, of mode 0: opened only by override
    host::WriteFile(sealed, "x");
    // Mode 0 denies reading even to the file's owner. Without the capabilities that override
    // permissions, root cannot open it either, which makes this file a test for them.
    ASSERT_EQ(chmod(sealed.c_str(), 0), 0);
    const fs::path response = nobodyFolder / "response.txt";
    // The two refused rows add the writing of a log record to the way through the driver. That
    // work is done as the host, so it is one more place where capabilities could come back into
    // effect.
    const struct {
        const char* what;
        Request request;
        int result;
    } cases[] = {
        {"a copy", Request::Copy(response, nobodyFolder,               source),         1},
        {"a copy refused and logged",        Request::Copy(response,    nobodyFolder, rootOnlySource), 0},
        {"a probe refused and logged",       Request::Probe(rootFolder / "probe",                             nobodyFolder),                            0 },
    };
    // Linux keeps capabilities per thread, so the requests and the checks must all run inside this
    // call. A failed ASSERT leaves just the lambda; the count of log records after it then fails
    // as well, since no request has run.
    ids::RunWithout(ids::FILE_ACCESS_CAPABILITIES, [&] {
        ASSERT_FALSE(Opens(sealed)) << "the thread opens the file before any request";
        const ids::ThreadIds before = ids::OfThisThread();
        for (const auto& c : cases) {
            Request request = As(c.request, "nobody");
            EXPECT_EQ(request.Run(), c.result) << c.what;
            // Two views of the same rule: the thread's effective set holds none of these
            // capabilities, and the kernel does in fact refuse the sealed file.
            EXPECT_EQ(ids::EffectiveCapabilities() & ids::FILE_ACCESS_CAPABILITIES, 0u) << c.what;
            EXPECT_FALSE(Opens(sealed)) << c.what;
            EXPECT_EQ(ids::OfThisThread(), before) << c.what;
        }
    });
    // Two of the three rows are refused, hence two records.
    EXPECT_EQ(LinesWith(log, "Brackwater.cpp:").size(), 2u) << "each refusal was logged";
}

// ---- Root and nobody side by side -------------------------------------------

const int ROUNDS = 1000;

// Threads count here instead of reporting each failure. One worker writes to each of these, and
// the main thread reads them after the join, so plain integers are enough.
struct Outcome {
    int wrongResults = 0;
    int wrongOwners = 0;
    int identityLeft = 0; // rounds after which the thread was not as before
};

// The threads hold references to these while they run, so the vector that stores them must not
// grow once the first thread has started.
struct Worker {
    ids::Account account;
    fs::path tempFolder; // the account's own
    Outcome outcome;
};

class IsolationTest : public IdentityTest {
  protected:
    // Even rounds probe where only root may look; odd rounds copy into the account's folder.
    void Serve(Worker* worker) const {
        // Decides what the probes should yield: granted for root, refused for nobody, in a folder
        // of mode 0700 that belongs to root.
        const bool isRoot = worker->account.uid == 0;
        // The folder's name makes the file's name unique, as in probe-temp-3; otherwise workers
        // running at the same time would meet at one path.
        const fs::path probe = privateFolder / ("probe-" + worker->tempFolder.filename().string());
        const fs::path response = worker->tempFolder / "response.txt";
        // One baseline for all rounds: a change that stays is counted again in each round after
        // it. Ids lost for good in round 10 would give 990.
        const ids::ThreadIds before = ids::OfThisThread();
        Outcome& outcome = worker->outcome;
        for (int round = 0; round < ROUNDS; ++round) {
            if (round % 2 == 0) {
                Request request =
                    As(Request::Probe(probe, worker->tempFolder), worker->account.name);
                const bool granted = request.Run() == 1;
                // Granted must equal isRoot, so both a grant to nobody and a refusal to root are
                // counted. A refusal with any code but ERROR_ACCESS_DENIED counts too, as it
                // failed for another reason than the rights.
                if (granted != isRoot || (!granted && request.lastError() != ERROR_ACCESS_DENIED))
                    ++outcome.wrongResults;
            } else {
                Request request =
                    As(Request::Copy(response, worker->tempFolder, source), worker->account.name);
                const bool copied = request.Run() == 1;
                // Read even when the request failed, since a copy that fails late can still have
                // named a temporary file that has to be removed below.
                const std::vector<std::string> lines = host::ReadLines(response);
                if (!copied || lines.size() != 2)
                    ++outcome.wrongResults;
                else if (!(OwnerOf(lines[0]) == Owner{worker->account.uid, worker->account.gid}))
                    ++outcome.wrongOwners;
                // Half the rounds copy, so without this each worker would leave 500 files in its
                // folder.
                if (!lines.empty())
                    fs::remove(lines[0]);
            }
            if (ids::OfThisThread() != before)
                ++outcome.identityLeft;
        }
    }

    // The base class does not create this folder; the test body must do so before any worker
    // starts.
    const fs::path privateFolder = scratch / "private"; // root's, 0700
};

// Eight workers serve requests as root or nobody at the same time while one thread makes none and
// watches its own ids. Folders and workers are complete before the first thread starts, and the
// counts are judged after all have been joined.
TEST_F(IsolationTest, RootAndNobodyAtOnceEachSeeOnlyTheirOwnRights) {
    MakeFolder(privateFolder, 0700, 0, 0);
    ids::Account root;
    ASSERT_TRUE(ids::FindAccount("root", &root));
    std::vector<Worker> workers;
    // Even numbers get root and odd ones nobody, four of each. Four nobody workers with 500
    // refused probes apiece make the 2000 log records expected at the end: 8 / 2 * 1000 / 2.
    for (int i = 0; i < 8; ++i) {
        const ids::Account& account = i % 2 == 0 ? root : nobody;
        const fs::path folder = scratch / ("temp-" + std::to_string(i));
        MakeFolder(folder, 0700, account.uid, account.gid);
        workers.push_back(Worker{account, folder, Outcome()});
    }
    const ids::ThreadIds mainBefore = ids::OfThisThread();

    // A thread that makes no request must never see another thread's account.
    std::atomic<bool> done{false};
    // Written by the bystander alone and read after its join, so it needs no lock. The comparison
    // adds 0 or 1 per look.
    int bystanderChanges = 0;
    std::thread bystander([&] {
        const ids::ThreadIds before = ids::OfThisThread();
        while (!done.load())
            bystanderChanges += ids::OfThisThread() != before;
    });
    // Each lambda refers to an element of the vector and not to the loop variable's own storage,
    // so the reference holds after the loop has moved on.
    std::vector<std::thread> threads;
    for (Worker& worker : workers)
        threads.emplace_back([this, &worker] { Serve(&worker); });
    for (std::thread& thread : threads)
        thread.join();
    // Set after the workers have been joined, so that the bystander watches for as long as
    // requests are being served.
    done = true;
    bystander.join();

    for (const Worker& worker : workers) {
        SCOPED_TRACE(worker.account.name + " in " + worker.tempFolder.string());
        EXPECT_EQ(worker.outcome.wrongResults, 0);
        EXPECT_EQ(worker.outcome.wrongOwners, 0);
        EXPECT_EQ(worker.outcome.identityLeft, 0);
    }
    EXPECT_EQ(bystanderChanges, 0);
    EXPECT_EQ(ids::OfThisThread(), mainBefore);
    // The workers' probes all lay here, and the granted ones must have left no file either.
    EXPECT_TRUE(host::FilesIn(privateFolder).empty());
    // Every probe that nobody was refused was logged, while other threads acted as root.
    EXPECT_EQ(LinesWith(log, "error=5 CreateFile(").size(), workers.size() / 2 * ROUNDS / 2);
}

// ---- Accounts refused before any file is touched -----------------------------

struct Refusal {
    const char* what;
    // NO_VALUE as the domain stands for none; the test of tavres then leaves out the --domain
    // option.
    std::string user, domain;
    bool privileged; // false: the request runs on a thread without the privilege
    // The driver's test compares it with the last error, and the test of tavres looks up the
    // expected message by it.
    DWORD error;
};

// A function and not a constant table, because the names of the process's own and of another
// account are found at run time. The driver and tavres are tested with the same rows and so are
// held to the same codes.
std::vector<Refusal> Refusals() {
    return {
        {"unknown account",                       UNKNOWN_ACCOUNT,         NO_VALUE,       true,  ERROR_LOGON_FAILURE },
        {"foreign domain",                        ids::OwnAccountName(),   FOREIGN_DOMAIN, true,  ERROR_NO_SUCH_DOMAIN},
        {"another account without the privilege", ids::OtherAccountName(), NO_VALUE,       false,
         ERROR_PRIVILEGE_NOT_HELD                                                                                     },
    };
}

TEST(RefusedAccountTest, TheDriverFailsWithTheLibrarysCodeAndTouchesNoFile) {
    host::ScratchFolder scratch;
    // Three refusals, each tried as a copy and as a probe, give six requests. The copy's source
    // lies outside the scratch folder, so that folder must be empty after each of them.
    for (const Refusal& refusal : Refusals())
        for (const bool copy : {true, false}) {
            SCOPED_TRACE(std::string(refusal.what) + (copy ? ", copy" : ", probe"));
            Request request = copy ? Request::Copy(scratch / "response", scratch.path(),
                                                   fs::path(BRACKWATER_SOURCE_DIR) / "README.md")
                                   : Request::Probe(scratch / "probe", scratch.path());
            request.Set(6, refusal.user).Set(7, refusal.domain).Set(8, SECRET);
            // Neither of the two answers a request gives, so a request that was not run at all
            // fails the comparison with 0.
            int result = -1;
            const auto run = [&] { result = request.Run(); };
            refusal.privileged ? run() : ids::RunWithoutPrivilege(run);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(request.lastError(), refusal.error);
            EXPECT_TRUE(host::FilesIn(scratch.path()).empty());
        }
}

// A failure of the user database itself is not an unknown account: with every
// descriptor of the process taken, asking for an account that the database
// holds fails with 4, and so does a request as nobody. In a child, whose
// descriptor table is its own; the outcomes come back through a pipe.
TEST(RefusedAccountTest, WithNoDescriptorFreeTheDatabaseFailsWith4NotAsAnUnknownAccount) {
    // Both names must exist, or the lookup could fail for the ordinary reason and the test would
    // not tell the two kinds of failure apart.
    ids::Account nobody, daemon;
    if (!ids::FindAccount("nobody", &nobody) || !ids::FindAccount("daemon", &daemon))
        GTEST_SKIP() << "the accounts nobody and daemon do not both exist";
    host::ScratchFolder scratch;
    // Loading opens files, which the child could no longer do once its table is full.
    host::LoadedDriver(); // loaded while descriptors are free
    Request request = As(Request::Probe(scratch / "probe", scratch.path()), "nobody");
    // Asks the library directly, while the request above goes through the driver, so the same
    // failure is seen at both levels.
    UserTokenRequest tokenRequest = {"daemon", nullptr, SECRET, 0, 0, "FILECOPY", 1};
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit is lowered and not raised: 1024 becomes 256, while 64 would stay 64.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256); // a table filled at once
        setrlimit(RLIMIT_NOFILE, &limit);
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        // errno is read straight after the loop, before another call can change it. The first
        // value is 1 if the last open failed because the table was full, and 0 if it failed for
        // another reason; the parent checks this before the rest.
        uint32_t outcome[5] = {errno == EMFILE};
        HANDLE token = nullptr;
        outcome[1] = static_cast<uint32_t>(TavGetImpersonateUserToken(&tokenRequest, &token));
        // Read before the request runs, because that sets a last error of its own.
        outcome[2] = GetLastError();
        outcome[3] = static_cast<uint32_t>(request.Run());
        outcome[4] = request.lastError();
        // The pipe was opened before the table was filled, so writing still works. _exit skips
        // destructors, which in this copy of the process would otherwise remove the scratch folder
        // that the parent still uses.
        _exit(write(answer[1], outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
    }
    // While the parent held this end open, a child that died without an answer would leave the
    // read below waiting for ever.
    close(answer[1]);
    uint32_t outcome[5] = {};
    // Five values of four bytes are 20 bytes, far below what a pipe passes on in one piece, so one
    // read gets the whole answer.
    const ssize_t got = read(answer[0], outcome, sizeof outcome);
    close(answer[0]);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome)) << "the child gave no answer";
    ASSERT_EQ(outcome[0], 1u) << "the child could not fill its descriptor table";
    EXPECT_EQ(outcome[1], 0u) << "a token for daemon";
    EXPECT_EQ(outcome[2], static_cast<uint32_t>(ERROR_TOO_MANY_OPEN_FILES)) << "a token for daemon";
    EXPECT_EQ(outcome[3], 0u) << "a request as nobody";
    EXPECT_EQ(outcome[4], static_cast<uint32_t>(ERROR_TOO_MANY_OPEN_FILES))
        << "a request as nobody";
    EXPECT_TRUE(host::FilesIn(scratch.path()).empty());
}

// ---- tavres ---------------------------------------------------------------

struct ToolRun {
    // The exit code, or -1 when the program did not end by itself, for example because of a
    // signal.
    int status;
    std::string out, err;
};

// Runs tavres as a child process; without the privilege, it may not gain CAP_SETUID or
// CAP_SETGID even when it runs as root.
ToolRun RunTavres(const fs::path& scratch, std::vector<std::string> arguments, bool privileged) {
    // Files instead of pipes: the child cannot block on a full pipe, and the parent can simply
    // wait before it reads. Each run truncates them, so they hold the last run's output.
    const fs::path out = scratch / "tavres.out", err = scratch / "tavres.err";
    arguments = host::ProgramCommand(BRACKWATER_BINARY_DIR "/bin/tavres", arguments);
    // These pointers lead into the strings of arguments, which must not change until execv has
    // used them. The list ends with a null pointer, as execv requires.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 126 means that the output could not be redirected and 127 that the program could
        // not be started; the tests expect 0 or 1, so both show up as failures.
        if (outFd < 0 || errFd < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
            dup2(errFd, STDERR_FILENO) < 0)
            _exit(126);
        if (!privileged) { // fails harmlessly where the process has no such capability
            // The bounding set limits what a program gains through execv, so the drop has to come
            // before that call.
            prctl(PR_CAPBSET_DROP, CAP_SETUID, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // If waitpid fails, this value stays, and WIFEXITED is false for it, so the run is reported as
    // -1 and not as a success.
    int status = -1;
    waitpid(child, &status, 0);
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, host::ReadFile(out),
                   host::ReadFile(err)};
}

TEST_F(IdentityTest, TavresWithUserActsAsThatAccount) {
    const fs::path response = nobodyFolder / "response.txt";
    const fs::path password = scratch / "password";
    host::WriteFile(password, std::string(SECRET) + "\n");
    ToolRun copy =
        RunTavres(scratch.path(),
                  {"copy", source.string(), "--temp", nobodyFolder.string(), "--response",
                   response.string(), "--user", "nobody", "--password-file", password.string()},
                  true);
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::vector<std::string> lines = host::ReadLines(response);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(OwnerOf(lines[0]), Nobody());
    EXPECT_EQ(host::ReadFile(lines[0]), host::ReadFile(source));

    ToolRun refused = RunTavres(
        scratch.path(), {"probe", (rootFolder / "probe").string(), "--user", "nobody"}, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tavres: a file cannot be created at " +
                               (rootFolder / "probe").string() + ": error 5: Access is denied.\n");
    ToolRun granted = RunTavres(
        scratch.path(), {"probe", (nobodyFolder / "probe").string(), "--user", "nobody"}, true);
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_TRUE(host::FilesIn(rootFolder).empty());
}

TEST(RefusedAccountTest, TavresReportsTheCodeAndItsMessage) {
    host::ScratchFolder scratch;
    const fs::path work = scratch / "work";
    fs::create_directory(work);
    const std::map<DWORD, std::string> messages = {
        {ERROR_LOGON_FAILURE,
         "error 1326: The user name or password is incorrect. (no such account)"},
        {ERROR_NO_SUCH_DOMAIN,
         "error 1355: The specified domain either does not exist or could not be contacted. (only "
         "this machine's accounts are known here)"                              },
        {ERROR_PRIVILEGE_NOT_HELD,
         "error 1314: A required privilege is not held by the client. (this account may not act "
         "as others)"                                                           },
    };
    for (const Refusal& refusal : Refusals()) {
        SCOPED_TRACE(refusal.what);
        std::vector<std::string> arguments = {"probe", (work / "probe").string(), "--user",
                                              refusal.user};
        if (refusal.domain != NO_VALUE)
            arguments.insert(arguments.end(), {"--domain", refusal.domain});
        const ToolRun run = RunTavres(scratch.path(), arguments, refusal.privileged);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tavres: the request cannot run as " + refusal.user + ": " +
                               messages.at(refusal.error) + "\n");
        EXPECT_TRUE(host::FilesIn(work).empty());
    }
}

} // namespace
