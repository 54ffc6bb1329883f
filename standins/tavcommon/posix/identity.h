/* SPDX-License-Identifier: MIT */
/* Every call here that can fail returns 0 or an errno value; questions return bool. */
/*
 * The filesystem identity of one thread: the user id, group id and
 * supplementary groups that the kernel checks file access against, and the
 * capabilities that the thread holds in effect.
 *
 * On Linux these belong to each thread, so a thread can act as a request's
 * account while the other threads of the host keep their own, as a thread
 * impersonates on Windows. The calls here change the calling thread alone.
 *
 * The kernel ties the two together: when the filesystem user id goes from 0
 * to another, it takes the file capabilities (CAP_DAC_OVERRIDE and the like)
 * out of the effective set, and when it comes back to 0 it puts every
 * permitted one back in, whether or not the thread had them in effect before.
 * Giving a thread back its ids alone therefore does not give it back its
 * capabilities: the calls here set both.
 */
#ifndef TAVCOMMON_POSIX_IDENTITY_H
#define TAVCOMMON_POSIX_IDENTITY_H

#include <stdint.h>
#include <sys/types.h>

namespace identity {

/* A thread's capability sets, as the kernel's version 3 interface has them. */
struct Capabilities {
    uint32_t effective[2];
    uint32_t permitted[2];
    uint32_t inheritable[2];
};

struct Identity {
    uid_t uid;
    gid_t gid;
    int groupCount;
    gid_t* groups;             // owned; released by FreeIdentity
    Capabilities capabilities; // a thread's; an account of the database has none of its own
};

/*
 * The account of the local user database by name: its user id, group and
 * groups. 0 with *known false when the database holds no such account; the
 * errno value when the database itself failed (no descriptor or memory
 * free, a file it could not read, ...).
 */
int LookUpAccount(const char* name, Identity* account, bool* known);

/* The calling thread's identity now; ENOMEM when there is no memory for its groups. */
int CaptureThreadIdentity(Identity* current);

void FreeIdentity(Identity* identity);

/*
 * Whether a thread of this identity may change it: CAP_SETUID and CAP_SETGID
 * in effect, or permitted while the thread acts as another account than the
 * process's own (inside a token, which leaves nothing in effect).
 */
bool MayChangeIdentity(const Identity& current);

/*
 * Gives the calling thread the account's identity: its ids and groups, and
 * no capability in effect, unless the account is the process's own (a
 * request as the host is the host's: the thread keeps what it had in effect).
 * The permitted sets stay, for the release. When the kernel refuses a step,
 * the steps taken are undone back to previous and the errno of the refusal
 * is returned: the thread is never left half switched.
 */
int SwitchThreadIdentity(const Identity& account, const Identity& previous);

/*
 * Gives the calling thread back the identity it had before it took on the
 * account's: ids, groups and capability sets as they were; 0 when all is
 * back. Where the kernel refuses a step, the errno of the refusal is
 * returned (EPERM for an id) and the thread is left as safe as it can be,
 * never with a capability in effect that it did not have before: a thread
 * that cannot raise what changing ids takes, or whose user id does not come
 * back, stays the account's wholly, with nothing in effect; groups that do
 * not come back stay the account's; and capabilities that the kernel will not
 * put down again send the thread back to the account's ids.
 */
int RestoreThreadIdentity(const Identity& previous, const Identity& account);

/*
 * The thread's filesystem ids and capabilities, set aside while it works
 * with the host's own file ids (the process's effective ids), e.g. to write
 * the host's log. ActAsHost fails (EPERM), and changes nothing, when the
 * thread may not come back afterwards; ResumeFileIds gives the thread back
 * exactly what it had, and fails when the kernel refuses.
 */
struct FileIds {
    bool changed; // whether the thread's ids differed from the host's
    uid_t uid;
    gid_t gid;
    Capabilities capabilities;
};
int ActAsHost(FileIds* acting);
int ResumeFileIds(const FileIds& acting);

} // namespace identity

#endif
