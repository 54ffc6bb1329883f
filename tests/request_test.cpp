// SPDX-License-Identifier: MIT
// The request entry: the count test, decoding of the vector, the account
// token around the work, and the result convention.
#include "driver_fixture.h"

#include <limits.h>
#include <string.h>

namespace {

using host::NO_VALUE;
using host::Request;

// Runs whole requests against a scratch folder and checks what comes out: result, last error,
// token counts, log records and files. Apart from the probe-path test, the tests start from
// Both(), replace single entries by index and run the request. The indexes are 1 response, 2
// temporary folder, 3 mode, 4 source, 5 probe path, 6 to 8 account texts, 9 and 10 account
// numbers. Copies stay in the temporary folder until a test removes them, so their number there
// tells how many copies ran.
class RequestTest : public DriverTest {
  protected:
    // The response is not created here, so its existence later proves that a request wrote it. The
    // paths are members with initializers and are set before this body runs, although they are
    // declared further down.
    RequestTest() {
        host::WriteFile(source, "content");
        std::filesystem::create_directory(temp);
    }

    // A request that would succeed both as a copy and as a probe.
    Request Both() {
        // Request::Copy leaves the mode at copy; entry 5 is added so that changing entry 3 alone
        // turns the request into a valid probe.
        return Request::Copy(response, temp, source).Set(5, (scratch / "probe").string());
    }

    // Nothing was written: no response, no temporary file, no probe file.
    void ExpectNoFileTouched() {
        EXPECT_FALSE(std::filesystem::exists(response));
        EXPECT_TRUE(host::FilesIn(temp).empty());
        EXPECT_FALSE(std::filesystem::exists(scratch / "probe"));
    }

    const std::filesystem::path source = scratch / "source.dat";
    const std::filesystem::path response = scratch / "response.txt";
    const std::filesystem::path temp = scratch / "temp";
};

TEST_F(RequestTest, CountBelowElevenFailsBeforeReadingTheVector) {
    // Entry 10 is the last one read, so 10 is the highest count that must fail. The negative
    // counts guard the signed comparison: taken as unsigned, -1 would be huge and pass as enough.
    for (int count : {10, 1, 0, -1, INT_MIN}) {
        Request request = Both();
        EXPECT_EQ(request.RunWithCount(count), 0) << count;
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
    }
    // The count is judged before the account token is asked for, and this failure leaves no log
    // record.
    EXPECT_EQ(Counts().tokenRequests, 0);
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectNoFileTouched();
}

TEST_F(RequestTest, ElevenEntriesSucceedAndLaterEntriesMakeNoDifference) {
    Request request = Both();
    EXPECT_EQ(request.Run(), 1);
    // An ordinary text, a null and the marker follow the eleven entries, so a reader that went
    // past entry 10 would meet each kind.
    Request longer = Both().Set(11, "extra").Null(12).Set(13, NO_VALUE);
    EXPECT_EQ(longer.Run(), 1);
    // One copy from each run: the second run gets a temporary name of its own and does not replace
    // the first file.
    EXPECT_EQ(host::FilesIn(temp).size(), 2u);
    ExpectTokensBalanced(2);
}

TEST_F(RequestTest, ModeSelectsCopyOrProbe) {
    struct Case {
        const char* mode; // nullptr: a null entry
        bool copies;
    };
    // The mode is read as a number and anything but zero copies. Text without leading digits, an
    // empty text and a null count as 0, " 7" as 7 and "3x" as 3; values beyond the int range still
    // count as nonzero.
    const Case cases[] = {
        {"0",            false},
        {"",             false},
        {"abc",          false},
        {nullptr,        false},
        {"-0",           false},
        {"1",            true },
        {"2",            true },
        {"-1",           true },
        {" 7",           true },
        {"3x",           true },
        {"99999999999",  true },
        {"-99999999999", true },
    };
    for (const Case& c : cases) {
        const std::string shown = c.mode != nullptr ? c.mode : "(null)";
        Request request = Both();
        if (c.mode != nullptr)
            request.Set(3, c.mode);
        else
            request.Null(3);
        EXPECT_EQ(request.Run(), 1) << shown;
        // Both modes return 1, so only the file in the temporary folder tells them apart. The
        // probe path is absent after either, since a successful probe leaves no file behind.
        EXPECT_EQ(host::FilesIn(temp).size(), c.copies ? 1u : 0u) << shown;
        EXPECT_FALSE(std::filesystem::exists(scratch / "probe")) << shown;
        // The folder is emptied so that the next row counts its own copy only, and made again
        // because a request fails without it.
        std::filesystem::remove_all(temp);
        std::filesystem::create_directory(temp);
    }
}

TEST_F(RequestTest, TokenRequestCarriesTheAccountAndTheResourceName) {
    // Each entry has a different value, so two fields swapped in the token request would show.
    Request request =
        Both().Set(6, "alice").Set(7, "CORP").Set(8, "secret").Set(9, "2").Set(10, "3");
    ASSERT_EQ(request.Run(), 1);
    const UserTokenRequest asked = TavTestLastTokenRequest();
    EXPECT_STREQ(asked.accountText1, "alice");
    EXPECT_STREQ(asked.accountText2, "CORP");
    EXPECT_STREQ(asked.accountText3, "secret");
    EXPECT_EQ(asked.accountNumber1, 2);
    EXPECT_EQ(asked.accountNumber2, 3);
    EXPECT_EQ(asked.requesterName, host::LoadedDriver().getName());
    EXPECT_EQ(asked.flag, 1);
    ExpectTokensBalanced(1);
}

TEST_F(RequestTest, OnlyTheExactMarkerIsAnAbsentAccountText) {
    // Near misses of the marker: other case, a space before, a space after, nothing at all, and
    // the last underscore missing. Each must arrive unchanged, and the empty text as an empty
    // string, not as null.
    const char* const texts[] = {"_TAV_NULL_", " _tav_NULL_", "_tav_NULL_ ", "", "_tav_NULL"};
    for (const char* text : texts) {
        // The recorded pointers are the request's own: it must outlive the checks.
        Request request = Both().Set(6, text).Set(7, text).Set(8, text);
        ASSERT_EQ(request.Run(), 1) << text;
        const UserTokenRequest asked = TavTestLastTokenRequest();
        ASSERT_NE(asked.accountText1, nullptr) << text;
        EXPECT_STREQ(asked.accountText1, text);
        EXPECT_STREQ(asked.accountText2, text);
        EXPECT_STREQ(asked.accountText3, text);
    }
    // This request is gone once the statement ends, which does no harm here: the pointers are only
    // compared with null, not read through.
    ASSERT_EQ(Both().Run(), 1);
    const UserTokenRequest absent = TavTestLastTokenRequest();
    EXPECT_EQ(absent.accountText1, nullptr);
    EXPECT_EQ(absent.accountText2, nullptr);
    EXPECT_EQ(absent.accountText3, nullptr);
}

TEST_F(RequestTest, AccountNumbersReadAsAtoiWithNullAsZeroAndOverflowClamped) {
    struct Case {
        const char* text; // nullptr: a null entry
        int32_t value;
    };
    // Overflow must clamp, not wrap: 99999999999 gives 2147483647, where keeping its low 32 bits
    // would give 1215752191.
    const Case cases[] = {
        {"42",           42       },
        {"  -7",         -7       },
        {"+5",           5        },
        {"12abc",        12       },
        {"abc",          0        },
        {"",             0        },
        {NO_VALUE,       0        },
        {nullptr,        0        },
        {"2147483647",   INT32_MAX},
        {"99999999999",  INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        Request request = Both();
        if (c.text != nullptr)
            request.Set(9, c.text).Set(10, c.text);
        else
            request.Null(9).Null(10);
        ASSERT_EQ(request.Run(), 1);
        const UserTokenRequest asked = TavTestLastTokenRequest();
        EXPECT_EQ(asked.accountNumber1, c.value) << (c.text ? c.text : "(null)");
        EXPECT_EQ(asked.accountNumber2, c.value) << (c.text ? c.text : "(null)");
    }
}

TEST_F(RequestTest, RefusedTokenTouchesNoFileInEitherMode) {
    TavTestFailTokensWith(ERROR_LOGON_FAILURE);
    for (const char* mode : {"1", "0"}) {
        Request request = Both().Set(3, mode);
        EXPECT_EQ(request.Run(), 0) << mode;
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE)) << mode;
    }
    // No token was handed out, so there is none to release; a release here would be one too many.
    EXPECT_EQ(Counts().releases, 0);
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectNoFileTouched();
}

TEST_F(RequestTest, NullTempFolderFailsInEitherModeAfterTheToken) {
    for (const char* mode : {"1", "0"}) {
        Request request = Both().Set(3, mode).Null(2);
        EXPECT_EQ(request.Run(), 0) << mode;
        EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << mode;
    }
    ExpectTokensBalanced(2);
    // Two releases show that the folder is checked only once the token is held, and that this
    // early failure still gives it back.
    EXPECT_EQ(Counts().releases, 2);
    EXPECT_EQ(Counts().logRecords, 0);
    ExpectNoFileTouched();
}

// The release and the log may change the thread's last-error value; the host
// still sees the failure's own reason.
TEST_F(RequestTest, FailureReasonSurvivesTheLogAndTheRelease) {
    // 9999 is none of the errors expected below, so a value overwritten on the way out cannot pass
    // for the right one.
    TavTestClobberLastError(9999);
    struct Case {
        const char* what;
        const char* mode;
        size_t entry;
        const char* text; // nullptr: a null entry
        DWORD error;
    };
    // The table keeps pointers into these strings, so they must outlive it.
    const std::string missing = (scratch / "missing").string();
    const std::string inMissing = (scratch / "missing" / "p").string();
    // The same missing path gives a different reason by role: ERROR_FILE_NOT_FOUND as the source,
    // ERROR_DIRECTORY as the temporary folder. A probe path whose parent is missing gives
    // ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {"null temp folder", "1", 2, nullptr,           ERROR_INVALID_PARAMETER},
        {"missing source",   "1", 4, missing.c_str(),   ERROR_FILE_NOT_FOUND   },
        {"missing folder",   "1", 2, missing.c_str(),   ERROR_DIRECTORY        },
        {"probe, no folder", "0", 5, inMissing.c_str(), ERROR_PATH_NOT_FOUND   },
    };
    for (const Case& c : cases) {
        Request request = Both().Set(3, c.mode);
        if (c.text != nullptr)
            request.Set(c.entry, c.text);
        else
            request.Null(c.entry);
        EXPECT_EQ(request.Run(), 0) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
    }
    ExpectTokensBalanced(4);
}

// A release that cannot give the thread back its identity fails the request:
// a success turns into the release's reason (ERROR_UNIDENTIFIED_ERROR where it left
// none), a failure keeps its own. The release is logged either way, after
// the operation's own record.
TEST_F(RequestTest, ReleaseThatFailsFailsTheRequestAndIsLogged) {
    struct Case {
        const char* what;
        const char* mode;
        size_t entry;
        const char* text; // nullptr: a null entry; "": the entry as Both() has it
        DWORD releaseFailure;
        DWORD error;  // the request's
        DWORD logged; // the release record's
        int records;  // the operation's own before it
    };
    const std::string missing = (scratch / "missing").string();
    const std::string inMissing = (scratch / "missing" / "p").string();
    const DWORD denied = ERROR_ACCESS_DENIED, privilege = ERROR_PRIVILEGE_NOT_HELD;
    const DWORD none = TAVTEST_RELEASE_KEEPS_LAST_ERROR, general = ERROR_UNIDENTIFIED_ERROR;
    const DWORD noFile = ERROR_FILE_NOT_FOUND, noPath = ERROR_PATH_NOT_FOUND;
    const Case cases[] = {
        {"copy, a reason",          "1", 4, "",                denied,    denied,                  denied,    0},
        {"probe, a reason",         "0", 4, "",                privilege, privilege,               privilege, 0},
        {"copy, no reason",         "1", 4, "",                none,      general,                 general,   0},
        {"copy failed, a reason",   "1", 4, missing.c_str(),   denied,    noFile,                  denied,    1},
        {"null temp folder",        "1", 2, nullptr,           denied,    ERROR_INVALID_PARAMETER, denied,    0},
        {"probe failed, no reason", "0", 5, inMissing.c_str(), none,      noPath,                  noPath,    1},
    };
    for (const Case& c : cases) {
        TavTestReset();
        TavTestFailReleasesWith(c.releaseFailure);
        Request request = Both().Set(3, c.mode);
        if (c.text == nullptr)
            request.Null(c.entry);
        else if (*c.text != '\0')
            request.Set(c.entry, c.text);
        EXPECT_EQ(request.Run(), 0) << c.what;
        EXPECT_EQ(request.lastError(), c.error) << c.what;
        const std::vector<TavTestLogRecord> log = LogRecords();
        ASSERT_EQ(log.size(), static_cast<size_t>(c.records) + 1) << c.what;
        const TavTestLogRecord& release = log.back();
        EXPECT_STREQ(release.sourceFile, "Brackwater.cpp") << c.what;
        const std::vector<std::string> lines = host::ReadLines(
            std::filesystem::path(BRACKWATER_SOURCE_DIR) / "Main" / "Brackwater.cpp");
        ASSERT_GE(release.line, 1);
        ASSERT_LE(static_cast<size_t>(release.line), lines.size());
        EXPECT_NE(lines[release.line - 1].find("TavCloseAndClearHandle(token)"), std::string::npos)
            << "line " << release.line << ": " << lines[release.line - 1];
        EXPECT_EQ(release.error, c.logged) << c.what;
        EXPECT_EQ(std::string(release.message).rfind("TavCloseAndClearHandle(0x", 0), 0u)
            << release.message;
        ExpectTokensBalanced(1);
    }
}

TEST_F(RequestTest, MarkerInTheResponseEntryIsAFileName) {
    // The marker is a relative name here, so the working folder is moved to the scratch folder for
    // the run to keep the response inside it.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    const int result = Both().Set(1, NO_VALUE).Run();
    // Restored before the assertion, which would leave the test on failure and let later tests run
    // in the scratch folder.
    std::filesystem::current_path(before);
    ASSERT_EQ(result, 1);
    const std::vector<std::string> lines = host::ReadLines(scratch / NO_VALUE);
    ASSERT_EQ(lines.size(), 2u);
    // The second line is this fixed name, not one taken from source.dat.
    EXPECT_EQ(lines[1], "FileCopy.txt");
}

TEST_F(RequestTest, MarkerAsSourceWritesTheResponseAndFailsTheCopy) {
    Request request = Both().Set(4, NO_VALUE);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_NE(request.lastError(), 0u);
    EXPECT_EQ(host::ReadLines(response).size(), 2u);
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, request.lastError());
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    const char* const call = "CopyFile(\"(null)\", \"";
    EXPECT_EQ(std::string(log[0].message).rfind(call, 0), 0u) << log[0].message;
    ExpectTokensBalanced(1);
}

TEST_F(RequestTest, MarkerAsProbePathFailsTheProbe) {
    Request request = Request::Probe(NO_VALUE, temp);
    EXPECT_EQ(request.Run(), 0);
    EXPECT_NE(request.lastError(), 0u);
    const std::vector<TavTestLogRecord> log = LogRecords();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(request.lastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    const char* const call = "CreateFile(\"(null)\", 0x40000000, 0x00000000";
    EXPECT_EQ(std::string(log[0].message).rfind(call, 0), 0u) << log[0].message;
    ExpectTokensBalanced(1);
}

} // namespace
