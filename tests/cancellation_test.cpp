// SPDX-License-Identifier: MIT
// A host that cancels the thread of a running request: the request ends
// as it would have, and the cancellation comes after.
#include "temp_folder_fixture.h"
#include "held_response.h"

#include <pthread.h>

#include <atomic>
#include <thread>

using CancellationTest = TempFolderTest;

namespace {

namespace fs = std::filesystem;
using host::Request;

// The descriptors that the process holds open now.
size_t OpenDescriptors() {
    size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
        count += entry.path().filename() != "." ? 1 : 0;
    return count;
}

struct CancelledRequest {
    Request* request;
    int result = -1;
    std::atomic<bool> ended{false};
};

void MarkEnded(void* context) {
    static_cast<CancelledRequest*>(context)->ended = true;
}

void* RunThenMeetACancellationPoint(void* context) {
    CancelledRequest& run = *static_cast<CancelledRequest*>(context);
    pthread_cleanup_push(MarkEnded, context);
    run.result = run.request->Run();
    pthread_testcancel();
    pthread_cleanup_pop(1);
    return nullptr;
}

// A host cancels the thread while the request waits in a write: the request
// still runs to its end (the copy whole, the token back, nothing left open),
// and the cancellation takes effect once it has returned.
TEST_F(CancellationTest, CancelledRequestRunsToItsEndFirst) {
    host::WriteFile(scratch / "source.txt", std::string(1 << 20, 'c'));
    const size_t descriptorsBefore = OpenDescriptors();
    HeldResponse held(scratch / "response.fifo");
    Request request = Request::Copy(scratch / "response.fifo", temp, scratch / "source.txt");
    CancelledRequest run{&request};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RunThenMeetACancellationPoint, &run), 0);
    while (host::FilesIn(temp).empty())
        std::this_thread::yield(); // the request now waits to write its first line
    ASSERT_EQ(pthread_cancel(thread), 0);
    while (!run.ended)
        held.Drain(); // until the thread ends, by the request's return or its cancellation
    void* exit = nullptr;
    ASSERT_EQ(pthread_join(thread, &exit), 0);

    EXPECT_EQ(exit, PTHREAD_CANCELED);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(host::ReadFile(OnlyTempFile()), host::ReadFile(scratch / "source.txt"));
    ExpectTokensBalanced(1);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore + 1) << "the test's own end of the FIFO";
}

} // namespace
