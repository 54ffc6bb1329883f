// SPDX-License-Identifier: MIT
#include "thread_identity.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace ids {

// Reads and changes the calling thread's capability sets through the raw capget and capset system
// calls, and looks up thread ids and accounts for tests that act as someone else. PutDown, GiveUp
// and TakeUp share one read-modify-write helper, so capabilities they are not given keep their
// state. Masks are 64 bits wide here, while the kernel takes them as two 32-bit words.
const char CANNOT_CHANGE_IDENTITIES[] =
    "this process may not change identities (it needs CAP_SETUID and CAP_SETGID, e.g. as root) "
    "or the account nobody does not exist, or is the process's own";

namespace {

// Both bits lie below 32, so MayActAsNobody need test only the first word of the effective set.
const uint32_t IDENTITY_CAPABILITIES = (1u << CAP_SETUID) | (1u << CAP_SETGID);

bool ReadCapabilities(__user_cap_data_struct* sets) {
    // Pid 0 names the calling thread; this version fills two elements, so sets must have room for
    // both.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, sets) == 0;
}

// Clears (or sets) the capabilities in the effective set, and with permittedToo in the permitted.
bool Change(uint64_t capabilities, bool raise, bool permittedToo) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    // capset replaces the sets whole, inheritable included, so the change starts from the current
    // ones.
    if (!ReadCapabilities(sets))
        return false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        // Capability 33, for example, is bit 1 of the second word: the shift by 32 at i = 1 brings
        // it there.
        const uint32_t bits = static_cast<uint32_t>(capabilities >> (32 * i));
        sets[i].effective = raise ? sets[i].effective | bits : sets[i].effective & ~bits;
        // The kernel refuses effective bits that are not permitted, so TakeUp cannot bring back
        // what was cleared here.
        if (permittedToo)
            sets[i].permitted &= ~bits;
    }
    return syscall(SYS_capset, &header, sets) == 0;
}

} // namespace

const uint64_t FILE_ACCESS_CAPABILITIES =
    (uint64_t{1} << CAP_DAC_OVERRIDE) | (uint64_t{1} << CAP_DAC_READ_SEARCH);

uint64_t Capability(int capability) {
    return uint64_t{1} << capability;
}

uint64_t EffectiveCapabilities() {
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed read gives 0, the same as a thread with no capability in effect.
    if (!ReadCapabilities(sets))
        return 0;
    return uint64_t{sets[0].effective} | uint64_t{sets[1].effective} << 32;
}

bool PutDown(uint64_t capabilities) {
    return Change(capabilities, false, false);
}
bool GiveUp(uint64_t capabilities) {
    return Change(capabilities, false, true);
}
bool TakeUp(uint64_t capabilities) {
    return Change(capabilities, true, false);
}

ThreadIds OfThisThread() {
    ThreadIds ids;
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        // rfind from position 0 is a prefix test; the value keeps the whitespace that follows the
        // label.
        if (line.rfind("Uid:", 0) == 0)
            ids.uid = line.substr(4);
        else if (line.rfind("Gid:", 0) == 0)
            ids.gid = line.substr(4);
        else if (line.rfind("Groups:", 0) == 0)
            ids.groups = line.substr(7);
        else if (line.rfind("CapEff:", 0) == 0)
            ids.capEff = line.substr(7);
    }
    return ids;
}

std::ostream& operator<<(std::ostream& out, const ThreadIds& ids) {
    return out << "Uid:" << ids.uid << " Gid:" << ids.gid << " Groups:" << ids.groups
               << " CapEff:" << ids.capEff;
}

bool FindAccount(const char* name, Account* account) {
    char buffer[16384];
    passwd entry;
    passwd* found = nullptr;
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null.
    if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return false;
    *account = Account{found->pw_name, found->pw_uid, found->pw_gid};
    return true;
}

std::string OwnAccountName() {
    char buffer[16384];
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return "";
    return found->pw_name;
}

std::string OtherAccountName() {
    return OwnAccountName() == "nobody" ? "root" : "nobody";
}

bool MayActAsNobody() {
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    Account nobody;
    // The order matters: nobody.uid is set only once FindAccount has succeeded.
    return ReadCapabilities(sets) &&
           (sets[0].effective & IDENTITY_CAPABILITIES) == IDENTITY_CAPABILITIES &&
           FindAccount("nobody", &nobody) && nobody.uid != geteuid();
}

// Capabilities belong to each thread: putting them down here leaves the rest of the process as
// it is.
void RunWithout(uint64_t capabilities, const std::function<void()>& work) {
    std::thread thread([&] {
        PutDown(capabilities);
        work();
    });
    // The lambda holds references to this call's parameters, so the thread must end before they
    // do.
    thread.join();
}

void RunWithoutPrivilege(const std::function<void()>& work) {
    RunWithout(IDENTITY_CAPABILITIES, work);
}

} // namespace ids
