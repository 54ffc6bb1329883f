// SPDX-License-Identifier: MIT
// Faults of real file systems while a request runs: a disk that fills part
// way through the copy, a response file on a full disk, a temporary folder
// without free inodes, a source that changes or cannot be read while it is
// copied. Each file system is one that the test mounts itself (a tmpfs of a
// chosen size, or an ext4 image on a loop device), so these tests run as root
// and skip elsewhere.
#include "driver_fixture.h"
#include "skips.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/ioctl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using host::Request;

// Stops every operation of a file system at once (ext4, xfs): reads then fail.
const unsigned long FS_SHUTDOWN = _IOR('X', 125, uint32_t);
const uint32_t SHUTDOWN_WITHOUT_LOG_FLUSH = 2;

// A file system mounted at a folder for the life of the object.
class Mount {
  public:
    // A tmpfs with the given options, e.g. "size=1m" or "nr_inodes=8".
    static std::string Tmpfs(const fs::path& at, const std::string& options) {
        fs::create_directories(at);
        if (mount("brackwater-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0)
            return std::string("cannot mount a tmpfs: ") + strerror(errno);
        return "";
    }

    // A fresh ext4 image of the given size in MiB, on a loop device.
    static std::string Ext4(const fs::path& image, const fs::path& at, int mebibytes) {
        fs::create_directories(at);
        const std::string make = "PATH=/usr/sbin:/sbin:$PATH; truncate -s " +
                                 std::to_string(mebibytes) + "M '" + image.string() +
                                 "' && mkfs.ext4 -q -F '" + image.string() +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" +
                                 at.string() + "' 2>/dev/null";
        return system(make.c_str()) == 0 ? ""
                                         : "cannot make and mount an ext4 image on a loop device";
    }

    // A lazy unmount: it never waits, and the loop device goes with the last user.
    static void Unmount(const fs::path& at) { umount2(at.c_str(), MNT_DETACH); }
};

// What a file system holds: every path with its content (a folder as "/").
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const fs::path& root) {
    Snapshot snapshot;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        snapshot[name] = entry.is_directory() ? "/" : host::ReadFile(entry.path());
    }
    return snapshot;
}

struct Space {
    unsigned long freeBlocks, freeInodes;
};

Space FreeSpace(const fs::path& root) {
    struct statvfs status {};
    statvfs(root.c_str(), &status);
    return Space{status.f_bfree, status.f_ffree};
}

// Bytes that tell their offset, so that any byte of a copy can be checked alone.
char PatternAt(size_t offset) {
    return static_cast<char>((offset * 7 + offset / 4096) & 0xFF);
}

std::string Pattern(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = PatternAt(i);
    return content;
}

// Whether every byte of copy is the pattern's at its offset, or zero.
bool FromPatternOrZero(const std::string& copy, const std::string& pattern) {
    for (size_t i = 0; i < copy.size(); ++i)
        if (copy[i] != pattern[i] && copy[i] != '\0')
            return false;
    return true;
}

// Fills a file system: files until no inode is left, or one file until no block is.
void FillInodes(const fs::path& root) {
    for (int i = 0;; ++i) {
        const int fd = open((root / ("inode-" + std::to_string(i))).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        close(fd);
    }
}

void FillBlocks(const fs::path& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string chunk(4096, 'f');
    while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

class FaultTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        SKIP_UNLESS_ROOT("to mount file systems of its own");
        fs::create_directory(temp);
        host::WriteFile(source, Pattern(4 << 20));
    }

    void TearDown() override {
        for (const fs::path& at : mounted)
            Mount::Unmount(at);
        DriverTest::TearDown();
    }

    // Mounts a tmpfs, or skips the test with the reason.
    bool MountTmpfs(const fs::path& at, const std::string& options) {
        const std::string failure = Mount::Tmpfs(at, options);
        if (!failure.empty())
            return Skip(failure);
        mounted.push_back(at);
        return true;
    }

    bool Skip(const std::string& why) {
        skipReason = why;
        return false;
    }

    // The one file in folder that is not in before.
    static fs::path NewFile(const fs::path& folder, const Snapshot& before) {
        fs::path found;
        for (const fs::path& file : host::FilesIn(folder))
            if (before.count(fs::relative(file, folder).string()) == 0) {
                EXPECT_TRUE(found.empty()) << "more than one new file in " << folder;
                found = file;
            }
        return found;
    }

    // A copy whose source could not be read: the device's code, the copy's log
    // record, and an empty temporary file named in the response.
    void ExpectFailedRead(int result, const Request& request) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
        EXPECT_EQ(Counts().logRecords, 1);
        const std::vector<std::string> lines = host::ReadLines(response);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(fs::file_size(lines[0]), 0u);
        ExpectTokensBalanced(1);
    }

    std::vector<fs::path> mounted;
    std::string skipReason;
    const fs::path source = scratch / "source.bin";
    const fs::path response = scratch / "response.txt";
    const fs::path temp = scratch / "temp";
};

// The disk fills part way through the copy: the request fails with 112, the
// temporary file is empty, and nothing else on that disk has changed, with
// the source beside it or on another file system.
TEST_F(FaultTest, DiskFillingDuringTheCopyLeavesAnEmptyTempFileAndNothingElse) {
    const fs::path disk = scratch / "disk";
    if (!MountTmpfs(disk, "size=6m,nr_inodes=64"))
        GTEST_SKIP() << skipReason;
    host::WriteFile(disk / "keep.txt", "what else the disk holds");
    host::WriteFile(disk / "source-here.bin", Pattern(4 << 20));
    struct Case {
        const char* what;
        fs::path source;
    };
    const Case cases[] = {
        {"source on another file system", source                  },
        {"source on the same disk",       disk / "source-here.bin"},
    };
    for (const Case& c : cases) {
        TavTestReset();
        const Snapshot before = Take(disk);
        const Space spaceBefore = FreeSpace(disk);

        Request request = Request::Copy(response, disk, c.source);
        EXPECT_EQ(request.Run(), 0) << c.what;
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_DISK_FULL)) << c.what;

        const fs::path tempFile = NewFile(disk, before);
        ASSERT_FALSE(tempFile.empty()) << c.what;
        EXPECT_EQ(fs::file_size(tempFile), 0u) << c.what;
        EXPECT_EQ(host::ReadLines(response),
                  (std::vector<std::string>{tempFile.string(), "FileCopy.txt"}))
            << c.what;
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log[0].error, static_cast<DWORD>(ERROR_DISK_FULL)) << c.what;
        EXPECT_STREQ(log[0].format, "CopyFile(\"%s\", \"%s\", %d)") << c.what;
        ExpectTokensBalanced(1);

        Snapshot after = Take(disk);
        after.erase(fs::relative(tempFile, disk).string());
        EXPECT_EQ(after, before) << c.what;
        const Space spaceAfter = FreeSpace(disk);
        EXPECT_EQ(spaceAfter.freeBlocks, spaceBefore.freeBlocks) << c.what;
        EXPECT_EQ(spaceAfter.freeInodes, spaceBefore.freeInodes - 1) << c.what;
        fs::remove(tempFile);
    }
}

// The host would find no path in a response that could not be written: the
// request fails with the write's reason, and the full disk holds nothing new
// but the empty response.
TEST_F(FaultTest, ResponseOnAFullDiskFailsTheRequestWithDiskFull) {
    const fs::path disk = scratch / "disk";
    if (!MountTmpfs(disk, "size=256k"))
        GTEST_SKIP() << skipReason;
    FillBlocks(disk / "filler");
    const Snapshot before = Take(disk);

    Request request = Request::Copy(disk / "response.txt", temp, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectTokensBalanced(1);

    Snapshot expected = before;
    expected["response.txt"] = "";
    EXPECT_EQ(Take(disk), expected);
}

// No inode is left for the temporary file: the temporary-name step fails
// with 112 and is logged, the named response is left empty, the disk as it was.
TEST_F(FaultTest, TempFolderWithoutFreeInodesFailsAtTheTemporaryName) {
    const fs::path disk = scratch / "disk";
    if (!MountTmpfs(disk, "size=1m,nr_inodes=16"))
        GTEST_SKIP() << skipReason;
    FillInodes(disk);
    ASSERT_EQ(FreeSpace(disk).freeInodes, 0u);
    const Snapshot before = Take(disk);

    Request request = Request::Copy(response, disk, source);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_STREQ(log[0].format, "GetTempFileName(\"%s\", \"%s\", %d, 0x%016" PRIXPTR ")");
    EXPECT_EQ(host::ReadFile(response), "");
    EXPECT_EQ(Take(disk), before);
    ExpectTokensBalanced(1);
}

// Another thread truncates and appends to the source while it is copied:
// every request ends, and each either delivers a copy whose every byte is
// where it belongs, or fails with a reason and an empty temporary file. A
// read that meets a truncation may give zeros where the cut fell (the kernel
// zeroes the cut page's tail): zeros are the source's too, any other byte is not.
TEST_F(FaultTest, SourceChangingDuringTheCopyGivesAConsistentResult) {
    const size_t largest = 4 << 20;
    const std::string whole = Pattern(largest);
    host::WriteFile(source, whole);
    std::atomic<bool> copying{true};
    std::thread changer([&] {
        const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
        for (unsigned round = 1; copying.load(); ++round) {
            const size_t cut = (round * 2654435761u) % largest;
            if (ftruncate(fd, static_cast<off_t>(cut)) != 0 ||
                pwrite(fd, whole.data() + cut, largest - cut, static_cast<off_t>(cut)) < 0)
                break;
        }
        close(fd);
    });
    int copied = 0, failed = 0;
    for (int i = 0; i < 40; ++i) {
        Request request = Request::Copy(response, temp, source);
        const int result = request.Run();
        const std::vector<std::string> lines = host::ReadLines(response);
        ASSERT_EQ(lines.size(), 2u);
        const std::string copy = host::ReadFile(lines[0]);
        if (result == 1) {
            ++copied;
            EXPECT_LE(copy.size(), largest);
            EXPECT_TRUE(FromPatternOrZero(copy, whole)) << "a byte out of place in copy " << i;
        } else {
            ++failed;
            EXPECT_NE(request.lastError(), static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(copy.size(), 0u);
        }
        fs::remove(lines[0]);
    }
    copying = false;
    changer.join();
    EXPECT_EQ(copied + failed, 40);
    ExpectTokensBalanced(40);
}

// A source whose content cannot be read: the request fails with the device's
// code, logs the copy, and leaves the temporary file empty; never success.
TEST_F(FaultTest, UnreadableProcSourceFailsWithAnIoError) {
    // The kernel's view of this process's memory: its first page is never mapped.
    Request request = Request::Copy(response, temp, "/proc/self/mem");
    const int result = request.Run();
    ExpectFailedRead(result, request);
}

// The source's file system stops while the copy runs, after part of the
// copy is written: the request fails with the device's code and the
// temporary file is emptied.
TEST_F(FaultTest, SourceFileSystemStoppingPartWayFailsWithAnIoError) {
    const fs::path disk = scratch / "ext4";
    const std::string failure = Mount::Ext4(scratch / "ext4.img", disk, 256);
    if (!failure.empty())
        GTEST_SKIP() << failure;
    mounted.push_back(disk);
    const fs::path farSource = disk / "source.bin";
    const std::string mebibyte = Pattern(1 << 20);
    const int out = open(farSource.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < 192; ++i)
        ASSERT_EQ(write(out, mebibyte.data(), mebibyte.size()),
                  static_cast<ssize_t>(mebibyte.size()));
    close(out);
    sync();
    // Reads of the source come from the device, not from memory.
    const int cached = open(farSource.c_str(), O_RDONLY | O_CLOEXEC);
    posix_fadvise(cached, 0, 0, POSIX_FADV_DONTNEED);
    close(cached);

    // A stop with flags that no file system knows is refused by the file system itself
    // (EINVAL). The kernel answers no ioctl with ENOSYS; qemu-user does, for one that it
    // does not pass through, as FS_SHUTDOWN.
    {
        const int root = open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        uint32_t unknown = 0xff;
        const bool reaches = ioctl(root, FS_SHUTDOWN, &unknown) == 0 || errno != ENOSYS;
        close(root);
        if (!reaches)
            GTEST_SKIP() << "FS_SHUTDOWN does not reach the file system (ENOSYS): qemu-user "
                            "passes no such ioctl through";
    }

    // Stops the file system once the copy has written its first bytes.
    std::atomic<bool> stopped{false}, done{false};
    std::thread stopper([&] {
        while (!done.load()) {
            for (const fs::path& file : host::FilesIn(temp)) {
                std::error_code ignored;
                if (fs::file_size(file, ignored) > 0 && !ignored) {
                    const int root = open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    uint32_t how = SHUTDOWN_WITHOUT_LOG_FLUSH;
                    stopped = ioctl(root, FS_SHUTDOWN, &how) == 0;
                    close(root);
                    return;
                }
            }
        }
    });
    Request request = Request::Copy(response, temp, farSource);
    const int result = request.Run();
    done = true;
    stopper.join();

    ASSERT_TRUE(stopped.load()) << "the file system was not stopped while the copy ran";
    ExpectFailedRead(result, request);
}

// A read-only file system refuses every write with 19, the media's write
// protection: a temporary file, a response, a new probe file and an existing one.
TEST_F(FaultTest, ReadOnlyFileSystemIsWriteProtected) {
    const fs::path readOnly = scratch / "read-only";
    if (!MountTmpfs(readOnly, "size=64k"))
        GTEST_SKIP() << skipReason;
    host::WriteFile(readOnly / "existing", "kept");
    ASSERT_EQ(mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    struct Case {
        const char* what;
        Request request;
        int logRecords;
    } cases[] = {
        {"copy into it", Request::Copy(response, readOnly,                     source),                                      1},
        {"response in it",              Request::Copy(readOnly / "response",                     temp, source),                     0},
        {"probe of a new file",             Request::Probe(readOnly / "new",                                   temp),                                           1                       },
        {"probe of a file",             Request::Probe(readOnly / "existing",                                   temp),     1},
    };
    for (Case& c : cases) {
        TavTestReset();
        EXPECT_EQ(c.request.Run(), 0) << c.what;
        EXPECT_EQ(c.request.lastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT)) << c.what;
        EXPECT_EQ(Counts().logRecords, c.logRecords) << c.what;
        ExpectTokensBalanced(1);
    }
    EXPECT_EQ(host::FilesIn(readOnly), std::vector<fs::path>{readOnly / "existing"});
    EXPECT_EQ(host::ReadFile(readOnly / "existing"), "kept");
}

} // namespace
