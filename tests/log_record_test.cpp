// SPDX-License-Identifier: MIT
// The log record as one module: what the stand-ins write (logrecord.cpp) is
// what a host reads back (logparse.cpp), for the rows of common/LogCalls.h,
// whatever the paths in them hold.
#include "LogCalls.h"
#include "logrecord.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The format of a row of common/LogCalls.h, by its identifier.
#define ROW_FORMAT(identifier, call, format, step) const char* const FORMAT_##identifier = format;
BRACKWATER_LOG_CALLS(ROW_FORMAT)
#undef ROW_FORMAT

// A whole record as a stand-in writes it, without its line feed; err the errno shown.
std::string WrittenWith(int err, uint32_t error, const char* format, ...) {
    const tavlog::Stamp stamp = {2026, 12, 22, 16, 15, 17, 123, 41, 42};
    va_list values;
    va_start(values, format);
    size_t length = 0;
    char* record =
        tavlog::NewRecord(stamp, "Brackwater.cpp", 310, error, format, values, &length, err);
    va_end(values);
    std::string line(record, length - 1);
    free(record);
    return line;
}
#define Written(...) WrittenWith(tavlog::NO_ERRNO, __VA_ARGS__)

TEST(LogRecordTest, ARecordIsReadBackFieldByField) {
    const std::string line = Written(1287, FORMAT_Copy, "a", "b", 0);
    tavlog::Record record;
    ASSERT_TRUE(tavlog::ParseRecord(line, &record)) << line;
    EXPECT_EQ(record.stamp, "2026-12-22T16:15:17.123Z");
    EXPECT_EQ(record.processId, 41u);
    EXPECT_EQ(record.threadId, 42u);
    EXPECT_EQ(record.sourceFile, "Brackwater.cpp");
    EXPECT_EQ(record.line, 310);
    EXPECT_EQ(record.error, 1287u);
    EXPECT_EQ(record.err, tavlog::NO_ERRNO);
    EXPECT_EQ(record.message, "CopyFile(\"a\", \"b\", 0)");
    EXPECT_EQ(tavlog::CallOf(record), "CopyFile");

    // The errno behind a code of unknown cause, as the stand-in writes it.
    ASSERT_TRUE(
        tavlog::ParseRecord(WrittenWith(67, 1287, FORMAT_ResponseSourceIdentity, "t"), &record));
    EXPECT_EQ(record.err, 67);
    EXPECT_EQ(record.message, "GetFileInformationByHandle(\"t\")");

    for (const char* notARecord :
         {"", "no record", "2026 pid=x tid=1 a:1 error=2 m", "2026 pid=1 tid=1 a error=2 m"})
        EXPECT_FALSE(tavlog::ParseRecord(notARecord, &record)) << notARecord;
}

// Every byte of a path comes back as it was: the escapes of control bytes, of a backslash
// and of bytes that are not UTF-8 are undone.
TEST(LogRecordTest, EscapesAreUndoneExactly) {
    const std::string paths[] = {"plain",
                                 "line\nfeed\r\ttab",
                                 "back\\slash \\x41 \\n",
                                 "bytes \xff\xfe \xe2\x82",
                                 "caf\xc3\xa9 \xe2\x82\xac",
                                 "\x01\x7f"};
    for (const std::string& path : paths) {
        tavlog::Record record;
        ASSERT_TRUE(
            tavlog::ParseRecord(Written(2, FORMAT_ResponseSourceIdentity, path.c_str()), &record));
        std::vector<std::string> values;
        ASSERT_TRUE(tavlog::ReadMessage(record.message, FORMAT_ResponseSourceIdentity, &values));
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], path);
        EXPECT_EQ(tavlog::Unescaped(tavlog::Escaped(path)), path);
    }
}

// A message is read by the format of its row: each conversion's text in order; a text that
// holds the format's own punctuation is settled by what the reader knows.
TEST(LogRecordTest, AMessageIsReadByItsRowsFormat) {
    const std::string source = "/tmp/a\", \"b", temp = "/tmp/QRX0123456789ABCDEF.TMP";
    tavlog::Record record;
    ASSERT_TRUE(
        tavlog::ParseRecord(Written(2, FORMAT_Copy, source.c_str(), temp.c_str(), 0), &record));
    std::vector<std::string> values;
    ASSERT_TRUE(tavlog::ReadMessage(record.message, FORMAT_Copy, &values));
    EXPECT_EQ(values, (std::vector<std::string>{"/tmp/a", "b\", \"" + temp, "0"}))
        << "the shortest first text fits as well";
    ASSERT_TRUE(tavlog::ReadMessage(
        record.message, FORMAT_Copy, &values,
        [&](const std::vector<std::string>& read) { return read[0] == source; }));
    EXPECT_EQ(values, (std::vector<std::string>{source, temp, "0"}));

    // An open: the path and the six numbers, the disposition the fifth value.
    ASSERT_TRUE(tavlog::ParseRecord(
        Written(3, FORMAT_Probe, "/p", 0x40000000u, 0u, 0u, 2u, 0x80u, 0u), &record));
    ASSERT_TRUE(tavlog::ReadMessage(record.message, FORMAT_Probe, &values));
    EXPECT_EQ(values, (std::vector<std::string>{"/p", "40000000", "00000000", "00000000",
                                                "00000002", "00000080", "00000000"}));
    // A number and an address.
    ASSERT_TRUE(tavlog::ParseRecord(
        Written(267, FORMAT_TempName, "/no", "QRX", 0, static_cast<uintptr_t>(0xABC)), &record));
    ASSERT_TRUE(tavlog::ReadMessage(record.message, FORMAT_TempName, &values));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], "/no");
    EXPECT_EQ(strtoull(values[3].c_str(), nullptr, 16), 0xABCu);

    // Another row's format does not read the message.
    EXPECT_FALSE(tavlog::ReadMessage(record.message, FORMAT_Copy, &values));
    EXPECT_TRUE(values.empty());
}

} // namespace
