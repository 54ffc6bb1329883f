// SPDX-License-Identifier: MIT
// What every check needs: the report, the limits of this host, the loaded driver, requests
// on threads of their own, the scratch folder, the temporary account, and the cleanups that
// run however the run ends.
#define _CRT_RAND_S
#include "check.h"

#include <aclapi.h>
#include <lm.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace check {

// ---- The limits of this host --------------------------------------------------

namespace {

// One row per limit. ReasonFor picks one of the two texts by host, and WineReasons collects the
// second ones.
struct LimitText {
    Limit limit;
    const char* windows; // what a Windows host lacks, in its own words
    const char* wine;    // the same limit as Wine has it: one of the fixed list
};

const LimitText LIMITS[] = {
    {Limit::NoFileSecurity, "the volume keeps no security descriptor set on a file",
     "Wine: no ACL enforcement"                                                                                        },
    {Limit::LogonStub,      "the system's logon accepts a wrong password",                 "Wine: LogonUserA is a stub"},
    {Limit::NoTempAccount,  "no temporary account",                                        "Wine: no local accounts"   },
    {Limit::NoPipeLevels,   "a pipe's server sees no impersonation level",
     "Wine: no impersonation levels on pipes"                                                                          },
    {Limit::NoJunctions,    "no junction or mount point can be made here",                 "Wine: no junctions"        },
    {Limit::NoSymlinks,     "no symbolic link can be made here",                           "Wine: no symbolic links"   },
    {Limit::NoFatVolume,    "no FAT or exFAT volume here (--fat-folder DIR names one)",
     "Wine: no FAT or exFAT volumes"                                                                                   },
    {Limit::NoRefsVolume,   "no ReFS volume here (--refs-folder DIR names one)",
     "Wine: no ReFS volumes"                                                                                           },
    {Limit::NoAdminShare,   "the administrative share \\\\localhost\\C$ cannot be opened",
     "Wine: no SMB shares"                                                                                             },
    {Limit::NoShortNames,   "the volume makes no 8.3 short names",                         "Wine: no short names"      },
    {Limit::NoConsole,      "this process has no console",                                 "Wine: no console"          },
    {Limit::TempNameLength, "the system's GetTempFileNameA checks no length",
     "Wine: GetTempFileNameA checks no length"                                                                         },
    {Limit::NoSparseFiles,  "the volume keeps no sparse files",                            "Wine: no sparse files"     },
    {Limit::NoShareFolder,  "no folder on a share here (--share-folder DIR names one)",
     "Wine: no SMB shares"                                                                                             },
};

typedef const char*(__cdecl* WineGetVersion)(void);

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the entry is
// itself the test. GetModuleHandleA adds no reference, so nothing has to be freed. The cast goes
// through void* because GetProcAddress's own function type does not match the entry's.
WineGetVersion WineVersionEntry() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == NULL)
        return nullptr;
    return reinterpret_cast<WineGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
}

} // namespace

bool UnderWine() {
    return WineVersionEntry() != nullptr;
}

std::string WineVersion() {
    const WineGetVersion entry = WineVersionEntry();
    return entry != nullptr ? entry() : "";
}

// Under Wine the reason is the fixed text alone, so that a list of allowed reasons can name it.
std::string ReasonFor(Limit limit, const std::string& detail) {
    // On Windows, NoConsole with the detail "error 6" gives "this process has no console (error
    // 6)". Under Wine the same call gives "Wine: no console", and the detail is dropped.
    for (const LimitText& text : LIMITS) {
        if (text.limit != limit)
            continue;
        if (UnderWine())
            return text.wine;
        return detail.empty() ? text.windows : std::string(text.windows) + " (" + detail + ")";
    }
    return "unknown limit";
}

// Built once, on the first call, and kept until the process ends, so callers may hold on to the
// reference. Rows that share a Wine text give one entry, in the order of the table.
const std::vector<std::string>& WineReasons() {
    static const std::vector<std::string> reasons = [] {
        std::vector<std::string> unique;
        for (const LimitText& text : LIMITS) {
            bool seen = false;
            for (const std::string& reason : unique)
                seen = seen || reason == text.wine;
            if (!seen)
                unique.push_back(text.wine);
        }
        return unique;
    }();
    return reasons;
}

// ---- The report -------------------------------------------------------------------

void Report::Add(Result result) {
    // As text, a result is printed the moment it comes in; with json_ set it is only collected.
    // The flush keeps the lines already told if a later check brings the process down.
    if (!json_) {
        const char* word = result.outcome == Outcome::Pass   ? "PASS"
                           : result.outcome == Outcome::Fail ? "FAIL"
                                                             : "SKIP";
        printf("%s %s%s%s\n", word, result.name.c_str(), result.detail.empty() ? "" : ": ",
               result.detail.c_str());
        fflush(stdout);
    }
    // The move comes last because the printing above still reads the result's strings.
    results_.push_back(std::move(result));
}

void Report::Pass(const std::string& name, const std::string& detail) {
    Add({name, Outcome::Pass, detail});
}
void Report::Fail(const std::string& name, const std::string& detail) {
    Add({name, Outcome::Fail, detail});
}
void Report::Skip(const std::string& name, Limit limit, const std::string& detail) {
    Add({name, Outcome::Skip, ReasonFor(limit, detail)});
}
// For a reason that has no row in LIMITS: the text is taken as it stands, with no Wine wording put
// in its place.
void Report::SkipFor(const std::string& name, const std::string& reason) {
    Add({name, Outcome::Skip, reason});
}
// An empty failure text means success. ExpectFailure returns its verdict in this form, so its
// result can be handed on directly.
void Report::Judge(const std::string& name, const std::string& failure, const std::string& pass) {
    if (failure.empty())
        Pass(name, pass);
    else
        Fail(name, failure);
}

// ---- The driver and its TavCommon ---------------------------------------------

namespace {

template <typename Entry> Entry FindEntry(HMODULE module, const char* name) {
    return reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// GetModuleFileNameA returns the buffer's size when it had to cut the path, so a length of
// MAX_PATH counts as a failure and gives an empty string, not a shortened path. A NULL module
// stands for the executable.
std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

// With these flags neither the current folder nor PATH is searched for imports.
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a full path, so both paths given to LoadDriver must be
// full ones.
const DWORD LOAD_FLAGS = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

} // namespace

// TavCommon.dll is loaded first, by its full path: the driver's import of the same module
// name then binds to it, wherever the driver lies.
bool LoadDriver(const std::string& driverPath, const std::string& tavcommonPath, Driver* driver,
                std::string* problem) {
    HMODULE tavcommon = LoadLibraryExA(tavcommonPath.c_str(), NULL, LOAD_FLAGS);
    if (tavcommon == NULL) {
        *problem = tavcommonPath + ": " + LastErrorText("LoadLibraryExA");
        return false;
    }
    HMODULE module = LoadLibraryExA(driverPath.c_str(), NULL, LOAD_FLAGS);
    if (module == NULL) {
        *problem = LastErrorText("LoadLibraryExA");
        return false;
    }
    // Neither module is freed, here or on the failures below, so the entries stored in the driver
    // stay valid for the rest of the process.
    driver->getOriginal = FindEntry<int (*)(int, char**)>(module, "TavResGetOriginal");
    driver->getToken =
        FindEntry<int (*)(UserTokenRequest*, HANDLE*)>(tavcommon, "TavGetImpersonateUserToken");
    driver->release = FindEntry<int (*)(HANDLE*)>(tavcommon, "TavCloseAndClearHandle");
    // Asked by bare name after the driver is loaded, and compared below with the module loaded
    // first. If no module of that name were loaded, the NULL handle would give the executable's
    // path, which fails the comparison as well.
    driver->tavcommonPath = ModulePath(GetModuleHandleA("TavCommon.dll"));
    // Run calls getOriginal without a test of its own, so a module that lacks an entry has to be
    // refused here.
    if (driver->getOriginal == nullptr || driver->getToken == nullptr ||
        driver->release == nullptr) {
        *problem = "the driver or TavCommon lacks its entries";
        return false;
    }
    // Windows paths are compared without regard to case: the loader may report another spelling
    // than the caller gave.
    if (lstrcmpiA(driver->tavcommonPath.c_str(), ModulePath(tavcommon).c_str()) != 0) {
        *problem = "the driver bound to another TavCommon.dll: " + driver->tavcommonPath;
        return false;
    }
    return true;
}

// ---- Requests on threads of their own -------------------------------------------

namespace {

// Milliseconds. A request gets 30 s, and after its blocking call is cancelled another 5 s to come
// back, so Run can take about 35 s before it gives up.
const DWORD REQUEST_TIME = 30000;
const DWORD CANCEL_TIME = 5000;
const char NO_VALUE[] = "_tav_NULL_";

// A job lives on the heap: a thread that does not return in time keeps it for good.
struct Job {
    std::function<void()> work;
};

// The job is not deleted here: RunOnThread owns it and deletes it once it has seen the thread end.
DWORD WINAPI RunJob(void* parameter) {
    Job* job = static_cast<Job*>(parameter);
    job->work();
    return 0;
}

// The pointer leads into the given string or to a constant, so it must be used while that string
// lives. Run copies it into a std::string at once.
const char* TextOrNone(const std::string& text) {
    return text.empty() ? NO_VALUE : text.c_str();
}

} // namespace

// Returns true only when the work has ended. False means either that no thread could be started or
// that the work is still running; in the second case it goes on in the background, so it must own
// whatever it touches, as Run's shared state does.
bool RunOnThread(const std::function<void()>& work, DWORD milliseconds) {
    Job* job = new Job{work};
    HANDLE thread = CreateThread(NULL, 0, RunJob, job, 0, NULL);
    if (thread == NULL) {
        delete job;
        return false;
    }
    bool done = WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
    if (!done) {
        // A thread stuck in a synchronous file or pipe call gets that call ended with an error and
        // can then return by itself. Work that ends in this second wait counts as done, and its
        // answer may show the cancelled call's error.
        CancelSynchronousIo(thread);
        done = WaitForSingleObject(thread, CANCEL_TIME) == WAIT_OBJECT_0;
    }
    CloseHandle(thread);
    // A thread that is still running reads the job, so only a finished one lets it be deleted.
    if (done)
        delete job;
    return done;
}

// Runs one request on a new thread, with the optional hooks on that same thread, so that what they
// set per thread, such as impersonation, holds for the driver's call. The hooks are copied, but
// what they refer to must outlive a request that does not return in time.
Answer Run(const Context& context, const Request& request, const std::function<void()>& before,
           const std::function<void()>& after) {
    // Everything the request's thread reads is copied, so that a thread left behind reads no
    // memory of this call's.
    struct State {
        std::vector<std::string> texts;
        std::function<void()> before, after;
        int (*getOriginal)(int, char**);
        Answer answer;
    };
    // The lambda holds a second reference, so the state lives until both this call and the thread
    // are through with it.
    auto state = std::make_shared<State>();
    const Account& account = request.account;
    const std::string response =
        request.response.empty() ? context.scratch.priv + "\\response.txt" : request.response;
    // The driver takes these 11 entries by position, so their order is fixed. Empty texts of the
    // source, the probe and the account become the NO_VALUE marker; the two logon numbers are
    // passed as decimal text.
    state->texts = {"Brackwater.dll",
                    response,
                    request.temp.empty() ? context.scratch.priv : request.temp,
                    request.copy ? "1" : "0",
                    TextOrNone(request.source),
                    TextOrNone(request.probe),
                    TextOrNone(account.user),
                    TextOrNone(account.domain),
                    TextOrNone(account.password),
                    std::to_string(account.logonType),
                    std::to_string(account.logonProvider)};
    state->before = before;
    state->after = after;
    state->getOriginal = context.driver.getOriginal;
    const bool finished = RunOnThread(
        [state] {
            if (state->before)
                state->before();
            // The pointers lead into state->texts, which must not change from here on. The strings
            // are the state's own copies, so the driver gets writable text. No null pointer ends
            // the vector: argc alone gives its length.
            std::vector<char*> argv;
            for (std::string& text : state->texts)
                argv.push_back(&text[0]);
            state->answer.result = state->getOriginal(static_cast<int>(argv.size()), argv.data());
            // Read at once, before the after hook can make calls that change this thread's last
            // error.
            state->answer.error = GetLastError();
            if (state->after)
                state->after();
            // Set last, so that an answer marked finished has its result and error filled in and
            // its after hook run.
            state->answer.finished = true;
        },
        REQUEST_TIME);
    // After a timeout the thread may still be writing to state->answer, so it is not read then and
    // a default Answer is returned.
    Answer answer = finished ? state->answer : Answer();
    return answer;
}

std::string Shown(const Answer& answer) {
    if (!answer.finished)
        return "the request did not return in " + std::to_string(REQUEST_TIME / 1000) + " s";
    if (answer.result)
        return "the request succeeded";
    return "the request failed with " + std::to_string(answer.error);
}

// Returns an empty string when the request failed with just the expected code, else a full
// sentence. With 5 expected and 2 received it is "the request failed with 2, expected a failure
// with 5". A success or a timeout is a mismatch too.
std::string ExpectFailure(const Answer& answer, DWORD expected) {
    if (answer.finished && !answer.result && answer.error == expected)
        return "";
    return Shown(answer) + ", expected a failure with " + std::to_string(expected);
}

// ---- Files ----------------------------------------------------------------------------

std::string LastErrorText(const char* call) {
    // Reads this thread's last error, so it has to be called right after the failed call, before
    // another call can change the code.
    return std::string(call) + ": error " + std::to_string(GetLastError());
}

// Replaces a file that is already there and shares it with nobody while writing. A short write
// counts as a failure, and so does content of 4 GiB or more, whose size does not fit the DWORD;
// what was written by then stays on disk.
bool WriteWholeFile(const std::string& path, const std::string& content) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, NULL) &&
        written == content.size();
    CloseHandle(file);
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    // Sharing for writing lets a file be read that another handle still has open for writing,
    // provided that handle shares reading. A link at the path is opened itself and not followed.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    content->clear();
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    // The end of the file is a successful read of 0 bytes. A failed read ends the loop with ok
    // false, and content then holds what was read before it.
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, NULL) != FALSE) && got > 0)
        content->append(buffer, got);
    CloseHandle(file);
    return ok;
}

// True for folders too, and for a link whose target is gone, since the link's own attributes are
// read. False also when the attributes cannot be read for another reason, such as a denied access.
bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes a folder and all it holds; a link is removed itself, never what it leads to.
void RemoveTreeW(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring entry = path + L"\\" + name;
            const DWORD attributes = found.dwFileAttributes;
            // A read-only entry would refuse to be deleted, so its attributes are reset first.
            SetFileAttributesW(entry.c_str(), attributes & FILE_ATTRIBUTE_DIRECTORY
                                                  ? FILE_ATTRIBUTE_DIRECTORY
                                                  : FILE_ATTRIBUTE_NORMAL);
            // The reparse test keeps the walk out of junctions and directory links, whose contents
            // lie elsewhere.
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                RemoveTreeW(entry);
            // A plain folder is already gone after the recursion, and this second removal then
            // just fails. It is needed for a junction or directory link, which was not entered and
            // is removed here. Failures are ignored throughout: what cannot be deleted stays, and
            // the walk goes on.
            if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(entry.c_str());
            else
                DeleteFileW(entry.c_str());
        } while (FindNextFileW(search, &found));
        // The search handle keeps the folder in use, so it is closed before the folder itself is
        // removed.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// The walk uses wide characters because an entry's name may contain characters that the ANSI code
// page cannot express, and such an entry could not be deleted by its ANSI name.
void RemoveTree(const std::string& path) {
    const int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, NULL, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], size);
    // The converted size counts the terminator: "C:\t" converts to 5 characters and is cut back to
    // 4 here, so that names can be appended to it.
    wide.resize(wcslen(wide.c_str()));
    RemoveTreeW(wide);
}

// ---- Security --------------------------------------------------------------------------

bool ProcessSid(Sid* sid) {
    // The process token is asked, not the thread's, so the answer is the host's own account even
    // while this thread impersonates another.
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    // GetTokenInformation writes the SID into the same buffer, behind the structure that points to
    // it. The union gives room for the largest SID and the alignment of TOKEN_USER; the SID is
    // copied out because the buffer ends with this call.
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    const BOOL known = GetTokenInformation(token, TokenUser, &info, sizeof info, &size);
    CloseHandle(token);
    return known && CopySid(sizeof sid->bytes, sid->get(), info.user.User.Sid);
}

std::string SidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "(a SID)";
    std::string shown = text;
    LocalFree(text);
    return shown;
}

bool WellKnown(WELL_KNOWN_SID_TYPE type, Sid* sid) {
    DWORD size = sizeof sid->bytes;
    return CreateWellKnownSid(type, NULL, sid->get(), &size) != FALSE;
}

// Creates the folder with exactly the given grants. It fails if the path already exists, so the
// permissions of an older folder are never mistaken for these. An empty list makes an empty DACL,
// which grants nobody access, unlike a missing one.
bool MakeFolder(const std::string& path, const std::vector<Grant>& grants) {
    union {
        ACL acl;
        // Room for at least eight grants with SIDs of the largest size. When the room runs out,
        // AddAccessAllowedAceEx fails and no folder is made.
        BYTE bytes[sizeof(ACL) + 8 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    } dacl;
    if (!InitializeAcl(&dacl.acl, sizeof dacl, ACL_REVISION))
        return false;
    for (const Grant& grant : grants)
        if (!AddAccessAllowedAceEx(&dacl.acl, ACL_REVISION, grant.inheritance, grant.access,
                                   grant.sid))
            return false;
    SECURITY_DESCRIPTOR descriptor;
    // The protected flag keeps the parent's inheritable entries out, so a generous parent folder
    // cannot widen the access given here.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, &dacl.acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryA(path.c_str(), &attributes) != FALSE;
}

namespace {

// Passed on to both files and folders made below. A grant with inheritance 0 instead holds for the
// folder alone.
const BYTE INHERITED = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Enough to reach a known path below the folder, but not to list what it holds.
const DWORD PASS_THROUGH = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Allows listing and adding, but neither FILE_DELETE_CHILD nor DELETE, so this grant alone does
// not let an account remove what another has put there.
const DWORD ADD_ENTRIES = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_LIST_DIRECTORY |
                          FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL |
                          SYNCHRONIZE;

// Each draw gives eight digits and the surplus is cut off: 12 digits take two draws, 16 digits, of
// which the last four are dropped.
std::string RandomHex(int digits) {
    std::string text;
    while (static_cast<int>(text.size()) < digits) {
        unsigned int value = 0;
        // The C runtime declares rand_s only when _CRT_RAND_S is defined before stdlib.h is
        // included, which is why that define stands at the top.
        rand_s(&value);
        char part[16];
        snprintf(part, sizeof part, "%08x", value);
        text += part;
    }
    return text.substr(0, static_cast<size_t>(digits));
}

std::string DefaultParent() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    if (length == 0 || length > MAX_PATH)
        return ".";
    char longPath[MAX_PATH + 1];
    // The temporary path may contain 8.3 short names. The long form is used where it can be had
    // and fits, else the path as it was.
    const DWORD longLength = GetLongPathNameA(path, longPath, sizeof longPath);
    std::string parent = longLength > 0 && longLength <= MAX_PATH ? longPath : path;
    // MakeScratch puts its own backslash before the folder's name, so "C:\Temp\" becomes "C:\Temp"
    // here.
    while (!parent.empty() && parent.back() == '\\')
        parent.pop_back();
    return parent;
}

} // namespace

// The root is the host's (with Administrators and SYSTEM); others may only pass through to
// the shared folder, where everyone may add entries and each owns what it adds.
bool MakeScratch(const std::string& parent, Scratch* scratch, std::string* problem) {
    Sid host, system, administrators, everyone, creatorOwner;
    if (!ProcessSid(&host) || !WellKnown(WinLocalSystemSid, &system) ||
        !WellKnown(WinBuiltinAdministratorsSid, &administrators) ||
        !WellKnown(WinWorldSid, &everyone) || !WellKnown(WinCreatorOwnerSid, &creatorOwner)) {
        *problem = LastErrorText("the accounts of the scratch folder");
        return false;
    }
    const std::vector<Grant> owners = {
        {host.get(),           FILE_ALL_ACCESS, INHERITED},
        {administrators.get(), FILE_ALL_ACCESS, INHERITED},
        {system.get(),         FILE_ALL_ACCESS, INHERITED},
    };
    std::vector<Grant> root = owners, shared = owners;
    // Inheritance 0 matters here: the private folders below are made without a descriptor of their
    // own and inherit from the root, and this entry must not reach them.
    root.push_back({everyone.get(), PASS_THROUGH, 0});
    shared.push_back({everyone.get(), ADD_ENTRIES, 0});
    // In each new entry the system puts the SID of its creator in place of CREATOR OWNER.
    // INHERIT_ONLY_ACE keeps the grant from applying to the shared folder itself.
    shared.push_back({creatorOwner.get(), FILE_ALL_ACCESS, INHERITED | INHERIT_ONLY_ACE});

    // Made full so that the scratch paths go on meaning the same folders if the current folder
    // changes later.
    char full[MAX_PATH];
    const std::string base = parent.empty() ? DefaultParent() : parent;
    const DWORD length = GetFullPathNameA(base.c_str(), MAX_PATH, full, NULL);
    if (length == 0 || length >= MAX_PATH) {
        *problem = "the scratch folder's parent: " + base;
        return false;
    }
    scratch->root = std::string(full) + "\\brackwater-check-" + RandomHex(12);
    if (!MakeFolder(scratch->root, root)) {
        *problem = scratch->root + ": " + LastErrorText("CreateDirectoryA");
        return false;
    }
    const std::string root_path = scratch->root;
    // Registered as soon as the root exists, so that a failure in the steps below still gets it
    // removed. The lambda holds its own copy of the path and does not depend on scratch.
    AtCleanup([root_path] { RemoveTree(root_path); });
    scratch->priv = scratch->root + "\\private";
    scratch->shared = scratch->root + "\\shared";
    scratch->victims = scratch->priv + "\\victims";
    // Private and victims get no descriptor, so they inherit full access for the host,
    // Administrators and SYSTEM and nothing for anyone else. Private has to come before victims,
    // which lies in it.
    if (!CreateDirectoryA(scratch->priv.c_str(), NULL) ||
        !CreateDirectoryA(scratch->victims.c_str(), NULL) || !MakeFolder(scratch->shared, shared)) {
        *problem = LastErrorText("CreateDirectoryA");
        return false;
    }
    return true;
}

// Only the SIDs listed get in: the host and Administrators are not added, so a caller that needs
// access itself must list its own SID.
bool MakePrivateFolder(const std::string& path, const std::vector<PSID>& sids) {
    std::vector<Grant> grants;
    for (PSID sid : sids)
        grants.push_back({sid, FILE_ALL_ACCESS, INHERITED});
    return MakeFolder(path, grants);
}

// ---- The temporary account -------------------------------------------------------------

namespace {

std::string RandomPassword() {
    static const char* const classes[] = {"ABCDEFGHJKLMNPQRSTUVWXYZ", "abcdefghijkmnopqrstuvwxyz",
                                          "23456789", "#%+-.:=@_"};
    std::string password;
    // The classes take turns, so the 24 characters hold six of each: upper case, lower case,
    // digits and signs. That meets Windows's complexity rule whatever the random values are.
    for (int i = 0; i < 24; ++i) {
        const char* chars = classes[i % 4];
        unsigned int value = 0;
        rand_s(&value);
        password += chars[value % strlen(chars)];
    }
    return password;
}

std::wstring Wide(const std::string& text) {
    // Each byte is widened by itself, which is right for the generated names and passwords, since
    // they are made of ASCII characters alone.
    return std::wstring(text.begin(), text.end()); // ASCII only
}

bool IsDomainController() {
    OSVERSIONINFOEXA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    version.wProductType = VER_NT_DOMAIN_CONTROLLER;
    const DWORDLONG condition = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    return VerifyVersionInfoA(&version, VER_PRODUCT_TYPE, condition) != FALSE;
}

// Opens the local policy; 0 is the status of success, and the caller then closes the handle with
// LsaClose. POLICY_CREATE_ACCOUNT is needed because adding a right to a SID that the policy does
// not hold yet creates its entry.
bool OpenPolicy(LSA_HANDLE* policy) {
    LSA_OBJECT_ATTRIBUTES attributes = {};
    return LsaOpenPolicy(NULL, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, policy) ==
           0;
}

} // namespace

bool MakeTempAccount(TempAccount* account) {
    if (IsDomainController()) {
        account->problem = "a domain controller has no local accounts";
        return false;
    }
    // Seven letters and eight digits make 15 characters, within the 20 that Windows allows for a
    // local user's name.
    account->nameA = "bwcheck" + RandomHex(8);
    account->name = Wide(account->nameA);
    account->password = RandomPassword();
    const std::wstring password = Wide(account->password);
    USER_INFO_1 info = {};
    info.usri1_name = &account->name[0];
    info.usri1_password = const_cast<wchar_t*>(password.c_str());
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_comment = const_cast<wchar_t*>(L"brackwater-check: deleted when the check ends");
    info.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD | UF_PASSWD_CANT_CHANGE;
    DWORD wrongField = 0;
    const NET_API_STATUS status = NetUserAdd(NULL, 1, reinterpret_cast<BYTE*>(&info), &wrongField);
    // NetUserAdd returns its error code and does not leave it in GetLastError. A refused access
    // gives "NetUserAdd: error 5, not an administrator".
    if (status != NERR_Success) {
        account->problem = "NetUserAdd: error " + std::to_string(status) +
                           (status == ERROR_ACCESS_DENIED ? ", not an administrator" : "");
        return false;
    }
    account->made = true;
    // The cleanup keeps the pointer, so the account object must stay alive and in place until
    // RunCleanups has run.
    AtCleanup([account] { DeleteTempAccount(account); });
    DWORD sidSize = sizeof account->sid.bytes;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    // The SID is what GrantRight and DeleteTempAccount use to address the account's rights, so an
    // account whose SID cannot be found is given up.
    if (!LookupAccountNameW(NULL, account->name.c_str(), account->sid.get(), &sidSize, domain,
                            &domainSize, &use)) {
        account->problem = LastErrorText("LookupAccountNameW");
        // Called after the error text is made, since deleting would change the last error. It
        // clears made, so the cleanup registered above then finds nothing to do.
        DeleteTempAccount(account);
        return false;
    }
    return true;
}

// Tries one logon with a password known to be wrong: if it succeeds, logons here prove nothing. A
// negative logonIsReal means not yet tried; the answer is then kept as 0 or 1, so that repeated
// calls do not pile up failed logons on the account.
bool LogonIsReal(TempAccount* account) {
    if (account->logonIsReal < 0) {
        HANDLE token = NULL;
        const std::string wrong = account->password + "-not-it";
        const BOOL loggedOn = LogonUserA(account->nameA.c_str(), ".", wrong.c_str(),
                                         LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
        if (loggedOn)
            CloseHandle(token);
        account->logonIsReal = loggedOn ? 0 : 1;
    }
    return account->logonIsReal == 1;
}

// The account's rights go with it, and so does the account.
void DeleteTempAccount(TempAccount* account) {
    // Makes a second call harmless, which happens when the account is deleted before the
    // registered cleanup runs.
    if (!account->made)
        return;
    account->made = false;
    LSA_HANDLE policy = NULL;
    if (OpenPolicy(&policy)) {
        // TRUE removes all rights, so no list is given. Rights are stored by SID in the policy,
        // and deleting the user alone would leave them there. If the policy cannot be opened, the
        // user is still deleted.
        LsaRemoveAccountRights(policy, account->sid.get(), TRUE, NULL, 0);
        LsaClose(policy);
    }
    NetUserDel(NULL, account->name.c_str());
}

// A logon takes its rights when its token is made, so a right must be granted before the logon
// that needs it.
bool GrantRight(const TempAccount& account, const wchar_t* right, std::string* problem) {
    LSA_HANDLE policy = NULL;
    if (!OpenPolicy(&policy)) {
        *problem = "LsaOpenPolicy failed";
        return false;
    }
    LSA_UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(right);
    // Counted in bytes and without the terminator: "SeBatchLogonRight" has 17 characters, so its
    // length is 34.
    name.Length = static_cast<USHORT>(wcslen(right) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    const NTSTATUS status = LsaAddAccountRights(policy, account.sid.get(), &name, 1);
    LsaClose(policy);
    // The LSA calls return NTSTATUS values; the text gives the matching Windows error code.
    if (status != 0)
        *problem = "LsaAddAccountRights: error " + std::to_string(LsaNtStatusToWinError(status));
    return status == 0;
}

// Logs the account on and impersonates it on the calling thread only. The constructor reports a
// failure through ok_ and error_, so the caller has to check before relying on the identity. The
// domain "." looks the account up on this machine.
ActingAs::ActingAs(const TempAccount& account, int logonType) {
    if (!LogonUserA(account.nameA.c_str(), ".", account.password.c_str(),
                    static_cast<DWORD>(logonType), LOGON32_PROVIDER_DEFAULT, &token_)) {
        error_ = GetLastError();
        token_ = NULL;
        return;
    }
    // If impersonating fails, the token stays in token_ and the destructor closes it.
    ok_ = ImpersonateLoggedOnUser(token_) != FALSE;
    if (!ok_)
        error_ = GetLastError();
}

// Must run on the thread that constructed the object, since RevertToSelf ends the impersonation of
// the calling thread only.
ActingAs::~ActingAs() {
    if (ok_)
        RevertToSelf();
    if (token_ != NULL)
        CloseHandle(token_);
}

// The environment belongs to the whole process, so other threads see the new value too. Objects
// that set the same variable must end in the reverse order of their making, or an older value
// comes back too early.
EnvironmentSetting::EnvironmentSetting(const char* name, const std::string& value) : name_(name) {
    char old[MAX_PATH * 2];
    const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    had_ = length > 0 && length < sizeof old;
    if (had_)
        old_ = old;
    SetEnvironmentVariableA(name, value.c_str());
}

EnvironmentSetting::~EnvironmentSetting() {
    // NULL deletes the variable, so one that was not there before is gone again and not left
    // empty.
    SetEnvironmentVariableA(name_, had_ ? old_.c_str() : NULL);
}

// ---- Cleanups ----------------------------------------------------------------------------

namespace {

// The pending cleanups form a stack, and the lock guards every access to it.
struct Cleanups {
    CRITICAL_SECTION lock;
    std::vector<std::function<void()>> pending;
    Cleanups() { InitializeCriticalSection(&lock); }
};

// Constructed on first use, so the critical section is initialized before any caller can enter it.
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
    // The lock is held while the cleanups run, so a second thread that calls this waits until they
    // are done. A cleanup must therefore not wait for a thread that itself needs AtCleanup or
    // RunCleanups.
    while (!cleanups.pending.empty()) {
        std::function<void()> cleanup = std::move(cleanups.pending.back());
        // Taken off the list before it runs. A critical section may be entered again by its own
        // thread, so a cleanup may call RunCleanups without being run twice, and one that it
        // registers with AtCleanup is picked up by this loop.
        cleanups.pending.pop_back();
        cleanup();
    }
    LeaveCriticalSection(&cleanups.lock);
}

} // namespace check
