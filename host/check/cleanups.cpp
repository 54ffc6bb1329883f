// SPDX-License-Identifier: MIT
// What the check changes on the host is put back, however the run ends.
#include "check.h"

namespace check {

EnvironmentSetting::EnvironmentSetting(const char* name, const std::string& value) : name_(name) {
    char old[MAX_PATH * 2];
    const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    had_ = length > 0 && length < sizeof old;
    if (had_)
        old_ = old;
    SetEnvironmentVariableA(name, value.c_str());
}

EnvironmentSetting::~EnvironmentSetting() {
    SetEnvironmentVariableA(name_, had_ ? old_.c_str() : NULL);
}

namespace {

struct Cleanups {
    CRITICAL_SECTION lock;
    std::vector<std::function<void()>> pending;
    Cleanups() { InitializeCriticalSection(&lock); }
};

Cleanups& TheCleanups() {
    static Cleanups cleanups;
    return cleanups;
}

} // namespace

void AtCleanup(std::function<void()> cleanup) {
    Cleanups& cleanups = TheCleanups();
    EnterCriticalSection(&cleanups.lock);
    cleanups.pending.push_back(std::move(cleanup));
    LeaveCriticalSection(&cleanups.lock);
}

// Each cleanup runs once, the last registered first, whichever thread gets here first.
void RunCleanups() {
    Cleanups& cleanups = TheCleanups();
    EnterCriticalSection(&cleanups.lock);
    while (!cleanups.pending.empty()) {
        std::function<void()> cleanup = std::move(cleanups.pending.back());
        cleanups.pending.pop_back();
        cleanup();
    }
    LeaveCriticalSection(&cleanups.lock);
}

namespace {

// Ctrl+C, Ctrl+Break or a closed console window: the account and the folder go first.
BOOL WINAPI OnConsoleControl(DWORD event) {
    (void)event;
    RunCleanups();
    return FALSE; // the default handler then ends the process
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* exception) {
    (void)exception;
    RunCleanups();
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void RunCleanupsAtAnyEnd() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SetUnhandledExceptionFilter(OnCrash);
}

} // namespace check
