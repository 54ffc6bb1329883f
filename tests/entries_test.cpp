// SPDX-License-Identifier: MIT
// The name and usage entries.
#include "driver_fixture.h"

#include <string.h>

namespace {

#ifdef _WIN32
// Checks the loaded driver's name and usage entries: the name's text and address, the exact usage
// text, and which buffers usage refuses. The module's file name is part of the expected usage
// text, so it differs by platform.
const char MODULE_FILE_NAME[] = "Brackwater.dll";
#else
const char MODULE_FILE_NAME[] = "Brackwater.so";
#endif

using EntriesTest = DriverTest;

TEST_F(EntriesTest, NameIsOneStaticText) {
    const host::Driver& driver = host::LoadedDriver();
    EXPECT_STREQ(driver.getName(), "FILECOPY");
    // Compares addresses, not characters: two calls must return the same pointer.
    EXPECT_EQ(driver.getName(), driver.getName());
}

TEST_F(EntriesTest, UsageTextIsExact) {
    char buffer[1024];
    ASSERT_EQ(host::LoadedDriver().usage(buffer, sizeof buffer), 1);
    const std::string expected = std::string("QRX Tavrel Resource Driver 'FILECOPY'\n"
                                             "Get FileCopy.txt \n"
                                             "Usage : ") +
                                 MODULE_FILE_NAME +
                                 " <Response File Name> <Temporary Folder Path>\n";
    EXPECT_EQ(std::string(buffer), expected);
    // The fixed text is 38 + 18 + 8 + 46 = 110 characters, so a 14-character module name gives
    // 124.
    EXPECT_EQ(strlen(buffer), 110 + strlen(MODULE_FILE_NAME));
}

TEST_F(EntriesTest, UsageRefusesSmallOrNullBuffersWithoutTouchingAnything) {
    struct Case {
        uint32_t size;
        bool nullBuffer;
        int result;
    };
    // 1023 and 1024 sit on either side of the limit; a null buffer is refused whatever size is
    // claimed.
    const Case cases[] = {
        {1023,       false, 0},
        {0,          false, 0},
        {1024,       false, 1},
        {4096,       false, 1},
        {4096,       true,  0},
        {0xFFFFFFFF, true,  0},
    };
    // Loaded first: loading a module may itself change the last-error value (LoadLibrary does).
    const host::Driver& driver = host::LoadedDriver();
    for (const Case& c : cases) {
        // The real buffer stays 4096 bytes whatever size is passed, and its fill of 'x' reveals
        // any write by a refused call.
        std::vector<char> buffer(4096, 'x');
        SetLastError(12345);
        const int result = driver.usage(c.nullBuffer ? nullptr : buffer.data(), c.size);
        EXPECT_EQ(result, c.result) << "size " << c.size;
        EXPECT_EQ(GetLastError(), 12345u) << "size " << c.size;
        if (result == 0) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(4096, 'x'));
        }
    }
}

} // namespace
