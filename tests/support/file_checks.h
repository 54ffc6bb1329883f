/* SPDX-License-Identifier: MIT */
// Checks on what a request left in a folder, shared by the suites.
#ifndef BRACKWATER_TESTS_FILECHECKS_H
#define BRACKWATER_TESTS_FILECHECKS_H

#include "driver_host.h"

#include <gtest/gtest.h>

// The one file in a folder that held none before the request.
inline std::filesystem::path OnlyFileIn(const std::filesystem::path& folder) {
    const std::vector<std::filesystem::path> files = host::FilesIn(folder);
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? std::filesystem::path() : files[0];
}

#endif
