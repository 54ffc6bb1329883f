/*
 * What the tests of the stand-in's identities need: a thread's ids as the
 * kernel shows them, the accounts to act as, and threads without the
 * privilege to change identities.
 */
#ifndef BRACKWATER_TESTS_THREADIDENTITY_H
#define BRACKWATER_TESTS_THREADIDENTITY_H

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>

namespace ids {

// The calling thread's Uid, Gid and Groups lines of /proc/thread-self/status:
// real, effective, saved and filesystem ids, and the supplementary groups.
struct ThreadIds {
    std::string uid, gid, groups;
    bool operator==(const ThreadIds& other) const {
        return uid == other.uid && gid == other.gid && groups == other.groups;
    }
    bool operator!=(const ThreadIds& other) const { return !(*this == other); }
};
ThreadIds OfThisThread();
std::ostream& operator<<(std::ostream& out, const ThreadIds& ids);

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
};
bool FindAccount(const char* name, Account* account);
std::string OwnAccountName();
// An account of this machine that is not the process's own: nobody, or root for nobody.
std::string OtherAccountName();

// Whether the calling thread may change identities (CAP_SETUID and CAP_SETGID) and nobody exists.
bool MayActAsNobody();
extern const char CANNOT_CHANGE_IDENTITIES[]; // the reason given when a test skips

// Runs work on a new thread whose effective capabilities lack CAP_SETUID and CAP_SETGID.
void RunWithoutPrivilege(const std::function<void()>& work);

} // namespace ids

#endif
