// SPDX-License-Identifier: MIT
// The two file operations: the temporary copy with its response, and the
// write probe, with their log records and what each leaves behind.
#include "driver_fixture.h"
#include "file_checks.h"

#include <inttypes.h>

#include <algorithm>
#include <regex>

#ifdef _WIN32
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The source line that a log record names holds the call that failed (a statement may wrap
// onto the next line).
std::string SourceLine(int number) {
    const std::vector<std::string> lines =
        host::ReadLines(fs::path(BRACKWATER_SOURCE_DIR) / "Main" / "Brackwater.cpp");
    if (number < 1 || static_cast<size_t>(number) > lines.size())
        return "";
    const size_t next = static_cast<size_t>(number);
    return lines[next - 1] + (next < lines.size() ? " " + lines[next] : "");
}

void ExpectLoggedCall(const TavTestLogRecord& record, DWORD error, const char* call) {
    EXPECT_STREQ(record.sourceFile, "Brackwater.cpp");
    EXPECT_EQ(record.error, error);
    EXPECT_NE(SourceLine(record.line).find(call), std::string::npos)
        << "line " << record.line << ": " << SourceLine(record.line);
}

// Windows refuses a temporary folder longer than MAX_PATH - 14 with
// ERROR_BUFFER_OVERFLOW; Wine checks no length at all (see the README).
bool FolderLengthIsChecked() {
#ifdef _WIN32
    return !host::UnderWine();
#else
    return true;
#endif
}

// Each step's record names the driver's call of the step that failed; the temporary
// name's shows 0 for its number on every build, whichever number the platform used.
const std::string UNIQUE_SHOWN = "0";
const char TEMP_CREATE[] = "CreateTempFile(";
const char SOURCE_OPEN[] = "CopyFromSource(";
const char PROBE_OPEN[] = "Probe";
// The probe's one record, whichever calls the platform made.
std::string ProbeRecord(const fs::path& path) {
    return "CreateFile(\"" + path.string() +
           "\", 0x40000000, 0x00000000, 0x00000000, 0x00000002, 0x00000080, 0x00000000)";
}

class CopyTest : public DriverTest {
  protected:
    CopyTest() {
        fs::create_directory(temp);
        host::WriteFile(source, SampleContent(100003));
    }

    // The one temporary file that the request left.
    fs::path TempFile() { return OnlyFileIn(temp); }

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
#ifdef _WIN32
    // <prefix><the unique number, 16 bits, in hex>.TMP; Windows compares names
    // without regard to case, and writes the extension in either case.
    std::smatch name;
    const std::string fileName = copy.filename().string();
    ASSERT_TRUE(std::regex_match(fileName, name, std::regex("QRX([0-9A-Fa-f]{1,4})\\.(TMP|tmp)")))
        << fileName;
    EXPECT_GT(std::stoul(name[1].str(), nullptr, 16), 0u);
#else
    EXPECT_EQ(copy.filename().string().rfind("QRX", 0), 0u);
    EXPECT_EQ(copy.extension().string(), ".TMP");
#endif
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
    ExpectLoggedCall(log[0], ERROR_DIRECTORY, TEMP_CREATE);
    EXPECT_STREQ(log[0].format, sizeof(void*) == 4
                                    ? "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X)"
                                    : "GetTempFileName(\"%s\", \"%s\", %d, 0x%016" PRIXPTR ")");
    // The buffer's whole address, as wide as addresses are here.
    const std::regex expected(
        "GetTempFileName\\(\"" +
        std::regex_replace(folder.string(), std::regex("[\\\\^$.|?*+()\\[\\]{}]"), "\\$&") +
        "\", \"QRX\", " + UNIQUE_SHOWN + ", 0x[0-9A-F]{" + std::to_string(2 * sizeof(void*)) +
        "}\\)");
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
    ExpectLoggedCall(log[0], ERROR_FILE_NOT_FOUND, SOURCE_OPEN);
    EXPECT_EQ(std::string(log[0].message),
              "CopyFile(\"" + missing.string() + "\", \"" + copy.string() + "\", 0)");
    ExpectTokensBalanced(1);
}

// The system's own codes for the paths that its file services refuse, the same
// on Windows and through the Linux layer; each failure is logged once.
TEST_F(CopyTest, RefusedPathsFailWithTheSystemsCodes) {
    struct Case {
        const char* what;
        fs::path folder;
        fs::path source;
        DWORD error;
        const char* call;
    };
    const char* const tempName = TEMP_CREATE;
    const char* const copy = SOURCE_OPEN;
    host::WriteFile(scratch / "a-file", "");
    fs::create_directory(scratch / "a-folder");
    // A folder of 247 bytes: one more than Windows accepts (MAX_PATH - 14), and
    // too long for the Linux layer's names to fit in 260 bytes.
    const fs::path longFolder = scratch / std::string(246 - scratch.path().string().size(), 'f');
    fs::create_directory(longFolder);
    const fs::path missing = scratch / "missing" / "source";
    const Case cases[] = {
        {"temp folder is a file", scratch / "a-file", source,               ERROR_DIRECTORY,       tempName},
        {"temp folder too long",  longFolder,         source,               ERROR_BUFFER_OVERFLOW, tempName},
        {"source is a folder",    temp,               scratch / "a-folder", ERROR_ACCESS_DENIED,   copy    },
        {"source folder missing", temp,               missing,              ERROR_PATH_NOT_FOUND,  copy    },
    };
    for (const Case& c : cases) {
        if (c.error == ERROR_BUFFER_OVERFLOW && !FolderLengthIsChecked())
            continue;
        TavTestReset();
        Request request = Request::Copy(response, c.folder, c.source);
        EXPECT_EQ(request.Run(), 0) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), 1u) << c.what;
        ExpectLoggedCall(log[0], c.error, c.call);
        ExpectTokensBalanced(1);
    }
    EXPECT_EQ(longFolder.string().size(), 247u);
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

#endif

// The host would find no path in a response that could not be written: the
// request fails with the failed write's own reason, no copy is made, and the
// temporary file that nobody was told of goes again.
TEST_F(CopyTest, ResponseThatCannotBeWrittenFailsWithTheWritesReason) {
#ifdef _WIN32
    if (!host::UnderWine())
        GTEST_SKIP() << "needs a device that is always full, which Wine gives as Z:\\dev\\full";
    const fs::path full = "Z:\\dev\\full";
#else
    const fs::path full = "/dev/full";
#endif
    Request request = Request::Copy(full, temp, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(host::FilesIn(temp).empty());
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectTokensBalanced(1);
}

// A response that names the source, by any name, would destroy it: the request
// fails before the source is emptied and before any temporary file is made.
TEST_F(CopyTest, ResponseThatIsTheSourceFailsAndKeepsTheSource) {
    const std::string content = host::ReadFile(source);
    const fs::path hardLink = scratch / "another-name.bin";
    fs::create_hard_link(source, hardLink);
    std::vector<fs::path> names = {source, hardLink};
#ifndef _WIN32
    fs::create_symlink(source, scratch / "link.bin");
    names.push_back(scratch / "link.bin");
#endif
    for (const fs::path& name : names) {
        TavTestReset();
        Request request = Request::Copy(name, temp, source);
        EXPECT_EQ(request.Run(), 0) << name;
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << name;
        EXPECT_TRUE(host::ReadFile(source) == content) << name;
        EXPECT_TRUE(host::FilesIn(temp).empty()) << name;
        EXPECT_EQ(Counts().logRecords, 0) << name;
        ExpectTokensBalanced(1);
    }
}

#ifndef _WIN32
// A response that may be the source seen through another view of the same
// files (a pass-through mount gives the file another device and index) is
// refused with 32 and kept: another device, but the same size and the same
// time of last write. A file that differs in its time is written as usual.
TEST_F(CopyTest, ResponseThatMayBeTheSourceByAnotherViewIsRefused) {
    const fs::path elsewhere =
        fs::path("/dev/shm") / ("brackwater-view-" + std::to_string(getpid()));
    struct stat here, there;
    if (stat(scratch.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another device than the scratch folder";
    const std::string content = host::ReadFile(source);
    host::WriteFile(elsewhere, content);
    struct stat status;
    ASSERT_EQ(stat(source.c_str(), &status), 0);
    const struct {
        const char* what;
        long nanoseconds; // added to the source's time of last write
        int result;
        DWORD error;
    } cases[] = {
        {"the same size and time",      0,       0, ERROR_SHARING_VIOLATION},
        {"the same size, a later time", 1000000, 1, ERROR_SUCCESS          },
    };
    for (const auto& c : cases) {
        TavTestReset();
        host::WriteFile(elsewhere, content);
        struct timespec times[2] = {status.st_atim, status.st_mtim};
        times[1].tv_nsec = (times[1].tv_nsec + c.nanoseconds) % 1000000000;
        ASSERT_EQ(utimensat(AT_FDCWD, elsewhere.c_str(), times, 0), 0);
        Request request = Request::Copy(elsewhere, temp, source);
        EXPECT_EQ(request.Run(), c.result) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(host::ReadFile(elsewhere), content) << c.what;
            EXPECT_TRUE(host::FilesIn(temp).empty()) << c.what;
        } else {
            EXPECT_EQ(host::ReadLines(elsewhere).size(), 2u) << c.what;
        }
        EXPECT_EQ(host::ReadFile(source), content) << c.what;
        ExpectTokensBalanced(1);
    }
    fs::remove(elsewhere);
}
#endif

// Only "no such file or path" at the source lets a copy pass the look at the
// source; a look that cannot be made fails with its reason before the response
// is emptied or written and before any temporary file, whatever the response
// is, and is logged with the call that failed.
TEST_F(CopyTest, SourceThatCannotBeLookedAtFailsBeforeTheResponseIsTouched) {
    const fs::path tooLong = scratch / std::string(300, 'n');
    host::WriteFile(response, "an earlier response");
    Request request = Request::Copy(response, temp, tooLong);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(host::ReadFile(response), "an earlier response");
    EXPECT_TRUE(host::FilesIn(temp).empty());
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    ExpectLoggedCall(log[0], ERROR_FILENAME_EXCED_RANGE, "LookAt(path");
    EXPECT_EQ(std::string(log[0].message), "CreateFile(\"" + tooLong.string() +
                                               "\", 0x00000000, 0x00000007, 0x00000000, "
                                               "0x00000003, 0x02110000, 0x00000000)");
    ExpectTokensBalanced(1);
}

// The response names the temporary file on a line of its own: a temporary
// folder with a CR or LF in its name fails with ERROR_INVALID_NAME before the
// response is opened, so nothing is made or emptied, even where such a folder
// exists. A probe does not use the folder and is not refused for it.
TEST_F(CopyTest, TemporaryFolderWithALineBreakFailsBeforeAnythingIsMade) {
    const char* const names[] = {"t\nmp", "t\rmp", "tmp\r\n", "\n"};
    for (const char* name : names) {
        const fs::path folder = scratch / name;
#ifndef _WIN32
        fs::create_directory(folder); // Windows has no such names
#endif
        for (bool existing : {false, true}) {
            TavTestReset();
            fs::remove(response);
            if (existing)
                host::WriteFile(response, "an earlier response");
            Request request = Request::Copy(response, folder, source);
            EXPECT_EQ(request.Run(), 0) << name;
            EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
            if (existing)
                EXPECT_EQ(host::ReadFile(response), "an earlier response") << name;
            else
                EXPECT_FALSE(fs::exists(response)) << name;
            EXPECT_EQ(Counts().logRecords, 0) << name;
            ExpectTokensBalanced(1);
        }
#ifndef _WIN32
        EXPECT_TRUE(host::FilesIn(folder).empty()) << name;
#endif
        TavTestReset();
        EXPECT_EQ(Request::Probe(scratch / "probe", folder).Run(), 1) << name;
    }
}

// Whether the process holds the response file open in a way that a child
// started now would inherit, looked at while the request runs (at its log call).
struct InheritanceProbe {
    fs::path response;
    int found = 0;
    int inheritable = 0;
};

#ifdef _WIN32
void LookForResponse(void* context) {
    InheritanceProbe& probe = *static_cast<InheritanceProbe*>(context);
    const HANDLE file = CreateFileA(probe.response.string().c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION wanted;
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &wanted))
        return;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        BY_HANDLE_FILE_INFORMATION information;
        DWORD flags = 0;
        if (handle == file || GetFileType(handle) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(handle, &information) ||
            information.dwVolumeSerialNumber != wanted.dwVolumeSerialNumber ||
            information.nFileIndexHigh != wanted.nFileIndexHigh ||
            information.nFileIndexLow != wanted.nFileIndexLow ||
            !GetHandleInformation(handle, &flags))
            continue;
        ++probe.found;
        probe.inheritable += (flags & HANDLE_FLAG_INHERIT) != 0;
    }
    CloseHandle(file);
}
#else
void LookForResponse(void* context) {
    InheritanceProbe& probe = *static_cast<InheritanceProbe*>(context);
    struct stat wanted;
    if (stat(probe.response.c_str(), &wanted) != 0)
        return;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat status;
        if (fstat(fd, &status) != 0 || status.st_dev != wanted.st_dev ||
            status.st_ino != wanted.st_ino)
            continue;
        ++probe.found;
        probe.inheritable += (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
    }
}
#endif

TEST_F(CopyTest, ResponseIsNotInheritedByAChildStartedMeanwhile) {
    InheritanceProbe probe;
    probe.response = response;
    TavTestOnLog(LookForResponse, &probe);
    Request request = Request::Copy(response, temp, scratch / "missing.bin");
    EXPECT_EQ(request.Run(), 0);
    TavTestOnLog(nullptr, nullptr);
    EXPECT_EQ(probe.found, 1) << "the response is open while the failed copy is logged";
    EXPECT_EQ(probe.inheritable, 0);
}

#ifdef _WIN32
int DuplicateDescriptor(int fd) {
    return _dup(fd);
}
void MoveDescriptor(int from, int to) {
    _dup2(from, to);
    _close(from);
}
#else
int DuplicateDescriptor(int fd) {
    return dup(fd);
}
void MoveDescriptor(int from, int to) {
    dup2(from, to);
    close(from);
}
#endif

// Without a response file the two lines go to standard output, in text mode,
// and it stays open.
TEST_F(CopyTest, NoResponseFileWritesToStandardOutput) {
    const fs::path captured = scratch / "stdout.txt";
    fflush(stdout);
    const int saved = DuplicateDescriptor(fileno(stdout));
    ASSERT_TRUE(freopen(captured.string().c_str(), "w", stdout) != nullptr);
    const int result = Request::Copy("", temp, source).Null(1).Run();
    fflush(stdout);
    MoveDescriptor(saved, fileno(stdout));
    ASSERT_EQ(result, 1);
    EXPECT_EQ(host::ReadFile(captured),
              TempFile().string() + host::LINE_END + "FileCopy.txt" + host::LINE_END);
    EXPECT_NE(fputs("", stdout), EOF) << "standard output was closed";
}

#ifndef _WIN32
// A response to standard output is judged by this request's own writes: one
// that fails fails the request with its reason and leaves no copy; an error
// that the host's earlier writes left on the stream does not.
TEST_F(CopyTest, StandardOutputIsJudgedByTheRequestsOwnWrites) {
    enum Setting { FULL, CLOSED, STALE_ERROR };
    struct Case {
        const char* what;
        Setting setting;
        int result;
        DWORD error;
    } cases[] = {
        {"on a full device",              FULL,        0, ERROR_DISK_FULL     },
        {"closed",                        CLOSED,      0, ERROR_INVALID_HANDLE},
        {"writable after a failed write", STALE_ERROR, 1, ERROR_SUCCESS       },
    };
    const fs::path captured = scratch / "stdout.txt";
    for (const Case& c : cases) {
        TavTestReset();
        fs::remove_all(temp);
        fs::create_directory(temp);
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (c.setting == CLOSED)
            close(STDOUT_FILENO);
        else
            dup2(full, STDOUT_FILENO);
        if (c.setting == STALE_ERROR) {
            fputs("the host's own line\n", stdout);
            fflush(stdout);
            dup2(file, STDOUT_FILENO);
        }
        const bool staleError = ferror(stdout) != 0;
        Request request = Request::Copy("", temp, source).Null(1);
        const int result = request.Run();
        fflush(stdout);
        clearerr(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(full);
        close(file);

        EXPECT_EQ(result, c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(request.lastError(), c.error) << c.what;
        }
        if (c.setting == STALE_ERROR) {
            EXPECT_TRUE(staleError) << "the host's failed write leaves the error flag";
            const std::string written = host::ReadFile(captured);
            const std::string lines = TempFile().string() + "\nFileCopy.txt\n";
            EXPECT_EQ(written.substr(written.size() - std::min(written.size(), lines.size())),
                      lines);
        }
        if (c.result == 0)
            EXPECT_TRUE(host::FilesIn(temp).empty()) << c.what;
        else
            EXPECT_EQ(host::ReadFile(TempFile()), host::ReadFile(source)) << c.what;
        ExpectTokensBalanced(1);
    }
}
#endif

#ifdef _WIN32
// Windows names a temporary file by a 16-bit number, so a folder holds at most
// 65,535 names of one prefix. The driver forms each name and makes its file in
// one exclusive create: a taken name is passed over and the file that holds it
// is never touched; when all are taken, the request fails with 80.
// (tests/check_tavres.cmake shows the same under Wine, with the names planted
// from Linux.)
TEST_F(CopyTest, TakenTemporaryNamesAreNeverTouched) {
    if (host::UnderWine())
        GTEST_SKIP() << "Wine reads the whole folder for each new name (Linux names have case), "
                        "so planting 65,535 names takes hours here";
    char name[16];
    for (unsigned number = 1; number <= 0xFFFF; ++number) {
        snprintf(name, sizeof name, "QRX%X.TMP", number);
        host::WriteFile(temp / name, "taken");
    }
    Request request = Request::Copy(response, temp, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(fs::file_size(response), 0u);
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    ExpectLoggedCall(log[0], ERROR_FILE_EXISTS, "CreatePrivateFile(");

    // One name free again: the copy takes exactly that one.
    fs::remove(temp / "QRXBEEF.TMP");
    TavTestReset();
    ASSERT_EQ(Request::Copy(response, temp, source).Run(), 1);
    EXPECT_EQ(host::ReadFile(temp / "QRXBEEF.TMP"), host::ReadFile(source));
    EXPECT_EQ(host::FilesIn(temp).size(), 0xFFFFu);
    for (const fs::path& taken : host::FilesIn(temp)) {
        if (taken.filename() != "QRXBEEF.TMP") {
            ASSERT_EQ(host::ReadFile(taken), "taken") << taken;
        }
    }
}

// A response on standard output that cannot be written fails the request, also
// when the stream is unbuffered and each line goes to the system as it is made.
TEST_F(CopyTest, UnwritableUnbufferedStandardOutputFailsTheRequest) {
    host::WriteFile(scratch / "read-only", "");
    fflush(stdout);
    const int saved = _dup(1);
    const int readOnly = _open((scratch / "read-only").string().c_str(), _O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(readOnly, 0);
    ASSERT_EQ(_dup2(readOnly, 1), 0);
    setvbuf(stdout, NULL, _IONBF, 0);
    Request request = Request::Copy("", temp, source).Null(1);
    const int result = request.Run();
    _dup2(saved, 1);
    _close(saved);
    _close(readOnly);
    EXPECT_EQ(result, 0) << "a response that could not be written reported success";
    EXPECT_NE(request.lastError(), 0u);
    EXPECT_EQ(host::ReadFile(scratch / "read-only"), "");
}

// A named pipe named as the source, the probe path or the response is refused
// before anything opens it, by its device name and by the object namespace's
// (\\??\\pipe\\, which GetFullPathNameA makes a drive path while CreateFileA
// opens the pipe): its server still waits for its first client.
TEST_F(CopyTest, PipesAreRefusedWithoutBeingOpened) {
    enum Role { SOURCE, PROBE, RESPONSE };
    const std::string name = "pipe\\brackwater-" + std::to_string(GetCurrentProcessId());
    const std::string forms[] = {"\\\\.\\" + name, "\\?\?\\" + name};
    for (const std::string& pipe : forms) {
        for (Role role : {SOURCE, PROBE, RESPONSE}) {
            SCOPED_TRACE(pipe + (role == SOURCE  ? " as the source"
                                 : role == PROBE ? " probed"
                                                 : " as the response"));
            TavTestReset();
            fs::remove(response);
            fs::remove_all(temp);
            fs::create_directory(temp);
            HANDLE server = CreateNamedPipeA(("\\\\.\\" + name).c_str(),
                                             PIPE_ACCESS_INBOUND | PIPE_ACCESS_OUTBOUND,
                                             PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, NULL);
            ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
            Request request = role == SOURCE  ? Request::Copy(response, temp, pipe)
                              : role == PROBE ? Request::Probe(pipe, temp)
                                              : Request::Copy(pipe, temp, source);
            EXPECT_EQ(request.Run(), 0);
            EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_FALSE(ConnectNamedPipe(server, NULL));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING)) << "a client came";
            if (role == SOURCE)
                EXPECT_EQ(fs::file_size(TempFile()), 0u);
            else
                EXPECT_TRUE(host::FilesIn(temp).empty());
            CloseHandle(server);
        }
    }
}

// Every handle is judged whatever its type: a device reached through a
// redirected folder (here /proc/self/root, which shows no reparse point) is
// refused as a disk file there would be, while the same device by its plain
// path is the response it names.
TEST_F(CopyTest, DeviceResponseThroughARedirectionIsRefused) {
    if (!host::UnderWine())
        GTEST_SKIP() << "needs a Unix device behind a redirected folder, as Wine's Z: gives";
    const struct {
        const char* response;
        int result;
        DWORD error;
    } cases[] = {
        {"Z:\\dev\\null",                   1, ERROR_SUCCESS      },
        {"Z:\\proc\\self\\root\\dev\\null", 0, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        TavTestReset();
        fs::remove_all(temp);
        fs::create_directory(temp);
        Request request = Request::Copy(c.response, temp, source);
        EXPECT_EQ(request.Run(), c.result) << c.response;
        EXPECT_EQ(request.lastError(), c.error) << c.response;
        EXPECT_EQ(host::FilesIn(temp).size(), c.result == 1 ? 1u : 0u) << c.response;
    }
}

// A response that the request made and then refused is removed through its
// handle. Here a new response is reached by another drive's path to the same
// folder (Wine's Z: over its C:), a redirection that shows no reparse point
// and so cannot be judged: nothing stays where it led.
TEST_F(CopyTest, RefusedNewResponseIsRemoved) {
    const char* prefix = getenv("WINEPREFIX");
    if (!host::UnderWine() || prefix == nullptr)
        GTEST_SKIP() << "needs a second drive's path to a folder, as Wine's Z: gives to its C:";
    const std::string name = "brackwater-redirected-" + std::to_string(GetCurrentProcessId());
    const fs::path target = fs::path("C:\\") / name;
    fs::create_directories(target);
    std::string unixPrefix = prefix;
    std::replace(unixPrefix.begin(), unixPrefix.end(), '/', '\\');
    const fs::path redirected = "Z:" + unixPrefix + "\\drive_c\\" + name;
    ASSERT_TRUE(fs::is_directory(redirected)) << redirected;
    Request request = Request::Copy(redirected / "response.txt", temp, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(host::FilesIn(target).empty()) << "the refused response stayed";
    EXPECT_TRUE(host::FilesIn(temp).empty());
    fs::remove_all(target);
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
    };
    fs::create_directory(scratch / "a-folder");
    const Case cases[] = {
        {"missing folder", scratch / "missing" / "probe.txt", ERROR_PATH_NOT_FOUND},
        {"a folder",       scratch / "a-folder",              ERROR_ACCESS_DENIED },
    };
    for (const Case& c : cases) {
        TavTestReset();
        Request request = Request::Probe(c.path, temp);
        EXPECT_EQ(request.Run(), 0) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), 1u) << c.what;
        ExpectLoggedCall(log[0], c.error, PROBE_OPEN);
        EXPECT_EQ(std::string(log[0].message), ProbeRecord(c.path)) << c.what;
        ExpectTokensBalanced(1);
    }
    EXPECT_TRUE(fs::is_directory(scratch / "a-folder"));
}

// What the probe refuses, with its one log record: ERROR_ACCESS_DENIED, and
// nothing opened for writing, nothing left, nothing blocked.
void ExpectRefusedAsNoDiskFile(const std::string& what, Request& request,
                               const std::vector<TavTestLogRecord>& log) {
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
    ASSERT_EQ(log.size(), 1u) << what;
    EXPECT_EQ(log[0].error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
    const std::string message = log[0].message;
    EXPECT_EQ(message.rfind("CreateFile(\"", 0), 0u) << message;
    EXPECT_NE(message.find("\", 0x40000000, 0x00000000, 0x00000000, 0x00000002, 0x00000080, "),
              std::string::npos)
        << message;
}

#ifndef _WIN32
// A FIFO, socket or device at the probe path is looked at, never opened: a
// FIFO without a reader would block or fail, one with a reader would take the
// probe for a writer, and opening a device can act on it.
TEST_F(ProbeTest, DevicesPipesAndSocketsAreRefusedWithoutBeingOpened) {
    const fs::path fifo = scratch / "fifo", readFifo = scratch / "read-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
    const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const fs::path socketPath = scratch / "socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const struct {
        const char* what;
        fs::path path;
    } cases[] = {
        {"a FIFO without a reader", fifo       },
        {"a FIFO with a reader",    readFifo   },
        {"a socket",                socketPath },
        {"a character device",      "/dev/null"},
    };
    for (const auto& c : cases) {
        TavTestReset();
        Request request = Request::Probe(c.path, temp);
        EXPECT_EQ(request.Run(), 0) << c.what;
        ExpectRefusedAsNoDiskFile(c.what, request, LogRecords());
        ExpectTokensBalanced(1);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_socket(socketPath));
    close(reader);
    close(listener);
}
#endif

#ifdef _WIN32
// Device names stand everywhere on Windows: the null device and the console
// are no disk files, so they are no place to write a file.
TEST_F(ProbeTest, DeviceNamesAreRefusedAsNoDiskFiles) {
    std::vector<std::string> devices = {"NUL", "nul", "\\\\.\\NUL"};
    if (host::UnderWine())
        devices.push_back("Z:\\dev\\null"); // a Unix device through Wine's drive
    for (const std::string& device : devices) {
        TavTestReset();
        Request request = Request::Probe(device, temp);
        EXPECT_EQ(request.Run(), 0) << device;
        ExpectRefusedAsNoDiskFile(device, request, LogRecords());
        ExpectTokensBalanced(1);
    }
    // The console is a device where the process has one; without one, opening it fails.
    HANDLE console =
        CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    TavTestReset();
    Request request = Request::Probe("CON", temp);
    EXPECT_EQ(request.Run(), 0) << "the console probed as a file";
    if (console != INVALID_HANDLE_VALUE) {
        CloseHandle(console);
        ExpectRefusedAsNoDiskFile("CON", request, LogRecords());
    }
    EXPECT_EQ(host::FilesIn(scratch.path()).size(), 2u) << "more than the source and the folder";
    EXPECT_TRUE(host::FilesIn(temp).empty());
}

// The copy may hold another account's data: its file grants the request's
// account and the host's (here both the process's own), nothing inherited.
TEST_F(CopyTest, TemporaryFileIsPrivateToTheRequestAndTheHost) {
    ASSERT_EQ(Request::Copy(response, temp, source).Run(), 1);
    if (host::UnderWine())
        GTEST_SKIP() << "Wine keeps no security descriptor that SetSecurityInfo sets on a file "
                        "(see the windows page)";
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    ASSERT_EQ(GetNamedSecurityInfoA(TempFile().string().c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                    &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE process = NULL;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } own;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(process, TokenUser, &own, sizeof own, &size));
    CloseHandle(process);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1u);
    ACCESS_ALLOWED_ACE* ace = NULL;
    ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(&ace->SidStart, own.user.User.Sid));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    LocalFree(descriptor);
}

// A file that others have open, sharing it, can be probed, and stays as it was.
TEST_F(ProbeTest, FileThatOthersHoldOpenCanBeProbed) {
    const fs::path probe = scratch / "held.txt";
    host::WriteFile(probe, "held open");
    HANDLE held = CreateFileA(probe.string().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Request request = Request::Probe(probe, temp);
    EXPECT_EQ(request.Run(), 1) << "error " << request.lastError();
    CloseHandle(held);
    EXPECT_EQ(host::ReadFile(probe), "held open");
}
#endif

} // namespace
