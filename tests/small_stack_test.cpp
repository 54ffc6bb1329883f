// SPDX-License-Identifier: MIT
// The driver on a host thread with a small stack: what a path resolution
// needs must stay on the heap, however many symlinks the path holds.
#include "temp_folder_fixture.h"

#include <pthread.h>

using SmallStackTest = TempFolderTest;

namespace {

namespace fs = std::filesystem;
using host::Request;

// Runs a request on a thread of its own with a stack of the given size; -1
// when no such thread could be made.
int RunOnStackOf(size_t stackSize, Request& request) {
    struct Run {
        Request* request;
        int result;
    } run{&request, -1};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        Run* made = static_cast<Run*>(argument);
        made->result = made->request->Run();
        return nullptr;
    };
    const int made = pthread_create(&thread, &attributes, body, &run);
    pthread_attr_destroy(&attributes);
    if (made != 0)
        return -1;
    pthread_join(thread, nullptr);
    return run.result;
}

// A chain of as many symlinks as the kernel follows in one path (40), each
// leading to the next, opens from a host thread with a small stack; one link
// more fails as the kernel fails it (a loop, 1921), and nothing is made.
TEST_F(SmallStackTest, AChainOfSymlinksNeedsLittleStackAndEndsAtTheKernelsLimit) {
    const int KERNEL_LIMIT = 40;
    const size_t SMALL_STACK = 256 * 1024; // the chain once took more than this
    host::WriteFile(scratch / "source.txt", "content");
    std::vector<fs::path> links; // links[k] reaches the response after k + 1 links
    for (int k = 0; k <= KERNEL_LIMIT; ++k) {
        links.push_back(scratch / ("link" + std::to_string(k)));
        fs::create_symlink(k == 0 ? response : links[k - 1], links[k]);
    }
    struct Case {
        int links;
        int result;
        DWORD error;
    } cases[] = {
        {KERNEL_LIMIT,     1, ERROR_SUCCESS              },
        {KERNEL_LIMIT + 1, 0, ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const Case& c : cases) {
        fs::remove(response);
        Request request = Request::Copy(links[c.links - 1], temp, scratch / "source.txt");
        EXPECT_EQ(RunOnStackOf(SMALL_STACK, request), c.result) << c.links << " links";
        if (c.result == 0) {
            EXPECT_EQ(request.lastError(), c.error) << c.links << " links";
            EXPECT_TRUE(host::FilesIn(temp).empty()) << c.links << " links";
        } else {
            EXPECT_EQ(host::ReadLines(response).size(), 2u) << c.links << " links";
            fs::remove(OnlyTempFile());
        }
    }
}

} // namespace
