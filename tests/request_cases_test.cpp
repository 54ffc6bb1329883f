// SPDX-License-Identifier: MIT
// The one table of request cases: for each, the result, the last-error value,
// the log record and what stays behind. It is written once and holds on every
// build, Linux and both Windows builds alike, with the same expected rows:
// the same request gets the same answer whichever system runs it.
#include "driver_fixture.h"

#include <functional>
#include <regex>

namespace {

namespace fs = std::filesystem;
using host::Request;

// The request's paths, fresh for each case.
struct Paths {
    fs::path source, response, temp;
};

// What stays: the response's lines (-1: no response file), the temporary files,
// and whether the one there holds the copy (else it is empty).
struct Leftovers {
    int responseLines;
    int tempFiles;
    bool tempHoldsCopy;
};

// A case's record is "" for none, else a pattern where <named> is the path the
// record names first, <temp> the temporary file and <address> a buffer's address.
struct Case {
    const char* what;
    std::function<Request(const Paths&)> request;
    int result;
    DWORD error;
    const char* record;
    fs::path named;
    Leftovers left;
};

std::string Escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

std::regex RecordPattern(const std::string& record, const fs::path& named, const Paths& paths) {
    std::string pattern = Escaped(record);
    const auto put = [&pattern](const std::string& name, const std::string& value) {
        for (size_t at; (at = pattern.find(name)) != std::string::npos;)
            pattern.replace(at, name.size(), value);
    };
    put("<named>", Escaped(named.string()));
    put("<temp>", Escaped((paths.temp / "QRX").string()) + "[0-9A-Fa-f]+\\.(TMP|tmp)");
    put("<address>", "0x[0-9A-F]{" + std::to_string(2 * sizeof(void*)) + "}");
    return std::regex(pattern);
}

class RequestCasesTest : public DriverTest {};

TEST_F(RequestCasesTest, EachCaseGivesTheSameAnswerOnEveryBuild) {
    const std::string content = "the source's content\n";
    const fs::path folder = scratch / "a-folder", file = scratch / "a-file";
    const fs::path missing = scratch / "missing", existing = scratch / "existing";
    const fs::path gone = scratch / "gone", probePath = scratch / "probe";
    const auto copyOf = [](const fs::path& source) {
        return [source](const Paths& p) { return Request::Copy(p.response, p.temp, source); };
    };
    const auto copyInto = [](const fs::path& into) {
        return [into](const Paths& p) { return Request::Copy(p.response, into, p.source); };
    };
    const auto probe = [](const fs::path& path) {
        return [path](const Paths& p) { return Request::Probe(path, p.temp); };
    };
    const char* const copy = "CopyFile(\"<named>\", \"<temp>\", 0)";
    const char* const tempName = "GetTempFileName(\"<named>\", \"QRX\", 0, <address>)";
    const char* const probed = "CreateFile(\"<named>\", 0x40000000, 0x00000000, 0x00000000, "
                               "0x00000002, 0x00000080, 0x00000000)";
    const fs::path absent = "(null)"; // how a record shows the marker's absent path
    // clang-format off
    const Case cases[] = {
        {"a copy",                         [](const Paths& p) { return Request::Copy(p.response, p.temp, p.source); },
                                                                     1, ERROR_SUCCESS,           "",       {},       {2, 1, true}},
        {"a missing source",               copyOf(gone),             0, ERROR_FILE_NOT_FOUND,    copy,     gone,     {2, 1, false}},
        {"a source in a missing folder",   copyOf(missing / "file"), 0, ERROR_PATH_NOT_FOUND,    copy,     missing / "file",
                                                                                                                     {2, 1, false}},
        {"a folder as the source",         copyOf(folder),           0, ERROR_ACCESS_DENIED,     copy,     folder,   {2, 1, false}},
        {"the marker as the source",       [](const Paths& p) { return Request::Copy(p.response, p.temp, host::NO_VALUE); },
                                                                     0, ERROR_PATH_NOT_FOUND,    copy,     absent,   {2, 1, false}},
        {"a missing temporary folder",     copyInto(missing),        0, ERROR_DIRECTORY,         tempName, missing,  {0, 0, false}},
        {"a file as the temporary folder", copyInto(file),           0, ERROR_DIRECTORY,         tempName, file,     {0, 0, false}},
        {"a response in a missing folder", [missing](const Paths& p) { return Request::Copy(missing / "response", p.temp, p.source); },
                                                                     0, ERROR_PATH_NOT_FOUND,    "",       {},       {-1, 0, false}},
        {"the source as the response",     [](const Paths& p) { return Request::Copy(p.source, p.temp, p.source); },
                                                                     0, ERROR_SHARING_VIOLATION, "",       {},       {-1, 0, false}},
        {"no temporary folder",            [](const Paths& p) { return Request::Copy(p.response, p.temp, p.source).Null(2); },
                                                                     0, ERROR_INVALID_PARAMETER, "",       {},       {-1, 0, false}},
        {"a probe of a new file",          probe(probePath),         1, ERROR_SUCCESS,           "",       {},       {-1, 0, false}},
        {"a probe of an existing file",    probe(existing),          1, ERROR_SUCCESS,           "",       {},       {-1, 0, false}},
        {"a probe of a folder",            probe(folder),            0, ERROR_ACCESS_DENIED,     probed,   folder,   {-1, 0, false}},
        {"a probe in a missing folder",    probe(missing / "probe"), 0, ERROR_PATH_NOT_FOUND,    probed,   missing / "probe",
                                                                                                                     {-1, 0, false}},
        {"the marker as the probe path",   probe(host::NO_VALUE),    0, ERROR_PATH_NOT_FOUND,    probed,   absent,   {-1, 0, false}},
    };
    // clang-format on
    fs::create_directory(folder);
    host::WriteFile(file, "a file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TavTestReset();
        const Paths paths = {scratch / "source.bin", scratch / "response.txt", scratch / "temp"};
        host::WriteFile(paths.source, content);
        host::WriteFile(existing, "was here");
        fs::remove(paths.response);
        fs::remove(probePath);
        fs::remove_all(paths.temp);
        fs::create_directory(paths.temp);
        Request request = c.request(paths);

        EXPECT_EQ(request.Run(), c.result);
        EXPECT_EQ(request.lastError(), c.error);
        const std::vector<TavTestLogRecord> log = LogRecords();
        if (*c.record == '\0') {
            EXPECT_TRUE(log.empty()) << (log.empty() ? "" : log[0].message);
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].error, c.error);
            EXPECT_TRUE(std::regex_match(log[0].message, RecordPattern(c.record, c.named, paths)))
                << log[0].message;
        }

        const std::vector<fs::path> made = host::FilesIn(paths.temp);
        EXPECT_EQ(made.size(), static_cast<size_t>(c.left.tempFiles));
        if (c.left.responseLines < 0)
            EXPECT_FALSE(fs::exists(paths.response));
        else
            EXPECT_EQ(host::ReadLines(paths.response).size(),
                      static_cast<size_t>(c.left.responseLines));
        if (made.size() == 1) {
            EXPECT_EQ(host::ReadFile(made[0]), c.left.tempHoldsCopy ? content : "");
            EXPECT_EQ(host::ReadLines(paths.response).at(0), made[0].string());
        }
        EXPECT_FALSE(fs::exists(probePath)) << "a probe leaves no file";
        EXPECT_EQ(host::ReadFile(existing), "was here");
        EXPECT_EQ(host::ReadFile(paths.source), content) << "the source is whole";
        EXPECT_TRUE(fs::is_directory(folder));
        ExpectTokensBalanced(1);
    }
}

} // namespace
