// SPDX-License-Identifier: MIT
// Many requests at once: the driver keeps no state, so concurrent copies
// never share a name, a token or a byte.
#include "driver_fixture.h"

#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs sixteen threads that each make a thousand copies into one shared temp folder, each thread
// with a source and a response file of its own. A thread writes only its own Outcome, so no lock
// is needed, and the test reads the outcomes after the joins.
const int THREADS = 16;
const int COPIES_PER_THREAD = 1000;

struct Outcome {
    int failures = 0;
    int wrongContent = 0;
    std::vector<std::string> names;
};

void CopyMany(const fs::path& folder, int thread, Outcome* outcome) {
    const fs::path source = folder / ("source-" + std::to_string(thread));
    const fs::path response = folder / ("response-" + std::to_string(thread));
    // Length and letter both differ by thread: thread 0 copies 1 byte of 'a', thread 15 copies
    // 1456 bytes of 'p', so a mixed-up copy shows.
    const std::string content = std::string(thread * 97 + 1, static_cast<char>('a' + thread));
    host::WriteFile(source, content);
    for (int i = 0; i < COPIES_PER_THREAD; ++i) {
        host::Request request = host::Request::Copy(response, folder / "temp", source);
        if (request.Run() != 1) {
            ++outcome->failures;
            continue;
        }
        const std::vector<std::string> lines = host::ReadLines(response);
        if (lines.size() != 2 || host::ReadFile(lines[0]) != content)
            ++outcome->wrongContent;
        if (!lines.empty())
            outcome->names.push_back(lines[0]);
    }
}

using ConcurrencyTest = DriverTest;

TEST_F(ConcurrencyTest, SixteenThreadsCopyAThousandFilesEach) {
    fs::create_directory(scratch / "temp");
    // Sized before the threads start: they hold pointers to its elements, which growth would
    // invalidate.
    std::vector<Outcome> outcomes(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(CopyMany, scratch.path(), t, &outcomes[t]);
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::string> names;
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.failures, 0);
        EXPECT_EQ(outcome.wrongContent, 0);
        names.insert(outcome.names.begin(), outcome.names.end());
    }
    // A name given twice would collapse in the set, so 16000 entries mean 16000 different names.
    EXPECT_EQ(names.size(), static_cast<size_t>(THREADS * COPIES_PER_THREAD));
    EXPECT_EQ(host::FilesIn(scratch / "temp").size(), names.size());
    ExpectTokensBalanced(THREADS * COPIES_PER_THREAD);
    EXPECT_EQ(Counts().releases, THREADS * COPIES_PER_THREAD);
}

} // namespace
