// SPDX-License-Identifier: MIT
// Paths built to break things: line breaks, quotes and format directives in
// names, paths longer than any buffer, a temporary folder that leads
// elsewhere, and another user's symlink where the temporary file stands.
// A path is only ever data: it is copied, logged verbatim (escaped in the
// stand-in's log, one line per record), and never taken as a format.
#include "held_response.h"
#include "logrecord.h"
#include "skips.h"
#include "syscall_faults.h"
#include "temp_folder_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

using HostilePathTest = TempFolderTest;

namespace {

namespace fs = std::filesystem;
using host::Request;

const char COPY_FORMAT[] = "CopyFile(\"%s\", \"%s\", %d)";

// Names that a careless log or a format string would choke on.
const char* const HOSTILE_NAMES[] = {
    "line\nbreak",
    "carriage\rreturn",
    "tab\tand\vvertical",
    "quote\" and 'single'",
    "%s%n%x%n%s",
    "%%%p%d%99999999s",
    "back\\slash\\n",
    "\x01\x1b[31mcontrol\x7f",
    "not-utf8-\xff\xfe",
    " spaces at both ends ",
    "CopyFile(\"forged\", \"record\", 0)\n2026-01-01T00:00:00.000Z forged",
};

std::string CopyMessage(const fs::path& source, const fs::path& tempFile) {
    return "CopyFile(\"" + source.string() + "\", \"" + tempFile.string() + "\", 0)";
}

// A path of exactly the given length, ending in a separator, that names folder itself.
std::string FolderOfLength(const fs::path& folder, size_t length) {
    std::string path = folder.string();
    while (path.size() + 2 < length)
        path += "/.";
    path.append(length - path.size(), '/');
    return path;
}

// Each hostile name copies like any other, and a missing one is logged with
// the driver's own format and the name as it is.
TEST_F(HostilePathTest, HostileSourceNamesAreCopiedAndLoggedVerbatim) {
    for (const char* name : HOSTILE_NAMES) {
        TavTestReset();
        const fs::path source = scratch / name;
        host::WriteFile(source, std::string("content of ") + name);
        Request copy = Request::Copy(response, temp, source);
        ASSERT_EQ(copy.Run(), 1) << name;
        const fs::path tempFile = OnlyTempFile();
        EXPECT_EQ(host::ReadFile(tempFile), std::string("content of ") + name);
        fs::remove(tempFile);

        const fs::path missing = scratch / (std::string("missing ") + name);
        Request failing = Request::Copy(response, temp, missing);
        EXPECT_EQ(failing.Run(), 0) << name;
        EXPECT_EQ(failing.lastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), 1u) << name;
        EXPECT_STREQ(log[0].format, COPY_FORMAT);
        EXPECT_EQ(log[0].message, CopyMessage(missing, OnlyTempFile())) << name;
        fs::remove(OnlyTempFile());
        ExpectTokensBalanced(2);
    }
}

// Folder and probe names reach their log records as data, too. A folder
// with a line break is refused before anything is made (its name could not
// stand on one line of the response), unlogged.
TEST_F(HostilePathTest, HostileFolderAndProbeNamesAreLoggedVerbatim) {
    for (const char* name : HOSTILE_NAMES) {
        TavTestReset();
        const bool breaksLine = strpbrk(name, "\r\n") != nullptr;
        const fs::path folder = scratch / (std::string("no folder ") + name);
        Request copy = Request::Copy(response, folder, scratch / "whatever");
        EXPECT_EQ(copy.Run(), 0) << name;
        EXPECT_EQ(copy.lastError(),
                  static_cast<DWORD>(breaksLine ? ERROR_INVALID_NAME : ERROR_DIRECTORY))
            << name;

        const fs::path probe = folder / name;
        Request probing = Request::Probe(probe, temp);
        EXPECT_EQ(probing.Run(), 0) << name;
        EXPECT_EQ(probing.lastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << name;

        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), breaksLine ? 1u : 2u) << name;
        if (!breaksLine) {
            EXPECT_EQ(std::string(log[0].message)
                          .rfind("GetTempFileName(\"" + folder.string() + "\", \"QRX\", 0, 0x", 0),
                      0u)
                << name;
        }
        EXPECT_EQ(std::string(log.back().message)
                      .rfind("CreateFile(\"" + probe.string() + "\", 0x40000000, 0x00000000", 0),
                  0u)
            << name;
        ExpectTokensBalanced(2);
    }
}

// Beyond the kernel's limits a path fails with 206 and leaves nothing; within
// them a long source copies, and the temporary folder may be as long as a
// 260-byte name allows, not one byte longer.
TEST_F(HostilePathTest, VeryLongPathsFailCleanlyOrWork) {
    const fs::path source = scratch / "source.txt";
    host::WriteFile(source, "short content");
    const std::string tooLong = scratch.path().string() + "/" + std::string(PATH_MAX + 10, 'p');
    const std::string longName = (scratch / std::string(NAME_MAX + 1, 'n')).string();
    const std::string overLimit = FolderOfLength(temp, 237), huge = FolderOfLength(temp, 65536);

    struct Case {
        const char* what;
        Request request;
        DWORD error;
    };
    const DWORD tooLongName = ERROR_FILENAME_EXCED_RANGE;
    Case cases[] = {
        {"source beyond PATH_MAX",      Request::Copy(response, temp,                     tooLong),                        tooLongName  },
        {"source name beyond NAME_MAX", Request::Copy(response, temp,                     longName),                       tooLongName  },
        {"source of 64 KiB",            Request::Copy(response, temp,                     std::string(65536,               's')),         tooLongName},
        {"response beyond PATH_MAX",                             Request::Copy(tooLong,                          temp, source),   tooLongName        },
        {"probe beyond PATH_MAX",                             Request::Probe(tooLong,                             temp),   tooLongName},
        {"folder a byte too long",      Request::Copy(response, overLimit,                source),
         ERROR_BUFFER_OVERFLOW},
        {"folder of 64 KiB",            Request::Copy(response, huge,                     source),                         ERROR_BUFFER_OVERFLOW                                                                                                          },
    };
    for (Case& c : cases) {
        TavTestReset();
        EXPECT_EQ(c.request.Run(), 0) << c.what;
        EXPECT_EQ(c.request.lastError(), c.error) << c.what;
        EXPECT_LE(Counts().logRecords, 1) << c.what;
        ExpectTokensBalanced(1);
        for (const fs::path& file : host::FilesIn(temp))
            EXPECT_EQ(fs::file_size(file), 0u) << c.what;
        for (const fs::path& file : host::FilesIn(temp))
            fs::remove(file);
    }

    // A folder at the limit holds a name of 259 bytes; a deep source copies.
    Request atLimit = Request::Copy(response, FolderOfLength(temp, 236), source);
    ASSERT_EQ(atLimit.Run(), 1);
    EXPECT_EQ(host::ReadLines(response)[0].size(), 259u);
    fs::remove(OnlyTempFile());
    fs::path deep = scratch.path();
    for (int i = 0; i < 12; ++i)
        deep /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(deep);
    host::WriteFile(deep / "source.txt", "deep content");
    ASSERT_EQ(Request::Copy(response, temp, deep / "source.txt").Run(), 1);
    EXPECT_EQ(host::ReadFile(OnlyTempFile()), "deep content");
}

// The host names the temporary folder: one that is a symlink to a folder
// elsewhere is followed, and the copy lands there.
TEST_F(HostilePathTest, TempFolderThatIsASymlinkElsewhereIsUsed) {
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, scratch / "link");
    host::WriteFile(scratch / "source.txt", "through the link");

    ASSERT_EQ(Request::Copy(response, scratch / "link", scratch / "source.txt").Run(), 1);
    const std::vector<std::string> lines = host::ReadLines(response);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fs::path(lines[0]).parent_path(), scratch / "link");
    const std::vector<fs::path> files = host::FilesIn(elsewhere);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), fs::path(lines[0]).filename());
    EXPECT_EQ(host::ReadFile(files[0]), "through the link");
}

#ifndef _WIN32
// Another user replaces the new temporary file by a symlink to a file of
// root's, in a folder that user may write: the copy goes into the file the
// request made, through its handle, and never follows the name. The victim
// stays as it was.
TEST_F(HostilePathTest, AnotherUsersSymlinkAtTheTemporaryNameIsNeverFollowed) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another user's symlink");
    const struct passwd* other = getpwnam("nobody");
    const fs::path victim = scratch / "victim.txt";
    host::WriteFile(victim, "root's own data");
    host::WriteFile(scratch / "source.txt", "what the attacker wants written");

    struct Case {
        const char* what;
        fs::path folder;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {
        {"a folder of the other user's", scratch / "theirs", 0755,  other->pw_uid},
        {"a sticky folder for everyone", scratch / "shared", 01777, 0            },
    };
    for (const Case& c : cases) {
        TavTestReset();
        fs::create_directory(c.folder);
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.folder.c_str(), c.owner, other->pw_gid), 0);
        HeldResponse held(scratch / "response.fifo");
        Request request =
            Request::Copy(scratch / "response.fifo", c.folder, scratch / "source.txt");
        int result = -1;
        std::thread driver([&] { result = request.Run(); });

        std::vector<fs::path> made;
        while ((made = host::FilesIn(c.folder)).empty())
            std::this_thread::yield();
        ASSERT_EQ(made.size(), 1u);
        fs::remove(made[0]);
        fs::create_symlink(victim, made[0]);
        ASSERT_EQ(lchown(made[0].c_str(), other->pw_uid, other->pw_gid), 0);
        held.Release();
        driver.join();

        EXPECT_EQ(host::ReadFile(victim), "root's own data") << c.what;
        EXPECT_EQ(fs::read_symlink(made[0]), victim) << c.what;
        EXPECT_EQ(result, 1) << c.what << ": error " << request.lastError();
        EXPECT_EQ(Counts().logRecords, 0) << c.what;
        ExpectTokensBalanced(1);
    }
}

// What another account may have put at a response or probe path in a sticky
// folder that everyone may write: its symlink is never followed and its file,
// or a hard link to a file of root's, never opened for writing (5, the
// victim as it was), whatever the kernel's own protections are set to. The
// rule holds for a symlink that stands for a folder on the path and for one
// on the path that another symlink leads to, and the same whether the kernel
// resolves a path in one call or the layer goes component by component (a
// kernel or sandbox without openat2). A symlink of the request's own account
// or of the folder's owner is followed, and outside such folders nothing
// changes.
TEST_F(HostilePathTest, OtherAccountsLinksAndFilesInAStickyFolderAreRefused) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's files");
    const struct passwd* other = getpwnam("nobody");
    const fs::path victim = scratch / "victim.txt";
    const fs::path source = scratch / "source.txt";
    host::WriteFile(source, "what the attacker wants written");
    enum Planted { SYMLINK, FILE, HARD_LINK, FOLDER_SYMLINK };
    enum Folder { STICKY_ROOTS, STICKY_THEIRS, PLAIN_THEIRS };
    enum Named {
        PLANTED,
        BEHIND_ROOTS_LINK
    }; // the path names the planted entry, or root's link to it
    struct Case {
        const char* what;
        Folder folder;
        Planted planted;
        bool theirs; // planted by the other account, else by root, the request's account
        bool probe;
        Named named;
        int result;
    } cases[] = {
        {"their symlink",                         STICKY_ROOTS,  SYMLINK,        true,  false, PLANTED,           0},
        {"their symlink, probed",                 STICKY_ROOTS,  SYMLINK,        true,  true,  PLANTED,           0},
        {"their file",                            STICKY_ROOTS,  FILE,           true,  false, PLANTED,           0},
        {"their file, probed",                    STICKY_ROOTS,  FILE,           true,  true,  PLANTED,           0},
        {"a hard link to root's file",            STICKY_ROOTS,  HARD_LINK,      false, false, PLANTED,           0},
        {"a hard link to root's file, probed",    STICKY_ROOTS,  HARD_LINK,      false, true,  PLANTED,           0},
        {"their symlink as a folder",             STICKY_ROOTS,  FOLDER_SYMLINK, true,  false, PLANTED,           0},
        {"their symlink as a folder, probed",     STICKY_ROOTS,  FOLDER_SYMLINK, true,  true,  PLANTED,           0},
        {"root's link to their symlink",          STICKY_ROOTS,  SYMLINK,        true,  false, BEHIND_ROOTS_LINK, 0},
        {"root's link through their folder link", STICKY_ROOTS,  FOLDER_SYMLINK, true,  false,
         BEHIND_ROOTS_LINK,                                                                                       0},
        {"the request's own symlink",             STICKY_ROOTS,  SYMLINK,        false, false, PLANTED,           1},
        {"the request's own symlink as a folder", STICKY_ROOTS,  FOLDER_SYMLINK, false, false,
         PLANTED,                                                                                                 1},
        {"the folder owner's symlink",            STICKY_THEIRS, SYMLINK,        true,  false, PLANTED,           1},
        {"the folder owner's folder link",        STICKY_THEIRS, FOLDER_SYMLINK, true,  false,
         BEHIND_ROOTS_LINK,                                                                                       1},
        {"their symlink outside sticky",          PLAIN_THEIRS,  SYMLINK,        true,  false, PLANTED,           1},
        {"their folder link outside sticky",      PLAIN_THEIRS,  FOLDER_SYMLINK, true,  false,
         BEHIND_ROOTS_LINK,                                                                                       1},
    };
    faults::Injector injector;
    int number = 0;
    for (const bool oneCall : {true, false}) {
        for (const Case& c : cases) {
            const std::string what =
                std::string(c.what) + (oneCall ? "" : ", resolved component by component");
            TavTestReset();
            injector.Reset();
            if (!oneCall)
                injector.Plan({faults::Call::openat2, 1}, faults::Fault::FailingFromNowOn(ENOSYS));
            const fs::path folder = scratch / ("folder" + std::to_string(number++));
            fs::create_directory(folder);
            ASSERT_EQ(chmod(folder.c_str(), c.folder == PLAIN_THEIRS ? 0755 : 01777), 0);
            ASSERT_EQ(chown(folder.c_str(), c.folder == STICKY_ROOTS ? 0 : other->pw_uid, 0), 0);
            host::WriteFile(victim, "root's own data");
            const fs::path planted = folder / "planted";
            fs::path target = planted;
            if (c.planted == SYMLINK)
                fs::create_symlink(victim, planted);
            else if (c.planted == HARD_LINK)
                fs::create_hard_link(victim, planted);
            else if (c.planted == FOLDER_SYMLINK) {
                fs::create_directory_symlink(victim.parent_path(), planted);
                target = planted / victim.filename();
            } else
                host::WriteFile(planted, "their own data");
            if (c.theirs) {
                ASSERT_EQ(lchown(planted.c_str(), other->pw_uid, other->pw_gid), 0);
            }
            fs::path named = target;
            if (c.named == BEHIND_ROOTS_LINK) {
                named = scratch / ("roots-link" + std::to_string(number));
                fs::create_symlink(target, named);
            }
            const std::string before = host::ReadFile(target);

            Request request =
                c.probe ? Request::Probe(named, temp) : Request::Copy(named, temp, source);
            EXPECT_EQ(request.Run(), c.result) << what;
            if (c.result == 0) {
                EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
                EXPECT_EQ(host::ReadFile(target), before) << what;
                EXPECT_EQ(host::ReadFile(victim), "root's own data") << what;
                EXPECT_TRUE(host::FilesIn(temp).empty()) << what;
                EXPECT_EQ(Counts().logRecords, c.probe ? 1 : 0) << what;
            } else {
                EXPECT_EQ(host::ReadLines(victim).size(), 2u) << what << ": the link was followed";
                fs::remove(OnlyTempFile());
            }
            EXPECT_GT(injector.CountOf(faults::Call::openat2), 0u) << what;
            ExpectTokensBalanced(1);
        }
    }
}

// A host's own links in the process file system lead where they lead: a
// response named by /proc/self/fd/N or /dev/fd/N (a folder link to the
// former) reaches the host's pipe, whether the kernel resolves the path in
// one call or the layer goes component by component.
TEST_F(HostilePathTest, ResponseThroughTheProcessFileSystemReachesTheHostsPipe) {
    host::WriteFile(scratch / "source.txt", "content");
    faults::Injector injector;
    for (const bool oneCall : {true, false}) {
        for (const char* folder : {"/proc/self/fd/", "/dev/fd/"}) {
            const std::string what =
                std::string(folder) + (oneCall ? "" : ", component by component");
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            injector.Reset();
            if (!oneCall)
                injector.Plan({faults::Call::openat2, 1}, faults::Fault::FailingFromNowOn(ENOSYS));
            Request request =
                Request::Copy(folder + std::to_string(ends[1]), temp, scratch / "source.txt");
            EXPECT_EQ(request.Run(), 1) << what << ": error " << request.lastError();
            close(ends[1]);
            std::string lines;
            char buffer[512];
            for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
                lines.append(buffer, static_cast<size_t>(got));
            close(ends[0]);
            const fs::path made = OnlyTempFile();
            EXPECT_EQ(lines, made.string() + "\nFileCopy.txt\n") << what;
            fs::remove(made);
        }
    }
}

// The stand-in's log, as the built tavres writes it with the real TavCommon.
class StandInLogTest : public HostilePathTest {
  protected:
    // Runs "tavres --log LOG request -- ENTRIES..." with the entries as they are.
    int RunTavres(const std::vector<std::string>& entries) {
        std::vector<std::string> words = host::ProgramCommand(
            BRACKWATER_BINARY_DIR "/bin/tavres", {"--log", log.string(), "request", "--"});
        words.insert(words.end(), entries.begin(), entries.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    std::vector<std::string> CopyEntries(const fs::path& source) {
        return {response.string(),
                temp.string(),
                "1",
                source.string(),
                host::NO_VALUE,
                host::NO_VALUE,
                host::NO_VALUE,
                host::NO_VALUE,
                "0",
                "0"};
    }

    const fs::path log = scratch / "tavcommon.log";
};

// Each failed request is one line of the log, whatever its path holds, and
// the line gives the path back exactly once its escapes are undone.
TEST_F(StandInLogTest, EachRecordIsOneLineWithThePathFaithfullyEscaped) {
    std::vector<fs::path> sources;
    for (const char* name : HOSTILE_NAMES)
        sources.push_back(scratch / (std::string("missing ") + name));
    fs::path deep = scratch.path();
    for (int i = 0; i < 16; ++i)
        deep /= std::string(250, static_cast<char>('a' + i));
    sources.push_back(deep);
    for (const fs::path& source : sources) {
        ASSERT_EQ(RunTavres(CopyEntries(source)), 1) << source;
        const fs::path tempFile = OnlyTempFile();
        std::vector<std::string> lines = host::ReadLines(log);
        ASSERT_EQ(lines.size(), 1u) << source;
        for (unsigned char c : lines[0])
            EXPECT_FALSE(c < 0x20 || c == 0x7F) << "a control byte in the record " << lines[0];
        // Read back by the record's own module, its escapes undone.
        tavlog::Record record;
        ASSERT_TRUE(tavlog::ParseRecord(lines[0], &record)) << lines[0];
        EXPECT_EQ(record.message, CopyMessage(source, tempFile));
        fs::remove(tempFile);
        fs::remove(log);
    }
}
#endif

} // namespace
