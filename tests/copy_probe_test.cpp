// The two file operations: the temporary copy with its response, and the
// write probe, with their log records and what each leaves behind.
#include "DriverTest.h"

#include <regex>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using host::Request;

// Binary content with every byte value, line ends and an odd length.
std::string SampleContent(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return content;
}

// The source line that a log record names holds the call that failed.
std::string SourceLine(int number) {
    const std::vector<std::string> lines =
        host::ReadLines(fs::path(BRACKWATER_SOURCE_DIR) / "Main" / "Brackwater.cpp");
    return number >= 1 && static_cast<size_t>(number) <= lines.size() ? lines[number - 1] : "";
}

void ExpectLoggedCall(const TavTestLogRecord& record, DWORD error, const char* call) {
    EXPECT_STREQ(record.sourceFile, "Brackwater.cpp");
    EXPECT_EQ(record.error, error);
    EXPECT_NE(SourceLine(record.line).find(call), std::string::npos)
        << "line " << record.line << ": " << SourceLine(record.line);
}

class CopyTest : public DriverTest {
  protected:
    CopyTest() {
        fs::create_directory(temp);
        host::WriteFile(source, SampleContent(100003));
    }

    // The one temporary file that the request left.
    fs::path TempFile() {
        const std::vector<fs::path> files = host::FilesIn(temp);
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? fs::path() : files[0];
    }

    const fs::path source = scratch / "report.bin";
    const fs::path response = scratch / "response.txt";
    const fs::path temp = scratch / "temp";
};

TEST_F(CopyTest, CopyDeliversTheSourceAndATwoLineResponse) {
    Request request = Request::Copy(response, temp, source);
    ASSERT_EQ(request.Run(), 1);
    const fs::path copy = TempFile();
    EXPECT_EQ(host::ReadFile(copy), host::ReadFile(source));
    EXPECT_EQ(host::ReadFile(response),
              copy.string() + host::LINE_END + "FileCopy.txt" + host::LINE_END);
    EXPECT_EQ(copy.filename().string().rfind("QRX", 0), 0u);
    EXPECT_EQ(copy.extension().string(), ".TMP");
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectTokensBalanced(1);
#ifndef _WIN32
    struct stat status;
    ASSERT_EQ(stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "another account's data must not be readable by all";
#endif
}

TEST_F(CopyTest, EmptyResponseFileIsReplacedAndEmptySourceCopies) {
    host::WriteFile(response, std::string(5000, 'o'));
    host::WriteFile(source, "");
    ASSERT_EQ(Request::Copy(response, temp, source).Run(), 1);
    EXPECT_EQ(host::ReadLines(response).size(), 2u);
    EXPECT_EQ(fs::file_size(TempFile()), 0u);
}

TEST_F(CopyTest, ResponseThatCannotBeOpenedFailsBeforeAnyTemporaryFile) {
    Request request = Request::Copy(scratch / "missing" / "response.txt", temp, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(host::FilesIn(temp).empty());
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectTokensBalanced(1);
}

TEST_F(CopyTest, MissingTempFolderIsLoggedAndLeavesAnEmptiedResponse) {
    host::WriteFile(response, "old response");
    const fs::path folder = scratch / "no-such-folder";
    Request request = Request::Copy(response, folder, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(fs::file_size(response), 0u);
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    ExpectLoggedCall(log[0], ERROR_DIRECTORY, "GetTempFileNameA(");
    EXPECT_STREQ(log[0].format, sizeof(void*) == 4
                                    ? "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X)"
                                    : "GetTempFileName(\"%s\", \"%s\", %d, 0x%016lX)");
    // The buffer's whole address, as wide as addresses are here.
    const std::regex expected(
        "GetTempFileName\\(\"" +
        std::regex_replace(folder.string(), std::regex("[\\\\^$.|?*+()\\[\\]{}]"), "\\$&") +
        "\", \"QRX\", 0, 0x[0-9A-F]{" + std::to_string(2 * sizeof(void*)) + "}\\)");
    EXPECT_TRUE(std::regex_match(log[0].message, expected)) << log[0].message;
    ExpectTokensBalanced(1);
}

TEST_F(CopyTest, MissingSourceIsLoggedAndLeavesTheResponseAndAnEmptyTempFile) {
    const fs::path missing = scratch / "missing.bin";
    Request request = Request::Copy(response, temp, missing);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const fs::path copy = TempFile();
    EXPECT_EQ(fs::file_size(copy), 0u);
    EXPECT_EQ(host::ReadLines(response), (std::vector<std::string>{copy.string(), "FileCopy.txt"}));
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    ExpectLoggedCall(log[0], ERROR_FILE_NOT_FOUND, "CopyFileA(");
    EXPECT_EQ(std::string(log[0].message),
              "CopyFile(\"" + missing.string() + "\", \"" + copy.string() + "\", 0)");
    ExpectTokensBalanced(1);
}

#ifndef _WIN32
// A copy that fails after writing part of the target must not leave a half
// copy that a host could take for the file: the file size limit stops the
// copy part way.
TEST_F(CopyTest, CopyFailingPartWayLeavesTheTempFileEmpty) {
    host::WriteFile(source, SampleContent(1 << 20));
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    limit.rlim_cur = 64 * 1024;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Request request = Request::Copy(response, temp, source);
    const int result = request.Run();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(fs::file_size(TempFile()), 0u);
    EXPECT_EQ(Counts().logRecords, 1);
    ExpectTokensBalanced(1);
}

// The host would find no path in a response that could not be written.
TEST_F(CopyTest, ResponseThatCannotBeWrittenFailsWithTheCopyInPlace) {
    Request request = Request::Copy("/dev/full", temp, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(host::ReadFile(TempFile()), host::ReadFile(source));
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectTokensBalanced(1);
}

// Without a response file the two lines go to standard output, which stays open.
TEST_F(CopyTest, NoResponseFileWritesToStandardOutput) {
    const fs::path captured = scratch / "stdout.txt";
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_TRUE(freopen(captured.c_str(), "w", stdout) != nullptr);
    const int result = Request::Copy("", temp, source).Null(1).Run();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(host::ReadLines(captured),
              (std::vector<std::string>{TempFile().string(), "FileCopy.txt"}));
    EXPECT_NE(fputs("", stdout), EOF) << "standard output was closed";
}
#endif

using ProbeTest = CopyTest;

TEST_F(ProbeTest, ProbeOfANewFileLeavesNothing) {
    const fs::path probe = scratch / "probe.txt";
    Request request = Request::Probe(probe, temp);
    EXPECT_EQ(request.Run(), 1);
    EXPECT_FALSE(fs::exists(probe));
    EXPECT_TRUE(host::FilesIn(temp).empty());
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectTokensBalanced(1);
}

// A probe must never destroy what stands at its path.
TEST_F(ProbeTest, ProbeOfAnExistingFileLeavesItUntouched) {
    const fs::path probe = scratch / "precious.txt";
    host::WriteFile(probe, "keep me");
    EXPECT_EQ(Request::Probe(probe, temp).Run(), 1);
    EXPECT_EQ(host::ReadFile(probe), "keep me");
    EXPECT_EQ(Counts().logRecords, 0);
}

TEST_F(ProbeTest, FailedProbesAreLoggedWithTheCallThatFailed) {
    struct Case {
        const char* what;
        fs::path path;
        DWORD error;
        unsigned disposition;
    };
    fs::create_directory(scratch / "a-folder");
    const Case cases[] = {
        {"missing folder", scratch / "missing" / "probe.txt", ERROR_PATH_NOT_FOUND, CREATE_NEW   },
        {"a folder",       scratch / "a-folder",              ERROR_ACCESS_DENIED,  OPEN_EXISTING},
    };
    for (const Case& c : cases) {
        TavTestReset();
        Request request = Request::Probe(c.path, temp);
        EXPECT_EQ(request.Run(), 0) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), 1u) << c.what;
        ExpectLoggedCall(log[0], c.error, "CreateFileA(");
        char expected[1024];
        snprintf(expected, sizeof expected,
                 "CreateFile(\"%s\", 0x40000000, 0x00000000, 0x00000000, 0x%08X, 0x00000080, "
                 "0x00000000)",
                 c.path.string().c_str(), c.disposition);
        EXPECT_STREQ(log[0].message, expected) << c.what;
        ExpectTokensBalanced(1);
    }
    EXPECT_TRUE(fs::is_directory(scratch / "a-folder"));
}

} // namespace
