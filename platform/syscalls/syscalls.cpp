// SPDX-License-Identifier: MIT
// The system-call table: the one place where the layer and the Linux
// stand-in call the kernel. The hand-written wrappers are in wrappers.cpp.
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The C library's setgroups changes every thread of the process. The system
// call itself changes the calling thread alone. 32-bit x86 has a separate
// call for 32-bit group ids.
#ifdef SYS_setgroups32
const long SET_GROUPS_CALL = SYS_setgroups32;
#else
const long SET_GROUPS_CALL = SYS_setgroups;
#endif

// FICLONERANGE of the first length bytes, to the same place (FICLONE would take in to its end).
int CloneRange(int out, int in, off_t length) {
    file_clone_range range = {};
    range.src_fd = in;
    range.src_length = static_cast<__u64>(length);
    return ioctl(out, FICLONERANGE, &range);
}

// Each row's real call, as a function of the row's own signature.
#define SYSCALL_KERNEL_FUNCTION(name, result, parameters, kernel, wrapper, form, bytes)            \
    result Kernel_##name parameters {                                                              \
        return static_cast<result>(kernel);                                                        \
    }
SYSCALL_TABLE(SYSCALL_KERNEL_FUNCTION)
#undef SYSCALL_KERNEL_FUNCTION

} // namespace

// Both tables are filled at load, before any code runs, since no
// initializer here runs code. So a library's own start-up code may already
// make system calls.
#define SYSCALL_KERNEL_ENTRY(name, result, parameters, kernel, wrapper, form, bytes) Kernel_##name,
const sys::Table layer_kernel_syscalls = {SYSCALL_TABLE(SYSCALL_KERNEL_ENTRY)};
sys::Table layer_syscall_table = {SYSCALL_TABLE(SYSCALL_KERNEL_ENTRY)};
#undef SYSCALL_KERNEL_ENTRY

std::atomic<bool> layer_openat2_missing{false};
thread_local bool layer_opens_once = false;
