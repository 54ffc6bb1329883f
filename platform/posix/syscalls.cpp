// The system-call table: the one place where the layer and the Linux stand-in
// call the kernel. The wrappers that use it are in syscall_wrappers.cpp.
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The C library's setgroups changes every thread of the process; the system
// call itself changes the calling thread alone. 32-bit x86 has a separate call
// for 32-bit group ids.
#ifdef SYS_setgroups32
const long SET_GROUPS_CALL = SYS_setgroups32;
#else
const long SET_GROUPS_CALL = SYS_setgroups;
#endif

int KernelOpen(const char* path, int flags, mode_t mode) {
    return open(path, flags, mode);
}
int KernelOpenAt(int folder, const char* path, int flags, mode_t mode) {
    return openat(folder, path, flags, mode);
}
int KernelOpenAt2(int folder, const char* path, const open_how* how, size_t size) {
    return static_cast<int>(syscall(SYS_openat2, folder, path, how, size));
}
int KernelGetStatusFlags(int fd) {
    return fcntl(fd, F_GETFL);
}
int KernelSetStatusFlags(int fd, int flags) {
    return fcntl(fd, F_SETFL, flags);
}
int KernelCloneFile(int out, int in) {
    return ioctl(out, FICLONE, in);
}
int KernelDupCloexec(int fd, int lowest) {
    return fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}
int KernelSetFsUid(uid_t uid) {
    return setfsuid(uid);
}
int KernelSetFsGid(gid_t gid) {
    return setfsgid(gid);
}
long KernelSetThreadGroups(size_t count, const gid_t* groups) {
    return syscall(SET_GROUPS_CALL, count, groups);
}
int KernelCapGet(__user_cap_header_struct* header, __user_cap_data_struct* sets) {
    return static_cast<int>(syscall(SYS_capget, header, sets));
}
int KernelCapSet(__user_cap_header_struct* header, const __user_cap_data_struct* sets) {
    return static_cast<int>(syscall(SYS_capset, header, sets));
}

} // namespace

// Both tables are filled at load, before any code runs (no initializer runs
// code), so a library's own start-up code may already make system calls.
// In the order of SYSCALL_TABLE.
/* clang-format off */
#define KERNEL_CALLS                                                                               \
    {KernelOpen, KernelOpenAt, KernelOpenAt2, readlinkat, close, pread, write, pwrite, send, poll, \
     fstat, stat, fstatat, fstatfs, lseek, ftruncate, copy_file_range, KernelCloneFile, unlink, getrandom,               \
     KernelDupCloexec, KernelGetStatusFlags, KernelSetStatusFlags, KernelSetFsUid, KernelSetFsGid, \
     getgroups, KernelSetThreadGroups, KernelCapGet, KernelCapSet}
/* clang-format on */

const sys::Table layer_kernel_syscalls = KERNEL_CALLS;
sys::Table layer_syscall_table = KERNEL_CALLS;
