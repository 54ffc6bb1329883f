/* SPDX-License-Identifier: MIT */
/*
 * What the tests of the stand-in's identities need: a thread's ids as the
 * kernel shows them, the accounts to act as, and threads without the
 * privilege to change identities.
 */
#ifndef BRACKWATER_TESTS_THREADIDENTITY_H
#define BRACKWATER_TESTS_THREADIDENTITY_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>

namespace ids {

// The calling thread's Uid, Gid, Groups and CapEff lines of /proc/thread-self/status:
// real, effective, saved and filesystem ids, the supplementary groups, and the
// capabilities in effect.
struct ThreadIds {
    std::string uid, gid, groups, capEff;
    bool operator==(const ThreadIds& other) const {
        return uid == other.uid && gid == other.gid && groups == other.groups &&
               capEff == other.capEff;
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

// Capabilities of the calling thread, one bit each as 1 << CAP_...
uint64_t Capability(int capability);
uint64_t EffectiveCapabilities();
// Takes capabilities out of the effective set (still permitted), or out of both sets for good.
bool PutDown(uint64_t capabilities);
bool GiveUp(uint64_t capabilities);
// Puts permitted capabilities into the effective set.
bool TakeUp(uint64_t capabilities);

// The file capabilities that let root open a file whatever its mode.
extern const uint64_t FILE_ACCESS_CAPABILITIES; // CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH

// Runs work on a new thread that has put the capabilities down (still permitted).
void RunWithout(uint64_t capabilities, const std::function<void()>& work);
// Runs work on a new thread whose effective capabilities lack CAP_SETUID and CAP_SETGID.
void RunWithoutPrivilege(const std::function<void()>& work);

} // namespace ids

#endif
