// SPDX-License-Identifier: MIT
// The checks of the files a request makes and names: the temporary file's security, the
// volumes that keep none, the source by another name, devices and pipes, long non-ASCII names.
#include "check.h"

#include <aclapi.h>

#include <stdio.h>
#include <string.h>

namespace check {

// ---- Reading a file's security ----------------------------------------------------------

std::string DaclProblem(const std::string& path, PSID requestSid, PSID hostSid) {
    // The owner and DACL pointers that the call returns point into the one descriptor it
    // allocates. They must not be freed on their own, and every use of them, SidText included,
    // comes before the LocalFree at the end.
    PSID owner = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    const DWORD error = GetNamedSecurityInfoA(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, NULL, &dacl, NULL, &descriptor);
    if (error != ERROR_SUCCESS)
        return "GetNamedSecurityInfoA: error " + std::to_string(error);
    // Starting from zero means that a failed read of the control bits counts as an unprotected
    // DACL, so the check cannot pass by accident.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::string problem;
    // The order matters: the first problem found is the one reported, and the test for a NULL DACL
    // has to come before the loop that reads dacl->AceCount. A NULL DACL grants everyone full
    // access, whereas a DACL with no entries grants nobody any; the latter gets past here and is
    // caught after the loop.
    if (!(control & SE_DACL_PROTECTED))
        problem = "its DACL is not protected";
    else if (dacl == NULL)
        problem = "it has no DACL: everyone has full access";
    else if (!EqualSid(owner, requestSid))
        problem =
            "its owner is " + SidText(owner) + ", not the request's account " + SidText(requestSid);
    bool grantsRequest = false, grantsHost = false;
    // The loop ends at the first problem, so the text names the earliest entry at fault.
    for (DWORD i = 0; problem.empty() && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = NULL;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
            problem = LastErrorText("GetAce");
        else if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            problem = "an entry of type " + std::to_string(ace->Header.AceType);
        else if (ace->Header.AceFlags & INHERITED_ACE)
            problem = "an inherited entry";
        // SidStart is where the SID begins in an access-allowed entry. Other entry types may be
        // laid out differently, so the SID stays NULL unless the type test above has passed, and
        // the lines below then leave it alone.
        PSID sid = problem.empty() ? reinterpret_cast<PSID>(&ace->SidStart) : NULL;
        if (sid != NULL && !EqualSid(sid, requestSid) && !EqualSid(sid, hostSid))
            problem = "it grants " + SidText(sid);
        // Both flags can be set by the same entry. When the request runs as the host itself,
        // requestSid and hostSid are equal and a single entry satisfies both.
        grantsRequest = grantsRequest || (sid != NULL && EqualSid(sid, requestSid));
        grantsHost = grantsHost || (sid != NULL && EqualSid(sid, hostSid));
    }
    if (problem.empty() && (!grantsRequest || !grantsHost))
        problem = "it does not grant both the request's account and the host's";
    LocalFree(descriptor);
    return problem;
}

// Whether a protected DACL set on a file of the folder reads back as it was set.
bool KeepsFileSecurity(const std::string& folder) {
    Sid host;
    // The answer comes from a real file in the folder, since a volume can accept a descriptor and
    // still not store it. A folder where the probe file cannot be written answers false too.
    const std::string path = folder + "\\security-probe.txt";
    if (!ProcessSid(&host) || !WriteWholeFile(path, ""))
        return false;
    // The union gives the byte buffer the alignment of an ACL. Its size covers the ACL header, one
    // access-allowed entry and the longest possible SID: 8 + 12 + 68 = 88 bytes, a little more
    // than needed because the entry's own SidStart is counted as well.
    union {
        ACL acl;
        BYTE bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } dacl;
    // The chain stops at the first call that fails. The one entry gives the host's account full
    // access, so the probe file can still be read back and deleted below.
    bool kept =
        InitializeAcl(&dacl.acl, sizeof dacl, ACL_REVISION) &&
        AddAccessAllowedAce(&dacl.acl, ACL_REVISION, FILE_ALL_ACCESS, host.get()) &&
        SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL,
                              NULL, &dacl.acl, NULL) == ERROR_SUCCESS;
    PACL read = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (kept && GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL,
                                      NULL, &read, NULL, &descriptor) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        // Success from the set call is not enough: the DACL read back must still be protected and
        // hold exactly the one entry. An inherited entry added by the system, or a lost protection
        // flag, counts as not kept.
        kept = (control & SE_DACL_PROTECTED) && read != NULL && read->AceCount == 1;
        LocalFree(descriptor);
    } else {
        kept = false;
    }
    DeleteFileA(path.c_str());
    return kept;
}

// ---- A copy and what it made -------------------------------------------------------------

std::string ResponseTempName(const std::string& responsePath) {
    std::string response;
    if (!ReadWholeFile(responsePath, &response))
        return "";
    // With no line break in the text, find_first_of gives npos and substr returns the whole of it.
    // An unreadable response and an empty first line both come out as an empty string, which
    // callers treat as no temporary file.
    return response.substr(0, response.find_first_of("\r\n"));
}

namespace {

// Gives the file system's name, such as "NTFS", of the volume that holds the folder.
// GetVolumePathNameA finds the mount point above the path, so a volume mounted in a folder is
// named correctly, not just one with a drive letter. A failure gives an empty string, which
// neither IsFat nor IsRefs accepts.
std::string FileSystemOf(const std::string& folder) {
    char full[MAX_PATH];
    if (GetFullPathNameA(folder.c_str(), MAX_PATH, full, NULL) == 0)
        return "";
    char root[MAX_PATH];
    char name[MAX_PATH + 1] = "";
    if (!GetVolumePathNameA(full, root, MAX_PATH) ||
        !GetVolumeInformationA(root, NULL, 0, NULL, NULL, NULL, name, sizeof name))
        return "";
    return name;
}

// A copy of the check's own source into folder, as the account; the problem with the
// temporary file's security, or empty.
std::string PrivateCopyProblem(const Context& context, const std::string& folder,
                               const Account& account, PSID requestSid) {
    // The host's SID is needed as well as the request's, because the private DACL must name both
    // accounts even when the copy is made for another one.
    Sid host;
    ProcessSid(&host);
    const std::string source = folder + "\\dacl-source.txt";
    const std::string response = folder + "\\dacl-response.txt";
    if (!WriteWholeFile(source, "private content\n"))
        return LastErrorText("the source");
    Request request;
    request.temp = folder;
    request.source = source;
    request.response = response;
    request.account = account;
    const Answer answer = Run(context, request);
    if (!answer.finished || !answer.result)
        return Shown(answer);
    // The path is taken from the response, so this also shows that the request reported a file
    // that exists before its security is judged.
    const std::string temp = ResponseTempName(response);
    if (temp.empty() || !Exists(temp))
        return "the response names no temporary file: " + temp;
    return DaclProblem(temp, requestSid, host.get());
}

// Asks first whether the folder keeps security at all: without that, a correct copy would fail the
// DACL test, so the check is skipped instead. The default Account has an empty user, which means
// the host's own account, hence the host's SID as the expected owner.
void CheckPrivateCopy(Context& context, const std::string& name, const std::string& folder) {
    Sid host;
    ProcessSid(&host);
    if (!KeepsFileSecurity(folder))
        return context.report->Skip(name, Limit::NoFileSecurity);
    context.report->Judge(name, PrivateCopyProblem(context, folder, Account(), host.get()),
                          "protected; the host's account alone, as owner and in the DACL");
}

// A folder of its own on another volume, removed at the end.
std::string FolderOn(const std::string& parent, const char* what) {
    // The process id keeps two runs at the same time from sharing a folder.
    const std::string folder =
        parent + "\\brackwater-check-" + what + "-" + std::to_string(GetCurrentProcessId());
    // A folder that already exists is a failure here. The cleanup is registered only after this
    // run has made the folder, so RemoveTree never deletes one that was there before.
    if (!CreateDirectoryA(folder.c_str(), NULL))
        return "";
    // The path is captured by value because the cleanup runs long after this function has
    // returned.
    AtCleanup([folder] { RemoveTree(folder); });
    return folder;
}

// Looks for a name starting with QRX, the prefix of the temporary files, to tell whether a refused
// request left one behind.
bool HoldsTempName(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\QRX*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

// The prefix test takes in "FAT" as well as "FAT32"; "exFAT" does not start with those letters and
// is compared whole.
bool IsFat(const std::string& system) {
    return system.compare(0, 3, "FAT") == 0 || system == "exFAT";
}

// Has the same signature as IsFat, so that VolumeFolder can take either one as its test.
bool IsRefs(const std::string& system) {
    return system == "ReFS";
}

// The folder given, else the root of the first local volume of the kind; empty when none.
std::string VolumeFolder(const std::string& given, bool (*isKind)(const std::string&)) {
    // A folder named by the caller is returned untested; the callers check its file system
    // themselves and report a FAIL if it is of the wrong kind, where a missing volume is only a
    // SKIP.
    if (!given.empty())
        return given;
    char drives[512];
    // A return of zero is an error, and one of at least the buffer's size means that the list did
    // not fit; in both cases the buffer holds no usable list.
    const DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
    if (length == 0 || length >= sizeof drives)
        return "";
    // The buffer holds strings end to end, closed by an empty one: "C:\", NUL, "E:\", NUL, NUL.
    // Adding the length plus one steps over each terminator, and the empty string ends the loop.
    // Network and optical drives are passed over before their file system is asked for.
    for (const char* root = drives; *root != '\0'; root += strlen(root) + 1) {
        const UINT type = GetDriveTypeA(root);
        if ((type == DRIVE_FIXED || type == DRIVE_REMOVABLE) && isKind(FileSystemOf(root)))
            return std::string(root, strlen(root) - 1); // "E:", without the backslash
    }
    return "";
}

// A volume without persistent ACLs cannot hold a private copy: refused, nothing left there.
void CheckFatVolume(Context& context) {
    const std::string name = "temporary file: a FAT or exFAT folder refused (50), nothing left";
    const std::string parent = VolumeFolder(context.fatFolder, IsFat);
    if (parent.empty())
        return context.report->Skip(name, Limit::NoFatVolume);
    const std::string system = FileSystemOf(parent);
    if (!IsFat(system))
        return context.report->Fail(name, parent + " is on " + system);
    const std::string folder = FolderOn(parent, "fat");
    if (folder.empty())
        return context.report->Fail(name, LastErrorText("CreateDirectoryA"));
    // The source lies in the scratch folder, so the temporary folder is the only part of the
    // request on the FAT volume and the refusal can be put down to it.
    const std::string source = context.scratch.priv + "\\fat-source.txt";
    WriteWholeFile(source, "content\n");
    Request request;
    request.temp = folder;
    request.source = source;
    std::string problem = ExpectFailure(Run(context, request), ERROR_NOT_SUPPORTED);
    // The right error code alone does not pass: a file made and then abandoned would hold an
    // unprotected copy of the source, so the folder is searched too.
    if (problem.empty() && HoldsTempName(folder))
        problem = "a QRX*.TMP file was left in " + folder;
    context.report->Judge(name, problem, "on " + system);
}

} // namespace

// Makes the same private-copy check on the scratch volume and on a ReFS one, then the opposite
// check on FAT, where the copy must be refused. The file system's name goes into the first check's
// title, so the report shows which volume was tried.
void CheckTemporaryFile(Context& context) {
    CheckPrivateCopy(context,
                     "temporary file: DACL and owner on this volume (" +
                         FileSystemOf(context.scratch.priv) + ")",
                     context.scratch.priv);
    const std::string refs = "temporary file: DACL and owner on ReFS";
    const std::string parent = VolumeFolder(context.refsFolder, IsRefs);
    if (parent.empty()) {
        context.report->Skip(refs, Limit::NoRefsVolume);
    } else if (!IsRefs(FileSystemOf(parent))) {
        context.report->Fail(refs, parent + " is on " + FileSystemOf(parent));
    } else {
        const std::string folder = FolderOn(parent, "refs");
        if (folder.empty())
            context.report->Fail(refs, LastErrorText("CreateDirectoryA"));
        else
            CheckPrivateCopy(context, refs, folder);
    }
    CheckFatVolume(context);
}

std::string AccountCopyProblem(const Context& context, const std::string& folder,
                               const Account& account, PSID accountSid, bool securityKept) {
    // When the volume keeps security, the copy and its DACL are judged together. Otherwise the
    // DACL would say nothing, and the rest of the function asks only that the copy succeeds.
    if (securityKept)
        return PrivateCopyProblem(context, folder, account, accountSid);
    const std::string source = folder + "\\account-source.txt";
    WriteWholeFile(source, "content\n");
    Request request;
    request.temp = folder;
    request.source = source;
    request.response = folder + "\\account-response.txt";
    request.account = account;
    const Answer answer = Run(context, request);
    return answer.finished && answer.result ? "" : Shown(answer);
}

// ---- The response is the source by another name ---------------------------------------

namespace {

// The content is not empty, so a response opened by an alias and truncated or overwritten shows up
// as a difference.
const char SOURCE_CONTENT[] = "the source, which no response may empty\r\n";

// GetShortPathNameA returns the size it needs when the buffer is too small, so a length of
// MAX_PATH or more is a failure, not a name. Where the volume has no short name, the call can give
// back the long path, which the caller compares with the source.
std::string ShortName(const std::string& path) {
    char name[MAX_PATH];
    const DWORD length = GetShortPathNameA(path.c_str(), name, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(name, length) : std::string();
}

// Swaps the case of ASCII letters and leaves other bytes alone, so bytes of a multibyte character
// outside those ranges are kept: "C:\Temp" becomes "c:\tEMP", the same file on a volume that
// ignores case.
std::string OtherCase(std::string path) {
    for (char& c : path)
        c = c >= 'a' && c <= 'z'   ? static_cast<char>(c - 'a' + 'A')
            : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                   : c;
    return path;
}

// Rewrites a drive path as its administrative share: "C:\dir\a.txt" becomes
// "\\localhost\C$\dir\a.txt". A path without a drive letter and colon gives an empty string, which
// CanLookAt then fails to open.
std::string AdminShare(const std::string& path) {
    if (path.size() < 3 || path[1] != ':')
        return "";
    return std::string("\\\\localhost\\") + path[0] + "$" + path.substr(2);
}

// Opens the file with no access rights and full sharing, so the test shows whether the path can be
// reached without getting in the way of other handles.
bool CanLookAt(const std::string& path) {
    HANDLE file =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace

void CheckSourceAliases(Context& context) {
    // The name has spaces and is far longer than eight characters, so a volume that makes 8.3
    // names must give it a short one that differs.
    const std::string source = context.scratch.priv + "\\Brackwater check source file.txt";
    const std::string link = context.scratch.priv + "\\source-by-a-hard-link.txt";
    WriteWholeFile(source, SOURCE_CONTENT);
    const bool linked = CreateHardLinkA(link.c_str(), source.c_str(), NULL) != FALSE;
    // Taken straight after the link call, before the calls below can replace the thread's last
    // error; it is used only if the link was not made.
    const std::string linkProblem = LastErrorText("CreateHardLinkA");
    const std::string shortName = ShortName(source);
    // The limit is read only for a row that is not available, so in the rows marked true it is
    // just a filler. The hard link is one of them: a link that cannot be made is a FAIL in the
    // loop below, not a SKIP.
    const struct {
        const char* what;
        std::string alias;
        bool available;
        Limit limit; // why it is not, where that is this host's limit
    } cases[] = {
        {"its 8.3 short name", shortName,          !shortName.empty() && shortName != source,
         Limit::NoShortNames                                                                                     },
        {"another case",       OtherCase(source),  true,                                      Limit::NoShortNames},
        {"a \\\\?\\ path",     "\\\\?\\" + source, true,                                      Limit::NoShortNames},
        {"a hard link",        link,               true,                                      Limit::NoShortNames},
        {"\\\\localhost\\C$",  AdminShare(source), CanLookAt(AdminShare(source)),
         Limit::NoAdminShare                                                                                     },
    };
    for (const auto& alias : cases) {
        const std::string name =
            std::string("response is the source by ") + alias.what + ": refused (32)";
        if (!alias.available) {
            context.report->Skip(name, alias.limit);
            continue;
        }
        if (alias.alias == link && !linked) {
            context.report->Fail(name, linkProblem);
            continue;
        }
        Request request;
        request.source = source;
        request.response = alias.alias;
        std::string problem = ExpectFailure(Run(context, request), ERROR_SHARING_VIOLATION);
        // The source is read again whatever the answer was, since a request could return the
        // expected code after it had already emptied the file. Both problems are reported when
        // both occur.
        std::string content;
        if (!ReadWholeFile(source, &content) || content != SOURCE_CONTENT)
            problem += (problem.empty() ? "" : "; ") + std::string("the source was changed");
        context.report->Judge(name, problem, "the source unchanged");
    }
}

// ---- Devices and pipes --------------------------------------------------------------------

namespace {

// CONIN$ can be opened only by a process attached to a console, even when its standard input is
// redirected.
bool HasConsole() {
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(input);
    return true;
}

// Builds the device path of the volume that Windows is on: the system directory
// "C:\Windows\system32" gives "\\.\C:". If the directory cannot be read, C is assumed.
std::string SystemVolume() {
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    return std::string("\\\\.\\") + (length > 0 ? system[0] : 'C') + ":";
}

} // namespace

void CheckDevices(Context& context) {
    const bool console = HasConsole();
    // The empty path stands for the system volume, whose name is known only at run time and is
    // filled in by the loop.
    const struct {
        const char* path;
        bool needsConsole;
    } devices[] = {
        {"NUL", false},
        {"CON", true },
        {"",    false}, // the system volume
    };
    for (const auto& device : devices) {
        const std::string path = *device.path ? device.path : SystemVolume();
        const std::string name = "devices: a probe of " + path + " refused (5)";
        if (device.needsConsole && !console) {
            context.report->Skip(name, Limit::NoConsole);
            continue;
        }
        Request request;
        // With copy off, the request only probes the path, so a refusal concerns the device itself
        // and not a source or a temporary file.
        request.copy = false;
        request.probe = path;
        context.report->Judge(name, ExpectFailure(Run(context, request), ERROR_ACCESS_DENIED));
    }
    // Comes before the console test below, which may return early, so the pipe checks are made on
    // a host without a console too.
    CheckPipeDevices(context);
    const std::string consoleSource = "devices: the console (CONIN$) as the source refused (5)";
    if (!console)
        return context.report->Skip(consoleSource, Limit::NoConsole);
    Request request;
    request.source = "CONIN$";
    context.report->Judge(consoleSource, ExpectFailure(Run(context, request), ERROR_ACCESS_DENIED));
}

// ---- Names ------------------------------------------------------------------------------------

namespace {

std::wstring ToWide(const std::string& text) {
    // The size includes the terminating NUL because the input length is -1; the resize drops it
    // again. Text that cannot be converted gives a size of 0, and the one-character buffer then
    // yields an empty string.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, NULL, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], size);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

// The characters beyond ASCII that the code page in force can write, each as its bytes.
std::vector<std::string> CodePageLetters() {
    // A mix of scripts, so that code pages of different regions each find something they can
    // write. Page 1252 takes the Latin letters but not the Cyrillic ones; page 932 writes the
    // Japanese ones as two bytes each.
    static const wchar_t candidates[] = L"\u00e4\u00f6\u00fc\u00df\u00e9\u00f1\u00e5\u00f8"
                                        L"\u0436\u044f\u03b1\u03b2\u65e5\u672c\u8a9e\uac00";
    std::vector<std::string> letters;
    for (const wchar_t* c = candidates; *c; ++c) {
        char bytes[8];
        BOOL defaulted = FALSE;
        // Without WC_NO_BEST_FIT_CHARS the system may put a look-alike in place of a letter, such
        // as a plain "a" for a Greek alpha. With it, a letter the page lacks sets defaulted and is
        // left out.
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c, 1, bytes,
                                               sizeof bytes, NULL, &defaulted);
        if (length > 0 && !defaulted && static_cast<unsigned char>(bytes[0]) >= 0x80)
            letters.push_back(std::string(bytes, static_cast<size_t>(length)));
    }
    return letters;
}

// Under parent, folders of letters (and ASCII to fill) until the path is exactly
// length bytes in the code page in force; empty when that cannot be made.
std::string LongFolder(const std::string& parent, size_t length,
                       const std::vector<std::string>& letters) {
    std::string path = parent;
    if (!CreateDirectoryA(parent.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        return "";
    size_t next = 0;
    while (path.size() < length) {
        // One byte is kept for the backslash, and a component is held to 100 bytes, well under the
        // usual limit of 255 characters. From a parent of 60 bytes to a length of 246, the first
        // component has 100 bytes (path 161) and the second 246 - 161 - 1 = 84, which lands on
        // 246.
        const size_t budget = std::min<size_t>(length - path.size() - 1, 100);
        std::string component;
        // Letters fill about half of the component, and one that would go over the budget is not
        // added, so no multibyte character is cut. The ASCII filler then makes up the exact byte
        // count. The index runs on between components, so later ones carry on through the list;
        // letters must not be empty.
        while (component.size() + letters[next % letters.size()].size() <= budget &&
               component.size() < budget / 2)
            component += letters[next++ % letters.size()];
        component.append(budget - component.size(), 'x');
        path += "\\" + component;
        const std::wstring wide = L"\\\\?\\" + ToWide(path);
        if (!CreateDirectoryW(wide.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
            return "";
    }
    return path;
}

const char LONG_FOLDER_CONTENT[] = "a copy into a long folder\n";

std::string LongCopyProblem(const Context& context, const std::string& folder) {
    const std::string source = context.scratch.priv + "\\names-source.txt";
    WriteWholeFile(source, LONG_FOLDER_CONTENT);
    Request request;
    request.temp = folder;
    request.source = source;
    const Answer answer = Run(context, request);
    if (!answer.finished || !answer.result)
        return Shown(answer);
    // The request names no response, so Run puts it in the scratch folder, and this is the file
    // read back.
    const std::string temp = ResponseTempName(context.scratch.priv + "\\response.txt");
    // The backslash is part of the comparison, so a sibling folder whose name merely begins the
    // same way does not match.
    if (temp.compare(0, folder.size() + 1, folder + "\\") != 0)
        return "the response names " + temp + ", not a file in the folder";
    if (GetFileAttributesW((L"\\\\?\\" + ToWide(temp)).c_str()) == INVALID_FILE_ATTRIBUTES)
        return "the file the response names does not exist: " + temp;
    // Existence was tested through the wide path; this reads the file through the name exactly as
    // the response gives it, which shows that the bytes reported lead to the copy.
    std::string content;
    if (!ReadWholeFile(temp, &content) || content != LONG_FOLDER_CONTENT)
        return "the file the response names is not the copy: " + temp;
    return "";
}

} // namespace

void CheckNames(Context& context) {
    const UINT codePage = GetACP();
    const std::vector<std::string> letters = CodePageLetters();
    const std::string name =
        "names: a non-ASCII temporary folder of MAX_PATH - 14 bytes (code page " +
        std::to_string(codePage) + ")";
    const std::string longer = "names: a temporary folder of MAX_PATH - 13 bytes refused (111)";
    // With MAX_PATH at 260 the limit is 246 bytes. A backslash and a name such as QRX1A2B.TMP add
    // 12, which makes 258, or 259 with the NUL. The test below leaves 20 bytes for the "\names-a"
    // part, 8 bytes, and at least one component under it.
    const size_t limit = MAX_PATH - 14;
    if (letters.empty() || context.scratch.priv.size() + 20 > limit) {
        context.report->SkipFor(name, "the code page in force writes no letter beyond ASCII, "
                                      "or the scratch folder's path is too long");
        return;
    }
    const std::string fitting = LongFolder(context.scratch.priv + "\\names-a", limit, letters);
    if (fitting.empty())
        context.report->Fail(name, LastErrorText("CreateDirectoryW"));
    else
        context.report->Judge(name, LongCopyProblem(context, fitting), "copied, the name in it");

    const std::string tooLong = LongFolder(context.scratch.priv + "\\names-b", limit + 1, letters);
    // The same length, 247 bytes, but all in ASCII, where bytes and characters agree. It is used
    // to ask the system's own GetTempFileNameA whether it refuses such a folder.
    const std::string plain = LongFolder(context.scratch.priv + "\\names-c", limit + 1, {"x"});
    char made[MAX_PATH + 16] = "";
    const bool systemChecks =
        !plain.empty() && GetTempFileNameA(plain.c_str(), "QRX", 0, made) == 0;
    // A system that does not check the length may have made a file, which is removed here. The
    // buffer starts empty, so nothing is deleted when no name was written.
    if (!systemChecks && made[0] != '\0')
        DeleteFileA(made);
    Request request;
    request.temp = tooLong;
    request.source = context.scratch.priv + "\\names-source.txt";
    std::string problem = ExpectFailure(Run(context, request), ERROR_BUFFER_OVERFLOW);
    // The expected refusal passes on any system. A different answer is a SKIP only where the
    // system's call was seen to let the length through, and a FAIL otherwise.
    if (!problem.empty() && !systemChecks)
        return context.report->Skip(longer, Limit::TempNameLength);
    if (problem.empty() && HoldsTempName(tooLong))
        problem = "a QRX*.TMP file was left";
    context.report->Judge(longer, problem);
}

} // namespace check
