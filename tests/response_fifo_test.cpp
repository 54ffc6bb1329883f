// SPDX-License-Identifier: MIT
// A response that is a FIFO: the driver never waits for a reader that may
// never come.
#include "temp_folder_fixture.h"

#include <sys/stat.h>

using ResponseFifoTest = TempFolderTest;

namespace {

namespace fs = std::filesystem;
using host::Request;

// The response never blocks: a FIFO without a reader fails the request at
// once, before any temporary file is made.
TEST_F(ResponseFifoTest, ResponseFifoWithoutAReaderFailsAtOnce) {
    const fs::path fifo = scratch / "response.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host::WriteFile(scratch / "source.txt", "content");
    Request request = Request::Copy(fifo, temp, scratch / "source.txt");
    EXPECT_EQ(request.Run(), 0); // the hang guard is the test's own timeout
    EXPECT_NE(request.lastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(host::FilesIn(temp).empty());
    ExpectTokensBalanced(1);
}

} // namespace
