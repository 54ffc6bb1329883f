/* SPDX-License-Identifier: MIT */
/*
 * brackwater-check: what an operator runs on a Windows host to see the
 * driver's promises hold there. It loads the driver as a host does, makes
 * what it needs in a scratch folder of its own (and, as an administrator, a
 * temporary local account), runs requests against it and reports one line
 * per check: PASS, FAIL, or SKIP with the reason.
 */
#ifndef BRACKWATER_CHECK_H
#define BRACKWATER_CHECK_H

#include "TavCommon.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace check {

// ---- What a check can find ---------------------------------------------------

enum class Outcome { Pass, Fail, Skip };

struct Result {
    std::string name;
    Outcome outcome;
    std::string detail;
};

/*
 * What keeps a check from being made on this host. Each limit is found by
 * trying the facility itself, never by asking what system this is; under
 * Wine its reason names the Wine limit, from one fixed list (WineReasons).
 */
enum class Limit {
    NoFileSecurity, // a security descriptor set on a file is not kept
    LogonStub,      // the system's logon accepts a wrong password
    NoTempAccount,  // no temporary account could be made
    NoPipeLevels,   // a pipe's server sees no client's impersonation level
    NoJunctions,    // no junction or mount point can be made
    NoSymlinks,     // no symbolic link can be made
    NoFatVolume,    // no FAT or exFAT folder to try
    NoRefsVolume,   // no ReFS folder to try
    NoAdminShare,   // \\localhost\C$ cannot be opened
    NoShortNames,   // the volume makes no 8.3 names
    NoConsole,      // the process has no console
    TempNameLength, // the system's GetTempFileNameA checks no length
};

std::string ReasonFor(Limit limit, const std::string& detail = "");
const std::vector<std::string>& WineReasons();
bool UnderWine();
std::string WineVersion();

class Report {
  public:
    explicit Report(bool json) : json_(json) {}
    void Pass(const std::string& name, const std::string& detail = "");
    void Fail(const std::string& name, const std::string& detail);
    void Skip(const std::string& name, Limit limit, const std::string& detail = "");
    void SkipFor(const std::string& name, const std::string& reason);
    // PASS when failure is empty, FAIL with it otherwise.
    void Judge(const std::string& name, const std::string& failure, const std::string& pass = "");
    const std::vector<Result>& results() const { return results_; }
    bool json() const { return json_; }

  private:
    void Add(Result result);
    bool json_;
    std::vector<Result> results_;
};

// ---- The driver and its TavCommon ------------------------------------------

struct Driver {
    int (*getOriginal)(int, char**) = nullptr;
    int (*getToken)(UserTokenRequest*, HANDLE*) = nullptr;
    int (*release)(HANDLE*) = nullptr;
    std::string tavcommonPath; // the TavCommon.dll that the driver bound to
};

bool LoadDriver(const std::string& driverPath, const std::string& tavcommonPath, Driver* driver,
                std::string* problem);

// An account that a request names; an empty user is the host's own (no user).
struct Account {
    std::string user, domain, password;
    int logonType = LOGON32_LOGON_INTERACTIVE;
    int logonProvider = LOGON32_PROVIDER_DEFAULT;
};

struct Request {
    bool copy = true;
    std::string response; // empty: none (the response goes to a file the check names)
    std::string temp;
    std::string source;
    std::string probe;
    Account account;
};

struct Answer {
    bool finished = false; // false: the request did not return within its time
    int result = 0;
    DWORD error = 0;
};

struct Context;
// Runs one request on a thread of its own; before and after, if given, run on that thread
// just before and after it. A request without a response names a file of the scratch folder.
Answer Run(const Context& context, const Request& request,
           const std::function<void()>& before = nullptr,
           const std::function<void()>& after = nullptr);
std::string Shown(const Answer& answer);
// Empty when the answer is a failure with the expected code, else what it was.
std::string ExpectFailure(const Answer& answer, DWORD expected);

// Runs work on a thread of its own, cancelling its synchronous I/O after the time.
bool RunOnThread(const std::function<void()>& work, DWORD milliseconds);

// ---- The host: files, security, accounts --------------------------------------

struct Scratch {
    std::string root;    // the check's own folder, private to the host
    std::string priv;    // root\private: the host's files
    std::string shared;  // root\shared: a folder everyone may add entries to
    std::string victims; // root\private\victims: files that links lead to
};

bool MakeScratch(const std::string& parent, Scratch* scratch, std::string* problem);
void RemoveTree(const std::string& path);

bool WriteWholeFile(const std::string& path, const std::string& content);
bool ReadWholeFile(const std::string& path, std::string* content);
bool Exists(const std::string& path);
std::string LastErrorText(const char* call);

// A SID in a buffer of its own.
struct Sid {
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    PSID get() const { return const_cast<BYTE*>(bytes); }
};
bool ProcessSid(Sid* sid);
bool WellKnown(WELL_KNOWN_SID_TYPE type, Sid* sid);
std::string SidText(PSID sid);

// The temporary local account: made with a random password, deleted at the end.
struct TempAccount {
    bool made = false;
    std::wstring name;
    std::string nameA, password;
    Sid sid;
    std::string problem;  // why none was made
    int logonIsReal = -1; // not yet tried
};
bool MakeTempAccount(TempAccount* account);
// Whether the system's logon refuses the account with a wrong password (tried once a run,
// so that the account meets no lockout).
bool LogonIsReal(TempAccount* account);
void DeleteTempAccount(TempAccount* account);
bool GrantRight(const TempAccount& account, const wchar_t* right, std::string* problem);
// Logs the account on (LogonUserA) and impersonates it on this thread while it lives.
class ActingAs {
  public:
    ActingAs(const TempAccount& account, int logonType);
    ~ActingAs();
    bool ok() const { return ok_; }
    DWORD error() const { return error_; }

  private:
    HANDLE token_ = NULL;
    bool ok_ = false;
    DWORD error_ = 0;
};

// Sets an environment variable for the life of this object, then puts back what was there.
class EnvironmentSetting {
  public:
    EnvironmentSetting(const char* name, const std::string& value);
    ~EnvironmentSetting();
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Cleanups that run however the run ends (normal end, Ctrl+C, a crash).
void AtCleanup(std::function<void()> cleanup);
void RunCleanups();

struct Grant {
    PSID sid;
    DWORD access;
    BYTE inheritance;
};
// A folder made with a protected DACL of exactly these grants.
bool MakeFolder(const std::string& path, const std::vector<Grant>& grants);
// A folder made with a protected DACL that grants these accounts full access.
bool MakePrivateFolder(const std::string& path, const std::vector<PSID>& sids);

// ---- What the checks share --------------------------------------------------------

// Empty when the file's owner is the request's account and its DACL is the private one:
// protected, allowing only the request's account and the host's.
std::string DaclProblem(const std::string& path, PSID requestSid, PSID hostSid);
// Whether a protected DACL set on a file of the folder reads back as it was set.
bool KeepsFileSecurity(const std::string& folder);
// The first line of a response file: the temporary file's path.
std::string ResponseTempName(const std::string& responsePath);
// A copy as the account into folder; the problem with it (and with the temporary file's
// security, when the volume keeps it), or empty.
std::string AccountCopyProblem(const Context& context, const std::string& folder,
                               const Account& account, PSID accountSid, bool securityKept);
void CheckPipeDevices(Context& context);

// ---- The checks ------------------------------------------------------------------

struct Context {
    Driver driver;
    Scratch scratch;
    TempAccount account;
    Report* report;
    std::string fatFolder, refsFolder;
};

void CheckTemporaryFile(Context& context);
void CheckAccounts(Context& context);
void CheckTokens(Context& context);
void CheckPipeOpens(Context& context);
void CheckSharedFolders(Context& context);
void CheckSourceAliases(Context& context);
void CheckDevices(Context& context);
void CheckNames(Context& context);
void CheckOneRuleSet(Context& context); // rules.cpp

} // namespace check

#endif
