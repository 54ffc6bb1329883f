/* SPDX-License-Identifier: MIT */
// The fixture of the behaviour suite: a fresh test TavCommon and scratch folder per test.
#ifndef BRACKWATER_TESTS_DRIVERTEST_H
#define BRACKWATER_TESTS_DRIVERTEST_H

#include "driver_host.h"
#include "TavCommonDouble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override { TavTestReset(); }
    void TearDown() override { TavTestReset(); }

    static TavTestCounts Counts() { return TavTestGetCounts(); }

    static std::vector<TavTestLogRecord> LogRecords() {
        std::vector<TavTestLogRecord> records;
        TavTestLogRecord record;
        for (int i = 0; TavTestGetLogRecord(i, &record); ++i)
            records.push_back(record);
        return records;
    }

    // Every token that was granted has been given back, once.
    static void ExpectTokensBalanced(int requests) {
        const TavTestCounts counts = Counts();
        EXPECT_EQ(counts.tokenRequests, requests);
        EXPECT_EQ(counts.tokensHeld, 0);
        EXPECT_EQ(counts.badReleases, 0);
        EXPECT_EQ(counts.tokenNotNullOnEntry, 0);
    }

    host::ScratchFolder scratch;
};

#endif
