// SPDX-License-Identifier: MIT
// The driver loaded as a host loads it (through the host library), bound to the TavCommon.dll
// the check names, and requests run through it on threads of their own.
#include "check.h"

#include <memory>

namespace check {

namespace {

std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

const DWORD CANCEL_TIME = 5000;

// A job lives on the heap: a thread that does not return in time keeps it for good.
struct Job {
    std::function<void()> work;
};

DWORD WINAPI RunJob(void* parameter) {
    Job* job = static_cast<Job*>(parameter);
    job->work();
    return 0;
}

} // namespace

// TavCommon.dll is loaded first, by its full path: the driver's import of the same module
// name then binds to it, wherever the driver lies.
bool LoadDriver(const std::string& driverPath, const std::string& tavcommonPath, Driver* driver,
                std::string* problem) {
    HMODULE tavcommon =
        LoadLibraryExA(tavcommonPath.c_str(), NULL,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (tavcommon == NULL) {
        *problem = tavcommonPath + ": " + LastErrorText("LoadLibraryExA");
        return false;
    }
    const bool loaded = brackwater::LoadDriver(driverPath, &driver->entries, problem);
    if (!loaded && driver->entries.module == nullptr) {
        *problem = "LoadLibraryExA: " + *problem;
        return false;
    }
    void* module = reinterpret_cast<void*>(tavcommon);
    driver->getToken = brackwater::FindEntryAs<TokenEntry>(module, "TavGetImpersonateUserToken");
    driver->release = brackwater::FindEntryAs<ReleaseEntry>(module, "TavCloseAndClearHandle");
    driver->tavcommonPath = ModulePath(GetModuleHandleA("TavCommon.dll"));
    if (!loaded || driver->getToken == nullptr || driver->release == nullptr) {
        *problem = "the driver or TavCommon lacks its entries";
        return false;
    }
    if (lstrcmpiA(driver->tavcommonPath.c_str(), ModulePath(tavcommon).c_str()) != 0) {
        *problem = "the driver bound to another TavCommon.dll: " + driver->tavcommonPath;
        return false;
    }
    return true;
}

bool RunOnThread(const std::function<void()>& work, DWORD milliseconds) {
    Job* job = new Job{work};
    HANDLE thread = CreateThread(NULL, 0, RunJob, job, 0, NULL);
    if (thread == NULL) {
        delete job;
        return false;
    }
    bool done = WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
    if (!done) {
        CancelSynchronousIo(thread);
        done = WaitForSingleObject(thread, CANCEL_TIME) == WAIT_OBJECT_0;
    }
    CloseHandle(thread);
    if (done)
        delete job;
    return done;
}

Answer Run(const Context& context, const Request& request, const std::function<void()>& before,
           const std::function<void()>& after) {
    // Everything the request's thread reads is copied, so that a thread left behind reads no
    // memory of this call's.
    brackwater::RequestFields fields = request;
    if (fields.response.empty())
        fields.response = context.scratch.priv + "\\response.txt";
    if (fields.temp.empty())
        fields.temp = context.scratch.priv;
    struct State {
        brackwater::Request request;
        brackwater::Driver driver;
        std::function<void()> before, after;
        Answer answer;
    };
    auto state = std::make_shared<State>(
        State{brackwater::Request(fields), context.driver.entries, before, after, Answer()});
    const bool finished = RunOnThread(
        [state] {
            if (state->before)
                state->before();
            const brackwater::Answer answer = brackwater::Run(state->driver, state->request);
            state->answer.result = answer.result;
            state->answer.error = answer.error;
            if (state->after)
                state->after();
            state->answer.finished = true;
        },
        REQUEST_TIME);
    return finished ? state->answer : Answer();
}

std::string Shown(const Answer& answer) {
    if (!answer.finished)
        return "the request did not return in " + std::to_string(REQUEST_TIME / 1000) + " s";
    if (answer.result)
        return "the request succeeded";
    return "the request failed with " + std::to_string(answer.error);
}

std::string ExpectFailure(const Answer& answer, DWORD expected) {
    if (answer.finished && !answer.result && answer.error == expected)
        return "";
    return Shown(answer) + ", expected a failure with " + std::to_string(expected);
}

} // namespace check
