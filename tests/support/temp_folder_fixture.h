/* SPDX-License-Identifier: MIT */
// A driver test with a temporary folder and a response path in its scratch folder: the base
// of the fixtures of hostile paths, small stacks, response FIFOs and cancellation.
#ifndef BRACKWATER_TESTS_TEMP_FOLDER_FIXTURE_H
#define BRACKWATER_TESTS_TEMP_FOLDER_FIXTURE_H

#include "driver_fixture.h"
#include "file_checks.h"

#include <filesystem>

class TempFolderTest : public DriverTest {
  protected:
    TempFolderTest() { std::filesystem::create_directory(temp); }

    std::filesystem::path OnlyTempFile() { return OnlyFileIn(temp); }

    const std::filesystem::path temp = scratch / "temp";
    const std::filesystem::path response = scratch / "response.txt";
};

#endif
