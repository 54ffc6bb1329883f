// SPDX-License-Identifier: MIT
// tavres as a person runs it: the built tool in a process of its own, with
// the built driver and the real common library of this machine beside it.
#include "driver_host.h"
#include "file_checks.h"
#include "skips.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using host::NO_VALUE;

struct Result {
    int status; // the exit status; -1 when the tool did not exit by itself
    std::string out, err;
};

class TavresTest : public ::testing::Test {
  protected:
    TavresTest() {
        fs::create_directory(tmpdir);
        fs::create_directory(temp);
        host::WriteFile(source, "the source's content\n\x01\xff");
    }

    // Starts tavres with these arguments; the log goes where the tool says, $TMPDIR is our own.
    // Standard error is a file, or with onTerminal the pseudo-terminal `terminal`.
    pid_t Start(const std::vector<std::string>& arguments) {
        std::vector<std::string> texts = host::ProgramCommand(TAVRES_PATH, arguments);
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(&text[0]);
        argv.push_back(nullptr);

        // The environment without the settings that the test gives: one value each.
        std::vector<std::string> given = {"TAVCOMMON_LOG=", "TMPDIR="};
        for (const std::string& setting : extraSettings)
            given.push_back(setting.substr(0, setting.find('=') + 1));
        std::vector<std::string> settings;
        for (char** setting = environ; *setting != nullptr; ++setting) {
            bool replaced = false;
            for (const std::string& name : given)
                replaced = replaced || strncmp(*setting, name.c_str(), name.size()) == 0;
            if (!replaced)
                settings.push_back(*setting);
        }
        if (!tmpdirValue.empty())
            settings.push_back("TMPDIR=" + tmpdirValue);
        settings.insert(settings.end(), extraSettings.begin(), extraSettings.end());
        std::vector<char*> envp;
        for (std::string& setting : settings)
            envp.push_back(&setting[0]);
        envp.push_back(nullptr);

        const fs::path out = scratch / "stdout", err = scratch / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, standardInput.c_str(), O_RDONLY, 0);
        if (standardOutputClosed)
            posix_spawn_file_actions_addclose(&actions, 1);
        else
            posix_spawn_file_actions_addopen(
                &actions, 1, standardOutput.empty() ? out.c_str() : standardOutput.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC, 0600);
        fs::remove(err);
        if (standardErrorClosed)
            posix_spawn_file_actions_addclose(&actions, 2);
        else if (onTerminal)
            posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        pid_t child = -1;
        const int spawned =
            posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? child : -1;
    }

    // Waits for the tool; standard error is the file's, or what the terminal received.
    Result Finish(pid_t child) {
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return {-1, "", "cannot run " TAVRES_PATH};
        const std::string err = onTerminal ? ReadTerminal() : host::ReadFile(scratch / "stderr");
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, host::ReadFile(scratch / "stdout"),
                err};
    }

    Result Tavres(const std::vector<std::string>& arguments) { return Finish(Start(arguments)); }

    // A pseudo-terminal for the tool's standard error; its other end stays with the test.
    void OpenTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        terminal = ptsname(master);
        onTerminal = true;
    }

    std::string ReadTerminal() {
        std::string text;
        char buffer[4096];
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }

    ~TavresTest() override {
        if (master >= 0)
            close(master);
    }

    // A source of 30 small extents far apart, each one call of the kernel's copy, which the
    // slow-copy library makes wait: its copy takes three seconds.
    fs::path SlowSource() {
        const fs::path slow = scratch / "slow.bin";
        const int fd = open(slow.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string extent(4096, 'x');
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(pwrite(fd, extent.data(), extent.size(), static_cast<off_t>(i) << 20),
                      static_cast<ssize_t>(extent.size()));
        close(fd);
        const char* asan = getenv("ASAN_OPTIONS");
        // Under an emulator (qemu-user) the library is the program's, not the emulator's own.
        const bool emulated = host::ProgramCommand(TAVRES_PATH).size() > 1;
        extraSettings = {std::string(emulated ? "QEMU_SET_ENV=" : "") +
                             "LD_PRELOAD=" SLOW_COPY_PATH,
                         std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                             (asan != nullptr ? std::string(":") + asan : "")};
        return slow;
    }

    // A command line, split at blanks, with the test's own paths for these words.
    std::vector<std::string> Words(const std::string& line) const {
        const std::pair<std::string, std::string> places[] = {
            {"SOURCE",   source.string()                    },
            {"TEMP",     temp.string()                      },
            {"MISSING",  (scratch / "missing").string()     },
            {"NOFOLDER", (scratch / "no").string()          },
            {"RESPONSE", (scratch / "response.txt").string()},
            {"NONE",     NO_VALUE                           },
        };
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word; words.push_back(word))
            for (const auto& [name, path] : places)
                if (word.rfind(name, 0) == 0)
                    word = path + word.substr(name.size());
        return words;
    }

    host::ScratchFolder scratch;
    const fs::path tmpdir = scratch / "tmpdir";
    std::string tmpdirValue = tmpdir.string();
    fs::path standardInput = "/dev/null";
    fs::path standardOutput;                // empty: a file of the test's, which Finish reads
    bool standardOutputClosed = false;      // the tool starts without descriptor 1
    bool standardErrorClosed = false;       // the tool starts without descriptor 2
    std::vector<std::string> extraSettings; // more of the tool's environment
    bool onTerminal = false;                // standard error is the pseudo-terminal
    int master = -1;
    std::string terminal;
    const fs::path temp = scratch / "temp";
    const fs::path source = scratch / "report.bin";
    const fs::path log = scratch / "tav.log";
};

// The response's first line: a new file QRX<16 hexadecimal digits>.TMP in the folder.
std::regex TempFileIn(const fs::path& folder) {
    return std::regex(folder.string() + "/QRX[0-9A-F]{16}\\.TMP");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start)); // an unended last line
    return lines;
}

TEST_F(TavresTest, CopyPrintsOnlyTheTwoResponseLines) {
    const Result run = Tavres({"copy", source.string(), "--temp", temp.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const fs::path copy = OnlyFileIn(temp);
    EXPECT_EQ(run.out, copy.string() + "\nFileCopy.txt\n");
    EXPECT_TRUE(std::regex_match(copy.string(), TempFileIn(temp))) << copy;
    EXPECT_EQ(host::ReadFile(copy), host::ReadFile(source));
}

TEST_F(TavresTest, CopyTakesTheTemporaryFolderFromTheEnvironment) {
    struct Case {
        std::string tmpdir; // empty: unset
        fs::path folder;
    } cases[] = {
        {tmpdir.string(), tmpdir},
        {"",              "/tmp"}
    };
    for (const Case& c : cases) {
        tmpdirValue = c.tmpdir;
        const Result run = Tavres({"copy", source.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_TRUE(std::regex_match(lines[0], TempFileIn(c.folder))) << lines[0];
        EXPECT_EQ(host::ReadFile(lines[0]), host::ReadFile(source));
        fs::remove(lines[0]);
    }
}

TEST_F(TavresTest, ResponseFileTakesTheResponseAndStandardOutputStaysEmpty) {
    const fs::path response = scratch / "response.txt";
    host::WriteFile(response, "an old response, longer than the new one will be............\n");
    const Result run =
        Tavres({"copy", source.string(), "--temp", temp.string(), "--response", response.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const fs::path copy = OnlyFileIn(temp);
    EXPECT_EQ(host::ReadFile(response), copy.string() + "\nFileCopy.txt\n");
    EXPECT_EQ(host::ReadFile(copy), host::ReadFile(source));
}

// A failed request's one line names the step that failed and its path, then the
// driver's code and its text, and for the common codes a hint. What a failed copy
// made is gone afterwards.
TEST_F(TavresTest, FailedRequestsSayWhichStepFailedWhereAndExitWithOne) {
    const std::string tempFile = temp.string() + "/QRX[0-9A-F]{16}\\.TMP";
    const struct {
        std::string line, reason; // the reason a pattern, after "tavres: "
    } cases[] = {
        {"copy MISSING --temp TEMP",                                        "the source MISSING cannot be copied into " + tempFile +
                                         ": error 2: The system cannot find the file specified\\."},
        {"copy SOURCE --temp MISSING",
         "no temporary file can be made in MISSING: error 267: The directory name is invalid\\."                                      },
        {"copy SOURCE --temp TEMP --user no-such-account-here",
         "the request cannot run as no-such-account-here: error 1326: The user name or password "
         "is incorrect\\. \\(no such account\\)"                                                                                      },
        {"copy SOURCE --temp TEMP --response SOURCE",
         "the response SOURCE cannot be written: error 32: The process cannot access the file "
         "because it is being used by another process\\. \\(the response is the source\\)"                                            },
        {"copy SOURCE --temp TEMP --response NOFOLDER/response",
         "the response NOFOLDER/response cannot be written: error 3: The system cannot find the "
         "path specified\\."                                                                                                          },
        {"probe NOFOLDER/file",
         "a file cannot be created at NOFOLDER/file: error 3: The system cannot find the path "
         "specified\\."                                                                                                               },
        {"probe /dev/null",
         "a file cannot be created at /dev/null: error 5: Access is denied\\. \\(it is a "
         "device, not a file\\)"                                                                                                      },
 // What stands there is said where the code alone would mislead.
        {"probe TEMP",
         "a file cannot be created at TEMP: error 5: Access is denied\\. \\(it is a folder\\)"                                        },
        {"copy TEMP --temp TEMP",                                           "the source TEMP cannot be copied into " + tempFile +
                                      ": error 5: Access is denied\\. \\(it is a folder\\)"          },
        {"request RESPONSE null 1 SOURCE NONE NONE NONE NONE 0 0 --null 2",
         "FILECOPY request failed: error 87: The parameter is incorrect\\."                                                           },
 // After "--" an entry that looks like an option is an entry: here a missing source.
        {"request -- RESPONSE TEMP 1 --source NONE NONE NONE NONE 0 0",
         "FILECOPY request failed: error 2: The system cannot find the file specified\\."                                             },
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = Words(c.line);
        arguments.insert(arguments.begin() + 1, {"--log", log.string()});
        std::string reason;
        for (const std::string& word : Words(c.reason))
            reason += (reason.empty() ? "" : " ") + word;
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, 1) << c.line;
        EXPECT_TRUE(std::regex_match(run.err, std::regex("tavres: " + reason + "\n")))
            << c.line << "\n"
            << run.err;
        EXPECT_EQ(run.out, "") << c.line;
        if (c.line.rfind("request", 0) != 0) { // a raw request's files are the caller's
            EXPECT_TRUE(host::FilesIn(temp).empty()) << c.line;
        }
    }
    EXPECT_EQ(host::ReadFile(source), "the source's content\n\x01\xff"); // even as the response
}

// Names in a message are escaped as the log's records escape them: a line feed in a name
// never splits the one line of a failure. A line end in the temporary folder's name is
// named as what fails the copy.
TEST_F(TavresTest, NamesInMessagesAreEscapedAndALineEndInTheFolderIsNamed) {
    const std::string odd = (scratch / "missing\nname").string();
    const Result missing = Tavres({"copy", odd, "--temp", temp.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(std::regex_match(missing.err,
                                 std::regex("tavres: the source " + scratch.path().string() +
                                            "/missing\\\\x0aname cannot be copied into [^\n]+\n")))
        << missing.err;
    const std::string folder = (scratch / "a\nb").string();
    const Result lineEnd = Tavres({"copy", source.string(), "--temp", folder});
    EXPECT_EQ(lineEnd.status, 1);
    EXPECT_EQ(lineEnd.err, "tavres: no temporary file can be made in " + scratch.path().string() +
                               "/a\\x0ab: error 123: The filename, directory name, or volume "
                               "label syntax is incorrect. (a line end in the folder's name "
                               "would break the response)\n");
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

// A temporary folder given relative to the current folder is passed as a full path, so that
// the response names the copy by its full path.
TEST_F(TavresTest, ARelativeTemporaryFolderGivesAFullPathInTheResponse) {
    const std::string relative = fs::relative(temp).string() + "/./";
    const Result run = Tavres({"copy", source.string(), "--temp", relative});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0][0], '/') << lines[0];
    EXPECT_EQ(lines[0].find("/./"), std::string::npos) << lines[0];
    EXPECT_TRUE(fs::equivalent(lines[0], OnlyFileIn(temp))) << lines[0];
}

// A response file of another account in a sticky world-writable folder cannot be written, whoever
// runs the request: the hint says so. (As root, with the account nobody.)
TEST_F(TavresTest, AnotherAccountsResponseInASharedFolderIsNamedAsSuch) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to run a request as nobody");
    const fs::path shared = scratch / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(scratch.path(), fs::perms::all);
    const fs::path response = shared / "response.txt";
    host::WriteFile(response, "");
    fs::permissions(response, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    const Result run = Tavres({"copy", source.string(), "--user", "nobody", "--temp",
                               shared.string(), "--response", response.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tavres: the response " + response.string() +
                           " cannot be written: error 5: Access is denied. (another account's "
                           "file in a sticky world-writable folder)\n");
}

// The driver's record goes to the log as it was written; the failed copy's file, which it
// names, is removed, unless --keep keeps it and prints its response.
TEST_F(TavresTest, LogFileReceivesTheRecordOfAFailedCopyWhoseFileIsGoneUnlessKept) {
    const std::string missing = (scratch / "missing").string();
    for (const bool keep : {false, true}) {
        fs::remove(log);
        std::vector<std::string> arguments = {"copy",        missing, "--temp",
                                              temp.string(), "--log", log.string()};
        if (keep)
            arguments.push_back("--keep");
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> records = Lines(host::ReadFile(log));
        ASSERT_EQ(records.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(records[0], match,
                                      std::regex(" Brackwater\\.cpp:[0-9]+ error=2 CopyFile\\(\"" +
                                                 missing + "\", \"(" + temp.string() +
                                                 "/QRX[0-9A-F]{16}\\.TMP)\", 0\\)$")))
            << records[0];
        const std::string copy = match[1];
        EXPECT_EQ(fs::exists(copy), keep) << copy;
        EXPECT_EQ(run.out, keep ? copy + "\nFileCopy.txt\n" : "");
        EXPECT_NE(run.err.find(copy), std::string::npos) << run.err; // the reason names it
        struct stat status {};
        ASSERT_EQ(stat(log.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        fs::remove(copy);
    }
    EXPECT_TRUE(host::FilesIn(tmpdir).empty()); // no private folder left behind
}

// A copy that fails before its response is written leaves the response file as an
// earlier request wrote it: the file that it names is not this copy's and stays.
TEST_F(TavresTest, AFailedCopyLeavesTheFileThatAnEarlierResponseNames) {
    const fs::path earlier = temp / "QRX0123456789ABCDEF.TMP", response = scratch / "response.txt";
    host::WriteFile(earlier, "an earlier copy");
    host::WriteFile(response, earlier.string() + "\nFileCopy.txt\n");
    const fs::path loop = scratch / "loop"; // its look fails before the response is emptied
    fs::create_symlink(loop, loop);
    const Result run =
        Tavres({"copy", loop.string(), "--temp", temp.string(), "--response", response.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(fs::exists(earlier)) << run.err;
    EXPECT_EQ(run.err.find("removed"), std::string::npos) << run.err;
}

// A log that cannot be opened is an error before the request, which then never runs.
TEST_F(TavresTest, LogThatCannotBeOpenedFailsBeforeTheRequest) {
    const fs::path nowhere = scratch / "no" / "tav.log";
    const Result run =
        Tavres({"copy", source.string(), "--temp", temp.string(), "--log", nowhere.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tavres: the log " + nowhere.string() +
                           " cannot be opened: No such file or directory\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

// Without a log file a failure is one line of tavres's own; with --verbose the record goes
// to the standard error that the tool started with; when it started without one, nowhere:
// not into the response file, which could otherwise take descriptor 2.
TEST_F(TavresTest, WithoutALogTheRecordGoesToTheStartsStandardErrorOrNowhere) {
    const fs::path response = scratch / "response.txt";
    const std::string missing = (scratch / "missing").string();
    const Result plain =
        Tavres({"copy", missing, "--temp", temp.string(), "--response", response.string()});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(Lines(plain.err).size(), 1u) << plain.err;
    EXPECT_EQ(plain.err.rfind("tavres: the source " + missing + " cannot be copied into ", 0), 0u)
        << plain.err;
    for (const bool closed : {false, true}) {
        standardErrorClosed = closed;
        const Result run = Tavres(
            {"copy", missing, "--temp", temp.string(), "--response", response.string(), "-v"});
        EXPECT_EQ(run.status, 1) << closed;
        const std::vector<std::string> lines = host::ReadLines(response);
        ASSERT_EQ(lines.size(), 2u) << closed;
        EXPECT_TRUE(std::regex_match(lines[0], TempFileIn(temp))) << lines[0];
        EXPECT_EQ(lines[1], "FileCopy.txt");
        EXPECT_TRUE(host::FilesIn(temp).empty()) << closed; // the failed copy's file is gone
        const std::vector<std::string> err = Lines(run.err);
        if (closed) {
            EXPECT_TRUE(err.empty()) << run.err;
        } else {
            ASSERT_GE(err.size(), 2u) << run.err;
            EXPECT_NE(err[0].find(" error=2 CopyFile(\"" + missing + "\""), std::string::npos)
                << err[0];
        }
    }
    // Started without descriptor 2 and with a log: the log, which could take descriptor 2,
    // holds the record only, never the tool's own reason line.
    standardErrorClosed = true;
    const Result logged = Tavres({"copy", missing, "--temp", temp.string(), "--log", log.string()});
    EXPECT_EQ(logged.status, 1);
    const std::vector<std::string> records = Lines(host::ReadFile(log));
    ASSERT_EQ(records.size(), 1u) << host::ReadFile(log);
    EXPECT_NE(records[0].find(" error=2 CopyFile(\"" + missing + "\""), std::string::npos);
}

TEST_F(TavresTest, PasswordFromItsFileAppearsNowhere) {
    const std::string own = getpwuid(geteuid())->pw_name;
    const fs::path passwordFile = scratch / "password";
    host::WriteFile(passwordFile, "Secret-First-Line\r\nSecret-Second-Line\n");
    const std::string missing = (scratch / "missing").string();
    const std::vector<std::string> sources = {source.string(), missing};
    for (const std::string& from : sources) {
        const Result run =
            Tavres({"copy", from, "--temp", temp.string(), "--user", own, "--password-file",
                    passwordFile.string(), "--log", log.string()});
        EXPECT_EQ(run.status, from == missing ? 1 : 0) << run.err;
        const std::string everything = run.out + run.err + host::ReadFile(log);
        EXPECT_EQ(everything.find("Secret"), std::string::npos) << everything;
    }
    EXPECT_FALSE(host::ReadFile(log).empty()); // the failure was logged, without it

    // A password file that cannot be read fails with the reason, before the request; a FIFO
    // is refused at once, never waited on.
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string file, reason;
    } unreadable[] = {
        {missing,                 "No such file or directory"},
        {scratch.path().string(), "Is a directory"           },
        {fifo.string(),           "it is not a plain file"   },
        {"/dev/zero",             "it is not a plain file"   },
    };
    for (const auto& c : unreadable) {
        const Result run = Tavres({"copy", source.string(), "--temp", temp.string(), "--user", own,
                                   "--password-file", c.file});
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_EQ(run.err,
                  "tavres: the password file " + c.file + " cannot be read: " + c.reason + "\n");
    }
    EXPECT_EQ(host::FilesIn(temp).size(), 1u); // only the first request's copy
    EXPECT_TRUE(host::FilesIn(tmpdir).empty());
}

// A password file is judged as the account that runs tavres: another account's symlink in
// a sticky world-writable folder is not followed to a file that only root may read. (As
// root, with the account nobody.)
TEST_F(TavresTest, AnotherAccountsSymlinkIsNoPasswordFile) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant a symlink of nobody's");
    const fs::path shared = scratch / "shared", secret = scratch / "secret";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    host::WriteFile(secret, "root's own\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = shared / "password";
    fs::create_symlink(secret, link);
    ASSERT_EQ(lchown(link.c_str(), getpwnam("nobody")->pw_uid, getpwnam("nobody")->pw_gid), 0);
    const Result run = Tavres({"probe", (scratch / "probe").string(), "--user", "root",
                               "--password-file", link.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tavres: the password file " + link.string() +
                           " cannot be read: Permission denied\n");
}

std::string Hex(const std::string& text) {
    std::string hex;
    char byte[3];
    for (unsigned char c : text) {
        snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return hex;
}

// What the common library receives as the password is the file's first line, byte for
// byte, without its line end: the test TavCommon, bound to the driver in the tool's
// process, writes down each token request it gets.
TEST_F(TavresTest, PasswordReachesTheCommonLibraryAsTheFilesFirstLine) {
    const fs::path requests = scratch / "token-requests";
    extraSettings = {"LD_LIBRARY_PATH=" BRACKWATER_BINARY_DIR "/lib/testdouble",
                     "TAVTEST_TOKEN_REQUESTS=" + requests.string()};
    const std::string longest(1023, 'p');
    const struct {
        const char* what;
        std::string file, password;
    } cases[] = {
        {"CR LF and a second line", "Secret\r\nsecond\r\n", "Secret"       },
        {"LF and a second line",    "Secret\nsecond",       "Secret"       },
        {"no line end",             "Secret",               "Secret"       },
        {"a lone CR",               "Secret\rsecond",       "Secret"       },
        {"blanks kept",             " a b\t\n",             " a b\t"       },
        {"an empty first line",     "\nsecond\n",           ""             },
        {"an empty file",           "",                     ""             },
        {"the longest line",        longest + "\n",         longest        },
        {"bytes above 0x7F",        "\xc3\xa9t\xe9\n",      "\xc3\xa9t\xe9"},
    };
    for (const auto& c : cases) {
        fs::remove(requests);
        const fs::path passwordFile = scratch / "password";
        host::WriteFile(passwordFile, c.file);
        const Result run = Tavres({"probe", (scratch / "probe").string(), "--user", "someone",
                                   "--password-file", passwordFile.string()});
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_EQ(host::ReadFile(requests),
                  "=" + Hex("someone") + " null =" + Hex(c.password) + "\n")
            << c.what;
    }
    // "-" is standard input.
    fs::remove(requests);
    host::WriteFile(scratch / "input", "From-Standard-Input\nmore\n");
    standardInput = scratch / "input";
    const Result fromInput = Tavres(
        {"probe", (scratch / "probe").string(), "--user", "someone", "--password-file", "-"});
    EXPECT_EQ(fromInput.status, 0) << fromInput.err;
    EXPECT_EQ(host::ReadFile(requests),
              "=" + Hex("someone") + " null =" + Hex("From-Standard-Input") + "\n");
    standardInput = "/dev/null";
    // A first line longer than the tool takes is refused, not cut.
    host::WriteFile(scratch / "password", std::string(1024, 'p'));
    fs::remove(requests);
    const Result tooLong = Tavres({"probe", (scratch / "probe").string(), "--user", "someone",
                                   "--password-file", (scratch / "password").string()});
    EXPECT_EQ(tooLong.status, 1) << tooLong.err;
    EXPECT_EQ(tooLong.err, "tavres: the password file " + (scratch / "password").string() +
                               " cannot be read: its first line is longer than 1023 bytes\n");
    EXPECT_FALSE(fs::exists(requests));
}

TEST_F(TavresTest, RawRequestRunsTheVectorAsGiven) {
    const fs::path response = scratch / "response.txt";
    const std::vector<std::string> entries = {
        response.string(), temp.string(), "1", source.string(), NO_VALUE, NO_VALUE, NO_VALUE,
        NO_VALUE,          "0",           "0"};
    std::vector<std::string> arguments = {"request"};
    arguments.insert(arguments.end(), entries.begin(), entries.end());
    const Result toFile = Tavres(arguments);
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(host::ReadLines(response).size(), 2u);

    // A null response file: the response goes to standard output.
    arguments.insert(arguments.end(), {"--null", "1"});
    const Result toOutput = Tavres(arguments);
    EXPECT_EQ(toOutput.status, 0) << toOutput.err;
    const std::vector<std::string> lines = Lines(toOutput.out);
    ASSERT_EQ(lines.size(), 2u) << toOutput.out;
    EXPECT_EQ(lines[1], "FileCopy.txt");
    EXPECT_EQ(host::FilesIn(temp).size(), 2u);
}

TEST_F(TavresTest, NameAndUsageAreTheDriversTexts) {
    const Result name = Tavres({"name"});
    EXPECT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(name.out, "FILECOPY\n");
    const Result usage = Tavres({"usage"});
    EXPECT_EQ(usage.status, 0) << usage.err;
    EXPECT_EQ(usage.out, "QRX Tavrel Resource Driver 'FILECOPY'\n"
                         "Get FileCopy.txt \n"
                         "Usage : Brackwater.so <Response File Name> <Temporary Folder Path>\n");
}

// Each wrong command line: exit status 2, one line that says what is wrong and where to
// read more, nothing on standard output, and no request made.
TEST_F(TavresTest, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
    const std::string S = source.string(), T = temp.string();
    auto request = [](std::vector<std::string> more) {
        std::vector<std::string> words = {"request", "1", "2", "3", "4", "5",
                                          "6",       "7", "8", "9", "10"};
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    const struct {
        std::vector<std::string> arguments;
        std::string problem;
    } cases[] = {
        {{},                                                       "no command given"                           },
        {{"copy"},                                                 "wrong number of arguments for copy"         },
        {{"copy", "a", "b"},                                       "wrong number of arguments for copy"         },
        {{"name", "extra"},                                        "wrong number of arguments for name"         },
        {{"request", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
         "wrong number of arguments for request"                                                                },
        {{"rename"},                                               "unknown command rename"                     },
        {{"copy", S, "--bogus", "value"},                          "unknown option --bogus"                     },
        {{"copy", S, "--bogus"},                                   "unknown option --bogus"                     },
        {{"copy", S, "-x"},                                        "unknown option -x"                          },
        {{"copy", S, "-hV"},                                       "unknown option -hV"                         },
        {{"copy", S, "--temp"},                                    "missing value for --temp"                   },
        {{"copy", S, "--keep=yes"},                                "--keep takes no value"                      },
        {{"copy", S, "--user", ""},                                "an empty value for --user"                  },
        {{"copy", S, "--user="},                                   "an empty value for --user"                  },
        {{"copy", S, "--temp", ""},                                "an empty value for --temp"                  },
        {{"copy", S, "--response="},                               "an empty value for --response"              },
        {{"copy", S, "--log", ""},                                 "an empty value for --log"                   },
        {{"copy", S, "--password-file", ""},                       "an empty value for --password-file"         },
        {{"copy", S, "--driver", ""},                              "an empty value for --driver"                },
        {{"copy", S, "--logon-type", "abc"},
         "not a number from 0 to 2147483647 for --logon-type: abc"                                              },
        {{"copy", S, "--logon-type", "99999999999999"},
         "not a number from 0 to 2147483647 for --logon-type: 99999999999999"                                   },
        {{"copy", S, "--logon-type=2147483648"},
         "not a number from 0 to 2147483647 for --logon-type: 2147483648"                                       },
        {{"copy", S, "--logon-provider", "-1"},
         "not a number from 0 to 2147483647 for --logon-provider: -1"                                           },
        {{"copy", S, "--logon-provider", " 1"},
         "not a number from 0 to 2147483647 for --logon-provider:  1"                                           },
        {{"copy", S, "--null", "2"},                               "--null does not apply to copy"              },
        {{"probe", S, "--temp", T},                                "--temp does not apply to probe"             },
        {{"probe", S, "--response", T},                            "--response does not apply to probe"         },
        {{"probe", S, "--keep"},                                   "--keep does not apply to probe"             },
        {{"name", "--log", T},                                     "--log does not apply to name"               },
        {{"usage", "--user", "nobody"},                            "--user does not apply to usage"             },
        {request({"--json"}),                                      "--json does not apply to request"           },
        {{"copy", S, "--quiet", "--verbose"},                      "--quiet and --verbose exclude each other"   },
        {{"probe", S, "--password-file", S},                       "--password-file needs --user"               },
        {request({"--null", "x"}),                                 "not a number from 0 to 1000 for --null: x"  },
        {request({"--null", "11"}),                                "--null names an entry beyond the vector: 11"},
        {{"--version", "extra"},                                   "--version takes no other argument"          },
        {{"copy", S, "--version"},                                 "--version takes no other argument"          },
        {{"--version", "--driver", T},                             "--version takes no other argument"          },
        {{"help", "copy", "probe"},                                "help takes one command at most"             },
        {{"help", "rename"},                                       "unknown command rename"                     },
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& word : c.arguments)
            shown += "[" + word + "]";
        const Result run = Tavres(c.arguments);
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_TRUE(
            std::regex_match(run.err, std::regex("tavres: .+ \\(try 'tavres[a-z ]* --help'\\)\n")))
            << shown << "\n"
            << run.err;
        EXPECT_EQ(run.err.rfind("tavres: " + c.problem + " (", 0), 0u) << shown << "\n" << run.err;
    }
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

// Both forms of a value, the bounds of a number, and the one value that may be empty.
TEST_F(TavresTest, ValuesInBothGnuFormsAndAtTheirBounds) {
    const std::vector<std::string> accepted[] = {
        {"copy",      source.string(),              "--temp=" + temp.string()},
        { "copy",  source.string(),                  "--temp", temp.string(), "--logon-type=2147483647",
         "--logon-provider", "0"},
        {                                                     "probe",                                                         (scratch / "probe").string(), "--domain="              },
        {"probe",(scratch / "probe").string(),                           "--domain",                      "", "-q"},
    };
    for (const std::vector<std::string>& arguments : accepted) {
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, 0) << arguments[2] << ": " << run.err;
        EXPECT_EQ(run.err, "") << arguments[2];
    }
    EXPECT_EQ(host::FilesIn(temp).size(), 2u);
}

// The options that a command's help lists, each with its description, are exactly
// those it takes: with a driver that cannot be loaded, an option it takes gets as far
// as the loading (status 3), one it does not take is refused (status 2).
TEST_F(TavresTest, EachCommandsHelpListsAndDescribesEveryOptionItTakes) {
    const std::string noDriver = (scratch / "none.so").string();
    const fs::path file = scratch / "file";
    host::WriteFile(file, "a line\n");
    const std::map<std::string, std::string> values = {
        {"PATH", noDriver     },
        {"FILE", file.string()},
        {"DIR",  temp.string()},
        {"NAME", "someone"    },
        {"TEXT", "."          },
        {"N",    "1"          },
    };
    const std::map<std::string, std::vector<std::string>> commands = {
        {"name",    {}                                                 },
        {"usage",   {}                                                 },
        {"copy",    {source.string()}                                  },
        {"probe",   {(scratch / "probe").string()}                     },
        {"request", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    const std::regex entry("\n  (-[a-zA-Z], )?(--[a-z-]+)( ([A-Z]+))? *(\n *)?([A-Z][^\n]*)");
    std::map<std::string, std::string> valueOf; // every option that any help lists
    std::map<std::string, std::set<std::string>> listed;
    for (const auto& [command, arguments] : commands) {
        const Result help = Tavres({command, "--help"});
        ASSERT_EQ(help.status, 0) << command;
        for (std::sregex_iterator it(help.out.begin(), help.out.end(), entry), end; it != end;
             ++it) {
            listed[command].insert((*it)[2]);
            valueOf[(*it)[2]] = (*it)[4];
            EXPECT_GT((*it)[6].length(), 10u) << command << " " << (*it)[2]; // a description
        }
        EXPECT_EQ(listed[command].count("--help"), 1u) << command;
    }
    EXPECT_EQ(listed["copy"].count("--password-file"), 1u);
    EXPECT_EQ(listed["name"].count("--password-file"), 0u);
    for (const auto& [command, arguments] : commands)
        for (const auto& [option, value] : valueOf) {
            if (option == "--help")
                continue;
            std::vector<std::string> words = {command};
            words.insert(words.end(), arguments.begin(), arguments.end());
            words.push_back(option);
            if (!value.empty())
                words.push_back(option == "--log" ? log.string() : values.at(value));
            if (option == "--password-file" && listed[command].count("--user") > 0)
                words.insert(words.end(), {"--user", "someone"}); // it needs --user
            words.insert(words.end(), {"--driver", noDriver});
            const Result run = Tavres(words);
            const bool takes = listed[command].count(option) > 0;
            EXPECT_EQ(run.status, takes ? 3 : 2) << command << " " << option << ": " << run.err;
        }
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

TEST_F(TavresTest, HelpOfTheToolAndOfEachCommandInEveryForm) {
    const struct {
        std::vector<std::string> arguments;
        std::string topic;
    } asked[] = {
        {{"--help"},            "COMMAND"},
        {{"-h"},                "COMMAND"},
        {{"help"},              "COMMAND"},
        {{"name", "--help"},    "name"   },
        {{"usage", "-h"},       "usage"  },
        {{"copy", "--help"},    "copy"   },
        {{"probe", "--help"},   "probe"  },
        {{"request", "--help"}, "request"},
        {{"help", "copy"},      "copy"   },
        {{"help", "--help"},    "help"   },
    };
    for (const auto& c : asked) {
        // Help needs no driver.
        std::vector<std::string> withDriver = c.arguments;
        withDriver.insert(withDriver.end(), {"--driver", (scratch / "none.so").string()});
        const Result run = Tavres(withDriver);
        EXPECT_EQ(run.status, 0) << c.topic;
        EXPECT_EQ(run.err, "") << c.topic;
        EXPECT_EQ(run.out.rfind("usage: tavres " + c.topic, 0), 0u) << run.out;
        const bool takesAccount = c.topic == "copy" || c.topic == "probe";
        EXPECT_EQ(run.out.find("--password-file") != std::string::npos, takesAccount) << c.topic;
        EXPECT_EQ(run.out.find("$TMPDIR, else /tmp") != std::string::npos, c.topic == "copy")
            << c.topic;
    }
    const Result copyHelp = Tavres({"copy", "--help"});
    EXPECT_EQ(Tavres({"help", "copy"}).out, copyHelp.out);
    EXPECT_EQ(Lines(copyHelp.out)[0], "usage: tavres copy SOURCE [OPTIONS]");
    EXPECT_EQ(Lines(Tavres({"name", "--help"}).out)[0], "usage: tavres name [OPTIONS]");
    // Every line of every help fits 79 columns.
    for (const char* command : {"name", "usage", "copy", "probe", "request", "help"})
        for (const std::string& line : Lines(Tavres({"help", command}).out))
            EXPECT_LE(line.size(), 79u) << command << ": " << line;
}

TEST_F(TavresTest, VersionInTheGnuFormWithoutADriver) {
    for (const char* asked : {"--version", "-V"}) {
        const Result run = Tavres({asked});
        EXPECT_EQ(run.status, 0) << asked;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "tavres (Brackwater) " BRACKWATER_PROJECT_VERSION "\n");
    }
}

// SIGINT or SIGTERM during a copy to standard output: the partial file is removed, the
// tool says so and ends with 128 and the signal's number; nothing of it is left.
TEST_F(TavresTest, InterruptDuringACopyRemovesThePartialFile) {
    const fs::path slow = SlowSource();
    for (const int signal : {SIGINT, SIGTERM}) {
        const pid_t child = Start({"copy", slow.string(), "--temp", temp.string()});
        ASSERT_GT(child, 0);
        for (int wait = 0; wait < 500 && host::FilesIn(temp).empty(); ++wait)
            usleep(10 * 1000);
        ASSERT_EQ(host::FilesIn(temp).size(), 1u);
        const fs::path partial = host::FilesIn(temp)[0];
        usleep(300 * 1000); // well into the copy, which takes three seconds
        kill(child, signal);
        const Result run = Finish(child);
        EXPECT_EQ(run.status, 128 + signal);
        EXPECT_EQ(run.err,
                  "tavres: interrupted: the partial copy " + partial.string() + " was removed\n");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(host::FilesIn(temp).empty()) << signal;
        EXPECT_TRUE(host::FilesIn(tmpdir).empty()) << signal; // nor the private log's folder
    }
}

// The partial copy's file is removed by its name in the temporary folder only, through the
// rules and as the request's account: where the folder is swapped during the copy for a
// symlink to a folder of root's that holds a file of the same name, that file stays. The
// symlink is nobody's in a sticky world-writable folder (refused by the rules), or stands in
// nobody's own folder for a request as nobody (a folder nobody may not enter). (As root.)
TEST_F(TavresTest, RemovalOfAPartialCopyNeverReachesOutsideTheTemporaryFolder) {
    SKIP_UNLESS_ROOT_AND_NOBODY("for nobody's symlink and a request as nobody");
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::permissions(scratch.path(), fs::perms::all);
    const fs::path slow = SlowSource();
    for (const bool asNobody : {false, true}) {
        const fs::path parent = scratch / (asNobody ? "nobody's" : "shared");
        const fs::path folder = parent / "temp",
                       other = scratch / ("root" + std::to_string(asNobody));
        fs::create_directories(folder);
        fs::create_directory(other);
        fs::permissions(other, fs::perms::owner_all);
        if (asNobody) {
            ASSERT_EQ(chown(parent.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        } else {
            fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit);
        }
        std::vector<std::string> arguments = {"copy", slow.string(), "--temp", folder.string()};
        if (asNobody)
            arguments.insert(arguments.end(), {"--user", "nobody"});
        const pid_t child = Start(arguments);
        ASSERT_GT(child, 0);
        for (int wait = 0; wait < 500 && host::FilesIn(folder).empty(); ++wait)
            usleep(10 * 1000);
        ASSERT_EQ(host::FilesIn(folder).size(), 1u) << asNobody;
        const fs::path partial = host::FilesIn(folder)[0];
        const fs::path victim = other / partial.filename();
        host::WriteFile(victim, "root's own file");
        fs::rename(folder, parent / "moved");
        fs::create_directory_symlink(other, folder);
        ASSERT_EQ(lchown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        kill(child, SIGINT);
        const Result run = Finish(child);
        EXPECT_EQ(run.status, 128 + SIGINT) << asNobody;
        EXPECT_EQ(run.err.rfind("tavres: interrupted: the partial copy " + partial.string() +
                                    " was left: ",
                                0),
                  0u)
            << run.err;
        EXPECT_EQ(host::ReadFile(victim), "root's own file") << asNobody;
    }
}

// What tavres prints on standard output must reach it: a full device or a closed descriptor
// fails the tool with a message, and a copy whose name went nowhere is removed again.
TEST_F(TavresTest, OutputThatCannotBeWrittenFailsAndLeavesNoCopyWhoseNameWasLost) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        bool closed;
        std::string said; // after "tavres: standard output cannot be written: "
    } cases[] = {
        {"a copy, full",
         {"copy", "SOURCE", "--temp", "TEMP"},
         false,                                                 "No space left on device; the copy " + temp.string() +
             "/QRX[0-9A-F]{16}\\.TMP was removed"                                                                                },
        {"a copy, closed",
         {"copy", "SOURCE", "--temp", "TEMP"},
         true,                                                  "it is closed; the copy " + temp.string() + "/QRX[0-9A-F]{16}\\.TMP was removed"},
        {"its JSON, full",
         {"copy", "SOURCE", "--temp", "TEMP", "--json"},
         false,                                                 "No space left on device; the copy " + temp.string() +
             "/QRX[0-9A-F]{16}\\.TMP was removed"                                                                                },
        {"the name, full",      {"name"},                false, "No space left on device"                                                       },
        {"the version, closed", {"--version"},           true,  "it is closed"                                                                  },
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& word : c.arguments)
            arguments.push_back(word == "SOURCE" ? source.string()
                                : word == "TEMP" ? temp.string()
                                                 : word);
        standardOutputClosed = c.closed;
        standardOutput = c.closed ? "" : "/dev/full";
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_TRUE(std::regex_match(
            run.err, std::regex("tavres: standard output cannot be written: " + c.said + "\n")))
            << c.what << ": " << run.err;
        EXPECT_TRUE(host::FilesIn(temp).empty()) << c.what;
    }
}

// A partial copy whose name now holds a symlink (to a file of root's) is left, link and all:
// only a plain file of one link at the name is removed.
TEST_F(TavresTest, APartialCopyReplacedByASymlinkIsLeft) {
    const fs::path slow = SlowSource();
    const pid_t child = Start({"copy", slow.string(), "--temp", temp.string()});
    ASSERT_GT(child, 0);
    for (int wait = 0; wait < 500 && host::FilesIn(temp).empty(); ++wait)
        usleep(10 * 1000);
    ASSERT_EQ(host::FilesIn(temp).size(), 1u);
    const fs::path partial = host::FilesIn(temp)[0], victim = scratch / "victim";
    host::WriteFile(victim, "a file of its own");
    fs::rename(partial, scratch / "moved");
    fs::create_symlink(victim, partial);
    kill(child, SIGINT);
    const Result run = Finish(child);
    EXPECT_EQ(run.err, "tavres: interrupted: the partial copy " + partial.string() +
                           " was left: no plain file stands there\n");
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_EQ(host::ReadFile(victim), "a file of its own");
}

// A tool started without standard error holds /dev/null there throughout, so that no file it
// or the driver opens takes descriptor 2 and receives the tool's own lines.
TEST_F(TavresTest, WithoutStandardErrorDescriptorTwoIsDevNullThroughout) {
    const fs::path slow = SlowSource();
    standardErrorClosed = true;
    const pid_t child = Start({"copy", slow.string(), "--temp", temp.string(), "--response",
                               (scratch / "response.txt").string(), "-v", "--log", log.string()});
    ASSERT_GT(child, 0);
    for (int wait = 0; wait < 500 && host::FilesIn(temp).empty(); ++wait)
        usleep(10 * 1000);
    std::error_code error;
    const fs::path held = fs::read_symlink("/proc/" + std::to_string(child) + "/fd/2", error);
    kill(child, SIGINT);
    Finish(child);
    EXPECT_EQ(held, "/dev/null") << error.message();
    EXPECT_EQ(host::ReadFile(log), "");
}

// SIGINT, SIGTERM or even SIGKILL during a copy whose response goes to a file: the tool ends
// as the signal would, and its private log leaves nothing behind, in $TMPDIR or elsewhere.
TEST_F(TavresTest, InterruptDuringACopyWithAResponseFileLeavesNoPrivateLog) {
    const fs::path slow = SlowSource();
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        const pid_t child = Start({"copy", slow.string(), "--temp", temp.string(), "--response",
                                   (scratch / "response.txt").string()});
        ASSERT_GT(child, 0);
        for (int wait = 0; wait < 500 && host::FilesIn(temp).empty(); ++wait)
            usleep(10 * 1000);
        ASSERT_EQ(host::FilesIn(temp).size(), 1u);
        usleep(300 * 1000); // well into the copy, which takes three seconds
        kill(child, signal);
        const Result run = Finish(child);
        EXPECT_EQ(run.status, signal == SIGKILL ? -1 : 128 + signal) << run.err;
        EXPECT_TRUE(host::FilesIn(tmpdir).empty()) << signal;
        for (const fs::path& left : host::FilesIn(temp))
            fs::remove(left);
    }
}

// On a terminal a copy that takes longer than a moment shows one line, rewritten in
// place; --quiet shows none; standard output is the response either way.
TEST_F(TavresTest, ProgressOfALongCopyOnATerminalOnly) {
    const fs::path slow = SlowSource();
    OpenTerminal();
    for (const bool quiet : {false, true}) {
        std::vector<std::string> arguments = {"copy", slow.string(), "--temp", temp.string()};
        if (quiet)
            arguments.push_back("--quiet");
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        const fs::path copy = OnlyFileIn(temp);
        EXPECT_EQ(run.out, copy.string() + "\nFileCopy.txt\n");
        EXPECT_TRUE(host::ReadFile(copy) == host::ReadFile(slow)); // 29 MiB: not shown
        if (quiet) {
            EXPECT_EQ(run.err, "");
        } else {
            const std::regex line("\rtavres: [0-9.]+ (B|KiB|MiB) of 29\\.0 MiB, [0-9.]+ "
                                  "(B|KiB|MiB)/s, [0-9]+ s left\x1b\\[K");
            EXPECT_TRUE(std::regex_search(run.err, line)) << run.err;
            EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err; // one line, in place
            EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\x1b[K");   // cleared at the end
        }
        fs::remove(copy);
    }
    // The same copy with standard error in a file shows nothing.
    onTerminal = false;
    const Result toFile = Tavres({"copy", source.string(), "--temp", temp.string()});
    EXPECT_EQ(toFile.err, "");
}

// Runs python3's JSON reader on the text: the fields asked for, one a line, or "invalid".
std::string JsonFields(const fs::path& scratch, const std::string& text,
                       const std::string& fields) {
    host::WriteFile(scratch / "object.json", text);
    const std::string command =
        "python3 -c 'import json,sys\n"
        "lines = sys.stdin.read().splitlines()\n"
        "objects = [json.loads(line) for line in lines]\n"
        "assert len(objects) == 1\n"
        "for field in sys.argv[1:]: print(objects[0].get(field, \"absent\"))' " +
        fields + " < " + (scratch / "object.json").string() + " 2>/dev/null || echo invalid";
    FILE* reader = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, reader)) > 0;)
        out.append(buffer, got);
    pclose(reader);
    return out;
}

TEST_F(TavresTest, JsonTellsScriptsWhatARequestDid) {
    if (system("python3 -c '' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3 to read the JSON with";
    const std::string account = getpwuid(geteuid())->pw_name;
    const std::string odd = (scratch / "odd \"name\" \xff \xe2\x82x\n").string(); // for the escapes
    host::WriteFile(odd, "content");
    const std::string fields = "command account source path temporary_file response result code "
                               "text step";
    const struct {
        std::vector<std::string> arguments;
        std::string expected; // with TEMPFILE for the new file's path
    } cases[] = {
        {{"copy", source.string(), "--temp", temp.string()},
         "copy\n" + account + "\n" + source.string() +
             "\nabsent\nTEMPFILE\nFileCopy.txt\nsucceeded\n0\n\nNone\n"          },
        {{"copy", (scratch / "missing").string(), "--temp", temp.string()},
         "copy\n" + account + "\n" + (scratch / "missing").string() +
             "\nabsent\nNone\nNone\nfailed\n2\nThe system cannot find the file specified.\n"
             "the source " +
             (scratch / "missing").string() + " cannot be copied into TEMPFILE\n"},
        {{"probe", (scratch / "probe").string()},
         "probe\n" + account + "\nabsent\n" + (scratch / "probe").string() +
             "\nNone\nNone\nsucceeded\n0\n\nNone\n"                              },
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--json", "--log", log.string()});
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, c.expected.find("succeeded") != std::string::npos ? 0 : 1);
        std::string expected = c.expected;
        const std::string got = JsonFields(scratch.path(), run.out, fields);
        std::smatch tempFile;
        if (std::regex_search(got, tempFile, TempFileIn(temp)))
            expected = std::regex_replace(expected, std::regex("TEMPFILE"), tempFile.str());
        EXPECT_EQ(got, expected) << run.out;
        const std::string seconds = JsonFields(scratch.path(), run.out, "seconds");
        EXPECT_TRUE(std::regex_match(seconds, std::regex("[0-9]+\\.[0-9]+\n"))) << seconds;
    }
    // Bytes that are not UTF-8 (a stray byte, a cut sequence), quotes and line ends still
    // make a valid object; a name of UTF-8 text comes back exactly.
    const Result oddRun = Tavres({"copy", odd, "--temp", temp.string(), "--json"});
    EXPECT_EQ(oddRun.status, 0) << oddRun.err;
    EXPECT_EQ(JsonFields(scratch.path(), oddRun.out, "result"), "succeeded\n") << oddRun.out;
    const std::string text =
        (scratch / "caf\xc3\xa9 \\ \"\xe2\x82\xac\"\t\xf0\x9f\x98\x80").string();
    host::WriteFile(text, "content");
    const Result textRun = Tavres({"copy", text, "--temp", temp.string(), "--json"});
    host::WriteFile(scratch / "expected", text);
    host::WriteFile(scratch / "object.json", textRun.out);
    const std::string same =
        "python3 -c 'import json,sys\n"
        "source = json.loads(open(sys.argv[1], encoding=\"utf-8\").read())[\"source\"]\n"
        "sys.exit(source != open(sys.argv[2], encoding=\"utf-8\").read())' " +
        (scratch / "object.json").string() + " " + (scratch / "expected").string();
    EXPECT_EQ(system(same.c_str()), 0) << textRun.out;
}

// --verbose tells which account the request ran as and what it made; --quiet leaves
// only the error. Neither changes standard output.
TEST_F(TavresTest, VerboseTellsWhatWasDoneAsWhichAccountAndQuietOnlyErrors) {
    const std::string account = getpwuid(geteuid())->pw_name;
    const Result verbose = Tavres({"copy", source.string(), "--temp", temp.string(), "-v"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    const fs::path copy = OnlyFileIn(temp);
    EXPECT_EQ(verbose.out, copy.string() + "\nFileCopy.txt\n");
    EXPECT_EQ(verbose.err, "tavres: the request ran as " + account +
                               "\ntavres: the temporary file " + copy.string() +
                               " was made\ntavres: " + source.string() + " copied into it\n");
    const Result probe = Tavres({"probe", (scratch / "probe").string(), "--verbose"});
    EXPECT_EQ(probe.err, "tavres: the request ran as " + account +
                             "\ntavres: " + (scratch / "probe").string() + " can be written\n");
    const Result refused = Tavres(
        {"probe", (scratch / "probe").string(), "--verbose", "--user", "no-such-account-here"});
    EXPECT_EQ(Lines(refused.err).back(),
              "tavres: the request could not run as no-such-account-here");

    const Result quiet = Tavres({"copy", (scratch / "missing").string(), "--temp", temp.string(),
                                 "--quiet", "--log", log.string()});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(Lines(quiet.err).size(), 1u) << quiet.err;
    EXPECT_EQ(quiet.out, "");
}

// TAVCOMMON_LOG=syslog, or --log syslog: each record goes to the system's log as one
// message, the record without its line end. Seen in a mount namespace of its own, where
// the test's socket is /dev/log. (As root.) The private log needs no folder: with $TMPDIR
// missing the reason still names the step. Where nothing listens at /dev/log, that is said
// before the request, which then never runs.
TEST_F(TavresTest, RecordsGoToTheSystemLogWhereAsked) {
    SKIP_UNLESS_ROOT("for a /dev/log of the test's own");
    const fs::path received = scratch / "received";
    const std::string missing = (scratch / "missing").string();
    for (const int way : {0, 1, 2, 3}) {
        const bool bySetting = way == 0;
        const bool listening = way != 3; // else nothing listens at /dev/log
        if (way == 2)
            tmpdirValue = (scratch / "no-tmpdir").string();
        fs::remove(received);
        const pid_t child = fork();
        if (child == 0) {
            std::string messages;
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/dev", "tmpfs", 0, "mode=755") != 0 ||
                mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0)
                _exit(10);
            const int systemLog = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strcpy(address.sun_path, "/dev/log");
            if (systemLog < 0 ||
                (listening &&
                 bind(systemLog, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0))
                _exit(11);
            std::vector<std::string> arguments = {"copy", missing, "--temp", temp.string()};
            if (bySetting)
                extraSettings = {"TAVCOMMON_LOG=syslog"};
            else
                arguments.insert(arguments.end(), {"--log", "syslog"});
            const Result run = Tavres(arguments);
            char buffer[8192];
            for (ssize_t got; (got = recv(systemLog, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                messages += std::string(buffer, static_cast<size_t>(got)) + "\n";
            host::WriteFile(received, std::to_string(run.status) + "\n" + run.err + messages);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
        const std::vector<std::string> lines = Lines(host::ReadFile(received));
        if (!listening) { // said once, before the request
            EXPECT_EQ(host::ReadFile(received),
                      "1\ntavres: the system's log cannot be reached: /dev/log: No such file or "
                      "directory\n");
            EXPECT_TRUE(host::FilesIn(temp).empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 3u) << host::ReadFile(received);
        EXPECT_EQ(lines[0], "1");
        EXPECT_EQ(lines[1].rfind("tavres: the source " + missing, 0), 0u) << lines[1];
        EXPECT_TRUE(std::regex_match(
            lines[2], std::regex("<11>.* [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z pid=[0-9]+ "
                                 "tid=[0-9]+ Brackwater\\.cpp:[0-9]+ error=2 CopyFile\\(\"" +
                                 missing + "\", .*, 0\\)")))
            << lines[2];
    }
}

TEST_F(TavresTest, DriverThatCannotBeLoadedExitsWithThree) {
    const fs::path notAModule = scratch / "text.so";
    host::WriteFile(notAModule, "no module at all\n");
    const std::string drivers[] = {(scratch / "missing.so").string(), notAModule.string(),
                                   WIN32LAYER_PATH}; // a library, but without the driver's entries
    for (const std::string& driver : drivers) {
        const Result run =
            Tavres({"copy", source.string(), "--temp", temp.string(), "--driver", driver});
        EXPECT_EQ(run.status, 3) << driver;
        EXPECT_EQ(run.out, "") << driver;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("tavres: cannot load the driver " + driver + ": ", 0), 0u)
            << run.err;
    }
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

} // namespace
