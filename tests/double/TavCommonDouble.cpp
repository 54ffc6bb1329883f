// SPDX-License-Identifier: MIT
#include "TavCommonDouble.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <vector>

namespace {

// Plays the common library for a driver under test: it grants invented tokens, notices releases of
// tokens it does not hold, and stores each log record. All of it lives in one process-wide
// Recorder, which the TavTest entries configure and read while the other entries fill it. Each
// exported entry takes the Recorder's mutex, which is not recursive, so no code may call back into
// an entry while holding it. Tokens are plain numbers, not system handles, and mean nothing
// outside the held set.
struct Recorder {
    std::mutex lock;
    TavTestCounts counts{};
    DWORD tokenFailure = 0;
    DWORD clobber = 0;
    // TavTestReset leaves this counter running, so a token from before a reset does not equal one
    // granted after it, and releasing it late counts as a bad release.
    uintptr_t nextToken = 0x1000;
    std::set<uintptr_t> held;
    UserTokenRequest lastRequest{};
    std::vector<TavTestLogRecord> log;
    TavTestLogHook logHook = nullptr;
    void* logHookContext = nullptr;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Recorder& State() {
    static Recorder recorder;
    return recorder;
}

void CopyText(char* out, size_t size, const char* text) {
    snprintf(out, size, "%s", text != nullptr ? text : "(null)");
}

void Clobber(DWORD clobber) {
    if (clobber != 0)
        SetLastError(clobber);
}

// A host in a process of its own (tavres) shows what reached the double through a
// file: with TAVTEST_TOKEN_REQUESTS set, each token request appends its account
// texts as hexadecimal bytes, one line per request: user, domain, password.
void AppendHex(FILE* out, const char* text) {
    // Null and empty stay distinct in the file: null gives "null", an empty text gives "=", and
    // "ab" gives "=6162".
    if (text == nullptr) {
        fputs("null", out);
        return;
    }
    fputc('=', out);
    // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed and print
    // as ffffffe9.
    for (const char* byte = text; *byte != '\0'; ++byte)
        fprintf(out, "%02x", static_cast<unsigned char>(*byte));
}

void RecordForAnotherProcess(const UserTokenRequest& request) {
    const char* path = getenv("TAVTEST_TOKEN_REQUESTS");
    if (path == nullptr || *path == '\0')
        return;
    // Append mode keeps the lines of earlier requests; if the file cannot be opened, the token
    // request simply goes on.
    FILE* out = fopen(path, "ab");
    if (out == nullptr)
        return;
    AppendHex(out, request.accountText1);
    fputc(' ', out);
    AppendHex(out, request.accountText2);
    fputc(' ', out);
    AppendHex(out, request.accountText3);
    fputc('\n', out);
    fclose(out);
}

} // namespace

extern "C" void TavTestReset(void) {
    Recorder& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.counts = TavTestCounts{};
    state.tokenFailure = 0;
    state.clobber = 0;
    state.held.clear();
    state.lastRequest = UserTokenRequest{};
    state.log.clear();
    state.logHook = nullptr;
    state.logHookContext = nullptr;
}

extern "C" void TavTestOnLog(TavTestLogHook hook, void* context) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().logHook = hook;
    State().logHookContext = context;
}

extern "C" void TavTestFailTokensWith(DWORD error) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().tokenFailure = error;
}

extern "C" void TavTestClobberLastError(DWORD error) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().clobber = error;
}

extern "C" TavTestCounts TavTestGetCounts(void) {
    std::lock_guard<std::mutex> guard(State().lock);
    // The stored tokensHeld and logRecords stay zero; both are filled in on this copy from the
    // container sizes.
    TavTestCounts counts = State().counts;
    counts.tokensHeld = static_cast<int>(State().held.size());
    counts.logRecords = static_cast<int>(State().log.size());
    return counts;
}

extern "C" UserTokenRequest TavTestLastTokenRequest(void) {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().lastRequest;
}

extern "C" int TavTestGetLogRecord(int index, TavTestLogRecord* record) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (index < 0 || static_cast<size_t>(index) >= State().log.size())
        return 0;
    *record = State().log[static_cast<size_t>(index)];
    return 1;
}

extern "C" int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token) {
    Recorder& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.counts.tokenRequests;
    if (*token != nullptr)
        ++state.counts.tokenNotNullOnEntry;
    // Recorded before the refusal check, so a refused request is counted and shown as well.
    state.lastRequest = *request;
    RecordForAnotherProcess(*request);
    // The error is set after the file work above, which could otherwise overwrite it. A refusal
    // leaves the caller's token variable as it was.
    if (state.tokenFailure != 0) {
        SetLastError(state.tokenFailure);
        return 0;
    }
    const uintptr_t value = state.nextToken++;
    state.held.insert(value);
    *token = reinterpret_cast<HANDLE>(value);
    return 1;
}

extern "C" int TavCloseAndClearHandle(HANDLE* token) {
    Recorder& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.counts.releases;
    // erase returns how many entries it removed, so 0 means the token was null, already released
    // or not granted since the last reset.
    if (state.held.erase(reinterpret_cast<uintptr_t>(*token)) == 0)
        ++state.counts.badReleases;
    *token = nullptr;
    Clobber(state.clobber);
    return 1;
}

extern "C" int TavLog(const char* sourceFile, int line, DWORD error, const char* format, ...) {
    TavTestLogRecord record{};
    CopyText(record.sourceFile, sizeof record.sourceFile, sourceFile);
    record.line = line;
    record.error = error;
    CopyText(record.format, sizeof record.format, format);
    va_list values;
    va_start(values, format);
    vsnprintf(record.message, sizeof record.message, format, values);
    va_end(values);

    Recorder& state = State();
    TavTestLogHook hook;
    void* context;
    DWORD clobber;
    {
        // The hook is copied under the lock but called after it is dropped, so it may use entries
        // such as TavTestGetCounts without deadlock. It already finds the new record in the log.
        std::lock_guard<std::mutex> guard(state.lock);
        state.log.push_back(record);
        hook = state.logHook;
        context = state.logHookContext;
        clobber = state.clobber;
    }
    if (hook != nullptr)
        hook(context);
    // Comes after the hook, so that nothing the hook does replaces the value left for the caller.
    Clobber(clobber);
    return 1;
}
