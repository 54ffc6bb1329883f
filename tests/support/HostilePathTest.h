/* SPDX-License-Identifier: MIT */
// The fixture of the hostile-path suite: a scratch folder with a temporary
// folder and a response path, shared by the files of that suite.
#ifndef BRACKWATER_TESTS_HOSTILEPATHTEST_H
#define BRACKWATER_TESTS_HOSTILEPATHTEST_H

#include "DriverTest.h"
#include "FileChecks.h"

#include <filesystem>

class HostilePathTest : public DriverTest {
  protected:
    HostilePathTest() { std::filesystem::create_directory(temp); }

    std::filesystem::path OnlyTempFile() { return OnlyFileIn(temp); }

    const std::filesystem::path temp = scratch / "temp";
    const std::filesystem::path response = scratch / "response.txt";
};

#endif
