// The system-call table and its wrappers: the one place where the layer and
// the Linux stand-in call the kernel, retry EINTR and finish short transfers.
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

#include <atomic>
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
int KernelDupInheritable(int fd, int lowest) {
    return fcntl(fd, F_DUPFD, lowest);
}
int KernelDupOnto(int fd, int target) {
    return dup3(fd, target, O_CLOEXEC);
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

// 0, or errno when the call returned a negative value.
template <typename Result> int ErrorOf(Result result) {
    return result < 0 ? errno : 0;
}

// The call's result, made again for as long as a signal interrupts it.
template <typename Call> auto Retried(Call call) -> decltype(call()) {
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

long long MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

namespace sys {

// Both tables are filled at load, before any code runs (no initializer runs
// code), so a library's own start-up code may already make system calls.
// In the order of SYSCALL_TABLE.
/* clang-format off */
#define KERNEL_CALLS                                                                               \
    {KernelOpen, KernelOpenAt, KernelOpenAt2, readlinkat, close, pread, write, pwrite, send, poll, \
     fstat, stat, fstatat, fstatfs, lseek, ftruncate, copy_file_range, KernelCloneFile, unlink, unlinkat, fchmod,        \
     getrandom, KernelDupCloexec, KernelDupInheritable, KernelDupOnto, KernelGetStatusFlags, KernelSetStatusFlags, KernelSetFsUid, KernelSetFsGid, \
     getgroups, KernelSetThreadGroups, KernelCapGet, KernelCapSet}
/* clang-format on */

const Table kernel = KERNEL_CALLS;
Table table = KERNEL_CALLS;

namespace {

// Set by the first ENOSYS of openat2: the kernel has no such call, and will
// not gain one while the process runs.
std::atomic<bool> openat2Missing{false};

thread_local bool opensOnce = false;

// An open, made again for as long as a signal interrupts it, unless the thread's opens are made
// once.
template <typename Call> int OpenRetried(Call call) {
    return opensOnce ? call() : Retried(call);
}

const int FIRST_FREE_DESCRIPTOR = 3; // above standard input, output and error

// A descriptor the kernel gave at 0, 1 or 2, moved above them (-1 with errno
// when that fails), its slot filled with a path-only descriptor of the root;
// any other as it is.
int AboveStandardStreams(int fd, bool closeOnExec) {
    if (fd < 0 || fd >= FIRST_FREE_DESCRIPTOR)
        return fd;
    const int moved = closeOnExec ? table.dup_cloexec(fd, FIRST_FREE_DESCRIPTOR)
                                  : table.dup_inheritable(fd, FIRST_FREE_DESCRIPTOR);
    const int saved = errno;
    // The filler lands in another free slot (where it stays) or above the three.
    const int filler = table.openat(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0);
    if (filler < 0 || table.dup_onto(filler, fd) < 0)
        table.close(fd);
    if (filler >= FIRST_FREE_DESCRIPTOR)
        table.close(filler);
    errno = saved;
    return moved;
}

} // namespace

int Open(const char* path, int flags, mode_t mode, int* fd) {
    *fd = AboveStandardStreams(
        OpenRetried([&] { return table.open(path, flags | O_CLOEXEC, mode); }), true);
    return ErrorOf(*fd);
}

int OpenAt(int folder, const char* path, int flags, mode_t mode, int* fd) {
    *fd = AboveStandardStreams(OpenRetried([&] { return table.openat(folder, path, flags, mode); }),
                               (flags & O_CLOEXEC) != 0);
    return ErrorOf(*fd);
}

int OpenAt2(int folder, const char* path, int flags, mode_t mode, uint64_t resolve, int* fd) {
    // openat ignores every other flag of a path-only open; openat2 refuses them.
    if ((flags & O_PATH) != 0)
        flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0; // openat2 refuses a mode it would not use
    how.resolve = resolve;
    if (openat2Missing.load(std::memory_order_relaxed)) {
        *fd = -1;
        return ENOSYS;
    }
    *fd = AboveStandardStreams(
        OpenRetried([&] { return table.openat2(folder, path, &how, sizeof how); }),
        (flags & O_CLOEXEC) != 0);
    if (*fd < 0 && errno == ENOSYS)
        openat2Missing.store(true, std::memory_order_relaxed);
    return ErrorOf(*fd);
}

int ReadLinkAt(int folder, const char* path, char* buffer, size_t size, ssize_t* length) {
    *length = Retried([&] { return table.readlinkat(folder, path, buffer, size); });
    return ErrorOf(*length);
}

int OpenOnce(const char* path, int flags, mode_t mode, int* fd) {
    *fd = AboveStandardStreams(table.open(path, flags | O_CLOEXEC, mode), true);
    return ErrorOf(*fd);
}

OpensOnce::OpensOnce() : before_(opensOnce) {
    opensOnce = true;
}

OpensOnce::~OpensOnce() {
    opensOnce = before_;
}

void ForgetKernelAnswers() {
    openat2Missing.store(false, std::memory_order_relaxed);
}

int Close(int fd) {
    return ErrorOf(table.close(fd));
}

int PreadFull(int fd, void* buffer, size_t size, off_t offset, size_t* got) {
    char* next = static_cast<char*>(buffer);
    *got = 0;
    while (*got < size) {
        const ssize_t done = Retried([&] {
            return table.pread(fd, next + *got, size - *got, offset + static_cast<off_t>(*got));
        });
        if (done < 0)
            return errno;
        if (done == 0)
            break;
        *got += static_cast<size_t>(done);
    }
    return 0;
}

int PwriteAll(int fd, const void* buffer, size_t size, off_t offset) {
    const char* next = static_cast<const char*>(buffer);
    for (size_t put = 0; put < size;) {
        const ssize_t done = Retried([&] {
            return table.pwrite(fd, next + put, size - put, offset + static_cast<off_t>(put));
        });
        if (done < 0)
            return errno;
        if (done == 0)
            return ENOSPC;
        put += static_cast<size_t>(done);
    }
    return 0;
}

int WriteSome(int fd, const void* buffer, size_t size, size_t* put) {
    const ssize_t done = Retried([&] { return table.write(fd, buffer, size); });
    *put = done > 0 ? static_cast<size_t>(done) : 0;
    return ErrorOf(done);
}

int SendSome(int fd, const void* buffer, size_t size, int flags, size_t* put) {
    const ssize_t done = Retried([&] { return table.send(fd, buffer, size, flags); });
    *put = done > 0 ? static_cast<size_t>(done) : 0;
    return ErrorOf(done);
}

int Poll(struct pollfd* fds, nfds_t count, int milliseconds, int* ready) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    for (;;) {
        *ready = table.poll(fds, count, milliseconds);
        if (*ready >= 0 || errno != EINTR)
            return ErrorOf(*ready);
        const long long left = deadline - MonotonicMilliseconds();
        milliseconds = left > 0 ? static_cast<int>(left) : 0;
    }
}

int Fstat(int fd, struct stat* status) {
    return ErrorOf(Retried([&] { return table.fstat(fd, status); }));
}

int Stat(const char* path, struct stat* status) {
    return ErrorOf(Retried([&] { return table.stat(path, status); }));
}

int FstatAt(int folder, const char* path, struct stat* status, int flags) {
    return ErrorOf(Retried([&] { return table.fstatat(folder, path, status, flags); }));
}

int FstatFs(int fd, struct statfs* status) {
    return ErrorOf(Retried([&] { return table.fstatfs(fd, status); }));
}

int Lseek(int fd, off_t offset, int whence, off_t* at) {
    *at = Retried([&] { return table.lseek(fd, offset, whence); });
    return ErrorOf(*at);
}

int Ftruncate(int fd, off_t length) {
    return ErrorOf(Retried([&] { return table.ftruncate(fd, length); }));
}

int CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, size_t* copied) {
    *copied = 0;
    while (*copied < size) {
        loff_t from = *inOffset, to = *outOffset;
        const ssize_t done =
            Retried([&] { return table.copy_file_range(in, &from, out, &to, size - *copied, 0); });
        if (done < 0)
            return errno;
        if (done == 0)
            break;
        *copied += static_cast<size_t>(done);
        *inOffset += done;
        *outOffset += done;
    }
    return 0;
}

int CloneFile(int out, int in) {
    return ErrorOf(Retried([&] { return table.clone_file(out, in); }));
}

int Unlink(const char* path) {
    return ErrorOf(Retried([&] { return table.unlink(path); }));
}

int UnlinkAt(int folder, const char* path, int flags) {
    return ErrorOf(Retried([&] { return table.unlinkat(folder, path, flags); }));
}

int Fchmod(int fd, mode_t mode) {
    return ErrorOf(Retried([&] { return table.fchmod(fd, mode); }));
}

int GetRandom(void* buffer, size_t size, unsigned flags) {
    char* next = static_cast<char*>(buffer);
    for (size_t got = 0; got < size;) {
        const ssize_t done =
            Retried([&] { return table.getrandom(next + got, size - got, flags); });
        if (done < 0)
            return errno;
        got += static_cast<size_t>(done);
    }
    return 0;
}

int DupCloexec(int fd, int lowest, int* duplicate) {
    *duplicate = AboveStandardStreams(Retried([&] { return table.dup_cloexec(fd, lowest); }), true);
    return ErrorOf(*duplicate);
}

int GetStatusFlags(int fd, int* flags) {
    *flags = Retried([&] { return table.get_status_flags(fd); });
    return ErrorOf(*flags);
}

int SetStatusFlags(int fd, int flags) {
    return ErrorOf(Retried([&] { return table.set_status_flags(fd, flags); }));
}

uid_t SetFsUid(uid_t uid) {
    return static_cast<uid_t>(table.setfsuid(uid));
}

gid_t SetFsGid(gid_t gid) {
    return static_cast<gid_t>(table.setfsgid(gid));
}

int GetGroups(int size, gid_t* groups, int* count) {
    *count = Retried([&] { return table.getgroups(size, groups); });
    return ErrorOf(*count);
}

int SetThreadGroups(size_t count, const gid_t* groups) {
    return ErrorOf(Retried([&] { return table.set_thread_groups(count, groups); }));
}

int CapGet(__user_cap_header_struct* header, __user_cap_data_struct* sets) {
    return ErrorOf(Retried([&] { return table.capget(header, sets); }));
}

int CapSet(__user_cap_header_struct* header, const __user_cap_data_struct* sets) {
    return ErrorOf(Retried([&] { return table.capset(header, sets); }));
}

} // namespace sys
