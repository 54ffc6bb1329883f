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

// 0, or EPERM where the id did not take: the calls report no reason of their own.
int SetFileUser(uid_t uid) {
    sys::SetFsUid(uid);
    return CurrentFileUser() == uid ? 0 : EPERM;
}
int SetFileGroup(gid_t gid) {
    sys::SetFsGid(gid);
    return CurrentFileGroup() == gid ? 0 : EPERM;
}
int SetGroups(const Identity& identity) {
    return sys::SetThreadGroups(static_cast<size_t>(identity.groupCount), identity.groups);
}

// The calling thread's capability sets (pid 0 in the header is the calling thread): 0 or errno.
int ReadCapabilities(Capabilities* held) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (const int err = sys::CapGet(&header, sets))
        return err;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        held->effective[i] = sets[i].effective;
        held->permitted[i] = sets[i].permitted;
        held->inheritable[i] = sets[i].inheritable;
    }
    return 0;
}

int WriteCapabilities(const Capabilities& held) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        sets[i] = __user_cap_data_struct{held.effective[i], held.permitted[i], held.inheritable[i]};
    return sys::CapSet(&header, sets);
}

// CAP_SETUID and CAP_SETGID: what changing the thread's ids takes (both in the first word).
const uint32_t IDENTITY_CAPABILITIES = (1u << CAP_SETUID) | (1u << CAP_SETGID);

bool HasIdentityCapabilities(const Capabilities& held) {
    return (held.effective[0] & IDENTITY_CAPABILITIES) == IDENTITY_CAPABILITIES;
}
bool PermitsIdentityCapabilities(const Capabilities& held) {
    return (held.permitted[0] & IDENTITY_CAPABILITIES) == IDENTITY_CAPABILITIES;
}

// Puts CAP_SETUID and CAP_SETGID in effect, as far as they are permitted, for
// the steps of a switch or a release: the kernel always allows raising a
// permitted capability. 0 or errno.
int RaiseIdentityCapabilities(Capabilities held) {
    const uint32_t wanted = held.permitted[0] & IDENTITY_CAPABILITIES;
    if ((held.effective[0] & wanted) == wanted)
        return 0;
    held.effective[0] |= wanted;
    return WriteCapabilities(held);
}

int RaiseIdentityCapabilitiesNow() {
    Capabilities now;
    if (const int err = ReadCapabilities(&now))
        return err;
    return RaiseIdentityCapabilities(now);
}

// What a thread holds in effect while it acts as the account: nothing, unless
// the account is the process's own, whose requests are the host's: then what
// it held before. The permitted sets stay, so that the release can restore.
Capabilities ActingCapabilities(const Identity& account, const Capabilities& previous) {
    Capabilities acting = previous;
    if (account.uid != geteuid())
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
            acting.effective[i] = 0;
    return acting;
}

// Nothing in effect; what is permitted stays permitted.
void PutDownEveryCapability() {
    Capabilities now;
    if (ReadCapabilities(&now) != 0)
        return;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        now.effective[i] = 0;
    WriteCapabilities(now);
}

// Gives the thread back its capability sets. Where the kernel refuses (a
// capability that was permitted is no longer), it puts in effect what was in
// effect before and is still permitted, or at least puts down every effective
// capability that was not in effect before. 0 or the errno of the refusal.
int RestoreCapabilities(const Capabilities& previous) {
    const int err = WriteCapabilities(previous);
    if (err == 0)
        return 0;
    Capabilities now;
    if (ReadCapabilities(&now) == 0) {
        Capabilities kept = now;
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
            kept.effective[i] = previous.effective[i] & now.permitted[i];
            now.effective[i] &= previous.effective[i];
        }
        if (WriteCapabilities(kept) != 0)
            WriteCapabilities(now);
    }
    return err;
}

// The steps of a switch in the order they are taken; they are undone the other way round.
enum Step { FILE_GROUP, GROUPS, FILE_USER, ALL_STEPS };

// 0, or the errno of the kernel's refusal: EPERM for an id, whose call reports none.
int Take(int step, const Identity& to) {
    switch (step) {
    case FILE_GROUP: return SetFileGroup(to.gid);
    case GROUPS: return SetGroups(to);
    default: return SetFileUser(to.uid);
    }
}

// Undoes the first `taken` steps; tries every one even when one is refused.
// 0, or the errno of the first refusal (EPERM for an id, which reports none).
int Undo(int taken, const Identity& previous) {
    int first = 0;
    while (taken-- > 0) {
        const int err = Take(taken, previous);
        if (first == 0)
            first = err;
    }
    return first;
}

// A database that could not be read may still answer "no such account": one
// source fails for want of a descriptor, and the next one that the system's
// name service asks does not hold the account. That answer stands only while
// the process can open a file; else the open's reason (EMFILE, ENFILE, ...).
int DescriptorShortage() {
    int fd = -1;
    if (const int err = sys::Open("/", O_PATH, 0, &fd))
        return err;
    sys::Close(fd);
    return 0;
}

// The passwd entry of name; the buffer grows while the entry does not fit.
// 0, with *known false where the database holds no such account; or the errno value.
int FindEntry(const char* name, passwd* entry, char** buffer, bool* known) {
    *known = false;
    for (size_t size = FIRST_ENTRY_BUFFER;; size *= 2) {
        char* grown = static_cast<char*>(realloc(*buffer, size));
        if (grown == nullptr)
            return ENOMEM;
        *buffer = grown;
        passwd* found = nullptr;
        const int err = getpwnam_r(name, entry, *buffer, size, &found);
        if (err == ERANGE)
            continue;
        // Only 0 without an entry says "no such account": an error (EPERM
        // from a sandbox, ENOENT from a database that is not there) is the
        // database's failure and keeps its reason.
        if (err != 0)
            return err;
        *known = found != nullptr;
        return *known ? 0 : DescriptorShortage();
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

int LookUpAccount(const char* name, Identity* account, bool* known) {
    *account = Identity{NO_USER, NO_GROUP, 0, nullptr, Capabilities()};
    passwd entry;
    char* buffer = nullptr;
    int err = FindEntry(name, &entry, &buffer, known);
    if (err == 0 && *known) {
        account->uid = entry.pw_uid;
        account->gid = entry.pw_gid;
        err = FindGroups(entry.pw_name, entry.pw_gid, account);
    }
    free(buffer);
    if (err != 0 || !*known)
        FreeIdentity(account);
    return err;
}

// A thread whose capabilities cannot be read holds none as far as this library
// goes; nor groups, where the kernel will not count them.
int CaptureThreadIdentity(Identity* current) {
    *current = Identity{CurrentFileUser(), CurrentFileGroup(), 0, nullptr, Capabilities()};
    if (ReadCapabilities(&current->capabilities) != 0)
        current->capabilities = Capabilities();
    int count = 0;
    if (sys::GetGroups(0, nullptr, &count) != 0)
        count = 0;
    current->groups = static_cast<gid_t*>(malloc(sizeof(gid_t) * (count > 0 ? count : 1)));
    if (current->groups == nullptr)
        return ENOMEM;
    if (count > 0)
        return sys::GetGroups(count, current->groups, &current->groupCount);
    return 0;
}

void FreeIdentity(Identity* identity) {
    free(identity->groups);
    identity->groups = nullptr;
    identity->groupCount = 0;
}

// Inside a token of another account the thread has nothing in effect, but
// what it had stays permitted: a token taken there may switch again.
bool MayChangeIdentity(const Identity& current) {
    if (HasIdentityCapabilities(current.capabilities))
        return true;
    return PermitsIdentityCapabilities(current.capabilities) && current.uid != geteuid();
}

int SwitchThreadIdentity(const Identity& account, const Identity& previous) {
    if (const int err = RaiseIdentityCapabilities(previous.capabilities))
        return err;
    int taken = 0, err = 0;
    while (taken < ALL_STEPS && (err = Take(taken, account)) == 0)
        ++taken;
    if (err == 0)
        err = WriteCapabilities(ActingCapabilities(account, previous.capabilities));
    if (err == 0)
        return 0;
    Undo(taken, previous);
    RestoreCapabilities(previous.capabilities);
    return err;
}

// Whether nothing is in effect now that was not in effect in held; false when unknown.
bool EffectiveWithin(const Capabilities& held) {
    Capabilities now;
    if (ReadCapabilities(&now) != 0)
        return false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        if ((now.effective[i] & ~held.effective[i]) != 0)
            return false;
    return true;
}

// A thread that cannot raise CAP_SETUID and CAP_SETGID again (the kernel
// refuses capset) is left the account's wholly, with nothing in effect: its
// user id would come back (it is the process's), but the file user id 0
// would put every permitted file capability back in effect for good. A thread
// whose ids came back while the kernel keeps in effect a capability that it
// had down goes back to the account, which holds none of the file ones. The
// release fails either way.
int RestoreThreadIdentity(const Identity& previous, const Identity& account) {
    if (const int err = RaiseIdentityCapabilitiesNow())
        return err;
    if (Take(FILE_USER, previous) != 0) {
        PutDownEveryCapability();
        return EPERM;
    }
    const int groups = Undo(FILE_USER, previous);
    const int capabilities = RestoreCapabilities(previous.capabilities);
    if (capabilities != 0 && !EffectiveWithin(previous.capabilities)) {
        for (int step = 0; step < ALL_STEPS; ++step)
            Take(step, account);
        PutDownEveryCapability();
    }
    return groups != 0 ? groups : capabilities;
}

// Coming back needs CAP_SETUID and CAP_SETGID (the account's ids are none of
// the process's own), in effect or permitted: a thread without them is left
// as it is.
int ActAsHost(FileIds* acting) {
    *acting = FileIds{false, CurrentFileUser(), CurrentFileGroup(), Capabilities()};
    if (acting->uid == geteuid() && acting->gid == getegid())
        return 0;
    if (const int err = ReadCapabilities(&acting->capabilities))
        return err;
    if (!PermitsIdentityCapabilities(acting->capabilities))
        return EPERM;
    acting->changed = true;
    int err = RaiseIdentityCapabilities(acting->capabilities);
    if (err == 0)
        err = SetFileGroup(getegid());
    if (err == 0)
        err = SetFileUser(geteuid());
    if (err != 0)
        ResumeFileIds(*acting);
    return err;
}

int ResumeFileIds(const FileIds& acting) {
    if (!acting.changed)
        return 0;
    const int user = SetFileUser(acting.uid);
    const int group = SetFileGroup(acting.gid);
    const int capabilities = RestoreCapabilities(acting.capabilities);
    return capabilities != 0 ? capabilities : user != 0 ? user : group;
}

} // namespace identity
