// SPDX-License-Identifier: MIT
// The accounts and access lists of files and folders: SIDs, folders made with exactly the
// grants given, and a file's DACL read back.
#include "check.h"

#include <aclapi.h>
#include <sddl.h>

namespace check {

bool ProcessSid(Sid* sid) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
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

bool MakeFolder(const std::string& path, const std::vector<Grant>& grants) {
    union {
        ACL acl;
        BYTE bytes[sizeof(ACL) + 8 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    } dacl;
    if (!InitializeAcl(&dacl.acl, sizeof dacl, ACL_REVISION))
        return false;
    for (const Grant& grant : grants)
        if (!AddAccessAllowedAceEx(&dacl.acl, ACL_REVISION, grant.inheritance, grant.access,
                                   grant.sid))
            return false;
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, &dacl.acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryA(path.c_str(), &attributes) != FALSE;
}

bool MakePrivateFolder(const std::string& path, const std::vector<PSID>& sids) {
    std::vector<Grant> grants;
    for (PSID sid : sids)
        grants.push_back({sid, FILE_ALL_ACCESS, INHERITED});
    return MakeFolder(path, grants);
}

std::string DaclProblem(const std::string& path, PSID requestSid, PSID hostSid) {
    PSID owner = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    const DWORD error = GetNamedSecurityInfoA(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, NULL, &dacl, NULL, &descriptor);
    if (error != ERROR_SUCCESS)
        return "GetNamedSecurityInfoA: error " + std::to_string(error);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::string problem;
    if (!(control & SE_DACL_PROTECTED))
        problem = "its DACL is not protected";
    else if (dacl == NULL)
        problem = "it has no DACL: everyone has full access";
    else if (!EqualSid(owner, requestSid))
        problem =
            "its owner is " + SidText(owner) + ", not the request's account " + SidText(requestSid);
    bool grantsRequest = false, grantsHost = false;
    for (DWORD i = 0; problem.empty() && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = NULL;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
            problem = LastErrorText("GetAce");
        else if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            problem = "an entry of type " + std::to_string(ace->Header.AceType);
        else if (ace->Header.AceFlags & INHERITED_ACE)
            problem = "an inherited entry";
        PSID sid = problem.empty() ? reinterpret_cast<PSID>(&ace->SidStart) : NULL;
        if (sid != NULL && !EqualSid(sid, requestSid) && !EqualSid(sid, hostSid))
            problem = "it grants " + SidText(sid);
        grantsRequest = grantsRequest || (sid != NULL && EqualSid(sid, requestSid));
        grantsHost = grantsHost || (sid != NULL && EqualSid(sid, hostSid));
    }
    if (problem.empty() && (!grantsRequest || !grantsHost))
        problem = "it does not grant both the request's account and the host's";
    LocalFree(descriptor);
    return problem;
}

bool KeepsFileSecurity(const std::string& folder) {
    Sid host;
    const std::string path = folder + "\\security-probe.txt";
    if (!ProcessSid(&host) || !WriteWholeFile(path, ""))
        return false;
    union {
        ACL acl;
        BYTE bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } dacl;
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
        kept = (control & SE_DACL_PROTECTED) && read != NULL && read->AceCount == 1;
        LocalFree(descriptor);
    } else {
        kept = false;
    }
    DeleteFileA(path.c_str());
    return kept;
}

} // namespace check
