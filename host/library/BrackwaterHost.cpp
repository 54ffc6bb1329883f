// SPDX-License-Identifier: MIT
#include "BrackwaterHost.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "win32layer.h"

#include <dlfcn.h>
#endif

namespace brackwater {

namespace {

#ifdef _WIN32
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes the folder of a full path only: a relative path is
// made full first, in a buffer that grows until it holds the whole name.
bool FullPath(const std::string& path, std::string* full, std::string* problem) {
    full->assign(MAX_PATH, '\0');
    DWORD length =
        GetFullPathNameA(path.c_str(), static_cast<DWORD>(full->size()), &(*full)[0], NULL);
    // A short buffer gives the size needed with the terminator, a success the length without it. A
    // full path of 300 characters first returns 301; the second call, with 301, returns 300 and
    // passes the test below.
    if (length >= full->size()) {
        full->resize(length);
        length = GetFullPathNameA(path.c_str(), length, &(*full)[0], NULL);
    }
    // The name can still outgrow the buffer if the current folder changes between the two calls.
    // That sets no last error, so a code is supplied.
    if (length == 0 || length >= full->size()) {
        *problem =
            "error " + std::to_string(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Cuts off the buffer's padding, so that full holds the name alone.
    full->resize(length);
    return true;
}

void* LoadModule(const std::string& path, std::string* problem) {
    std::string full;
    if (!FullPath(path, &full, problem))
        return nullptr;
    HMODULE module =
        LoadLibraryExA(full.c_str(), NULL,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == NULL)
        *problem = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}
#else
void* LoadModule(const std::string& path, std::string* problem) {
    // RTLD_NOW makes an unresolved symbol fail here, with a reason, and not at a later call;
    // RTLD_LOCAL keeps the driver's symbols from serving modules loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        *problem = dlerror();
    return module;
}
#endif

// An entry from 4 to 8: the text, or the marker where it is absent.
std::string TextOrAbsent(const std::string& text) {
    return text.empty() ? BRACKWATER_NO_VALUE : text;
}

} // namespace

void* FindEntry(void* module, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

bool LoadDriver(const std::string& path, Driver* driver, std::string* problem) {
    driver->module = LoadModule(path, problem);
    if (driver->module == nullptr)
        return false;
    driver->getName = FindEntryAs<TavResGetNameFunction>(driver->module, "TavResGetName");
    driver->usage = FindEntryAs<TavResUsageFunction>(driver->module, "TavResUsage");
    driver->getOriginal =
        FindEntryAs<TavResGetOriginalFunction>(driver->module, "TavResGetOriginal");
    *problem = "it lacks the driver's entries";
    // The problem text is set before this test, so it means something only when the result is
    // false.
    return driver->getName != nullptr && driver->usage != nullptr && driver->getOriginal != nullptr;
}

Request::Request(const RequestFields& fields)
    : Request(std::vector<std::string>(BRACKWATER_REQUEST_ENTRIES)) {
    const Account& account = fields.account;
    Set(BRACKWATER_ENTRY_MODULE_NAME, fields.moduleName);
    Set(BRACKWATER_ENTRY_TEMP_FOLDER, fields.temp);
    Set(BRACKWATER_ENTRY_MODE, fields.copy ? "1" : "0");
    Set(BRACKWATER_ENTRY_SOURCE_PATH, TextOrAbsent(fields.source));
    Set(BRACKWATER_ENTRY_PROBE_PATH, TextOrAbsent(fields.probe));
    Set(BRACKWATER_ENTRY_ACCOUNT_TEXT1, TextOrAbsent(account.user));
    Set(BRACKWATER_ENTRY_ACCOUNT_TEXT2, TextOrAbsent(account.domain));
    Set(BRACKWATER_ENTRY_ACCOUNT_TEXT3, TextOrAbsent(account.password));
    // The two numbers skip TextOrAbsent: they are decimal text with "0" as default, so the marker
    // is never put in for them.
    Set(BRACKWATER_ENTRY_ACCOUNT_NUMBER1, account.logonType);
    Set(BRACKWATER_ENTRY_ACCOUNT_NUMBER2, account.logonProvider);
    // No response file is told by a null pointer, not by the marker that other absent entries
    // carry.
    if (fields.response.empty())
        Null(BRACKWATER_ENTRY_RESPONSE_FILE);
    else
        Set(BRACKWATER_ENTRY_RESPONSE_FILE, fields.response);
}

// The members are initialized in the order of their declaration, texts_ first, so its size is
// already final when the other two take it. All three must stay equally long.
Request::Request(std::vector<std::string> entries)
    : texts_(std::move(entries)), borrowed_(texts_.size(), nullptr), isNull_(texts_.size(), false) {
}

Request& Request::Set(size_t entry, const std::string& text) {
    // Setting entry 5 of a request with 3 entries makes it 6 long, with entries 3 and 4 as empty
    // texts, and Count grows too.
    if (entry >= texts_.size()) {
        texts_.resize(entry + 1);
        borrowed_.resize(entry + 1, nullptr);
        isNull_.resize(entry + 1, false);
    }
    texts_[entry] = text;
    // The last call for an entry wins: a buffer or null mark from before would otherwise hide the
    // new text in Fill.
    borrowed_[entry] = nullptr;
    isNull_[entry] = false;
    return *this;
}

Request& Request::Absent(size_t entry) {
    return Set(entry, BRACKWATER_NO_VALUE);
}

Request& Request::Null(size_t entry) {
    Set(entry, "");
    isNull_[entry] = true;
    return *this;
}

Request& Request::Borrow(size_t entry, char* buffer) {
    // Set comes first because it clears borrowed_. A null buffer counts as none, and the entry is
    // then an empty text, not a null pointer.
    Set(entry, "");
    borrowed_[entry] = buffer;
    return *this;
}

void Request::Fill() {
    // The pointers lead into texts_, which Set may move or rewrite, so the vector is built anew
    // for each run; clear keeps its memory for reuse.
    vector_.clear();
    for (size_t i = 0; i < texts_.size(); ++i)
        vector_.push_back(isNull_[i]                ? nullptr
                          : borrowed_[i] != nullptr ? borrowed_[i]
                                                    : &texts_[i][0]);
    vector_.push_back(nullptr);
}

std::vector<char*> Request::Vector() {
    Fill();
    // A copy of the pointers, not of the texts: it is good only while this request lives and is
    // not changed.
    return vector_;
}

Answer Run(const Driver& driver, Request& request) {
    return Run(driver, request, static_cast<int>(request.Count()));
}

Answer Run(const Driver& driver, Request& request, int count) {
    request.Fill(); // no allocation once the request has run: a request's own are counted
    SetLastError(0);
    Answer answer;
    answer.result = driver.getOriginal(count, request.vector_.data());
    answer.error = GetLastError();
    return answer;
}

} // namespace brackwater
