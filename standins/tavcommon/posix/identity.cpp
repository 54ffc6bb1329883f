// SPDX-License-Identifier: MIT
#include "identity.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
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

// The calling thread's capability sets (pid 0 in the header is the calling thread).
bool ReadCapabilities(Capabilities* held) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (sys::CapGet(&header, sets) != 0)
        return false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        held->effective[i] = sets[i].effective;
        held->permitted[i] = sets[i].permitted;
        held->inheritable[i] = sets[i].inheritable;
    }
    return true;
}

bool WriteCapabilities(const Capabilities& held) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        sets[i] = __user_cap_data_struct{held.effective[i], held.permitted[i], held.inheritable[i]};
    return sys::CapSet(&header, sets) == 0;
}

bool HasIdentityCapabilities(const Capabilities& held) {
    const uint32_t needed = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    return (held.effective[0] & needed) == needed;
}

// Gives the thread back its capability sets. Where the kernel refuses (a set
// that was permitted is no longer), it at least puts down every effective
// capability that was not in effect before, which the kernel always allows.
bool RestoreCapabilities(const Capabilities& previous) {
    if (WriteCapabilities(previous))
        return true;
    Capabilities now;
    if (ReadCapabilities(&now)) {
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
            now.effective[i] &= previous.effective[i];
        WriteCapabilities(now);
    }
    return false;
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

// What some user databases answer for "no such account", besides 0 with no entry.
bool MeansNoSuchAccount(int err) {
    return err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
}

// A database that could not be read may still answer "no such account": one
// source fails for want of a descriptor, and the next one that the system's
// name service asks does not hold the account. That answer stands only while
// the process has a descriptor free; else EMFILE or ENFILE.
int DescriptorShortage() {
    int fd = -1;
    if (const int err = sys::Open("/", O_PATH, 0, &fd))
        return err == EMFILE || err == ENFILE ? err : 0;
    sys::Close(fd);
    return 0;
}

// The passwd entry of name; the buffer grows while the entry does not fit.
LookUp FindEntry(const char* name, passwd* entry, char** buffer, int* err) {
    for (size_t size = FIRST_ENTRY_BUFFER;; size *= 2) {
        char* grown = static_cast<char*>(realloc(*buffer, size));
        if (grown == nullptr) {
            *err = ENOMEM;
            return LookUp::FAILED;
        }
        *buffer = grown;
        passwd* found = nullptr;
        *err = getpwnam_r(name, entry, *buffer, size, &found);
        if (*err == ERANGE)
            continue;
        if (*err == 0 && found != nullptr)
            return LookUp::FOUND;
        if (*err != 0 && !MeansNoSuchAccount(*err))
            return LookUp::FAILED;
        *err = DescriptorShortage();
        return *err == 0 ? LookUp::UNKNOWN : LookUp::FAILED;
    }
}

// getgrouplist succeeds with the account's own group alone when it cannot read
// a group database at all; the reason stays in errno.
bool GroupsLeftOut(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// The account's groups, its own group among them; the list grows until they
// fit. 0, or the errno value of the group database's failure.
int FindGroups(const char* name, gid_t gid, Identity* account) {
    int count = FIRST_GROUP_COUNT;
    for (;;) {
        gid_t* grown = static_cast<gid_t*>(realloc(account->groups, sizeof(gid_t) * count));
        if (grown == nullptr)
            return ENOMEM;
        account->groups = grown;
        const int capacity = count;
        errno = 0;
        if (getgrouplist(name, gid, account->groups, &count) >= 0) {
            account->groupCount = count;
            return GroupsLeftOut(errno) ? errno : 0;
        }
        if (count <= capacity) // no larger count given: the C library could not allocate its own
            return errno != 0 ? errno : ENOMEM;
    }
}

} // namespace

LookUp LookUpAccount(const char* name, Identity* account, int* err) {
    *account = Identity{NO_USER, NO_GROUP, 0, nullptr, Capabilities()};
    passwd entry;
    char* buffer = nullptr;
    LookUp result = FindEntry(name, &entry, &buffer, err);
    if (result == LookUp::FOUND) {
        account->uid = entry.pw_uid;
        account->gid = entry.pw_gid;
        *err = FindGroups(entry.pw_name, entry.pw_gid, account);
        if (*err != 0)
            result = LookUp::FAILED;
    }
    free(buffer);
    if (result != LookUp::FOUND)
        FreeIdentity(account);
    return result;
}

// A thread whose capabilities cannot be read holds none as far as this library goes.
bool CaptureThreadIdentity(Identity* current) {
    *current = Identity{CurrentFileUser(), CurrentFileGroup(), 0, nullptr, Capabilities()};
    if (!ReadCapabilities(&current->capabilities))
        current->capabilities = Capabilities();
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

bool MayChangeIdentity(const Identity& current) {
    return HasIdentityCapabilities(current.capabilities);
}

bool SwitchThreadIdentity(const Identity& account, const Identity& previous) {
    int taken = 0;
    while (taken < ALL_STEPS && Take(taken, account))
        ++taken;
    if (taken == ALL_STEPS)
        return true;
    Undo(taken, previous);
    RestoreCapabilities(previous.capabilities);
    return false;
}

bool RestoreThreadIdentity(const Identity& previous) {
    const bool ids = Undo(ALL_STEPS, previous);
    return RestoreCapabilities(previous.capabilities) && ids;
}

// Coming back needs CAP_SETUID and CAP_SETGID (the account's ids are none of
// the process's own): a thread without them is left as it is.
bool ActAsHost(FileIds* acting) {
    *acting = FileIds{false, CurrentFileUser(), CurrentFileGroup(), Capabilities()};
    if (acting->uid == geteuid() && acting->gid == getegid())
        return true;
    if (!ReadCapabilities(&acting->capabilities) || !HasIdentityCapabilities(acting->capabilities))
        return false;
    acting->changed = true;
    if (SetFileGroup(getegid()) && SetFileUser(geteuid()))
        return true;
    ResumeFileIds(*acting);
    return false;
}

bool ResumeFileIds(const FileIds& acting) {
    if (!acting.changed)
        return true;
    const bool user = SetFileUser(acting.uid);
    const bool group = SetFileGroup(acting.gid);
    return RestoreCapabilities(acting.capabilities) && user && group;
}

} // namespace identity
