// SPDX-License-Identifier: MIT
/*
 * The Windows file rules (rules.h): what the system's calls leave to their
 * caller here, and what the Linux layer does inside its CreateFileA. Every
 * path may have been prepared by another account: a link that it planted is
 * not followed, a file with a hard link that it owns is not written, and a
 * private file is its owner's alone from the moment it exists. The driver,
 * the stand-in TavCommon.dll and tavres.exe all open their paths through here.
 */
#include "rules.h"

#include <aclapi.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* The account of a token, or the owner of a file: any SID fits. */
union AnySid {
    SID sid;
    BYTE bytes[SECURITY_MAX_SID_SIZE];
};

union TokenAccount {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

/* Reads the token's account and closes the token; a failed read keeps its own reason. */
DWORD AccountOf(HANDLE token, TokenAccount* account) {
    DWORD size = 0;
    const BOOL known = GetTokenInformation(token, TokenUser, account, sizeof *account, &size);
    const DWORD error = known ? ERROR_SUCCESS : GetLastError();
    CloseHandle(token);
    return error;
}

DWORD HostAccount(TokenAccount* account) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return GetLastError();
    return AccountOf(token, account);
}

/* The account the request runs as: the thread's token, or the process's where it has none. */
DWORD RequestAccount(TokenAccount* account) {
    HANDLE token = NULL;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return AccountOf(token, account);
    const DWORD error = GetLastError();
    return error == ERROR_NO_TOKEN ? HostAccount(account) : error;
}

const DWORD LOOK_FLAGS =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

/* The owner of an open file or folder; the handle needs READ_CONTROL. */
DWORD ReadOwner(HANDLE handle, AnySid* owner) {
    PSID sid = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, NULL,
                                  NULL, NULL, &descriptor);
    if (error == ERROR_SUCCESS && !CopySid(sizeof *owner, owner, sid))
        error = GetLastError();
    LocalFree(descriptor);
    return error;
}

/* The owner of what stands at a path, not following a link there. */
DWORD OwnerAt(const WCHAR* path, AnySid* owner) {
    HANDLE handle =
        CreateFileW(path, READ_CONTROL, SHARE_ALL, NULL, OPEN_EXISTING, LOOK_FLAGS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    const DWORD error = ReadOwner(handle, owner);
    CloseHandle(handle);
    return error;
}

/* The folder part of a path: everything before its last backslash, the root kept whole. */
void FolderOf(const WCHAR* path, WCHAR* folder, size_t size) {
    wcsncpy(folder, path, size - 1);
    folder[size - 1] = L'\0';
    WCHAR* last = wcsrchr(folder, L'\\');
    if (last == NULL)
        return;
    if (last > folder && last[-1] == L':')
        last[1] = L'\0'; /* "C:\" stays a root */
    else
        last[0] = L'\0';
}

/*
 * Whether an entry's owner is one whose links may be followed: the request's
 * account, the owner of the folder that holds the entry, the system, or the
 * administrators (who may take any file anyway).
 */
DWORD JudgeOwner(const AnySid& owner, const WCHAR* entryPath) {
    if (IsWellKnownSid(const_cast<SID*>(&owner.sid), WinLocalSystemSid) ||
        IsWellKnownSid(const_cast<SID*>(&owner.sid), WinBuiltinAdministratorsSid))
        return ERROR_SUCCESS;
    TokenAccount request;
    DWORD error = RequestAccount(&request);
    if (error != ERROR_SUCCESS)
        return error;
    if (EqualSid(const_cast<SID*>(&owner.sid), request.user.User.Sid))
        return ERROR_SUCCESS;
    WCHAR folder[2 * MAX_PATH];
    FolderOf(entryPath, folder, sizeof folder / sizeof folder[0]);
    AnySid folderOwner;
    error = OwnerAt(folder, &folderOwner);
    if (error != ERROR_SUCCESS)
        return error;
    return EqualSid(const_cast<SID*>(&owner.sid), &folderOwner.sid) ? ERROR_SUCCESS
                                                                    : ERROR_ACCESS_DENIED;
}

/* A name surrogate: a symbolic link, a junction or a mount point, as the tag says. */
DWORD IsNameSurrogate(HANDLE handle, BOOL* surrogate) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return GetLastError();
    *surrogate = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                 IsReparseTagNameSurrogate(tag.ReparseTag);
    return ERROR_SUCCESS;
}

/*
 * The narrow path as the wide functions take it, converted once, in the code
 * page that the narrow file functions use (OEM after SetFileApisToOEM).
 */
DWORD Widened(const char* path, WCHAR* wide, int size) {
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, path, -1, wide, size) == 0)
        return GetLastError();
    return ERROR_SUCCESS;
}

/*
 * The final path that a file opened by path has when nothing on the way was
 * redirected: the full path in the "\\?\" form that GetFinalPathNameByHandleW
 * gives.
 */
DWORD FinalForm(const WCHAR* name, WCHAR* expected, DWORD size) {
    const WCHAR* prefix = L"\\\\?\\";
    if (wcsncmp(name, L"\\\\?\\", 4) == 0 || wcsncmp(name, L"\\\\.\\", 4) == 0)
        name += 4;
    else if (wcsncmp(name, L"\\\\", 2) == 0) {
        prefix = L"\\\\?\\UNC\\";
        name += 2;
    }
    if (wcslen(prefix) + wcslen(name) >= size)
        return ERROR_FILENAME_EXCED_RANGE;
    wcscpy(expected, prefix);
    wcscat(expected, name);
    return ERROR_SUCCESS;
}

DWORD FullPath(const WCHAR* path, WCHAR* full, DWORD size) {
    const DWORD length = GetFullPathNameW(path, size, full, NULL);
    if (length == 0)
        return GetLastError();
    return length < size ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

bool SamePath(const WCHAR* one, const WCHAR* other) {
    return CompareStringOrdinal(one, -1, other, -1, TRUE) == CSTR_EQUAL;
}

bool SameInEveryCase(const WCHAR* one, const WCHAR* other) {
    return CompareStringOrdinal(one, -1, other, -1, FALSE) == CSTR_EQUAL;
}

/* Where the first component after the path's root starts ("C:\", "\\server\share\"). */
size_t RootLength(const WCHAR* path) {
    size_t start = 0;
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0)
        start = 8;
    else if (wcsncmp(path, L"\\\\?\\", 4) == 0 || wcsncmp(path, L"\\\\.\\", 4) == 0)
        return wcslen(path) >= 7 && path[5] == L':' ? 7 : 4;
    else if (wcsncmp(path, L"\\\\", 2) == 0)
        start = 2;
    else
        return wcslen(path) >= 3 && path[1] == L':' ? 3 : 0;
    /* A share's root is its server and share names. */
    const WCHAR* share = wcschr(path + start, L'\\');
    const WCHAR* end = share != NULL ? wcschr(share + 1, L'\\') : NULL;
    return end != NULL ? static_cast<size_t>(end - path) + 1 : wcslen(path);
}

/*
 * Walks the named path from its root: each component that is a name
 * surrogate must have a trusted owner. Where a link is needed to explain a
 * redirection, one that shows no link at all (a drive made by subst, Wine's
 * Unix symlinks) cannot be judged and is refused.
 */
DWORD JudgeEachComponent(const WCHAR* full, bool linkNeeded) {
    WCHAR prefix[2 * MAX_PATH];
    const size_t length = wcslen(full);
    if (length >= sizeof prefix / sizeof prefix[0])
        return ERROR_FILENAME_EXCED_RANGE;
    int links = 0;
    for (size_t end = RootLength(full); end <= length; ++end) {
        if (end < length && full[end] != L'\\')
            continue;
        if (end == 0 || full[end - 1] == L'\\')
            continue;
        wcsncpy(prefix, full, end);
        prefix[end] = L'\0';
        HANDLE component = CreateFileW(prefix, FILE_READ_ATTRIBUTES | READ_CONTROL, SHARE_ALL, NULL,
                                       OPEN_EXISTING, LOOK_FLAGS, NULL);
        if (component == INVALID_HANDLE_VALUE)
            return GetLastError();
        BOOL surrogate = FALSE;
        AnySid owner;
        DWORD error = IsNameSurrogate(component, &surrogate);
        if (error == ERROR_SUCCESS && surrogate)
            error = ReadOwner(component, &owner);
        CloseHandle(component);
        if (error == ERROR_SUCCESS && surrogate)
            error = JudgeOwner(owner, prefix);
        if (error != ERROR_SUCCESS)
            return error;
        links += surrogate ? 1 : 0;
    }
    return links > 0 || !linkNeeded ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

/*
 * The file system redirection of a 32-bit process under WOW64: a path in
 * System32 opens the same path in SysWOW64, as documented, and so is no
 * redirection of another account's. Folders that are not redirected keep
 * their System32 path, which compares equal already.
 */
bool RedirectedFromSystem32(const WCHAR* final, const WCHAR* expected) {
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64)
        return false;
    WCHAR system[MAX_PATH], redirected[MAX_PATH], systemForm[2 * MAX_PATH],
        redirectedForm[2 * MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    const UINT redirectedLength = GetSystemWow64DirectoryW(redirected, MAX_PATH);
    if (systemLength == 0 || systemLength >= MAX_PATH || redirectedLength == 0 ||
        redirectedLength >= MAX_PATH ||
        FinalForm(system, systemForm, sizeof systemForm / sizeof systemForm[0]) != ERROR_SUCCESS ||
        FinalForm(redirected, redirectedForm, sizeof redirectedForm / sizeof redirectedForm[0]) !=
            ERROR_SUCCESS)
        return false;
    const size_t systemSize = wcslen(systemForm), redirectedSize = wcslen(redirectedForm);
    return _wcsnicmp(expected, systemForm, systemSize) == 0 && expected[systemSize] == L'\\' &&
           _wcsnicmp(final, redirectedForm, redirectedSize) == 0 &&
           final[redirectedSize] == L'\\' &&
           SamePath(final + redirectedSize, expected + systemSize);
}

/*
 * The walk by name ends where the handle is: the path walked, followed as
 * the open followed it, must reach the very file that was opened
 * (FILE_ID_INFO where the volume gives it). A link swapped between the open
 * and the walk makes the walk reach another file, and is refused.
 */
DWORD JudgeReachedTheSameFile(HANDLE file, const WCHAR* walked) {
    HANDLE reached = CreateFileW(walked, FILE_READ_ATTRIBUTES, SHARE_ALL, NULL, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | IDENTIFICATION_ONLY, NULL);
    if (reached == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD error = ERROR_SUCCESS;
    const BOOL same = IsSameFile(file, reached, &error);
    CloseHandle(reached);
    if (error != ERROR_SUCCESS)
        return error;
    return same ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

/* A file that the system gives no final path and no identity is no file on a file system. */
DWORD FinalPath(HANDLE file, WCHAR* final, DWORD size) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, final, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0)
        return GetLastError() == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : GetLastError();
    return length < size ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

/* Whether a full path names a pipe of a server ("\\server\pipe\...", "\\?\UNC\server\pipe\..."). */
bool IsPipeShare(const char* full, size_t serverStart) {
    const char* share = strchr(full + serverStart, '\\');
    return share != NULL && _strnicmp(share + 1, "pipe", 4) == 0 &&
           (share[5] == '\\' || share[5] == '\0');
}

bool IsDriveRoot(const char* name) {
    return ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
           name[1] == ':' && name[2] == '\\';
}

/* The object namespace's prefix, "\\??\\" (escaped: no trigraph). */
const char OBJECT_NAMESPACE[] = "\\\?\?\\";

/* A file id of all zeros (none kept) or all ones (none to be had) identifies nothing. */
bool IsKnownId(const FILE_ID_128& id) {
    bool zeros = true, ones = true;
    for (BYTE byte : id.Identifier) {
        zeros = zeros && byte == 0x00;
        ones = ones && byte == 0xFF;
    }
    return !zeros && !ones;
}

} // namespace

DWORD CheckFileSystemPath(const char* path, char* fullPath, DWORD size) {
    if (path == NULL)
        return ERROR_PATH_NOT_FOUND;
    const DWORD length = GetFullPathNameA(path, size, fullPath, NULL);
    if (length == 0)
        return GetLastError();
    if (length >= size)
        return ERROR_FILENAME_EXCED_RANGE;
    /*
     * The system's object namespace in any place: "\??\pipe\NAME" becomes
     * "C:\??\pipe\NAME" here, while CreateFileA opens the pipe. "??" is no
     * file name, so a component of that name is refused wherever it stands.
     */
    if (strncmp(path, OBJECT_NAMESPACE, 4) == 0 || strncmp(path, "/?\?/", 4) == 0 ||
        strstr(fullPath, OBJECT_NAMESPACE) != NULL)
        return ERROR_ACCESS_DENIED;
    if (IsDriveRoot(fullPath))
        return ERROR_SUCCESS;
    const bool device =
        strncmp(fullPath, "\\\\.\\", 4) == 0 || strncmp(fullPath, "\\\\?\\", 4) == 0;
    if (device && IsDriveRoot(fullPath + 4))
        return ERROR_SUCCESS;
    if (device && _strnicmp(fullPath + 4, "UNC\\", 4) == 0)
        return IsPipeShare(fullPath, 8) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    if (!device && strncmp(fullPath, "\\\\", 2) == 0)
        return IsPipeShare(fullPath, 2) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    return ERROR_ACCESS_DENIED;
}

DWORD JudgeLinkAtEnd(HANDLE opened, DWORD type, const char* path, BOOL* followIt) {
    *followIt = FALSE;
    if (type != FILE_TYPE_DISK)
        return ERROR_SUCCESS;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag))
        return GetLastError();
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return ERROR_SUCCESS;
    /* A reparse point that is no link (a file of a filter driver) is the file: opened as usual. */
    *followIt = TRUE;
    if (!IsReparseTagNameSurrogate(tag.ReparseTag))
        return ERROR_SUCCESS;
    DWORD error = ERROR_SUCCESS;
    WCHAR wide[2 * MAX_PATH], full[2 * MAX_PATH];
    error = Widened(path, wide, sizeof wide / sizeof wide[0]);
    if (error == ERROR_SUCCESS)
        error = FullPath(wide, full, sizeof full / sizeof full[0]);
    HANDLE control = ReOpenFile(opened, READ_CONTROL, SHARE_ALL,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (error == ERROR_SUCCESS && control == INVALID_HANDLE_VALUE)
        error = GetLastError();
    AnySid owner;
    if (error == ERROR_SUCCESS)
        error = ReadOwner(control, &owner);
    if (control != INVALID_HANDLE_VALUE)
        CloseHandle(control);
    return error == ERROR_SUCCESS ? JudgeOwner(owner, full) : error;
}

DWORD JudgeFoldersOnTheWay(HANDLE file, const char* path) {
    WCHAR wide[2 * MAX_PATH], full[2 * MAX_PATH], expected[2 * MAX_PATH], final[2 * MAX_PATH];
    const DWORD size = sizeof final / sizeof final[0];
    DWORD error = Widened(path, wide, size);
    if (error == ERROR_SUCCESS)
        error = FinalPath(file, final, size);
    if (error == ERROR_SUCCESS)
        error = FullPath(wide, full, size);
    if (error == ERROR_SUCCESS)
        error = FinalForm(full, expected, size);
    if (error != ERROR_SUCCESS || SameInEveryCase(final, expected))
        return error;
    /*
     * Only the case differs: the same names in a folder that ignores case, but
     * perhaps another entry, a link, in one that keeps it. Each link on the
     * way is judged; none is needed.
     */
    if (SamePath(final, expected)) {
        error = JudgeEachComponent(expected, false);
        return error == ERROR_SUCCESS ? JudgeReachedTheSameFile(file, expected) : error;
    }
    if (RedirectedFromSystem32(final, expected))
        return ERROR_SUCCESS;
    /* Short names on the way are no redirection: the long form is what the system gives. */
    WCHAR longer[2 * MAX_PATH];
    const DWORD longLength = GetLongPathNameW(full, longer, size);
    if (longLength > 0 && longLength < size && FinalForm(longer, expected, size) == ERROR_SUCCESS &&
        SamePath(final, expected))
        return ERROR_SUCCESS;
    error = JudgeEachComponent(expected, true);
    return error == ERROR_SUCCESS ? JudgeReachedTheSameFile(file, expected) : error;
}

DWORD JudgeFileForWriting(HANDLE file, const char* path) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information))
        return GetLastError();
    /*
     * A second name says nothing of who made it: anyone who may create
     * entries can link a file of the request's account, or of the system,
     * into a folder. Its owner is no answer, so such a file is not written.
     */
    if (information.nNumberOfLinks > 1)
        return ERROR_ACCESS_DENIED;
    return JudgeFoldersOnTheWay(file, path);
}

/*
 * A handle that the rules let through is a disk file already (a pipe or a
 * device cannot pass the folders' judgement): one query tells a folder.
 */
DWORD CheckPlainDiskFile(HANDLE file) {
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return ERROR_ACCESS_DENIED; /* a volume or a drive: no file of a file system */
    return standard.Directory ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

BOOL IsSameFile(HANDLE first, HANDLE second, DWORD* error) {
    *error = ERROR_SUCCESS;
    FILE_ID_INFO firstId, secondId;
    if (GetFileInformationByHandleEx(first, FileIdInfo, &firstId, sizeof firstId) &&
        GetFileInformationByHandleEx(second, FileIdInfo, &secondId, sizeof secondId) &&
        IsKnownId(firstId.FileId) && IsKnownId(secondId.FileId)) {
        return firstId.VolumeSerialNumber == secondId.VolumeSerialNumber &&
               memcmp(&firstId.FileId, &secondId.FileId, sizeof firstId.FileId) == 0;
    }
    /* Volumes before Windows 8's file ids: the serial and the 64-bit index. */
    BY_HANDLE_FILE_INFORMATION one, other;
    if (!GetFileInformationByHandle(first, &one) || !GetFileInformationByHandle(second, &other)) {
        *error = GetLastError();
        return FALSE;
    }
    if ((one.nFileIndexHigh == 0 && one.nFileIndexLow == 0) ||
        (other.nFileIndexHigh == 0 && other.nFileIndexLow == 0)) {
        *error = ERROR_NOT_SUPPORTED; /* a volume that gives no identity cannot be compared */
        return FALSE;
    }
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

namespace {

const DWORD PRIVATE_ACCESS = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;

/* The temporary file's security: owned by the request's account, readable by it and the host. */
struct PrivateSecurity {
    SECURITY_DESCRIPTOR descriptor;
    TokenAccount request;
    TokenAccount host;
    union {
        ACL acl;
        BYTE bytes[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    } dacl;
};

DWORD BuildPrivateSecurity(PrivateSecurity* security) {
    DWORD error = RequestAccount(&security->request);
    if (error == ERROR_SUCCESS)
        error = HostAccount(&security->host);
    if (error != ERROR_SUCCESS)
        return error;
    PSID request = security->request.user.User.Sid;
    PSID host = security->host.user.User.Sid;
    ACL* acl = &security->dacl.acl;
    if (!InitializeAcl(acl, sizeof security->dacl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, PRIVATE_ACCESS, request) ||
        (!EqualSid(request, host) && !AddAccessAllowedAce(acl, ACL_REVISION, PRIVATE_ACCESS, host)))
        return GetLastError();
    if (!InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&security->descriptor, request, FALSE) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return GetLastError();
    return ERROR_SUCCESS;
}

/* The temporary file is written and may go again through its handle; no one else opens it. */
const DWORD PRIVATE_FILE_ACCESS = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
const DWORD PRIVATE_FILE_FLAGS =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY;

} // namespace

HANDLE CreatePrivateFile(const char* name, DWORD* error) {
    PrivateSecurity security;
    *error = BuildPrivateSecurity(&security);
    if (*error != ERROR_SUCCESS)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &security.descriptor, FALSE};
    HANDLE file = CreateFileA(name, PRIVATE_FILE_ACCESS, 0, &attributes, CREATE_NEW,
                              PRIVATE_FILE_FLAGS, NULL);
    *error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return file;
}

DWORD CheckPersistentAcls(HANDLE file) {
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(file, NULL, 0, NULL, NULL, &flags, NULL, 0))
        return GetLastError();
    return (flags & FILE_PERSISTENT_ACLS) != 0 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

DWORD RemoveByHandle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition))
        return GetLastError();
    return ERROR_SUCCESS;
}

namespace {

HANDLE CreateFileWith(const OpenCall& call) {
    return CreateFileA(call.path, call.access, call.shareMode, call.security, call.disposition,
                       call.flags, NULL);
}

/*
 * A handle is judged whatever its type: a disk file by the rules for its
 * use, anything else by the folders on the way to it, which a pipe or a
 * device cannot show and so fails. A type that cannot be told is a failure.
 */
DWORD JudgeOpened(HANDLE file, DWORD type, const char* path, int forWriting) {
    if (type == FILE_TYPE_UNKNOWN)
        return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
    if (type == FILE_TYPE_DISK && forWriting)
        return JudgeFileForWriting(file, path);
    return JudgeFoldersOnTheWay(file, path);
}

} // namespace

/* Refusals are ERROR_ACCESS_DENIED, as for an open that the system refuses. */
HANDLE OpenByRules(const OpenCall& call, int forWriting, BOOL* existed) {
    HANDLE file = CreateFileWith(call);
    *existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (file == INVALID_HANDLE_VALUE)
        return file;
    /* The type asked once for each handle: each question is a query of the system's. */
    DWORD type = GetFileType(file);
    BOOL followIt = FALSE;
    DWORD error = JudgeLinkAtEnd(file, type, call.path, &followIt);
    if (error == ERROR_SUCCESS && followIt) {
        CloseHandle(file);
        OpenCall following = call;
        following.flags &= ~(DWORD)FILE_FLAG_OPEN_REPARSE_POINT;
        file = CreateFileWith(following);
        *existed = GetLastError() == ERROR_ALREADY_EXISTS;
        if (file == INVALID_HANDLE_VALUE)
            return file;
        type = GetFileType(file);
    }
    if (error == ERROR_SUCCESS)
        error = JudgeOpened(file, type, call.path, forWriting);
    if (error == ERROR_SUCCESS)
        return file;
    /* A file that this open made and the rules refuse goes again, through its handle. */
    if (!*existed && (call.disposition == OPEN_ALWAYS || call.disposition == CREATE_NEW))
        RemoveByHandle(file);
    CloseHandle(file);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

DWORD CheckedPath(const char* path) {
    char fullPath[3 * MAX_PATH];
    return CheckFileSystemPath(path, fullPath, sizeof fullPath);
}

DWORD JudgeOwnerOfFile(HANDLE file, const char* path) {
    AnySid owner;
    WCHAR wide[2 * MAX_PATH], full[2 * MAX_PATH];
    DWORD error = ReadOwner(file, &owner);
    if (error == ERROR_SUCCESS)
        error = Widened(path, wide, sizeof wide / sizeof wide[0]);
    if (error == ERROR_SUCCESS)
        error = FullPath(wide, full, sizeof full / sizeof full[0]);
    return error == ERROR_SUCCESS ? JudgeOwner(owner, full) : error;
}

namespace {

/* A log's access, as the Linux log's mode 0600: the host's account, the administrators and
 * the system, and no one else; nothing inherited. */
struct LogSecurity {
    SECURITY_DESCRIPTOR descriptor;
    TokenAccount host;
    AnySid administrators, system;
    union {
        ACL acl;
        BYTE bytes[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    } dacl;
};

DWORD WellKnown(WELL_KNOWN_SID_TYPE type, AnySid* sid) {
    DWORD size = sizeof *sid;
    return CreateWellKnownSid(type, NULL, sid, &size) ? ERROR_SUCCESS : GetLastError();
}

DWORD BuildLogSecurity(LogSecurity* security) {
    DWORD error = HostAccount(&security->host);
    if (error == ERROR_SUCCESS)
        error = WellKnown(WinBuiltinAdministratorsSid, &security->administrators);
    if (error == ERROR_SUCCESS)
        error = WellKnown(WinLocalSystemSid, &security->system);
    if (error != ERROR_SUCCESS)
        return error;
    ACL* acl = &security->dacl.acl;
    if (!InitializeAcl(acl, sizeof security->dacl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, security->host.user.User.Sid) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, &security->administrators) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, &security->system) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return GetLastError();
    return ERROR_SUCCESS;
}

/* A log under the rules; READ_CONTROL for its owner, DELETE to take back one the rules refuse. */
HANDLE OpenLogFile(const char* path, DWORD access, DWORD disposition, DWORD flags, DWORD* error) {
    LogSecurity security;
    *error = CheckedPath(path);
    if (*error == ERROR_SUCCESS)
        *error = BuildLogSecurity(&security);
    if (*error != ERROR_SUCCESS)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &security.descriptor, FALSE};
    const OpenCall open = {path,
                           access | READ_CONTROL | DELETE,
                           SHARE_ALL,
                           disposition,
                           flags | FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFICATION_ONLY,
                           &attributes};
    BOOL existed = FALSE;
    HANDLE log = OpenByRules(open, 1, &existed);
    *error = log == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (*error == ERROR_SUCCESS && existed)
        *error = JudgeOwnerOfFile(log, path);
    if (*error != ERROR_SUCCESS && log != INVALID_HANDLE_VALUE) {
        CloseHandle(log);
        log = INVALID_HANDLE_VALUE;
    }
    return log;
}

} // namespace

HANDLE OpenLogForAppending(const char* path, DWORD* error) {
    return OpenLogFile(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, error);
}

HANDLE CreateLogForReadingBack(const char* name, DWORD* error) {
    HANDLE made = OpenLogFile(name, GENERIC_READ, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, error);
    if (made == INVALID_HANDLE_VALUE)
        return made;
    /* Kept without DELETE, which would make every other opener share it. */
    HANDLE log = ReOpenFile(made, GENERIC_READ, SHARE_ALL, 0);
    *error = log == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (log == INVALID_HANDLE_VALUE)
        RemoveByHandle(made);
    CloseHandle(made);
    return log;
}
