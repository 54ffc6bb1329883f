/* SPDX-License-Identifier: MIT */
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

enum class LookUp { FOUND, UNKNOWN, FAILED };

/*
 * The account of the local user database by name: its user id, group and
 * groups. UNKNOWN when the database holds no such account; FAILED, with the
 * errno value in err, when the database itself failed (no descriptor or
 * memory free, a file it could not read, ...).
 */
LookUp LookUpAccount(const char* name, Identity* account, int* err);

/* The calling thread's identity now; false when there is no memory for its groups. */
bool CaptureThreadIdentity(Identity* current);

void FreeIdentity(Identity* identity);

/* Whether a thread of this identity may change it (CAP_SETUID and CAP_SETGID in effect). */
bool MayChangeIdentity(const Identity& current);

/*
 * Gives the calling thread the account's identity. When the kernel refuses
 * a step, the steps taken are undone back to previous and false is
 * returned: the thread is never left half switched.
 */
bool SwitchThreadIdentity(const Identity& account, const Identity& previous);

/*
 * Gives the calling thread back the identity it had: ids, groups and
 * capability sets as they were. Every step is tried even when one is
 * refused; then false is returned, the ids that the kernel refused to give
 * back are still the account's, and the effective capabilities are those
 * the thread had in effect both before and now: never one more than before.
 */
bool RestoreThreadIdentity(const Identity& previous);

/*
 * The thread's filesystem ids and capabilities, set aside while it works
 * with the host's own file ids (the process's effective ids), e.g. to write
 * the host's log. ActAsHost is false, and changes nothing, when the thread
 * may not come back afterwards; ResumeFileIds gives the thread back exactly
 * what it had, and is false when the kernel refuses.
 */
struct FileIds {
    bool changed; // whether the thread's ids differed from the host's
    uid_t uid;
    gid_t gid;
    Capabilities capabilities;
};
bool ActAsHost(FileIds* acting);
bool ResumeFileIds(const FileIds& acting);

} // namespace identity

#endif
