// SPDX-License-Identifier: MIT
// The check of the temporary file a copy makes: its DACL and owner on this volume and on
// ReFS, and a volume that keeps no security refused.
#include "check.h"

#include <string.h>

namespace check {

// Runs copy requests through the driver and judges the temporary file that each leaves, or the
// refusal it should meet. CheckTemporaryFile takes the scratch folder's volume first, then a ReFS
// one, then a FAT or exFAT one, and a volume that is not to be had is reported as a skip. A
// request and its file are linked by the response, whose first line is the temporary file's path.
// Problems travel as text from the helpers to the report, and an empty text means that nothing was
// found wrong.
std::string ResponseTempName(const std::string& responsePath) {
    std::string response;
    if (!ReadWholeFile(responsePath, &response))
        return "";
    // Without a line end, find_first_of gives npos and the whole text is the name.
    // "E:\a.TMP\r\nnext" gives "E:\a.TMP".
    return response.substr(0, response.find_first_of("\r\n"));
}

namespace {

std::string FileSystemOf(const std::string& folder) {
    char full[MAX_PATH];
    if (GetFullPathNameA(folder.c_str(), MAX_PATH, full, NULL) == 0)
        return "";
    char root[MAX_PATH];
    char name[MAX_PATH + 1] = "";
    // The volume is asked for by its mount point, so a folder on a volume mounted inside another
    // one gives the inner volume's system.
    if (!GetVolumePathNameA(full, root, MAX_PATH) ||
        !GetVolumeInformationA(root, NULL, 0, NULL, NULL, NULL, name, sizeof name))
        return "";
    return name;
}

// A copy of the check's own source into folder, as the account; the problem with the
// temporary file's security, or empty.
std::string PrivateCopyProblem(const Context& context, const std::string& folder,
                               const Account& account, PSID requestSid) {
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
    // A request that failed or did not finish is itself the problem, and the response is not
    // looked at.
    if (!answer.finished || !answer.result)
        return Shown(answer);
    const std::string temp = ResponseTempName(response);
    if (temp.empty() || !Exists(temp))
        return "the response names no temporary file: " + temp;
    return DaclProblem(temp, requestSid, host.get());
}

void CheckPrivateCopy(Context& context, const std::string& name, const std::string& folder) {
    Sid host;
    ProcessSid(&host);
    if (!KeepsFileSecurity(folder))
        return context.report->Skip(name, Limit::NoFileSecurity);
    // The default Account names no user, so the request runs as the host, and the host's SID is
    // passed as the request's account too.
    context.report->Judge(name, PrivateCopyProblem(context, folder, Account(), host.get()),
                          "protected; the host's account alone, as owner and in the DACL");
}

bool IsFat(const std::string& system) {
    // "FAT" and "FAT32" pass by their first three letters; "exFAT" does not start with them and
    // needs its own test.
    return system.compare(0, 3, "FAT") == 0 || system == "exFAT";
}

bool IsRefs(const std::string& system) {
    return system == "ReFS";
}

// The folder given, else the root of the first local volume of the kind; empty when none.
std::string VolumeFolder(const std::string& given, bool (*isKind)(const std::string&)) {
    // A given folder is returned without a look at its file system, so both callers test that
    // themselves.
    if (!given.empty())
        return given;
    char drives[512];
    const DWORD length = GetLogicalDriveStringsA(sizeof drives, drives);
    // A length of at least the buffer's size is the size needed, and the buffer then holds no list
    // to walk.
    if (length == 0 || length >= sizeof drives)
        return "";
    // The list is strings end to end, closed by an empty one: from "C:\" the step is 3 + 1
    // characters to the next root.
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
    // The source stands in the scratch folder, so the temporary folder is the request's only path
    // on the FAT volume.
    const std::string source = context.scratch.priv + "\\fat-source.txt";
    WriteWholeFile(source, "content\n");
    Request request;
    request.temp = folder;
    request.source = source;
    std::string problem = ExpectFailure(Run(context, request), ERROR_NOT_SUPPORTED);
    // Leftovers are looked for only after the expected refusal, so an earlier problem is not
    // overwritten.
    if (problem.empty() && HoldsTempName(folder))
        problem = "a QRX*.TMP file was left in " + folder;
    context.report->Judge(name, problem, "on " + system);
}

} // namespace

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
    // Where the volume keeps security the file's DACL and owner are judged against accountSid;
    // elsewhere it is enough that the request succeeds.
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

bool HoldsTempName(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\QRX*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    // One match answers the question, so the search is closed without going on to further names.
    FindClose(search);
    return true;
}

} // namespace check
