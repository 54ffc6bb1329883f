/*
 * The filesystem identity of one thread: the user id, group id and
 * supplementary groups that the kernel checks file access against.
 *
 * On Linux these belong to each thread, so a thread can act as a request's
 * account while the other threads of the host keep their own, as a thread
 * impersonates on Windows. The calls here change the calling thread alone.
 */
#ifndef TAVCOMMON_POSIX_IDENTITY_H
#define TAVCOMMON_POSIX_IDENTITY_H

#include <sys/types.h>

namespace identity {

struct Identity {
    uid_t uid;
    gid_t gid;
    int groupCount;
    gid_t* groups; // owned; released by FreeIdentity
};

enum class LookUp { FOUND, UNKNOWN, NO_MEMORY };

/* The account of the local user database by name: its user id, group and groups. */
LookUp LookUpAccount(const char* name, Identity* account);

/* The calling thread's identity now; false when there is no memory for its groups. */
bool CaptureThreadIdentity(Identity* current);

void FreeIdentity(Identity* identity);

/* Whether the calling thread may change its identity (CAP_SETUID and CAP_SETGID). */
bool MayChangeIdentity();

/*
 * Gives the calling thread the account's identity. When the kernel refuses
 * a step, the steps taken are undone back to previous and false is
 * returned: the thread is never left half switched.
 */
bool SwitchThreadIdentity(const Identity& account, const Identity& previous);

/* Gives the calling thread back the identity it had; false when the kernel refuses a step. */
bool RestoreThreadIdentity(const Identity& previous);

/*
 * The thread's filesystem user and group id, set aside while it works with
 * the host's own (the process's effective ids), e.g. to write the host's log.
 */
struct FileIds {
    uid_t uid;
    gid_t gid;
};
FileIds ActAsHost();
void ResumeFileIds(const FileIds& ids);

} // namespace identity

#endif
