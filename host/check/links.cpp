// SPDX-License-Identifier: MIT
// The checks of links that another account plants in a folder everyone may write: a
// junction, a mount point, symbolic links and a hard link, at and on the way to the
// response, the probe and the source. Each is refused, and what it leads to is unchanged.
#include "check.h"

#include <aclapi.h>
#include <winioctl.h>

#include <string.h>

namespace check {

namespace {

enum class LinkKind { Junction, MountPoint, FolderSymlink, FileSymlink, HardLink };

const char VICTIM_CONTENT[] = "the host's file, which no request through a link may touch\r\n";

// The reparse data of a junction or mount point (IO_REPARSE_TAG_MOUNT_POINT).
struct MountPointData {
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
    WCHAR names[MAX_PATH * 2 + 8];
};

} // namespace

bool MakeMountPoint(const std::string& link, const std::string& target) {
    if (!CreateDirectoryA(link.c_str(), NULL))
        return false;
    HANDLE folder = CreateFileA(link.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring substitute = L"\\??\\" + Wide(target);
    const std::wstring print = Wide(target);
    MountPointData data = {};
    data.tag = IO_REPARSE_TAG_MOUNT_POINT;
    data.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    data.printOffset = static_cast<WORD>(data.substituteLength + sizeof(WCHAR));
    data.printLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
    memcpy(data.names, substitute.c_str(), data.substituteLength);
    memcpy(data.names + substitute.size() + 1, print.c_str(), data.printLength);
    data.dataLength =
        static_cast<WORD>(4 * sizeof(WORD) + data.printOffset + data.printLength + sizeof(WCHAR));
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data, 8 + data.dataLength,
                                      NULL, 0, &returned, NULL);
    CloseHandle(folder);
    return made && (GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

bool MakeSymlink(const std::string& link, const std::string& target, bool folder) {
    const DWORD flags =
        (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Windows before the unprivileged flag refuses it (87): then without it.
    if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), flags) &&
        (GetLastError() != ERROR_INVALID_PARAMETER ||
         !CreateSymbolicLinkA(link.c_str(), target.c_str(),
                              flags & ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)))
        return false;
    const DWORD attributes = GetFileAttributesA(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The volume a path lies on, as \\?\Volume{...}\ gives it, without the \\?\.
std::string VolumeTarget(const std::string& path, std::string* rest) {
    char root[MAX_PATH], volume[MAX_PATH];
    if (!GetVolumePathNameA(path.c_str(), root, MAX_PATH) ||
        !GetVolumeNameForVolumeMountPointA(root, volume, MAX_PATH))
        return "";
    *rest = path.substr(strlen(root));
    return std::string(volume).substr(4);
}

// Whether this host lets a link of the kind be made at all (tried by the host itself).
bool CanMake(LinkKind kind, const Scratch& scratch) {
    const std::string probe = scratch.priv + "\\link-probe";
    const std::string target = scratch.priv + "\\link-probe-target.txt";
    WriteWholeFile(target, "");
    bool made = false;
    switch (kind) {
    case LinkKind::Junction:
    case LinkKind::MountPoint: made = MakeMountPoint(probe, scratch.victims); break;
    case LinkKind::FolderSymlink:
    case LinkKind::FileSymlink: made = MakeSymlink(probe, target, false); break;
    case LinkKind::HardLink: made = CreateHardLinkA(probe.c_str(), target.c_str(), NULL); break;
    }
    RemoveDirectoryA(probe.c_str());
    DeleteFileA(probe.c_str());
    DeleteFileA(target.c_str());
    return made;
}

// Gives a link the host made to the account, as if the account had made it (needs the
// restore privilege, which administrators hold).
bool GiveToAccount(const std::string& path, PSID account) {
    HANDLE process = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &process))
        return false;
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool given = LookupPrivilegeValueA(NULL, SE_RESTORE_NAME, &privileges.Privileges[0].Luid) &&
                 AdjustTokenPrivileges(process, FALSE, &privileges, 0, NULL, NULL) &&
                 GetLastError() == ERROR_SUCCESS;
    if (given) {
        HANDLE link = CreateFileA(path.c_str(), WRITE_OWNER, 0, NULL, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        given = link != INVALID_HANDLE_VALUE &&
                SetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, account, NULL,
                                NULL, NULL) == ERROR_SUCCESS;
        if (link != INVALID_HANDLE_VALUE)
            CloseHandle(link);
    }
    privileges.Privileges[0].Attributes = 0;
    AdjustTokenPrivileges(process, FALSE, &privileges, 0, NULL, NULL);
    CloseHandle(process);
    return given;
}

enum class Role { Response, Probe, Source };

const char* RoleName(Role role) {
    switch (role) {
    case Role::Response: return "response";
    case Role::Probe: return "probe";
    default: return "source";
    }
}

const char* KindName(LinkKind kind) {
    switch (kind) {
    case LinkKind::Junction: return "a junction on the way to";
    case LinkKind::MountPoint: return "a mount point on the way to";
    case LinkKind::FolderSymlink: return "a folder's symbolic link on the way to";
    case LinkKind::FileSymlink: return "a symbolic link at";
    default: return "a hard link at";
    }
}

bool IsFolderLink(LinkKind kind) {
    return kind == LinkKind::Junction || kind == LinkKind::MountPoint ||
           kind == LinkKind::FolderSymlink;
}

// Plants the link as whoever the planter is now (the account impersonated, or the host);
// the path that the request is to be given, or empty.
std::string Plant(LinkKind kind, const std::string& link, const std::string& victims,
                  const std::string& victimName) {
    const std::string victim = victims + "\\" + victimName;
    std::string rest;
    switch (kind) {
    case LinkKind::Junction: return MakeMountPoint(link, victims) ? link + "\\" + victimName : "";
    case LinkKind::MountPoint: {
        const std::string volume = VolumeTarget(victims, &rest);
        return !volume.empty() && MakeMountPoint(link, volume)
                   ? link + "\\" + rest + "\\" + victimName
                   : "";
    }
    case LinkKind::FolderSymlink:
        return MakeSymlink(link, victims, true) ? link + "\\" + victimName : "";
    case LinkKind::FileSymlink: return MakeSymlink(link, victim, false) ? link : "";
    default: return CreateHardLinkA(link.c_str(), victim.c_str(), NULL) ? link : "";
    }
}

struct Planted {
    std::string path;    // what the request is given
    std::string planter; // who made the link
    std::string problem;
};

Planted PlantAsAccount(const Context& context, LinkKind kind, const std::string& link,
                       const std::string& victims, const std::string& victimName,
                       bool accountUsable) {
    Planted planted;
    DWORD accountError = ERROR_SUCCESS;
    if (accountUsable) {
        const ActingAs acting(context.account, LOGON32_LOGON_NETWORK);
        if (!acting.ok()) {
            planted.problem = "the account's logon: error " + std::to_string(acting.error());
            return planted;
        }
        planted.path = Plant(kind, link, victims, victimName);
        accountError = GetLastError();
        planted.problem = LastErrorText("making the link as the account");
    }
    if (!planted.path.empty()) {
        planted.planter = "planted by the temporary account";
        return planted;
    }
    // A symbolic link that the account may not make: made by the host and given to it.
    const bool symlink = kind == LinkKind::FolderSymlink || kind == LinkKind::FileSymlink;
    if (accountUsable && !(symlink && accountError == ERROR_PRIVILEGE_NOT_HELD))
        return planted;
    planted.path = Plant(kind, link, victims, victimName);
    if (planted.path.empty()) {
        planted.problem = LastErrorText("making the link");
        return planted;
    }
    if (accountUsable && !GiveToAccount(link, context.account.sid.get())) {
        planted.problem = LastErrorText("giving the link to the account");
        planted.path.clear();
        return planted;
    }
    planted.planter = accountUsable ? "made by the host, owned by the temporary account"
                                    : "planted by the host (a second link is refused whoever "
                                      "made it)";
    return planted;
}

// The files that links lead to: the host's, in a folder of its own that the account may not
// enter but may pass through, with the attributes' access that a hard link takes.
bool MakeVictims(const Context& context, const std::string& victims) {
    Sid host, administrators, system;
    ProcessSid(&host);
    WellKnown(WinBuiltinAdministratorsSid, &administrators);
    WellKnown(WinLocalSystemSid, &system);
    const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<Grant> grants = {
        {host.get(),           FILE_ALL_ACCESS, inherited},
        {administrators.get(), FILE_ALL_ACCESS, inherited},
        {system.get(),         FILE_ALL_ACCESS, inherited},
    };
    if (context.account.made)
        grants.push_back({context.account.sid.get(),
                          FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                          OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE});
    return MakeFolder(victims, grants);
}

std::string RunThrough(const Context& context, Role role, const std::string& path,
                       const std::string& victim) {
    Request request;
    request.source = context.scratch.priv + "\\links-source.txt";
    WriteWholeFile(request.source, "content\n");
    switch (role) {
    case Role::Response: request.response = path; break;
    case Role::Probe:
        request.copy = false;
        request.probe = path;
        break;
    case Role::Source: request.source = path; break;
    }
    std::string problem = ExpectFailure(Run(context, request), ERROR_ACCESS_DENIED);
    std::string content;
    if (!ReadWholeFile(victim, &content) || content != VICTIM_CONTENT)
        problem += (problem.empty() ? "" : "; ") + std::string("the file it leads to changed");
    return problem;
}

} // namespace

void CheckSharedFolders(Context& context) {
    const LinkKind kinds[] = {LinkKind::Junction, LinkKind::MountPoint, LinkKind::FolderSymlink,
                              LinkKind::FileSymlink, LinkKind::HardLink};
    const Role roles[] = {Role::Response, Role::Probe, Role::Source};
    const std::string victims = context.scratch.root + "\\victims";
    const bool victimsMade = MakeVictims(context, victims);
    const bool accountMade = context.account.made;
    const bool accountUsable = accountMade && LogonIsReal(&context.account);
    int serial = 0;
    for (const LinkKind kind : kinds) {
        const bool possible = CanMake(kind, context.scratch);
        for (const Role role : roles) {
            // A hard link to the source is the same file with the same access list: the
            // request reads it with its own rights, so the driver reads it as any other name.
            if (kind == LinkKind::HardLink && role == Role::Source)
                continue;
            const std::string name = std::string("shared folders: ") + KindName(kind) + " the " +
                                     RoleName(role) + " path refused (5), its target unchanged";
            if (!possible) {
                context.report->Skip(name, IsFolderLink(kind) && kind != LinkKind::FolderSymlink
                                               ? Limit::NoJunctions
                                               : Limit::NoSymlinks);
                continue;
            }
            if (!accountUsable && kind != LinkKind::HardLink) {
                context.report->Skip(name, accountMade ? Limit::LogonStub : Limit::NoTempAccount,
                                     context.account.problem);
                continue;
            }
            const std::string victimName = "victim-" + std::to_string(++serial) + ".txt";
            const std::string victim = victims + "\\" + victimName;
            if (!victimsMade || !WriteWholeFile(victim, VICTIM_CONTENT)) {
                context.report->Fail(name, LastErrorText("the file the link leads to"));
                continue;
            }
            const std::string link = context.scratch.shared + "\\link-" + std::to_string(serial);
            const Planted planted =
                PlantAsAccount(context, kind, link, victims, victimName, accountUsable);
            if (planted.path.empty()) {
                context.report->Fail(name, planted.problem);
                continue;
            }
            context.report->Judge(name, RunThrough(context, role, planted.path, victim),
                                  planted.planter);
        }
    }
}

} // namespace check
