// SPDX-License-Identifier: MIT
// The soak: 16 threads issue a long mix of requests at once through the
// driver and the real TavCommon stand-in (copies, probes, requests that
// fail, and requests as another account where the process may act as one).
// Afterwards the process holds the same descriptors as before, its heap has
// not grown after the first round, every copy that succeeded is identical
// to its source, and every one that failed left an empty temporary file.
//
// BRACKWATER_SOAK_REQUESTS sets the requests per thread (default 10,000).
#include "driver_host.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

// The bytes the process has allocated and not freed: from the sanitizer's
// allocator where one replaces the C library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define HEAP_IN_USE() __sanitizer_get_current_allocated_bytes()
#else
// uordblks counts the bytes of blocks in use, not what the allocator holds from the system, so
// memory that was freed but kept for reuse does not look like growth.
#define HEAP_IN_USE() mallinfo2().uordblks
#endif

namespace {

namespace fs = std::filesystem;
using host::Request;

const int THREADS = 16;
const int DEFAULT_REQUESTS_PER_THREAD = 10000;
// The first round is the warm-up: the heap after it is the baseline for the nine that follow, so
// allocations made once and kept do not count as leaks.
const int ROUNDS = 10;
const size_t HEAP_SLACK = 64 * 1024; // well below one leaked token or stream per round
const char OTHER_ACCOUNT[] = "nobody";

int RequestsPerThread() {
    const char* text = getenv("BRACKWATER_SOAK_REQUESTS");
    const int requests = text != nullptr ? atoi(text) : DEFAULT_REQUESTS_PER_THREAD;
    // atoi gives 0 for text that is not a number, so an empty value, "abc", "0" and "-5" all end
    // at the default.
    return requests > 0 ? requests : DEFAULT_REQUESTS_PER_THREAD;
}

// Every open descriptor with what it refers to.
std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> open;
    DIR* folder = opendir("/proc/self/fd");
    for (const dirent* entry; folder != nullptr && (entry = readdir(folder)) != nullptr;) {
        // The listing also shows the descriptor that opendir itself holds; it is closed before the
        // return and would be a false entry. The '.' test drops "." and "..".
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(folder))
            continue;
        // A link that cannot be read gives an empty target instead of an exception, so its
        // descriptor still counts.
        std::error_code ignored;
        open[atoi(entry->d_name)] =
            fs::read_symlink(fs::path("/proc/self/fd") / entry->d_name, ignored).string();
    }
    if (folder != nullptr)
        closedir(folder);
    return open;
}

// What one kind of request expects.
struct Kind {
    const char* what;
    bool asOther;    // as the other account
    DWORD error;     // 0: the request succeeds
    bool logged;     // the failure has a log record
    bool leavesTemp; // a copy that leaves a temporary file to check
};

// The order is fixed: Build picks the request by the index in this table, so a new or moved row
// needs the same change in its switch. The three kinds that need the other account each carry
// asOther, which makes Run skip them where that account is refused.
const Kind KINDS[] = {
    {"copy",                        false, 0,                    false, true },
    {"probe",                       false, 0,                    false, false},
    {"copy of a missing source",    false, ERROR_FILE_NOT_FOUND, true,  true },
    {"copy into a missing folder",  false, ERROR_DIRECTORY,      true,  false},
    {"probe in a missing folder",   false, ERROR_PATH_NOT_FOUND, true,  false},
    {"unknown account",             false, ERROR_LOGON_FAILURE,  false, false},
    {"copy as another account",     true,  0,                    false, true },
    {"copy of a root-only source",  true,  ERROR_ACCESS_DENIED,  true,  true },
    {"probe in a root-only folder", true,  ERROR_ACCESS_DENIED,  true,  false},
};
const int KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

// Each thread writes to a Tally of its own, so the counters need no lock; the test reads them
// after the last join.
struct Tally {
    int wrongResult = 0, wrongCopy = 0, leftoverContent = 0, leftoverProbe = 0, logged = 0;
    std::string firstProblem;
    void Problem(int& counter, const std::string& what) {
        // The increment comes first in the condition, so each problem is counted, while the text
        // kept is the first one over all four counters.
        if (counter++ == 0 && firstProblem.empty())
            firstProblem = what;
    }
};

// One thread's files: its own source, folders and response files.
class Worker {
  public:
    // Length and letter both depend on the index: worker 0 holds one 'A', worker 15 holds 15 * 257
    // + 1 = 3856 times 'P'. A copy that took another thread's bytes therefore cannot equal
    // content_.
    Worker(const fs::path& root, int index, bool otherAllowed)
        : folder_(root / ("thread-" + std::to_string(index))), otherAllowed_(otherAllowed),
          content_(
              std::string(static_cast<size_t>(index) * 257 + 1, static_cast<char>('A' + index))) {
        fs::create_directories(folder_ / "temp");
        fs::create_directories(folder_ / "shared");
        fs::create_directories(folder_ / "root-only");
        // The modes are set by chmod because those given at creation are cut by the umask. The
        // other account must be able to create its response and temporary file in "shared", and
        // must be kept out of "root-only" and "secret".
        chmod((folder_ / "shared").c_str(), 0777);
        chmod((folder_ / "root-only").c_str(), 0700);
        host::WriteFile(folder_ / "source", content_);
        chmod((folder_ / "source").c_str(), 0644);
        host::WriteFile(folder_ / "secret", "root's only");
        chmod((folder_ / "secret").c_str(), 0600);
    }

    void Run(int first, int count, Tally* tally) {
        for (int i = first; i < first + count; ++i) {
            // i runs on from round to round, so the kinds keep rotating across the borders. Of
            // 10,000 requests, 3,333 have a kind with asOther; without the other account 6,667 are
            // made.
            const Kind& kind = KINDS[i % KIND_COUNT];
            if (kind.asOther && !otherAllowed_)
                continue;
            Check(kind, i, tally);
        }
    }

  private:
    Request Build(const Kind& kind, int i) const {
        const fs::path temp = folder_ / (kind.asOther ? "shared" : "temp");
        // CheckTempFile builds the same path again to find the response, so the two must change
        // together.
        const fs::path response =
            temp.parent_path() / (kind.asOther ? "shared/response" : "response");
        const std::string probe = "probe-" + std::to_string(i);
        // The index comes from the address, so kind must refer to an element of KINDS itself; a
        // copy of one would make the subtraction meaningless.
        switch (&kind - KINDS) {
        case 0: return Request::Copy(response, temp, folder_ / "source");
        case 1: return Request::Probe(folder_ / probe, temp);
        case 2: return Request::Copy(response, temp, folder_ / "missing");
        // The constructor never creates "missing", which is what makes this request and the probe
        // of case 4 fail.
        case 3: return Request::Copy(response, folder_ / "missing", folder_ / "source");
        case 4: return Request::Probe(folder_ / "missing" / probe, temp);
        case 5:
            return Request::Copy(response, temp, folder_ / "source").Set(6, "no-such-account-x");
        case 6: return Request::Copy(response, temp, folder_ / "source").Set(6, OTHER_ACCOUNT);
        case 7: return Request::Copy(response, temp, folder_ / "secret").Set(6, OTHER_ACCOUNT);
        default: return Request::Probe(folder_ / "root-only" / probe, temp).Set(6, OTHER_ACCOUNT);
        }
    }

    void Check(const Kind& kind, int i, Tally* tally) const {
        Request request = Build(kind, i);
        const int result = request.Run();
        const bool succeeded = kind.error == 0;
        // The last error is compared only for a request that should fail; after an expected
        // success the result alone decides.
        if (result != (succeeded ? 1 : 0) || (!succeeded && request.lastError() != kind.error))
            tally->Problem(tally->wrongResult, std::string(kind.what) + ": result " +
                                                   std::to_string(result) + ", error " +
                                                   std::to_string(request.lastError()));
        // This counts the records that the table expects, not those seen; the test compares the
        // sum with the lines of the log.
        tally->logged += kind.logged ? 1 : 0;
        if (kind.leavesTemp)
            CheckTempFile(kind, succeeded, tally);
        const fs::path probe = folder_ / ("probe-" + std::to_string(i));
        if (fs::exists(probe))
            tally->Problem(tally->leftoverProbe, "a probe file stayed");
    }

    void CheckTempFile(const Kind& kind, bool succeeded, Tally* tally) const {
        const fs::path response = folder_ / (kind.asOther ? "shared/response" : "response");
        const std::vector<std::string> lines = host::ReadLines(response);
        // The first line names the temporary file. Without two lines there is no path to rely on,
        // so the check stops here.
        if (lines.size() != 2) {
            tally->Problem(tally->wrongCopy, std::string(kind.what) + ": no two-line response");
            return;
        }
        const std::string copy = host::ReadFile(lines[0]);
        if (succeeded && copy != content_)
            tally->Problem(tally->wrongCopy, std::string(kind.what) + ": the copy differs");
        if (!succeeded && !copy.empty())
            tally->Problem(tally->leftoverContent, std::string(kind.what) + ": content stayed");
        // Removing the file keeps the folder from filling up over thousands of requests, and lets
        // the test demand an empty "temp" at the end.
        fs::remove(lines[0]);
    }

    fs::path folder_;
    bool otherAllowed_;
    std::string content_;
};

class SoakTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TAVCOMMON_LOG", log.c_str(), 1); }
    void TearDown() override { unsetenv("TAVCOMMON_LOG"); }

    // Whether the stand-in lets this process act as the other account.
    bool OtherAccountAllowed() {
        const struct passwd* other = getpwnam(OTHER_ACCOUNT);
        if (other == nullptr) {
            printf("requests as another account skipped: there is no account %s\n", OTHER_ACCOUNT);
            return false;
        }
        if (other->pw_uid == geteuid()) {
            printf("requests as another account skipped: this process runs as %s itself\n",
                   OTHER_ACCOUNT);
            return false;
        }
        fs::create_directory(scratch / "check");
        chmod((scratch / "check").c_str(), 0777);
        Request request = Request::Probe(scratch / "check" / "probe", scratch / "check");
        request.Set(6, OTHER_ACCOUNT);
        if (request.Run() == 1)
            return true;
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
        printf("requests as another account skipped: the stand-in refuses %s here (error %u)\n",
               OTHER_ACCOUNT, static_cast<unsigned>(request.lastError()));
        return false;
    }

    size_t LogLines() const { return host::ReadLines(log).size(); }

    // scratch must stay declared before log, whose initializer uses it.
    host::ScratchFolder scratch;
    const fs::path log = scratch / "tavcommon.log";
};

TEST_F(SoakTest, SixteenThreadsOfMixedRequestsLeaveNoTraceAndNoDamage) {
    const int perThread = RequestsPerThread();
    const bool otherAllowed = OtherAccountAllowed();
    std::vector<Worker> workers;
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back(scratch.path(), t, otherAllowed);
    fs::remove(log);
    mallopt(M_ARENA_MAX, 1); // every thread's allocations in the one arena that is measured

    // The driver is loaded before the count, and with it the stand-in, which holds a descriptor
    // of standard error from then on (whether or not a request ran before).
    host::LoadedDriver();
    const std::map<int, std::string> descriptorsBefore = OpenDescriptors();
    std::vector<Tally> tallies(THREADS);
    size_t heapAfterFirstRound = 0, largestGrowth = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const int first = round * perThread / ROUNDS;
        const int count = (round + 1) * perThread / ROUNDS - first;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back(&Worker::Run, &workers[t], first, count, &tallies[t]);
        for (std::thread& thread : threads)
            thread.join();
        const size_t heap = HEAP_IN_USE();
        if (round == 0)
            heapAfterFirstRound = heap;
        else if (heap > heapAfterFirstRound)
            largestGrowth = std::max(largestGrowth, heap - heapAfterFirstRound);
    }

    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    EXPECT_LE(largestGrowth, HEAP_SLACK) << "the heap grew after the first round";
    int logged = 0;
    for (const Tally& tally : tallies) {
        EXPECT_EQ(tally.wrongResult, 0) << tally.firstProblem;
        EXPECT_EQ(tally.wrongCopy, 0) << tally.firstProblem;
        EXPECT_EQ(tally.leftoverContent, 0) << tally.firstProblem;
        EXPECT_EQ(tally.leftoverProbe, 0) << tally.firstProblem;
        logged += tally.logged;
    }
    // One record, one line, for each failure that the driver logs.
    EXPECT_EQ(LogLines(), static_cast<size_t>(logged));
    for (int t = 0; t < THREADS; ++t)
        EXPECT_TRUE(host::FilesIn(scratch / ("thread-" + std::to_string(t)) / "temp").empty());
    RecordProperty("requests", THREADS * perThread);
    RecordProperty("heap_growth_bytes", static_cast<int>(largestGrowth));
}

} // namespace
