// SPDX-License-Identifier: MIT
// The request fuzzer: each input becomes one argument vector for
// TavResGetOriginal, which runs against the test TavCommon on real files in
// a sandbox of its own. After every call the process must be as it was: no
// token held, no descriptor open, no file outside the sandbox's working
// folder, and a nonzero reason after every failure. The sanitizers watch
// every byte the driver and the layer touch.
//
// Input: byte 0 the count, byte 1 how the test TavCommon behaves, then one
// description per entry (see Entry below). Entries that the input does not
// describe keep those of a valid copy request, so short inputs mean something.
//
// The stand-in's record builder gets every log record of a request and the
// input's own bytes as messages: a record must stay one line of printable
// bytes from which the message comes back exactly.
#include "Brackwater.h"
#include "TavCommonDouble.h"
#include "logrecord.h"
#include "win32layer.h"

#include <dirent.h>
#include <stdarg.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A host passes at most this many entries, whatever count it claims.
const int MAX_ENTRIES = 40;
const int REQUEST_ENTRIES = BRACKWATER_REQUEST_ENTRIES;

const char* const MARKERS[] = {"_tav_NULL_",  "_TAV_NULL_", "_tav_null_",  " _tav_NULL_",
                               "_tav_NULL_ ", "_tav_NULL",  "_tav_NULL__", "\t_tav_NULL_"};
const char* const BLANKS[] = {" ", "   ", "\t", "\n", "\r\n", " \t "};
const char* const NUMBERS[] = {"0",
                               "1",
                               "-1",
                               "2",
                               " 7",
                               "+3",
                               "-0",
                               "1x",
                               "x1",
                               "0x10",
                               "2147483647",
                               "2147483648",
                               "-2147483648",
                               "-2147483649",
                               "99999999999999999999",
                               "-99999999999999999999",
                               " \t\n12"};
// Names in the working folder, and outside places that take writes harmlessly.
const char* const PATHS[] = {"src",        "empty",     "sub",       "sub/",      ".",
                             "./",         "missing",   "sub/gone",  "gone/name", "src/name",
                             "sub/../src", "/dev/null", "/dev/zero", "sub/./././"};
const size_t LONG_LENGTHS[] = {1, 235, 236, 237, 255, 256, 259, 260, 261, 4095, 4096, 4097, 70000};

const DWORD TOKEN_FAILURES[] = {
    0, 0, 0, ERROR_LOGON_FAILURE, ERROR_PRIVILEGE_NOT_HELD, ERROR_ACCESS_DENIED};
const DWORD CLOBBERS[] = {0, 0, ERROR_GEN_FAILURE};

// Spelled out on purpose: the fuzzer's start, a copy of src into the current folder.
const char* const DEFAULTS[REQUEST_ENTRIES] = {
    "Brackwater.so", "response",   ".",          "1", "src", "_tav_NULL_",
    "_tav_NULL_",    "_tav_NULL_", "_tav_NULL_", "0", "0"};

const char SOURCE_CONTENT[] = "the source file of the fuzzed copies\n";

struct Sandbox {
    fs::path root;         // holds only the working folder, always
    fs::path inside;       // the current folder of a call: every path of an input lies here
    int fuzzerFolder = -1; // the current folder of libFuzzer, whose paths may be relative
};
Sandbox sandbox;

[[noreturn]] void Finding(const char* what) {
    fprintf(stderr, "fuzz_request: %s\n", what);
    abort();
}

void Check(bool holds, const char* what) {
    if (!holds)
        Finding(what);
}

template <typename T, size_t N> const T& Pick(const T (&table)[N], uint8_t selector) {
    return table[selector % N];
}

// Reads the input front to back; past its end every read gives 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : next_(data), end_(data + size) {}
    bool empty() const { return next_ == end_; }
    uint8_t Byte() { return empty() ? 0 : *next_++; }
    // The bytes up to a NUL or the end.
    std::string Text() {
        std::string text;
        while (!empty() && *next_ != 0)
            text.push_back(static_cast<char>(*next_++));
        if (!empty())
            ++next_;
        return text;
    }

  private:
    const uint8_t* next_;
    const uint8_t* end_;
};

// An entry as the host would pass it: absent (null) or a text.
struct Entry {
    bool isNull = false;
    std::string text;
};

// A text of the input, kept inside the working folder: no separators, no parent.
std::string Confined(std::string text) {
    for (char& c : text)
        if (c == '/')
            c = '_';
    return text == ".." ? "._" : text;
}

// A long text of the chosen length: one long name, or a folder of that length
// that exists ("sub/./././"), so that the temporary name's limit is met exactly.
std::string LongText(uint8_t selector) {
    const size_t length = Pick(LONG_LENGTHS, selector);
    if ((selector & 0x80) == 0)
        return std::string(length, 'a');
    std::string folder = "sub";
    while (folder.size() + 2 <= length)
        folder += "/.";
    if (folder.size() < length)
        folder += "/";
    return folder;
}

Entry ReadEntry(Input& input, const char* fallback) {
    Entry entry;
    switch (input.Byte()) {
    case 'n': entry.isNull = true; break;
    case 'e': break;
    case 'm': entry.text = Pick(MARKERS, input.Byte()); break;
    case 'b': entry.text = Pick(BLANKS, input.Byte()); break;
    case 'i': entry.text = Pick(NUMBERS, input.Byte()); break;
    case 'p': entry.text = Pick(PATHS, input.Byte()); break;
    case 'l': entry.text = LongText(input.Byte()); break;
    case 't': entry.text = Confined(input.Text()); break;
    default: entry.text = fallback; break;
    }
    return entry;
}

int CountFrom(uint8_t byte) {
    switch (byte) {
    case '!': return INT_MIN;
    case '"': return INT_MAX;
    default: return static_cast<int>(byte) - '@'; // '@' is 0, 'K' is 11
    }
}

int OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        Finding("cannot list /proc/self/fd");
    int count = 0;
    while (readdir(folder) != nullptr)
        ++count;
    closedir(folder);
    return count;
}

void WriteFixture(const char* name, const char* content) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, "cannot write a fixture");
    const ssize_t length = static_cast<ssize_t>(strlen(content));
    Check(write(fd, content, static_cast<size_t>(length)) == length, "cannot write a fixture");
    close(fd);
}

// The working folder as every input finds it: a source, an empty file, a folder.
void ResetWorkingFolder() {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(sandbox.inside)) {
        const std::string name = entry.path().filename().string();
        if (name != "sub")
            fs::remove_all(entry.path(), ignored);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(sandbox.inside / "sub"))
        fs::remove_all(entry.path(), ignored);
    fs::create_directory(sandbox.inside / "sub", ignored);
    WriteFixture("src", SOURCE_CONTENT);
    WriteFixture("empty", "");
}

void RemoveSandbox() {
    std::error_code ignored;
    fs::remove_all(sandbox.root, ignored);
}

// The vector as a host builds it: exactly the entries it passes, each text in
// an allocation of its own size, so that any read past either is a finding.
struct Vector {
    std::vector<std::unique_ptr<char[]>> texts;
    std::unique_ptr<char*[]> entries;
};

Vector BuildVector(const std::vector<Entry>& entries) {
    Vector vector;
    vector.entries.reset(new char*[entries.size()]);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].isNull) {
            vector.entries[i] = nullptr;
            continue;
        }
        const std::string& text = entries[i].text;
        vector.texts.emplace_back(new char[text.size() + 1]);
        memcpy(vector.texts.back().get(), text.c_str(), text.size() + 1);
        vector.entries[i] = vector.texts.back().get();
    }
    return vector;
}

void CheckSandboxUnchanged() {
    int entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(sandbox.root)) {
        Check(entry.path() == sandbox.inside, "a file was left outside the working folder");
        ++entries;
    }
    Check(entries == 1, "the working folder is gone");
    char cwd[PATH_MAX];
    Check(getcwd(cwd, sizeof cwd) != nullptr && sandbox.inside == cwd,
          "the current folder changed");
}

void CheckOutcome(int count, int result, DWORD error, DWORD tokenFailure, int descriptors) {
    Check(result == 0 || result == 1, "a result other than 0 or 1");
    Check(result == 1 || error != ERROR_SUCCESS, "a failure without a reason");
    const TavTestCounts counts = TavTestGetCounts();
    Check(counts.tokensHeld == 0, "a token is still held");
    Check(counts.badReleases == 0, "a token was released that was not held");
    Check(counts.tokenNotNullOnEntry == 0, "the token variable was not null");
    Check(counts.tokenRequests <= 1, "more than one token request");
    Check(counts.releases == (tokenFailure == 0 ? counts.tokenRequests : 0),
          "a granted token was not released once, or a refused one was");
    if (count < REQUEST_ENTRIES)
        Check(counts.tokenRequests == 0 && error == ERROR_INVALID_PARAMETER,
              "a short vector was not refused with 87");
    if (tokenFailure != 0 && counts.tokenRequests == 1)
        Check(result == 0 && error == tokenFailure, "a refused token did not fail the request");
    Check(counts.logRecords <= 1, "more than one log record");
    TavTestLogRecord record;
    if (TavTestGetLogRecord(0, &record))
        Check(result == 0 && record.error == error, "the log and the host see different reasons");
    Check(OpenDescriptors() == descriptors, "a descriptor was left open");
    CheckSandboxUnchanged();
}

// A record as the stand-in builds it for TavLog(file, line, error, format, ...).
std::string BuildRecord(const char* file, int line, DWORD error, const char* format, ...) {
    va_list values;
    va_start(values, format);
    size_t length = 0;
    char* record = tavlog::NewRecord(tavlog::Stamp{2026, 12, 22, 16, 15, 17, 123, 41, 42}, file,
                                     line, error, format, values, &length);
    va_end(values);
    Check(record != nullptr, "no record was built");
    Check(strlen(record) == length, "the record's length is not its text's");
    std::string text(record, length);
    free(record);
    return text;
}

// Whether text is well-formed UTF-8: each sequence decoded to its code point, which must
// need that many bytes and be neither a surrogate nor beyond U+10FFFF.
bool IsWellFormedUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80   ? 1
                              : lead < 0xC0 ? 0
                              : lead < 0xE0 ? 2
                              : lead < 0xF0 ? 3
                              : lead < 0xF8 ? 4
                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = point << 6 | (next & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

// One line of printable bytes, valid UTF-8, ending in the message that comes back exactly.
void CheckRecordOf(const std::string& message) {
    const std::string record =
        BuildRecord("Brackwater.cpp", 144, ERROR_FILE_NOT_FOUND, "%s", message.c_str());
    Check(!record.empty() && record.back() == '\n', "a record does not end its line");
    for (size_t i = 0; i + 1 < record.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(record[i]);
        Check(c >= 0x20 && c != 0x7F, "a control byte in a record");
    }
    Check(IsWellFormedUtf8(record), "a record that is not well-formed UTF-8");
    const std::string lead = "Brackwater.cpp:144 error=2 ";
    const size_t start = record.find(lead);
    Check(start != std::string::npos, "a record without its place and code");
    const std::string shown =
        record.substr(start + lead.size(), record.size() - start - lead.size() - 1);
    Check(tavlog::Unescaped(shown) == message.substr(0, message.find('\0')),
          "a record's message does not give the message back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/brackwater-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr, "cannot make the sandbox");
    sandbox.root = pattern;
    sandbox.inside = sandbox.root / "inside";
    fs::create_directories(sandbox.inside / "sub");
    sandbox.fuzzerFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(sandbox.fuzzerFolder >= 0, "cannot keep the current folder");
    atexit(RemoveSandbox);
    // The response of requests without a response file goes nowhere.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Check(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO, "cannot silence stdout");
    close(null);
    Check(chdir(sandbox.inside.c_str()) == 0, "cannot enter the sandbox");
    ResetWorkingFolder();
    Check(fchdir(sandbox.fuzzerFolder) == 0, "cannot leave the sandbox");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const int count = CountFrom(input.Byte());
    const uint8_t behaviour = input.Byte();
    const DWORD tokenFailure = Pick(TOKEN_FAILURES, behaviour);
    const bool nullVector = behaviour / 18 % 8 == 7;

    const int passed = count < 0 ? 0 : count < MAX_ENTRIES ? count : MAX_ENTRIES;
    std::vector<Entry> entries;
    for (int i = 0; i < passed; ++i)
        entries.push_back(ReadEntry(input, i < REQUEST_ENTRIES ? DEFAULTS[i] : "later"));
    Vector vector = BuildVector(entries);

    Check(chdir(sandbox.inside.c_str()) == 0, "cannot enter the sandbox");
    const int descriptors = OpenDescriptors();
    TavTestReset();
    TavTestFailTokensWith(tokenFailure);
    TavTestClobberLastError(Pick(CLOBBERS, static_cast<uint8_t>(behaviour / 6)));
    SetLastError(ERROR_SUCCESS);
    const int result = TavResGetOriginal(count, nullVector ? nullptr : vector.entries.get());
    const DWORD error = GetLastError();

    CheckOutcome(nullVector ? -1 : count, result, error, tokenFailure, descriptors);
    TavTestLogRecord record;
    if (TavTestGetLogRecord(0, &record))
        CheckRecordOf(record.message);
    CheckRecordOf(std::string(reinterpret_cast<const char*>(data), size));
    ResetWorkingFolder();
    Check(fchdir(sandbox.fuzzerFolder) == 0, "cannot leave the sandbox");
    return 0;
}
