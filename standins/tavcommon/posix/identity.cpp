#include "identity.h"
#include "syscalls.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

namespace identity {

namespace {

const size_t FIRST_ENTRY_BUFFER = 16384;
const int FIRST_GROUP_COUNT = 64;

// setfsuid and setfsgid report no failure: the id they leave tells whether they took.
const uid_t NO_USER = static_cast<uid_t>(-1);
const gid_t NO_GROUP = static_cast<gid_t>(-1);

uid_t CurrentFileUser() {
    return sys::SetFsUid(NO_USER);
}
gid_t CurrentFileGroup() {
    return sys::SetFsGid(NO_GROUP);
}

bool SetFileUser(uid_t uid) {
    sys::SetFsUid(uid);
    return CurrentFileUser() == uid;
}
bool SetFileGroup(gid_t gid) {
    sys::SetFsGid(gid);
    return CurrentFileGroup() == gid;
}
bool SetGroups(const Identity& identity) {
    return sys::SetThreadGroups(static_cast<size_t>(identity.groupCount), identity.groups) == 0;
}

// The thread's supplementary groups into groups (size 0: how many); -1 when the kernel refuses.
int ThreadGroups(int size, gid_t* groups) {
    int count = -1;
    sys::GetGroups(size, groups, &count);
    return count;
}

// The steps of a switch in the order they are taken; they are undone the other way round.
enum Step { FILE_GROUP, GROUPS, FILE_USER, ALL_STEPS };

bool Take(int step, const Identity& to) {
    switch (step) {
    case FILE_GROUP: return SetFileGroup(to.gid);
    case GROUPS: return SetGroups(to);
    default: return SetFileUser(to.uid);
    }
}

// Undoes the first `taken` steps; tries every one even when one is refused.
bool Undo(int taken, const Identity& previous) {
    bool undone = true;
    while (taken-- > 0)
        undone = Take(taken, previous) && undone;
    return undone;
}

// The passwd entry of name; the buffer grows while the entry does not fit.
LookUp FindEntry(const char* name, passwd* entry, char** buffer) {
    for (size_t size = FIRST_ENTRY_BUFFER;; size *= 2) {
        char* grown = static_cast<char*>(realloc(*buffer, size));
        if (grown == nullptr)
            return LookUp::NO_MEMORY;
        *buffer = grown;
        passwd* found = nullptr;
        const int err = getpwnam_r(name, entry, *buffer, size, &found);
        if (err == ERANGE)
            continue;
        return err == 0 && found != nullptr ? LookUp::FOUND : LookUp::UNKNOWN;
    }
}

// The account's groups, its own group among them; the list grows until they fit.
bool FindGroups(const char* name, gid_t gid, Identity* account) {
    int count = FIRST_GROUP_COUNT;
    for (;;) {
        gid_t* grown = static_cast<gid_t*>(realloc(account->groups, sizeof(gid_t) * count));
        if (grown == nullptr)
            return false;
        account->groups = grown;
        const int capacity = count;
        if (getgrouplist(name, gid, account->groups, &count) >= 0) {
            account->groupCount = count;
            return true;
        }
        if (count <= capacity) // no larger count given: make room for more
            count = capacity * 2;
    }
}

} // namespace

LookUp LookUpAccount(const char* name, Identity* account) {
    *account = Identity{NO_USER, NO_GROUP, 0, nullptr};
    passwd entry;
    char* buffer = nullptr;
    LookUp result = FindEntry(name, &entry, &buffer);
    if (result == LookUp::FOUND) {
        account->uid = entry.pw_uid;
        account->gid = entry.pw_gid;
        if (!FindGroups(entry.pw_name, entry.pw_gid, account))
            result = LookUp::NO_MEMORY;
    }
    free(buffer);
    if (result != LookUp::FOUND)
        FreeIdentity(account);
    return result;
}

bool CaptureThreadIdentity(Identity* current) {
    *current = Identity{CurrentFileUser(), CurrentFileGroup(), 0, nullptr};
    const int count = ThreadGroups(0, nullptr);
    current->groups = static_cast<gid_t*>(malloc(sizeof(gid_t) * (count > 0 ? count : 1)));
    if (current->groups == nullptr)
        return false;
    current->groupCount = count > 0 ? ThreadGroups(count, current->groups) : 0;
    return current->groupCount >= 0;
}

void FreeIdentity(Identity* identity) {
    free(identity->groups);
    identity->groups = nullptr;
    identity->groupCount = 0;
}

bool MayChangeIdentity() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (sys::CapGet(&header, sets) != 0)
        return false;
    const uint32_t needed = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    return (sets[0].effective & needed) == needed;
}

bool SwitchThreadIdentity(const Identity& account, const Identity& previous) {
    int taken = 0;
    while (taken < ALL_STEPS && Take(taken, account))
        ++taken;
    if (taken == ALL_STEPS)
        return true;
    Undo(taken, previous);
    return false;
}

bool RestoreThreadIdentity(const Identity& previous) {
    return Undo(ALL_STEPS, previous);
}

FileIds ActAsHost() {
    const FileIds ids{CurrentFileUser(), CurrentFileGroup()};
    SetFileGroup(getegid());
    SetFileUser(geteuid());
    return ids;
}

void ResumeFileIds(const FileIds& ids) {
    SetFileUser(ids.uid);
    SetFileGroup(ids.gid);
}

} // namespace identity
