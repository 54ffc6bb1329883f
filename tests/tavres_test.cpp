// SPDX-License-Identifier: MIT
// tavres as a person runs it: the built tool in a process of its own, with
// the built driver and the real common library of this machine beside it.
#include "DriverHost.h"
#include "FileChecks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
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

    // Runs tavres with these arguments; the log goes where the tool says, $TMPDIR is our own.
    Result Tavres(const std::vector<std::string>& arguments) {
        std::vector<std::string> texts = host::ProgramCommand(TAVRES_PATH, arguments);
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(&text[0]);
        argv.push_back(nullptr);

        std::vector<std::string> settings;
        for (char** setting = environ; *setting != nullptr; ++setting)
            if (strncmp(*setting, "TAVCOMMON_LOG=", 14) != 0 &&
                strncmp(*setting, "TMPDIR=", 7) != 0)
                settings.push_back(*setting);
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
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        fs::remove(err);
        if (standardErrorClosed)
            posix_spawn_file_actions_addclose(&actions, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        pid_t child = -1;
        const int spawned =
            posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || waitpid(child, &status, 0) != child)
            return {-1, "", "cannot run " TAVRES_PATH};
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, host::ReadFile(out),
                host::ReadFile(err)};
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
    bool standardErrorClosed = false;       // the tool starts without descriptor 2
    std::vector<std::string> extraSettings; // more of the tool's environment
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

TEST_F(TavresTest, FailedRequestsExitWithOneAndTheReasonInWords) {
    auto expectFailure = [&](const std::string& line, const std::string& reason) {
        std::vector<std::string> arguments = Words(line);
        arguments.insert(arguments.begin() + 1, {"--log", log.string()});
        const Result run = Tavres(arguments);
        EXPECT_EQ(run.status, 1) << line;
        EXPECT_EQ(run.err, "tavres: FILECOPY request failed: " + reason + "\n") << line;
    };
    expectFailure("copy MISSING --temp TEMP",
                  "error 2: The system cannot find the file specified.");
    expectFailure("copy SOURCE --temp MISSING", "error 267: The directory name is invalid.");
    expectFailure("copy SOURCE --temp TEMP --user no-such-account-here",
                  "error 1326: The user name or password is incorrect.");
    expectFailure("probe NOFOLDER/file --temp TEMP",
                  "error 3: The system cannot find the path specified.");
    expectFailure("request RESPONSE null 1 SOURCE NONE NONE NONE NONE 0 0 --null 2",
                  "error 87: The parameter is incorrect.");
    // After "--" an entry that looks like an option is an entry: here a missing source.
    expectFailure("request -- RESPONSE TEMP 1 --source NONE NONE NONE NONE 0 0",
                  "error 2: The system cannot find the file specified.");
}

TEST_F(TavresTest, LogFileReceivesTheRecordOfAFailedCopy) {
    const std::string missing = (scratch / "missing").string();
    const Result run = Tavres({"copy", missing, "--temp", temp.string(), "--log", log.string()});
    EXPECT_EQ(run.status, 1);
    const fs::path copy = OnlyFileIn(temp);
    EXPECT_EQ(run.out, copy.string() + "\nFileCopy.txt\n"); // written before the copy began
    const std::vector<std::string> records = Lines(host::ReadFile(log));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(
        std::regex_search(records[0], std::regex(" Brackwater\\.cpp:[0-9]+ error=2 CopyFile\\(\"" +
                                                 missing + "\", \"" + copy.string() + "\", 0\\)$")))
        << records[0];
    struct stat status {};
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Without a log file the record goes to the standard error that the tool
// started with; when it started without one, nowhere: not into the response
// file, which then takes descriptor 2.
TEST_F(TavresTest, WithoutALogTheRecordGoesToTheStartsStandardErrorOrNowhere) {
    const fs::path response = scratch / "response.txt";
    const std::string missing = (scratch / "missing").string();
    for (const bool closed : {false, true}) {
        standardErrorClosed = closed;
        const Result run =
            Tavres({"copy", missing, "--temp", temp.string(), "--response", response.string()});
        EXPECT_EQ(run.status, 1) << closed;
        const fs::path copy = OnlyFileIn(temp);
        EXPECT_EQ(host::ReadLines(response),
                  (std::vector<std::string>{copy.string(), "FileCopy.txt"}))
            << closed;
        const std::vector<std::string> err = Lines(run.err);
        if (closed) {
            EXPECT_TRUE(err.empty()) << run.err;
        } else {
            ASSERT_EQ(err.size(), 2u) << run.err;
            EXPECT_NE(err[0].find(" error=2 CopyFile(\"" + missing + "\""), std::string::npos)
                << err[0];
        }
        fs::remove(copy);
    }
}

TEST_F(TavresTest, PasswordFromItsFileAppearsNowhere) {
    const fs::path passwordFile = scratch / "password";
    host::WriteFile(passwordFile, "Secret-First-Line\r\nSecret-Second-Line\n");
    const std::string missing = (scratch / "missing").string();
    const std::vector<std::string> sources = {source.string(), missing};
    for (const std::string& from : sources) {
        const Result run = Tavres({"copy", from, "--temp", temp.string(), "--password-file",
                                   passwordFile.string(), "--log", log.string()});
        EXPECT_EQ(run.status, from == missing ? 1 : 0) << run.err;
        const std::string everything = run.out + run.err + host::ReadFile(log);
        EXPECT_EQ(everything.find("Secret"), std::string::npos) << everything;
    }
    EXPECT_FALSE(host::ReadFile(log).empty()); // the failure was logged, without it

    const Result unreadable =
        Tavres({"copy", source.string(), "--temp", temp.string(), "--password-file", missing});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_NE(unreadable.err.find(missing), std::string::npos) << unreadable.err;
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
        const Result run = Tavres({"probe", (scratch / "probe").string(), "--temp", temp.string(),
                                   "--user", "someone", "--password-file", passwordFile.string()});
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_EQ(host::ReadFile(requests),
                  "=" + Hex("someone") + " null =" + Hex(c.password) + "\n")
            << c.what;
    }
    // A first line longer than the tool takes is refused, not cut.
    host::WriteFile(scratch / "password", std::string(1024, 'p'));
    fs::remove(requests);
    const Result tooLong = Tavres({"probe", (scratch / "probe").string(), "--temp", temp.string(),
                                   "--password-file", (scratch / "password").string()});
    EXPECT_EQ(tooLong.status, 2) << tooLong.err;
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

TEST_F(TavresTest, UsageErrorsExitWithTwoAndAOneLineHint) {
    const char* wrong[] = {
        "",
        "copy",
        "copy a b",
        "name extra",
        "rename",
        "copy SOURCE --bogus value",
        "copy SOURCE --bogus",
        "copy SOURCE --temp",
        "copy SOURCE --null 2",
        "request 1 2 3 4 5 6 7 8 9",
        "request 1 2 3 4 5 6 7 8 9 10 --null x",
        "request 1 2 3 4 5 6 7 8 9 10 --null 11",
    };
    for (const std::string shown : wrong) {
        const Result run = Tavres(Words(shown));
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(Lines(run.err).size(), 1u) << shown << "\n" << run.err;
        EXPECT_TRUE(std::regex_match(run.err, std::regex("tavres: .+--help.*\n"))) << run.err;
        EXPECT_EQ(run.err.find("missing value for --bogus"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

TEST_F(TavresTest, HelpOfTheToolAndOfEachCommand) {
    const std::vector<std::string> asked[] = {
        {"--help" },
        { "name", "--help"},
        { "usage", "--help"},
        { "copy", "--help"},
        { "probe", "--help"},
        { "request", "--help"},
    };
    for (const std::vector<std::string>& arguments : asked) {
        // Help needs no driver.
        std::vector<std::string> withDriver = arguments;
        withDriver.insert(withDriver.end(), {"--driver", (scratch / "none.so").string()});
        const Result run = Tavres(withDriver);
        const std::string command = arguments.size() > 1 ? arguments[0] : "COMMAND";
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_EQ(run.err, "") << command;
        EXPECT_EQ(run.out.rfind("usage: tavres " + command, 0), 0u) << run.out;
        const bool takesAccount = command == "copy" || command == "probe";
        EXPECT_EQ(run.out.find("--password-file") != std::string::npos, takesAccount) << command;
    }
}

TEST_F(TavresTest, VersionInTheGnuFormWithoutADriver) {
    const std::vector<std::string> asked[] = {
        {"--version"        },
        { "copy",      "SOURCE", "--version"},
        {        "--version", "--driver", "NOFOLDER/none.so"},
    };
    for (const std::vector<std::string>& arguments : asked) {
        std::vector<std::string> words;
        for (const std::string& argument : arguments)
            words.push_back(Words(argument)[0]);
        const Result run = Tavres(words);
        EXPECT_EQ(run.status, 0) << arguments[0];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "tavres (Brackwater) " BRACKWATER_PROJECT_VERSION "\n");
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
