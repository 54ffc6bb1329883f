// SPDX-License-Identifier: MIT
// The platform layer as its hosts see it: the Windows file services, the
// last-error value and the message texts on Linux, with the codes that a
// Windows host would get, on real files and folders.
#include "driver_host.h"
#include "skips.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

const uid_t UNPRIVILEGED_ID = 65534; // the conventional account that owns nothing
// A hang guard: minutes, far beyond any call that does not block, on any machine however busy.
const unsigned HANG_GUARD_SECONDS = 300;
const char CANNOT_DROP[] = "the thread keeps an override of file permissions: root's, which it "
                           "cannot drop, or a capability";

// Content with every byte value, line ends and no repeating block.
std::string SampleContent(size_t size, unsigned seed = 1) {
    // A product alone would repeat after 256 bytes; the slowly growing i / 7 shifts each round.
    // With seed 1, byte 0 is 17 and byte 256 is 53, since 256 * 131 adds nothing to the low eight
    // bits and 256 / 7 adds 36. A block copied to the wrong place therefore shows.
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + i / 7 + seed * 17) & 0xFF);
    return content;
}

// Asks lstat, so a symlink is described itself and not the file it names. A failure is recorded
// and the zeroed structure returned, because the ASSERT macros cannot be used in a function that
// returns a value.
struct stat StatusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The mask drops the bits for the file's type and keeps the permissions with the set-id and sticky
// bits: a regular file's 0100604 becomes 0604.
mode_t ModeOf(const fs::path& path) {
    return StatusOf(path).st_mode & 07777;
}

// The process's umask, which no call can read without setting it.
mode_t CurrentUmask() {
    // The umask belongs to the whole process and is 0 between the two calls, so no other thread
    // should be creating files at this moment.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Whether the calling thread has a capability in effect that overrides file permissions
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH or CAP_FOWNER), as /proc/thread-self/status shows.
bool HoldsFileOverride() {
    const uint64_t OVERRIDES = (1u << 1) | (1u << 2) | (1u << 3);
    for (const std::string& line : host::ReadLines("/proc/thread-self/status"))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & OVERRIDES) != 0;
    return true; // unknown: taken as held
}

// Runs work on a thread whose file access the kernel checks as an unprivileged account's: as
// root, the thread's filesystem ids become UNPRIVILEGED_ID (Linux keeps them per thread, and a
// thread whose filesystem user id is not 0 loses root's override of permissions, so the denial
// is real even when the tests run as root); as any other account, the thread is that account,
// which has no override to lose. The files that the work is denied must deny their owner too
// (so that they deny the caller who made them). False when the thread still holds an override
// of file permissions in effect: root's, which it could not drop, or a capability.
template <typename Work> bool RunUnprivileged(Work work) {
    bool dropped = false;
    std::thread thread([&] {
        if (geteuid() == 0) {
            setfsgid(UNPRIVILEGED_ID);
            setfsuid(UNPRIVILEGED_ID);
            if (setfsuid(static_cast<uid_t>(-1)) != UNPRIVILEGED_ID)
                return;
        }
        if (HoldsFileOverride())
            return;
        dropped = true;
        work();
    });
    thread.join();
    return dropped;
}

// What a call returned and the last-error value it left.
struct Outcome {
    bool finished; // false: the call blocked or never ended, and the hang guard stopped it
    DWORD result;
    DWORD error;
};

// Runs a call in a child process that a hang guard ends after minutes, so
// that a call that would block or never end fails the test instead of hanging it.
template <typename Call> Outcome InChild(Call call) {
    // The pipe carries the result and the last error back; memory the child changes is its own and
    // does not reach the parent.
    int reply[2];
    if (pipe(reply) != 0)
        return {false, 0, 0};
    const pid_t child = fork();
    if (child == 0) {
        close(reply[0]);
        // Set in the child, so that the signal ends the child alone. The end of the process closes
        // its side of the pipe, and the parent's read returns without a reply.
        alarm(HANG_GUARD_SECONDS);
        const DWORD result = static_cast<DWORD>(call());
        // The last error is fetched right after the call, before the write could disturb it.
        const DWORD values[2] = {result, GetLastError()};
        const ssize_t written = write(reply[1], values, sizeof values);
        // _exit leaves out destructors and the flushing of buffers, so the child neither removes
        // the parent's scratch folder nor prints the test output a second time.
        _exit(written == sizeof values ? 0 : 1);
    }
    // Without this the parent would itself keep the pipe open, and its read would not end when the
    // child is stopped.
    close(reply[1]);
    DWORD values[2] = {0, 0};
    // A failed fork gives -1 and skips the read. The reply counts only at its full length of two
    // values.
    const bool replied = child > 0 && read(reply[0], values, sizeof values) == sizeof values;
    close(reply[0]);
    int status = 0;
    // The test for a real child matters here: waitpid with -1 would wait for any child of the
    // process.
    if (child > 0)
        waitpid(child, &status, 0);
    // Both are needed, a complete reply and a normal end.
    return {replied && WIFEXITED(status), values[0], values[1]};
}

class LayerTest : public ::testing::Test {
  protected:
    // Fails a call with the code it should leave; the value is reset first, so a stale one cannot
    // pass.
    template <typename Call> static DWORD ErrorOf(Call call) {
        SetLastError(0);
        // Zero, FALSE and a false bool all count as failure. CreateFileA fails with
        // INVALID_HANDLE_VALUE, which is not zero, so its callers pass a comparison instead of the
        // handle.
        EXPECT_TRUE(!call()) << "the call succeeded";
        return GetLastError();
    }

    // A name with a folder in it, such as locked/inside, needs that folder to have been made
    // before.
    fs::path MakeFile(const std::string& name, const std::string& content = "content") {
        host::WriteFile(scratch / name, content);
        return scratch / name;
    }

    fs::path MakeFolder(const std::string& name) {
        fs::create_directory(scratch / name);
        return scratch / name;
    }

    host::ScratchFolder scratch;
};

// ---- GetTempFileNameA ------------------------------------------------------

// The folder's path, with a separator, then QRX, 16 hexadecimal digits and .TMP.
std::regex TempNamePattern(const std::string& folder) {
    // Looks at the last character, so the folder must not be empty. A separator is added where
    // there is none, which lets the pattern catch a name with two.
    const std::string separated = folder.back() == '/' ? folder : folder + "/";
    // The scratch path may hold characters that mean something in a regular expression, so each of
    // them gets a backslash: /tmp/a.b becomes /tmp/a\.b. In the replacement, $& stands for the
    // character that was found.
    return std::regex(
        std::regex_replace(separated, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "QRX[0-9A-F]{16}\\.TMP");
}

TEST_F(LayerTest, TempFileIsNewEmptyPrivateAndNamedAsDocumented) {
    const std::string folder = MakeFolder("temp").string();
    struct Case {
        std::string folder;
        const char* prefix;
    } cases[] = {
        {folder,       "QRX"  },
        {folder,       "QRXYZ"}, // only the first three characters are taken
        {folder + "/", "QRX"  }, // no second separator
    };
    // Even with nothing masked the file is its owner's alone: it may get another account's data.
    const mode_t mask = umask(0);
    // A set drops duplicates, so three entries at the end prove three different names, although
    // folder and prefix are nearly the same in the rows.
    std::set<std::string> names;
    for (const Case& c : cases) {
        char name[MAX_PATH];
        EXPECT_NE(GetTempFileNameA(c.folder.c_str(), c.prefix, 0, name), 0u) << c.folder;
        // regex_match compares the whole string. For the prefix QRXYZ a name with the extra
        // letters would not match.
        EXPECT_TRUE(std::regex_match(name, TempNamePattern(c.folder))) << name;
        const struct stat status = StatusOf(name);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        EXPECT_EQ(status.st_size, 0) << name;
        // Compared exactly while the umask is 0, so the mode comes from the call itself and not
        // from a mask that happened to hide the other bits.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
        names.insert(name);
    }
    // The loop uses EXPECT, which does not leave the test, so this line is reached and later tests
    // find the old umask. An ASSERT above could skip it.
    umask(mask);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(host::FilesIn(folder).size(), 3u);
}

// The number a made name returns is the name's last eight digits, which stay random to the last
// bit.
TEST_F(LayerTest, TempFileNumberIsTheNamesLastEightDigits) {
    const std::string folder = MakeFolder("temp").string();
    std::set<UINT> lowestBits;
    for (int i = 0; i < 32; ++i) {
        char name[MAX_PATH];
        const UINT number = GetTempFileNameA(folder.c_str(), "QRX", 0, name);
        ASSERT_NE(number, 0u);
        const std::string digits = std::string(name).substr(folder.size() + 1 + 3 + 8, 8);
        EXPECT_EQ(number, std::stoul(digits, nullptr, 16)) << name;
        lowestBits.insert(number & 1u);
    }
    EXPECT_EQ(lowestBits.size(), 2u);
}

// The layer's two extensions: the temporary file handed over open, and the
// copy between two open files, which empties the target first, refuses the
// source itself (32), a folder (5) and a handle that is none (6), and closes
// neither handle.
TEST_F(LayerTest, ExtensionsHandTheTempFileOverAndCopyBetweenHandles) {
    const std::string folder = MakeFolder("temp").string();
    const fs::path source = MakeFile("source", "the source's content");
    char name[MAX_PATH];
    HANDLE temp = INVALID_HANDLE_VALUE;
    ASSERT_NE(layer_CreateTempFile(folder.c_str(), "QRX", name, &temp), 0u);
    EXPECT_TRUE(std::regex_match(name, TempNamePattern(folder))) << name;
    EXPECT_EQ(StatusOf(name).st_mode & 07777, 0600u);
    const auto open = [](const fs::path& path, DWORD access, DWORD flags = 0) {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    };
    const HANDLE reading = open(source, GENERIC_READ);
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    host::WriteFile(name, "a longer content that the copy must not leave behind");
    EXPECT_NE(layer_CopyFileByHandle(reading, temp), FALSE) << GetLastError();
    EXPECT_EQ(host::ReadFile(name), "the source's content");

    const HANDLE sameFile = open(source, GENERIC_WRITE);
    const HANDLE folderHandle = open(folder, GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS);
    const struct {
        const char* what;
        HANDLE from, to;
        DWORD error;
    } cases[] = {
        {"the source itself", reading,              sameFile,             ERROR_SHARING_VIOLATION},
        {"a folder",          folderHandle,         temp,                 ERROR_ACCESS_DENIED    },
        {"no source",         INVALID_HANDLE_VALUE, temp,                 ERROR_INVALID_HANDLE   },
        {"no target",         reading,              nullptr,              ERROR_INVALID_HANDLE   },
        {"a null source",     nullptr,              temp,                 ERROR_INVALID_HANDLE   },
        {"an invalid target", reading,              INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE   },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { return layer_CopyFileByHandle(c.from, c.to); }), c.error) << c.what;
    EXPECT_EQ(host::ReadFile(source), "the source's content");
    for (HANDLE handle : {reading, temp, sameFile, folderHandle})
        EXPECT_NE(CloseHandle(handle), FALSE) << "the copy closed a handle";

    HANDLE none = reading;
    EXPECT_EQ(ErrorOf([&] {
                  return layer_CreateTempFile((scratch / "missing").c_str(), "QRX", name, &none);
              }),
              static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ErrorOf([&] { return layer_CreateTempFile(folder.c_str(), "QRX", name, nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The removal through a handle takes the name only while it names that very file.
    HANDLE made = INVALID_HANDLE_VALUE;
    ASSERT_NE(layer_CreateTempFile(folder.c_str(), "QRX", name, &made), 0u);
    const fs::path away = scratch / "away";
    fs::rename(name, away);
    host::WriteFile(name, "another account's file");
    EXPECT_EQ(ErrorOf([&] { return layer_DeleteFileByHandle(name, made); }),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(host::ReadFile(name), "another account's file");
    fs::remove(name);
    fs::rename(away, name);
    EXPECT_NE(layer_DeleteFileByHandle(name, made), FALSE) << GetLastError();
    EXPECT_FALSE(fs::exists(name));
    EXPECT_NE(CloseHandle(made), FALSE) << "the removal closed the handle";
}

// A missing folder, a missing folder below a missing one, a plain file, and a path below a file
// all yield ERROR_DIRECTORY, whereas CreateFileA and CopyFileA report a missing folder as
// ERROR_PATH_NOT_FOUND.
TEST_F(LayerTest, TempFileNeedsAnExistingFolder) {
    const fs::path file = MakeFile("file");
    const fs::path folders[] = {scratch / "missing", scratch / "missing" / "deeper", file,
                                file / "sub"};
    for (const fs::path& folder : folders) {
        char name[MAX_PATH];
        EXPECT_EQ(ErrorOf([&] { return GetTempFileNameA(folder.c_str(), "QRX", 0, name); }),
                  static_cast<DWORD>(ERROR_DIRECTORY))
            << folder;
    }
    EXPECT_EQ(host::FilesIn(scratch.path()).size(), 1u); // the file alone
}

// A folder of exactly this many characters below base, in components the file system takes.
fs::path FolderOfLength(const fs::path& base, size_t length, bool trailingSlash) {
    fs::path folder = base;
    // The length counts the trailing slash. It must be greater than what the base already takes,
    // because the subtraction is unsigned and would wrap around; the caller's ASSERT_LT sees to
    // that.
    size_t left = length - base.string().size() - (trailingSlash ? 1 : 0);
    while (left > 0) {
        // With 250 characters left, the first turn takes a slash and 100 letters and leaves 149;
        // the second takes a slash and 148 letters and leaves 0. No name gets longer than 200, and
        // a turn with 100 letters leaves more than 100, so no empty name arises.
        const size_t component = left > 201 ? 100 : left - 1; // "/" and the name
        folder /= std::string(component, 'd');
        left -= component + 1;
    }
    fs::create_directories(folder);
    // The slash is added as text after the folder has been created, since the test is about the
    // string that the call receives.
    return trailingSlash ? fs::path(folder.string() + "/") : folder;
}

TEST_F(LayerTest, TempFileNameMustFitTheBufferWhichIsNeverOverrun) {
    // 3 of prefix, 16 digits and ".TMP" with the terminator: 24 bytes after the separator.
    struct Case {
        // MAX_PATH is 260. A folder of 235 gives 235 + 1 + 23 characters and a terminator, exactly
        // 260; one of 236 needs 261. If the 236 already include a slash, the sum is 236 + 23 + 1 =
        // 260 and fits again.
        size_t folderLength;
        bool trailingSlash;
        bool fits;
    } cases[] = {
        {MAX_PATH - 25, false, true },
        {MAX_PATH - 24, false, false},
        {MAX_PATH - 24, true,  true }, // its own separator takes the place of the added one
        {MAX_PATH - 23, true,  false},
        {MAX_PATH + 40, false, false},
    };
    // The shortest folder tested has MAX_PATH - 25 characters, so this also keeps the subtraction
    // in FolderOfLength above zero for every row.
    ASSERT_LT(scratch.path().string().size() + 2, MAX_PATH - 25u)
        << "the scratch folder is too deep";
    const char CANARY = '\x5A';
    for (const Case& c : cases) {
        const fs::path folder = FolderOfLength(scratch.path(), c.folderLength, c.trailingSlash);
        // The call is told no size and must keep to MAX_PATH by itself. The 64 bytes beyond that
        // hold a known value, and a single changed one shows an overrun.
        std::vector<char> buffer(MAX_PATH + 64, CANARY);
        SetLastError(0);
        const UINT made = GetTempFileNameA(folder.c_str(), "QRX", 0, buffer.data());
        if (c.fits) {
            EXPECT_NE(made, 0u) << folder;
            // Both fitting rows fill the buffer to the last byte: 259 characters and the
            // terminator.
            EXPECT_EQ(strlen(buffer.data()), MAX_PATH - 1u) << folder;
        } else {
            EXPECT_EQ(made, 0u) << folder;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW)) << folder;
            // A refusal must not leave a file whose name the caller never learns. The rows with a
            // slash use the same folders as the first two rows; the refused one of them is still
            // empty because its earlier row was refused too.
            EXPECT_TRUE(fs::is_empty(folder)) << folder;
        }
        for (size_t i = MAX_PATH; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], CANARY) << "byte " << i << " written for " << folder;
    }
}

TEST_F(LayerTest, NonzeroUniqueNumberOnlyFormatsTheName) {
    const fs::path folder = MakeFolder("temp");
    const fs::path expected = folder / "QRXBEEF.TMP";
    // Whatever stands at the name is neither opened nor followed. Only the lower 16 bits count.
    fs::create_symlink(scratch / "target", expected);
    char name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameA(folder.c_str(), "QRX", 0x5BEEF, name), 0xBEEFu);
    EXPECT_EQ(fs::path(name), expected);
    EXPECT_FALSE(fs::exists(scratch / "target"));
    EXPECT_TRUE(fs::is_symlink(expected));
    EXPECT_EQ(host::FilesIn(folder).size(), 1u);
}

// ---- CopyFileA -------------------------------------------------------------

TEST_F(LayerTest, CopyReplacesTheTargetsContentAndKeepsItsModeAndOwner) {
    // Sizes around the clone threshold, the transfer buffer, and a longer target that must shrink.
    struct Case {
        // The pairs cover shrinking from 100000 to 10 bytes, an empty source, growth, and a source
        // one byte shorter than its target, where a single old byte would remain if the end were
        // not cut.
        size_t sourceSize;
        long targetSize; // -1: no target yet
    } cases[] = {
        {10,     100000},
        {0,      5000  },
        {100000, 10    },
        {65536,  65537 },
        {600000, -1    },
        {1,      -1    },
    };
    // A new target gets the source's mode less the umask: under a umask of 027, 0754 becomes 0750.
    // The expectation therefore depends on the process and cannot be a constant.
    const mode_t mask = CurrentUmask();
    int number = 0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(number++);
        // The number has already been raised here, so the seeds run from 1 to 6. Old targets use
        // 99, which keeps leftover bytes distinguishable from copied ones.
        const std::string content = SampleContent(c.sourceSize, number);
        const fs::path source = MakeFile("source" + name, content);
        chmod(source.c_str(), 0754);
        const fs::path target = scratch / ("target" + name);
        const bool existed = c.targetSize >= 0;
        if (existed) {
            host::WriteFile(target, SampleContent(static_cast<size_t>(c.targetSize), 99));
            // Differs from the source's 0754, so the check of the mode tells a kept mode from a
            // copied one.
            chmod(target.c_str(), 0604);
            // Only root may give a file away. Another owner shows whether the target was rewritten
            // in place, since a new file put in its stead would belong to the account running the
            // test.
            if (geteuid() == 0) {
                EXPECT_EQ(chown(target.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
            }
        }
        // Read before the copy, because afterwards the file would answer with whatever the copy
        // made of it.
        const uid_t owner = existed ? StatusOf(target).st_uid : geteuid();

        SetLastError(0);
        EXPECT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE) << GetLastError();
        // The comparison stands inside EXPECT_TRUE so that a failure prints the two sizes and not
        // up to 600000 bytes of content.
        EXPECT_TRUE(host::ReadFile(target) == content) << c.sourceSize << " over " << c.targetSize;
        EXPECT_EQ(ModeOf(target), existed ? 0604u : (0754u & ~mask)) << name;
        EXPECT_EQ(StatusOf(target).st_uid, owner) << name;
        EXPECT_EQ(host::ReadFile(source), content);
    }
}

TEST_F(LayerTest, CopyFailureCodesNameTheMissingOrWrongPiece) {
    const fs::path source = MakeFile("source", "the source");
    const fs::path folder = MakeFolder("folder");
    // The table below holds pointers into these strings, so they must live as long as it does; a
    // temporary string's pointer would dangle.
    const std::string target = (scratch / "target").string();
    const std::string missing = (scratch / "missing").string();
    const std::string sourceInMissing = (scratch / "no" / "source").string();
    const std::string targetInMissing = (scratch / "no" / "target").string();
    // Each row spoils one side and leaves the other usable. A missing name in an existing folder
    // gives FILE_NOT_FOUND, a missing folder or a null path PATH_NOT_FOUND, and a folder in place
    // of a file ACCESS_DENIED.
    const struct Case {
        const char* source;
        const char* target;
        DWORD error;
    } cases[] = {
        {missing.c_str(),         target.c_str(),          ERROR_FILE_NOT_FOUND},
        {sourceInMissing.c_str(), target.c_str(),          ERROR_PATH_NOT_FOUND},
        {nullptr,                 target.c_str(),          ERROR_PATH_NOT_FOUND},
        {folder.c_str(),          target.c_str(),          ERROR_ACCESS_DENIED },
        {source.c_str(),          targetInMissing.c_str(), ERROR_PATH_NOT_FOUND},
        {source.c_str(),          nullptr,                 ERROR_PATH_NOT_FOUND},
        {source.c_str(),          folder.c_str(),          ERROR_ACCESS_DENIED },
    };
    for (const Case& c : cases) {
        // An existing target stays as it was when the copy cannot begin.
        host::WriteFile(target, "the old target");
        // A std::string must not be built from a null pointer, so the rows with null get a text of
        // their own.
        const std::string what = std::string(c.source != nullptr ? c.source : "(null)") + " to " +
                                 (c.target != nullptr ? c.target : "(null)");
        EXPECT_EQ(ErrorOf([&] { return CopyFileA(c.source, c.target, FALSE); }), c.error) << what;
        EXPECT_EQ(host::ReadFile(target), "the old target") << what;
        EXPECT_EQ(host::ReadFile(source), "the source") << what;
    }
    // The row that copies to the folder itself must fail and not place the file inside it.
    EXPECT_TRUE(fs::is_empty(folder));
}

// Opening the target with truncation would empty the source before the first byte is read. The
// copy must therefore compare the files and not their paths: a hard link, a symlink and a path
// with a detour name the same file.
TEST_F(LayerTest, CopyOntoItselfFailsAndKeepsTheSource) {
    const std::string content = SampleContent(70000);
    const fs::path source = MakeFile("source", content);
    // The detour through sub and back needs the folder to exist, or the path would not resolve.
    MakeFolder("sub");
    fs::create_hard_link(source, scratch / "hardlink");
    fs::create_symlink(source, scratch / "symlink");
    const fs::path sameFile[] = {source, scratch / "hardlink", scratch / "symlink",
                                 scratch / "sub" / ".." / "source"};
    for (const fs::path& target : sameFile) {
        EXPECT_EQ(ErrorOf([&] { return CopyFileA(source.c_str(), target.c_str(), FALSE); }),
                  static_cast<DWORD>(ERROR_SHARING_VIOLATION))
            << target;
        // Checked after each name, so that a source damaged by one is not first noticed at
        // another.
        EXPECT_TRUE(host::ReadFile(source) == content) << target;
    }
}

TEST_F(LayerTest, CopyFailIfExistsRefusesAnExistingTarget) {
    const fs::path source = MakeFile("source", "new content");
    const fs::path target = MakeFile("target", "old content");
    EXPECT_EQ(ErrorOf([&] { return CopyFileA(source.c_str(), target.c_str(), TRUE); }),
              static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(host::ReadFile(target), "old content");

    // The same flag with an unused name succeeds, which shows that the refusal above came from the
    // existing target and not from the flag.
    const fs::path fresh = scratch / "fresh";
    EXPECT_NE(CopyFileA(source.c_str(), fresh.c_str(), TRUE), FALSE);
    EXPECT_EQ(host::ReadFile(fresh), "new content");
}

// The refusal has to rest on the type of the source. /dev/null in particular reads like an empty
// file, so a copy that merely tried to read would report success and leave an empty target.
TEST_F(LayerTest, CopyRefusesSourcesThatAreNoRegularFileAtOnce) {
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socketPath = scratch / "socket";
    // Binding the socket is what creates its entry in the folder; the descriptor stays open until
    // the sources have been tried.
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. Being strictly smaller leaves room for the terminator that
    // strcpy writes, so this check must stay in front of it.
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A FIFO without a writer would block, a device such as /dev/zero would never end.
    const fs::path sources[] = {fifo, "/dev/zero", "/dev/null", socketPath};
    for (const fs::path& source : sources) {
        const fs::path target = scratch / "target";
        // Each copy runs in a child, so one that blocks costs the hang guard's time and fails, and
        // the remaining sources are still tried.
        const Outcome outcome =
            InChild([&] { return CopyFileA(source.c_str(), target.c_str(), FALSE); });
        EXPECT_TRUE(outcome.finished) << source << " blocked or never ended: the hang guard "
                                      << "stopped it after " << HANG_GUARD_SECONDS << " s";
        EXPECT_EQ(outcome.result, 0u) << source;
        EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << source;
        // The source must be judged before the target is created, or a refused copy would leave an
        // empty file here.
        EXPECT_FALSE(fs::exists(target)) << source;
    }
    close(listening);
}

// A file of the given length whose only data are these pieces; the rest are holes.
struct Piece {
    off_t offset;
    size_t size;
};

// ftruncate sets the length without writing data, and pwrite then fills in the pieces at their
// places. The flag turns false at the first failure and ends the loop, but the descriptor is
// closed either way. Each piece has a seed of its own, so exchanged pieces would be noticed.
bool WriteSparse(const fs::path& path, off_t length, const std::vector<Piece>& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && ftruncate(fd, length) == 0;
    for (size_t i = 0; written && i < pieces.size(); ++i) {
        const std::string data = SampleContent(pieces[i].size, static_cast<unsigned>(i + 3));
        written = pwrite(fd, data.data(), data.size(), pieces[i].offset) ==
                  static_cast<ssize_t>(data.size());
    }
    if (fd >= 0)
        close(fd);
    return written;
}

std::string ReadAt(const fs::path& path, off_t offset, size_t size) {
    std::string data(size, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? pread(fd, &data[0], size, offset) : -1;
    if (fd >= 0)
        close(fd);
    // Cut to what was really read, so a short read near the end of the file gives a shorter string
    // and not one filled up with zeros.
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return data;
}

TEST_F(LayerTest, CopyOfASparseSourceKeepsItsHolesAndContent) {
    // These are off_t so that the products below are computed in that type; 5 GiB does not fit
    // into 32 bits.
    const off_t MiB = 1 << 20;
    const off_t GiB = MiB * 1024;
    struct Case {
        const char* what;
        off_t length;
        // The first row ends in a hole, so the target's length must be set even though no data
        // follows. In the last row an offset cut to 32 bits would turn 4 GiB + 4095 into 4095, and
        // its final piece ends exactly at the end of the file.
        std::vector<Piece> pieces;
    } cases[] = {
        {"holes around data", 16 * MiB, {{0, 5000}, {8 * MiB + 123, 70000}}                      },
        {"leading hole",      12 * MiB, {{10 * MiB, 4096}}                                       },
        {"past 4 GiB",        5 * GiB,  {{4096, 100}, {4 * GiB + 4095, 9000}, {5 * GiB - 10, 10}}},
    };
    for (const Case& c : cases) {
        const fs::path source = scratch / "source";
        const fs::path target = scratch / "target";
        ASSERT_TRUE(WriteSparse(source, c.length, c.pieces)) << c.what;
        const struct stat sourceStatus = StatusOf(source);
        // st_blocks counts units of 512 bytes. If at least half the length is really stored, as
        // with 8 MiB or more of the first row's 16, the holes were filled in and the test would
        // have nothing to measure.
        if (sourceStatus.st_blocks * 512 >= c.length / 2)
            GTEST_SKIP() << "this file system keeps no holes";
        host::WriteFile(target, SampleContent(300000)); // an old target's blocks go as well

        EXPECT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE) << GetLastError();
        // The allowance of 2048 blocks in the check below is 1 MiB, while the smallest source here
        // has nearly 12 MiB of holes.
        const struct stat targetStatus = StatusOf(target);
        EXPECT_EQ(targetStatus.st_size, c.length) << c.what;
        // Room for the file system's own rounding, far below the holes' size.
        EXPECT_LE(targetStatus.st_blocks, sourceStatus.st_blocks + 2048) << c.what;
        for (const Piece& piece : c.pieces)
            EXPECT_TRUE(ReadAt(target, piece.offset, piece.size) ==
                        ReadAt(source, piece.offset, piece.size))
                << c.what << " at " << piece.offset;
        // Whole files are compared up to 64 MiB, since both are read into memory. For the one of 5
        // GiB the pieces above and eight bytes from the middle of a hole stand for the rest.
        if (c.length <= 64 * MiB)
            EXPECT_TRUE(host::ReadFile(target) == host::ReadFile(source)) << c.what;
        else
            EXPECT_EQ(ReadAt(target, 2 * GiB, 8), std::string(8, '\0')) << c.what;
        // Both go before the next row, so that it starts with a new file and the space is free
        // again.
        fs::remove(source);
        fs::remove(target);
    }
}

TEST_F(LayerTest, CopyCrossesFileSystems) {
    // The kernel's in-kernel copy refuses some pairs of file systems; the copy must not.
    const fs::path other = "/dev/shm";
    struct stat otherStatus {};
    // Two paths lie on the same file system if their device numbers agree; then the copy would not
    // cross anything and the test is skipped.
    if (stat(other.c_str(), &otherStatus) != 0 ||
        otherStatus.st_dev == StatusOf(scratch.path()).st_dev)
        GTEST_SKIP() << "no second file system at " << other;
    const std::string content = SampleContent(700001);
    const fs::path source = MakeFile("source", content);
    // This folder is shared by the whole system, so the process id keeps runs at the same time
    // apart.
    const fs::path target = other / ("brackwater-layer-test-" + std::to_string(getpid()));
    const fs::path back = scratch / "back";
    EXPECT_NE(CopyFileA(source.c_str(), target.c_str(), FALSE), FALSE) << GetLastError();
    // The way back covers the opposite direction, with the file in memory as the source.
    EXPECT_NE(CopyFileA(target.c_str(), back.c_str(), FALSE), FALSE) << GetLastError();
    EXPECT_TRUE(host::ReadFile(target) == content);
    EXPECT_TRUE(host::ReadFile(back) == content);
    // Lies outside the scratch folder, so nobody else removes it. The checks above use EXPECT and
    // do not leave the test before this line.
    fs::remove(target);
}

// ---- CreateFileA, CloseHandle, DeleteFileA ---------------------------------

TEST_F(LayerTest, CreateFileFollowsItsDisposition) {
    enum Place { ABSENT, EXISTING, FOLDER, MISSING_FOLDER };
    const DWORD FOUND = ERROR_ALREADY_EXISTS;
    struct Case {
        Place place;
        DWORD access;
        DWORD disposition;
        bool opens;
        DWORD error;       // the failure's code, or what the success leaves (0, or 183: found)
        const char* after; // the file's content afterwards; null: no file
    } cases[] = {
        {ABSENT,         GENERIC_WRITE, CREATE_NEW,            true,  0,                       ""     },
        {EXISTING,       GENERIC_WRITE, CREATE_NEW,            false, ERROR_FILE_EXISTS,       "old"  },
        {ABSENT,         GENERIC_WRITE, CREATE_ALWAYS,         true,  0,                       ""     },
        {EXISTING,       GENERIC_WRITE, CREATE_ALWAYS,         true,  FOUND,                   ""     },
        {EXISTING,       GENERIC_READ,  CREATE_ALWAYS,         true,  FOUND,                   ""     },
        {EXISTING,       0,             CREATE_ALWAYS,         true,  FOUND,                   ""     },
        {ABSENT,         GENERIC_WRITE, OPEN_EXISTING,         false, ERROR_FILE_NOT_FOUND,    nullptr},
        {EXISTING,       GENERIC_WRITE, OPEN_EXISTING,         true,  0,                       "old"  },
        {ABSENT,         GENERIC_WRITE, OPEN_ALWAYS,           true,  0,                       ""     },
        {EXISTING,       GENERIC_WRITE, OPEN_ALWAYS,           true,  FOUND,                   "old"  },
        {ABSENT,         0,             OPEN_ALWAYS,           true,  0,                       ""     },
        {EXISTING,       0,             OPEN_ALWAYS,           true,  FOUND,                   "old"  },
        {EXISTING,       GENERIC_WRITE, TRUNCATE_EXISTING,     true,  0,                       ""     },
        {EXISTING,       GENERIC_READ,  TRUNCATE_EXISTING,     false, ERROR_INVALID_PARAMETER, "old"  },
        {EXISTING,       0,             TRUNCATE_EXISTING,     false, ERROR_INVALID_PARAMETER, "old"  },
        {ABSENT,         GENERIC_WRITE, TRUNCATE_EXISTING,     false, ERROR_FILE_NOT_FOUND,    nullptr},
        {MISSING_FOLDER, GENERIC_WRITE, CREATE_ALWAYS,         false, ERROR_PATH_NOT_FOUND,    nullptr},
        {MISSING_FOLDER, GENERIC_WRITE, OPEN_ALWAYS,           false, ERROR_PATH_NOT_FOUND,    nullptr},
        {FOLDER,         GENERIC_WRITE, CREATE_ALWAYS,         false, ERROR_ACCESS_DENIED,     nullptr},
        {FOLDER,         GENERIC_READ,  OPEN_ALWAYS,           false, ERROR_ACCESS_DENIED,     nullptr},
        {FOLDER,         GENERIC_WRITE, OPEN_EXISTING,         false, ERROR_ACCESS_DENIED,     nullptr},
        {FOLDER,         GENERIC_READ,  OPEN_EXISTING,         false, ERROR_ACCESS_DENIED,     nullptr},
        {ABSENT,         GENERIC_WRITE, 0,                     false, ERROR_INVALID_PARAMETER, nullptr},
        {ABSENT,         GENERIC_WRITE, TRUNCATE_EXISTING + 1, false, ERROR_INVALID_PARAMETER, nullptr},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string label = "case " + std::to_string(number);
        const fs::path path = scratch / ("file" + std::to_string(number++));
        if (c.place == EXISTING)
            host::WriteFile(path, "old");
        if (c.place == FOLDER)
            fs::create_directory(path);
        const fs::path name = c.place == MISSING_FOLDER ? path / "file" : path;

        SetLastError(1234); // a stale value: a success must not leave it
        const HANDLE file = CreateFileA(name.c_str(), c.access, 0, nullptr, c.disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.error) << label;
        if (c.opens) {
            EXPECT_NE(file, INVALID_HANDLE_VALUE) << label;
            EXPECT_NE(CloseHandle(file), FALSE) << label;
        } else {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE) << label;
        }
        if (c.place == FOLDER)
            EXPECT_TRUE(fs::is_directory(name)) << label;
        else if (c.after == nullptr)
            EXPECT_FALSE(fs::exists(name)) << label;
        else
            EXPECT_EQ(host::ReadFile(name), c.after) << label;
    }
    EXPECT_EQ(ErrorOf([] {
                  return CreateFileA(nullptr, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
              }),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A file's identity is the same by any name and differs between files; the
// file ends where the handle stands; and a handle is inherited only on request.
TEST_F(LayerTest, HandlesTellTheFilesIdentityEndItAndAreInheritedOnlyOnRequest) {
    const fs::path file = scratch / "file", other = scratch / "other";
    host::WriteFile(file, "0123456789");
    host::WriteFile(other, "");
    fs::create_hard_link(file, scratch / "link");
    fs::create_symlink(file, scratch / "symlink");
    // Opens with no access rights asked for, which is enough to query a file, and closes the
    // handle before anything is compared. Equal values therefore belong to the file and not to one
    // open handle.
    const auto identity = [](const fs::path& path, BY_HANDLE_FILE_INFORMATION* information) {
        const HANDLE handle = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
        EXPECT_NE(GetFileInformationByHandle(handle, information), FALSE) << path;
        CloseHandle(handle);
    };
    BY_HANDLE_FILE_INFORMATION a, b, c;
    identity(file, &a);
    identity(scratch / "link", &b);
    identity(other, &c);
    // Volume and index together identify a file: the hard link agrees with the original in both.
    EXPECT_EQ(a.dwVolumeSerialNumber, b.dwVolumeSerialNumber);
    EXPECT_EQ(a.nFileIndexLow, b.nFileIndexLow);
    identity(scratch / "symlink", &b); // the file the link names, not the link
    EXPECT_EQ(a.nFileIndexLow, b.nFileIndexLow);
    // The file's own name and the hard link make two; a symlink is a file of its own and does not
    // count.
    EXPECT_EQ(a.nNumberOfLinks, 2u);
    EXPECT_EQ(a.nFileSizeLow, 10u);
    EXPECT_NE(a.nFileIndexLow, c.nFileIndexLow);

    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    // Null attributes and attributes with the inherit flag set are tried in turn; the cast gives
    // both entries of the list the same type.
    for (SECURITY_ATTRIBUTES* attributes :
         {static_cast<SECURITY_ATTRIBUTES*>(nullptr), &inherited}) {
        const HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, attributes, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // From here the descriptor stands for the handle, so crt_close ends both and CloseHandle
        // must not be called as well.
        const int fd = crt_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY);
        // Close-on-exec must be absent exactly when inheritance was asked for: with null
        // attributes both sides are false, with the flag both are true.
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0, attributes != nullptr);
        FILE_END_OF_FILE_INFO end;
        // The first pass cuts the ten bytes to four, and the second sets the same size again, so
        // "0123" remains.
        end.EndOfFile.QuadPart = 4;
        EXPECT_NE(SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end), FALSE);
        EXPECT_EQ(crt_close(fd), 0);
    }
    EXPECT_EQ(host::ReadFile(file), "0123");
    EXPECT_EQ(ErrorOf([] { return GetFileInformationByHandle(INVALID_HANDLE_VALUE, nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Opens that neither write nor create follow a symlink in a sticky folder
// that everyone may write only when it belongs to the thread's file-system
// user or to the folder's owner, as the kernel's own protection would.
TEST_F(LayerTest, LookingAndReadingFollowOnlyTrustedSymlinksInAStickyFolder) {
    SKIP_UNLESS_ROOT_AND_NOBODY("to plant another account's symlink");
    const struct passwd* other = getpwnam("nobody");
    const fs::path shared = MakeFolder("shared");
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path target = MakeFile("target");
    const fs::path theirs = shared / "theirs", own = shared / "own";
    fs::create_symlink(target, theirs);
    fs::create_symlink(target, own);
    ASSERT_EQ(lchown(theirs.c_str(), other->pw_uid, other->pw_gid), 0);
    for (const DWORD access : {DWORD{0}, DWORD{GENERIC_READ}}) {
        EXPECT_EQ(ErrorOf([&] {
                      return CreateFileA(theirs.c_str(), access, 0, nullptr, OPEN_EXISTING, 0,
                                         nullptr) != INVALID_HANDLE_VALUE;
                  }),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << "access " << access;
        const HANDLE handle =
            CreateFileA(own.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "access " << access;
        EXPECT_EQ(GetFileType(handle), static_cast<DWORD>(FILE_TYPE_DISK));
        CloseHandle(handle);
    }
}

// The end of file given by size leaves the handle's position where it was;
// what the layer does not know is refused before the file is touched.
TEST_F(LayerTest, EndOfFileInformationSetsTheSizeAndKeepsThePosition) {
    const fs::path file = scratch / "file";
    host::WriteFile(file, "0123456789");
    const HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const int fd = crt_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY);
    // The position belongs to the open file, so moving it through the descriptor moves it for the
    // handle too.
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    FILE_END_OF_FILE_INFO end;
    // Size 3 lies below the position 7, 12 grows the file past its old end, and 0 empties it. The
    // position must stay 7 even when it is then beyond the end.
    for (const LONGLONG size : {3, 12, 0}) {
        end.EndOfFile.QuadPart = size;
        EXPECT_NE(SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end), FALSE);
        EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(size));
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7) << "the position moved";
    }
    // Gives the file known content again, since the last size above was 0. It must still be there
    // after all the refusals below.
    host::WriteFile(file, "0123");
    const DWORD whole = sizeof end;
    struct Refused {
        const char* what;
        HANDLE handle;
        int informationClass;
        // Three rows ask for size 0, so a call carried out by mistake would empty the file and
        // show in its content. Each row differs from a valid call in a single point.
        LONGLONG size;
        DWORD bufferSize;
        DWORD error;
    } refused[] = {
        {"no handle",          INVALID_HANDLE_VALUE, FileEndOfFileInfo,     0,  whole,     ERROR_INVALID_HANDLE   },
        {"another class",      handle,               FileEndOfFileInfo + 1, 0,  whole,     ERROR_INVALID_PARAMETER},
        {"a buffer too small", handle,               FileEndOfFileInfo,     0,  whole - 1, ERROR_INVALID_PARAMETER},
        {"a size below zero",  handle,               FileEndOfFileInfo,     -1, whole,     ERROR_INVALID_PARAMETER},
    };
    for (const Refused& r : refused) {
        end.EndOfFile.QuadPart = r.size;
        EXPECT_EQ(ErrorOf([&] {
                      // The class is kept as an int in the table and cast here, so that a value
                      // after FileEndOfFileInfo can be passed.
                      return SetFileInformationByHandle(
                          r.handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(r.informationClass),
                          &end, r.bufferSize);
                  }),
                  r.error)
            << r.what;
    }
    EXPECT_EQ(host::ReadFile(file), "0123");
    EXPECT_EQ(crt_close(fd), 0);
}

// A handle's share mode binds until it is closed, and no longer: a descriptor
// that a host closes behind the layer's back (close() on the runtime's
// descriptor) keeps its claim only until the kernel gives its number out again.
TEST_F(LayerTest, ShareModeEndsWithItsHandleHoweverItIsClosed) {
    const fs::path file = MakeFile("file");
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const auto open = [&](DWORD share) {
        return CreateFileA(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    const HANDLE held = open(0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ErrorOf([&] { return open(all) != INVALID_HANDLE_VALUE; }),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const int fd = crt_open_osfhandle(reinterpret_cast<intptr_t>(held), 0);
    ASSERT_EQ(close(fd), 0);
    const HANDLE again =
        open(all); // the lowest free number: the one closed behind the layer's back
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(crt_open_osfhandle(reinterpret_cast<intptr_t>(again), 0), fd);
    EXPECT_NE(CloseHandle(again), FALSE);
    const HANDLE exclusive = open(0);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_NE(CloseHandle(exclusive), FALSE);

    // A copy's own claims end with it, even while other opens keep its descriptors' numbers.
    const fs::path copy = scratch / "copy";
    ASSERT_NE(CopyFileA(file.c_str(), copy.c_str(), FALSE), FALSE) << GetLastError();
    const int numbers[] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
    for (const fs::path& path : {file, copy}) {
        const HANDLE alone =
            CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(alone, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
        CloseHandle(alone);
    }
    for (const int number : numbers)
        close(number);
}

// A path that names a folder itself ("folder/") is never opened for writing
// or made: every disposition that would write or create fails with 5, and
// the folder stays as it was; looked at with backup semantics, it opens.
TEST_F(LayerTest, AWriteOpenOfAPathThatNamesAFolderFails) {
    const fs::path folder = MakeFolder("folder");
    host::WriteFile(folder / "inside", "kept");
    const std::string named = folder.string() + "/", missing = (scratch / "new").string() + "/";
    const struct {
        const std::string* path;
        DWORD access, disposition;
        DWORD error;
    } cases[] = {
        {&named,   GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED },
        {&named,   GENERIC_WRITE, OPEN_ALWAYS,   ERROR_ACCESS_DENIED },
        {&named,   GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED },
        {&named,   0,             OPEN_ALWAYS,   ERROR_ACCESS_DENIED },
        {&missing, GENERIC_WRITE, OPEN_ALWAYS,   ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        const HANDLE file = CreateFileA(c.path->c_str(), c.access, 0, nullptr, c.disposition,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE) << *c.path << " " << c.disposition;
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        EXPECT_EQ(GetLastError(), c.error) << *c.path << " " << c.disposition;
    }
    EXPECT_EQ(host::ReadFile(folder / "inside"), "kept");
    EXPECT_FALSE(fs::exists(scratch / "new"));
    const HANDLE looked = CreateFileA(named.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(looked, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(looked);
}

TEST_F(LayerTest, CloseHandleRefusesHandlesThatAreNoneOrClosed) {
    const HANDLE file = CreateFileA((scratch / "file").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_NE(CloseHandle(file), FALSE);
    // The closed handle is tried with no open in between, because a new file could be given the
    // same value and would then be closed instead.
    const HANDLE handles[] = {file, nullptr, INVALID_HANDLE_VALUE};
    for (HANDLE handle : handles)
        EXPECT_EQ(ErrorOf([&] { return CloseHandle(handle); }),
                  static_cast<DWORD>(ERROR_INVALID_HANDLE))
            << handle;
}

// Deleting acts on the name and not on what it leads to. A missing file, a missing folder and a
// folder in place of a file have codes of their own, and a null path counts like a missing folder.
TEST_F(LayerTest, DeleteFileRemovesOneFileOrSaysWhyNot) {
    const fs::path file = MakeFile("file");
    EXPECT_NE(DeleteFileA(file.c_str()), FALSE);
    EXPECT_FALSE(fs::exists(file));

    // A link goes, what it names stays.
    const fs::path kept = MakeFile("kept");
    fs::create_symlink(kept, scratch / "link");
    EXPECT_NE(DeleteFileA((scratch / "link").c_str()), FALSE);
    EXPECT_FALSE(fs::is_symlink(scratch / "link"));
    EXPECT_TRUE(fs::exists(kept));

    const std::string missing = (scratch / "missing").string();
    const std::string inMissing = (scratch / "no" / "file").string();
    const std::string folder = MakeFolder("folder").string();
    const struct {
        const char* path;
        DWORD error;
    } cases[] = {
        {missing.c_str(),   ERROR_FILE_NOT_FOUND},
        {inMissing.c_str(), ERROR_PATH_NOT_FOUND},
        {folder.c_str(),    ERROR_ACCESS_DENIED },
        {nullptr,           ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { return DeleteFileA(c.path); }), c.error)
            << (c.path != nullptr ? c.path : "(null)");
    // The refused folder must still be there: it was empty, so a removal of folders would have
    // succeeded.
    EXPECT_TRUE(fs::is_directory(folder));
}

// ---- The C runtime's streams ----------------------------------------------

TEST_F(LayerTest, FailedStreamCallsLeaveTheirReasonInTheLastError) {
    // A device that is always full: the flush reports it as a full disk.
    const HANDLE device = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    const int fd = crt_open_osfhandle(reinterpret_cast<intptr_t>(device), _O_WRONLY);
    ASSERT_NE(fd, -1) << GetLastError();
    FILE* full = crt_fdopen(fd, "w");
    ASSERT_NE(full, nullptr) << GetLastError();
    fputs("lost", full);
    SetLastError(0);
    EXPECT_NE(crt_fflush(full), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    crt_fclose(full);

    // A flush that succeeds leaves the last-error value as it was.
    const HANDLE file = CreateFileA((scratch / "stream").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    FILE* stream = crt_fdopen(crt_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY), "w");
    ASSERT_NE(stream, nullptr) << GetLastError();
    fputs("kept", stream);
    SetLastError(ERROR_BUSY);
    EXPECT_EQ(crt_fflush(stream), 0);
    EXPECT_EQ(crt_fclose(stream), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(host::ReadFile(scratch / "stream"), "kept");
    // A descriptor that is closed already.
    const int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    close(closed);
    SetLastError(0);
    EXPECT_EQ(crt_close(closed), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // No handle has no descriptor.
    for (const HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_EQ(crt_open_osfhandle(reinterpret_cast<intptr_t>(none), _O_WRONLY), -1) << none;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << none;
    }
}

// ---- Access denied, as an account without root's override ------------------

TEST_F(LayerTest, EveryServiceReportsDeniedAccessAsAccessDenied) {
    // The unprivileged thread may pass through the scratch folder, and no further than this.
    chmod(scratch.path().c_str(), 0755);
    const fs::path locked = MakeFolder("locked");
    const fs::path inside = MakeFile("locked/inside");
    const fs::path secret = MakeFile("secret", "for the owner");
    const fs::path open = MakeFile("open");
    // Each mode denies the owner as well as the others: root's files to the unprivileged
    // thread, and a caller who is not root its own files.
    chmod(secret.c_str(), 0200);
    chmod(open.c_str(), 0666);
    chmod(locked.c_str(), 0555);
    const fs::path unseen = MakeFolder("unseen");
    chmod(unseen.c_str(), 0000);

    std::vector<std::pair<std::string, DWORD>> errors;
    auto record = [&](const std::string& what, auto call) {
        SetLastError(0);
        const bool failed = !call();
        errors.emplace_back(what, failed ? GetLastError() : 0);
    };
    const bool dropped = RunUnprivileged([&] {
        char name[MAX_PATH];
        record("temp file in a read-only folder",
               [&] { return GetTempFileNameA(locked.c_str(), "QRX", 0, name); });
        record("temp file in a folder it cannot enter",
               [&] { return GetTempFileNameA(unseen.c_str(), "QRX", 0, name); });
        record("copy of an unreadable source",
               [&] { return CopyFileA(secret.c_str(), (scratch / "copy").c_str(), FALSE); });
        record("copy into a read-only folder",
               [&] { return CopyFileA(open.c_str(), (locked / "copy").c_str(), FALSE); });
        record("create in a read-only folder", [&] {
            return CreateFileA((locked / "new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
        });
        record("delete in a read-only folder", [&] { return DeleteFileA(inside.c_str()); });
    });
    chmod(locked.c_str(), 0755);
    chmod(unseen.c_str(), 0755);
    if (!dropped)
        GTEST_SKIP() << CANNOT_DROP;
    for (const auto& [what, error] : errors)
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_TRUE(host::FilesIn(unseen).empty());
    EXPECT_EQ(host::FilesIn(locked).size(), 1u);
}

// ---- FormatMessageA --------------------------------------------------------

const DWORD FROM_SYSTEM = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// The return value is the length without the terminator, with the carriage return and the line
// feed counting as one character each.
TEST_F(LayerTest, MessageTextEndsWithCarriageReturnAndLineFeed) {
    const struct {
        DWORD error;
        const char* text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND,    "The system cannot find the file specified.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"               },
        {ERROR_DIRECTORY,         "The directory name is invalid.\r\n"            },
    };
    for (const auto& c : cases) {
        char text[512];
        EXPECT_EQ(FormatMessageA(FROM_SYSTEM, nullptr, c.error, 0, text, sizeof text, nullptr),
                  strlen(c.text));
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(LayerTest, MessageOfAnUnknownCodeOrIntoTooSmallABufferFails) {
    char text[512];
    // Codes without a text must be refused with an error of their own and not answered with a text
    // made up for them.
    const DWORD unknown[] = {0xDEADBEEFu, 59999u};
    for (DWORD error : unknown)
        EXPECT_EQ(ErrorOf([&] {
                      return FormatMessageA(FROM_SYSTEM, nullptr, error, 0, text, sizeof text,
                                            nullptr);
                  }),
                  static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND))
            << error;

    // The text and its terminator need exactly this much; nothing is written past the size given.
    const DWORD needed = sizeof "The parameter is incorrect.\r\n";
    const char CANARY = '\x5A';
    // "The parameter is incorrect." has 27 characters, the line end adds 2 and the terminator 1,
    // so 30 bytes are needed. The 16 more hold a known value that an overrun would change.
    std::vector<char> buffer(needed + 16, CANARY);
    EXPECT_EQ(ErrorOf([&] {
                  return FormatMessageA(FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0,
                                        buffer.data(), needed - 1, nullptr);
              }),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Starts at index 29, the first byte beyond the size of 29 that was given.
    for (size_t i = needed - 1; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], CANARY) << "byte " << i;
    // The same call with one more byte succeeds and returns 29, so the limit lies exactly where it
    // should.
    EXPECT_EQ(FormatMessageA(FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0, buffer.data(),
                             needed, nullptr),
              needed - 1);

    // The size is valid and the code has a text, so the null buffer alone must cause the refusal.
    EXPECT_EQ(ErrorOf([&] {
                  return FormatMessageA(FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, nullptr,
                                        sizeof text, nullptr);
              }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- The last-error value ----------------------------------------------------

TEST_F(LayerTest, LastErrorIsPerThread) {
    SetLastError(1234);
    // The 99 cannot be mistaken for the 0 that a new thread should see, nor for the 1234 of this
    // thread.
    DWORD seenByOther = 99, leftByOther = 0;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(5678);
        leftByOther = GetLastError();
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(leftByOther, 5678u);
    // The other thread has stored 5678 and ended, and this thread's value must not have changed.
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(LayerTest, LastErrorIsOneValueForAllModulesOfTheProcess) {
    // Loaded as a host loads a driver: its own symbols stay its own, the layer is the process's
    // one.
    void* peer = dlopen(LAYER_PEER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(peer, nullptr) << dlerror();
    // The functions are fetched by name because a library loaded with RTLD_LOCAL does not offer
    // its symbols to the rest of the process.
    const auto peerGet = reinterpret_cast<DWORD (*)(void)>(dlsym(peer, "PeerGetLastError"));
    const auto peerSet = reinterpret_cast<void (*)(DWORD)>(dlsym(peer, "PeerSetLastError"));
    ASSERT_NE(peerGet, nullptr);
    ASSERT_NE(peerSet, nullptr);

    // Tried in both directions: if the library had a copy of the layer of its own, a value set on
    // one side would not be seen on the other.
    SetLastError(4321);
    EXPECT_EQ(peerGet(), 4321u);
    peerSet(8765);
    EXPECT_EQ(GetLastError(), 8765u);

    // Joins both rules: on a new thread the library also starts with 0, and the 42 it sets there
    // does not reach this thread, which keeps 8765.
    DWORD seenByPeerOnOther = 99;
    std::thread other([&] {
        seenByPeerOnOther = peerGet();
        peerSet(42);
    });
    other.join();
    EXPECT_EQ(seenByPeerOnOther, 0u);
    EXPECT_EQ(GetLastError(), 8765u);
    // Comes last because the two function pointers lead into the library and are invalid once it
    // is unloaded.
    dlclose(peer);
}

} // namespace
