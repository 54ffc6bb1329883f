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

#include "BrackwaterHost.h"
#include "TavCommon.h"

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace check {

struct Context;

// ---- The checks, in the order they run -----------------------------------------------------
// How to add a check: write its function, void CheckName(Context& context), in a file of its
// own in this folder (CMakeLists.txt builds every .cpp here; check.h declares it from this
// list), and add its one row below. A new limit it may skip for is a value of Limit and a row
// of limits.cpp's table.
#define BRACKWATER_CHECKS(ROW)                                                                     \
    ROW(CheckTemporaryFile)   /* temporary_file.cpp */                                             \
    ROW(CheckAccounts)        /* accounts.cpp */                                                   \
    ROW(CheckTokens)          /* tokens.cpp */                                                     \
    ROW(CheckPipeOpens)       /* pipes.cpp */                                                      \
    ROW(CheckSharedFolders)   /* links.cpp */                                                      \
    ROW(CheckSourceAliases)   /* source_aliases.cpp */                                             \
    ROW(CheckDevices)         /* devices.cpp */                                                    \
    ROW(CheckNames)           /* names.cpp */                                                      \
    ROW(CheckOneRuleSet)      /* rules.cpp */                                                      \
    ROW(CheckSwappedJunction) /* swapped_junction.cpp */                                           \
    ROW(CheckCopies)          /* copies.cpp */                                                     \
    /* a new check: its row above this line */

#define CHECK_DECLARATION(name) void name(Context& context);
BRACKWATER_CHECKS(CHECK_DECLARATION)
#undef CHECK_DECLARATION

// ---- What keeps a check from being made on this host (limits.cpp) --------------------------
// Each limit is found by trying the facility itself, never by asking what system this is;
// its reason, in Windows' words and in Wine's, is written in limits.cpp alone.
enum class Limit {
    NoFileSecurity,
    LogonStub,
    NoTempAccount,
    NoPipeLevels,
    NoJunctions,
    NoOplocks,
    NoSymlinks,
    NoFatVolume,
    NoRefsVolume,
    NoAdminShare,
    NoShortNames,
    NoConsole,
    TempNameLength,
    NoSparseFiles,
    NoShareFolder,
};

std::string ReasonFor(Limit limit, const std::string& detail = "");
void PrintWineLimits(); // --wine-limits: each Wine reason, after what Wine does
bool UnderWine();
std::string WineVersion();

// ---- The report (report.cpp) ---------------------------------------------------------------

enum class Outcome { Pass, Fail, Skip };

struct Result {
    std::string name;
    Outcome outcome;
    std::string detail;
};

// The results, a line each as they come, and the summary.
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

struct Summary {
    int passed = 0, failed = 0, skipped = 0, disallowed = 0;
};
// The counts; a SKIP whose reason allowed does not hold is not allowed (allowed null: all are).
Summary Summarize(const std::vector<Result>& results, const std::set<std::string>* allowed);
// The reasons of a list of allowed skips: one a line, # starts a comment.
bool ReadAllowedSkips(const std::string& path, std::set<std::string>* allowed);
// The summary line, or with --json every result and the summary.
void PrintResults(const Report& report, const Summary& summary, bool filtering,
                  const std::string& driverPath, const std::string& tavcommonPath);

// ---- The command line (options.cpp) --------------------------------------------------------

struct Options {
    std::string driver, tavcommon, allowedSkips, scratch, fatFolder, refsFolder, shareFolder;
    bool json = false, help = false, version = false, wineLimits = false;
};
bool ParseOptions(int argc, char** argv, Options* options);
void PrintHelp();

// ---- The driver and its TavCommon, requests (requests.cpp) ---------------------------------

typedef int (*TokenEntry)(UserTokenRequest*, HANDLE*);
typedef int (*ReleaseEntry)(HANDLE*);

struct Driver {
    brackwater::Driver entries; // the driver's, from the host library
    TokenEntry getToken = nullptr;
    ReleaseEntry release = nullptr;
    std::string tavcommonPath; // the TavCommon.dll that the driver bound to
};

bool LoadDriver(const std::string& driverPath, const std::string& tavcommonPath, Driver* driver,
                std::string* problem);

// A request by the host library's named fields. Here an empty response names a file of the
// scratch folder, and an empty temporary folder is the scratch folder's private one. An empty
// user is the host's own account.
using Account = brackwater::Account;
using Request = brackwater::RequestFields;

struct Answer {
    bool finished = false; // false: the request did not return within its time
    int result = 0;
    DWORD error = 0;
};

const DWORD REQUEST_TIME = 30000; // how long a request, or a call of TavCommon, may take

// Runs one request on a thread of its own; before and after, if given, run on that thread
// just before and after it.
Answer Run(const Context& context, const Request& request,
           const std::function<void()>& before = nullptr,
           const std::function<void()>& after = nullptr);
std::string Shown(const Answer& answer);
// Empty when the answer is a failure with the expected code, else what it was.
std::string ExpectFailure(const Answer& answer, DWORD expected);

// Runs work on a thread of its own, cancelling its synchronous I/O after the time.
bool RunOnThread(const std::function<void()>& work, DWORD milliseconds);

// ---- The scratch folder and plain files (scratch.cpp) --------------------------------------

struct Scratch {
    std::string root;    // the check's own folder, private to the host
    std::string priv;    // root\private: the host's files
    std::string shared;  // root\shared: everyone may write, each owns what it adds
    std::string victims; // root\private\victims: files that links lead to
};

bool MakeScratch(const std::string& parent, Scratch* scratch, std::string* problem);
void RemoveTree(const std::string& path);
// A folder of the check's own in parent (another volume, a share), removed at the end;
// empty where it cannot be made.
std::string FolderOn(const std::string& parent, const char* what);

bool WriteWholeFile(const std::string& path, const std::string& content);
bool ReadWholeFile(const std::string& path, std::string* content);
bool Exists(const std::string& path);
std::string LastErrorText(const char* call);
std::string RandomHex(int digits);
std::wstring Wide(const std::string& text); // in the code page in force

// ---- Accounts and access lists (security.cpp) ----------------------------------------------

// A SID in a buffer of its own.
struct Sid {
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    PSID get() const { return const_cast<BYTE*>(bytes); }
};
bool ProcessSid(Sid* sid);
bool WellKnown(WELL_KNOWN_SID_TYPE type, Sid* sid);
std::string SidText(PSID sid);

const BYTE INHERITED = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
struct Grant {
    PSID sid;
    DWORD access;
    BYTE inheritance;
};
// A folder made with a protected DACL of exactly these grants.
bool MakeFolder(const std::string& path, const std::vector<Grant>& grants);
// A folder made with a protected DACL that grants these accounts full access.
bool MakePrivateFolder(const std::string& path, const std::vector<PSID>& sids);

// Empty when the file's owner is the request's account and its DACL is the private one:
// protected, allowing only the request's account and the host's.
std::string DaclProblem(const std::string& path, PSID requestSid, PSID hostSid);
// Whether a protected DACL set on a file of the folder reads back as it was set.
bool KeepsFileSecurity(const std::string& folder);

// ---- The temporary account (temp_account.cpp) ----------------------------------------------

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
// The temporary account as a request names it, with this logon type.
Account AccountOf(const TempAccount& account, int logonType);
struct Context;
// Where the temporary account works: a folder of the host's and the account's alone.
std::string AccountFolder(const Context& context);
// True, with the reason, when the temporary account cannot be logged on for real here.
bool AccountLimit(Context& context, Limit* limit, std::string* detail);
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

// ---- What is put back however the run ends (cleanups.cpp) ----------------------------------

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
// The cleanups run on Ctrl+C, Ctrl+Break, a closed console window and a crash too.
void RunCleanupsAtAnyEnd();

// ---- Links (links.cpp) ---------------------------------------------------------------------

// A junction (to a folder) or a mount point (to a volume): a folder whose reparse point names
// the target in the system's own form, \??\C:\... or \??\Volume{...}\.
bool MakeMountPoint(const std::string& link, const std::string& target);

// ---- What the checks share (temporary_file.cpp) --------------------------------------------

// Whether the folder holds a QRX temporary file.
bool HoldsTempName(const std::string& folder);
// The first line of a response file: the temporary file's path.
std::string ResponseTempName(const std::string& responsePath);
// A copy as the account into folder; the problem with it (and with the temporary file's
// security, when the volume keeps it), or empty.
std::string AccountCopyProblem(const Context& context, const std::string& folder,
                               const Account& account, PSID accountSid, bool securityKept);

// ---- What every check is given -------------------------------------------------------------

struct Context {
    Driver driver;
    Scratch scratch;
    TempAccount account;
    Report* report;
    std::string fatFolder, refsFolder, shareFolder;
};

} // namespace check

#endif
