/* SPDX-License-Identifier: MIT */
/*
 * The system calls of the Linux layer and of the Linux stand-in of TavCommon.
 *
 * Every call into the kernel that they make goes through sys::table. The
 * table holds one function pointer per call. Callers use the wrappers below.
 * The wrappers retry EINTR and finish short transfers, so no caller loops.
 * They return 0 or the errno value, so no caller reads errno itself.
 * scripts/check-syscalls, a test of the suite, fails on a direct kernel call
 * anywhere else in the layer or the stand-in.
 *
 * The table is writable so that a test can put a call of its own in an
 * entry's place, to make the n-th pread fail with EIO, say. The product
 * itself never changes it. This costs one indirect call per system call.
 *
 * How to add a system call:
 *
 * 1. Add a row to SYSCALL_TABLE. Give the kernel's own signature. A variadic
 *    or multiplexed call gets a fixed signature of its own, as open and
 *    dup_cloexec have. The row's kernel column is the real call.
 * 2. Pick its wrapper. RETRIED and RETRIED_RESULT make it from the row.
 *    HAND_WRITTEN means a wrapper below, in wrappers.cpp; write one only
 *    where the call loops or its result needs more than a check.
 * 3. Name the byte count when the call transfers bytes and may fall short.
 *    The test support then makes it fall short on demand.
 * 4. Add the call's C library name to scripts/check-syscalls if that does
 *    not list it yet.
 *
 * The unlinkat row is a plain example: one row, and sys::UnlinkAt exists.
 *
 * The tests' fault injection (tests/support/syscall_faults.h) takes every
 * row as it is. Code that uses this header links the CMake target syscalls.
 * Each library that does so holds its own hidden copy of the wrappers; all
 * of them call through the layer's one table.
 */
#ifndef BRACKWATER_SYSCALLS_H
#define BRACKWATER_SYSCALLS_H

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#if defined(SYSCALLS_BUILD)
#define SYSCALLS_API __attribute__((visibility("default")))
#else
#define SYSCALLS_API
#endif

struct __user_cap_header_struct;
struct __user_cap_data_struct;
struct open_how;
struct statfs;

namespace sys {

/*
 * X(name, result, (parameters), kernel, wrapper, form, bytes): one row per call.
 *
 * name        the table's entry, the kernel's own name where it has one
 * result      what the call returns; -1 with errno set is a failure
 * parameters  the kernel's signature, with names
 * kernel      the real call, written with those names; syscalls.cpp has
 *             the headers and constants it needs
 * wrapper     the sys:: function that callers use
 * form        RETRIED: wrapper(arguments) retries EINTR, returns 0 or errno.
 *             RETRIED_RESULT: as RETRIED, and wrapper(arguments, &result)
 *             receives the call's result.
 *             HAND_WRITTEN: declared below this table.
 * bytes       the parameter that holds the byte count of a transfer that
 *             may fall short; - for a call that is not such a transfer
 *
 * setfsuid and setfsgid report no failure: they return the id they leave.
 */
#define SYSCALL_TABLE(X)                                                                           \
    X(open, int, (const char* path, int flags, mode_t mode), open(path, flags, mode), Open,        \
      HAND_WRITTEN, -)                                                                             \
    X(openat, int, (int folder, const char* path, int flags, mode_t mode),                         \
      openat(folder, path, flags, mode), OpenAt, HAND_WRITTEN, -)                                  \
    X(openat2, int, (int folder, const char* path, const open_how* how, size_t size),              \
      syscall(SYS_openat2, folder, path, how, size), OpenAt2, HAND_WRITTEN, -)                     \
    X(readlinkat, ssize_t, (int folder, const char* path, char* buffer, size_t size),              \
      readlinkat(folder, path, buffer, size), ReadLinkAt, RETRIED_RESULT, -)                       \
    X(close, int, (int fd), close(fd), Close, HAND_WRITTEN, -)                                     \
    X(pread, ssize_t, (int fd, void* buffer, size_t size, off_t offset),                           \
      pread(fd, buffer, size, offset), PreadFull, HAND_WRITTEN, size)                              \
    X(write, ssize_t, (int fd, const void* buffer, size_t size), write(fd, buffer, size),          \
      WriteSome, HAND_WRITTEN, size)                                                               \
    X(pwrite, ssize_t, (int fd, const void* buffer, size_t size, off_t offset),                    \
      pwrite(fd, buffer, size, offset), PwriteAll, HAND_WRITTEN, size)                             \
    X(send, ssize_t, (int fd, const void* buffer, size_t size, int flags),                         \
      send(fd, buffer, size, flags), SendSome, HAND_WRITTEN, size)                                 \
    X(poll, int, (struct pollfd * fds, nfds_t count, int milliseconds),                            \
      poll(fds, count, milliseconds), Poll, HAND_WRITTEN, -)                                       \
    X(fstat, int, (int fd, struct stat* status), fstat(fd, status), Fstat, RETRIED, -)             \
    X(stat, int, (const char* path, struct stat* status), stat(path, status), Stat, RETRIED, -)    \
    X(fstatat, int, (int folder, const char* path, struct stat* status, int flags),                \
      fstatat(folder, path, status, flags), FstatAt, RETRIED, -)                                   \
    X(fstatfs, int, (int fd, struct statfs* status), fstatfs(fd, status), FstatFs, RETRIED, -)     \
    X(lseek, off_t, (int fd, off_t offset, int whence), lseek(fd, offset, whence), Lseek,          \
      RETRIED_RESULT, -)                                                                           \
    X(ftruncate, int, (int fd, off_t length), ftruncate(fd, length), Ftruncate, RETRIED, -)        \
    X(copy_file_range, ssize_t,                                                                    \
      (int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned flags),         \
      copy_file_range(in, inOffset, out, outOffset, size, flags), CopyFileRange, HAND_WRITTEN,     \
      size)                                                                                        \
    X(clone_file, int, (int out, int in, off_t length), CloneRange(out, in, length), CloneFile,    \
      RETRIED, -)                                                                                  \
    X(unlink, int, (const char* path), unlink(path), Unlink, RETRIED, -)                           \
    X(unlinkat, int, (int folder, const char* path, int flags), unlinkat(folder, path, flags),     \
      UnlinkAt, RETRIED, -)                                                                        \
    X(fchmod, int, (int fd, mode_t mode), fchmod(fd, mode), Fchmod, RETRIED, -)                    \
    X(getrandom, ssize_t, (void* buffer, size_t size, unsigned flags),                             \
      getrandom(buffer, size, flags), GetRandom, HAND_WRITTEN, size)                               \
    X(dup_cloexec, int, (int fd, int lowest), fcntl(fd, F_DUPFD_CLOEXEC, lowest), DupCloexec,      \
      RETRIED_RESULT, -)                                                                           \
    X(dup_inheritable, int, (int fd, int lowest), fcntl(fd, F_DUPFD, lowest), DupInheritable,      \
      RETRIED_RESULT, -)                                                                           \
    X(dup_onto, int, (int fd, int target), dup3(fd, target, O_CLOEXEC), DupOnto, RETRIED_RESULT,   \
      -)                                                                                           \
    X(get_status_flags, int, (int fd), fcntl(fd, F_GETFL), GetStatusFlags, RETRIED_RESULT, -)      \
    X(set_status_flags, int, (int fd, int flags), fcntl(fd, F_SETFL, flags), SetStatusFlags,       \
      RETRIED, -)                                                                                  \
    X(setfsuid, int, (uid_t uid), setfsuid(uid), SetFsUid, HAND_WRITTEN, -)                        \
    X(setfsgid, int, (gid_t gid), setfsgid(gid), SetFsGid, HAND_WRITTEN, -)                        \
    X(getgroups, int, (int size, gid_t* groups), getgroups(size, groups), GetGroups,               \
      RETRIED_RESULT, -)                                                                           \
    X(set_thread_groups, long, (size_t count, const gid_t* groups),                                \
      syscall(SET_GROUPS_CALL, count, groups), SetThreadGroups, RETRIED, -)                        \
    X(capget, int, (__user_cap_header_struct * header, __user_cap_data_struct * sets),             \
      syscall(SYS_capget, header, sets), CapGet, RETRIED, -)                                       \
    X(capset, int, (__user_cap_header_struct * header, const __user_cap_data_struct* sets),        \
      syscall(SYS_capset, header, sets), CapSet, RETRIED, -)                                       \
    X(sigprocmask, int, (int how, const sigset_t* set, sigset_t* before),                          \
      sigprocmask(how, set, before), SigProcMask, RETRIED, -)                                      \
    X(sigtimedwait, int, (const sigset_t* set, siginfo_t* info, const struct timespec* timeout),   \
      sigtimedwait(set, info, timeout), SigTimedWait, RETRIED_RESULT, -)

struct Table {
#define SYSCALL_ENTRY(name, result, parameters, kernel, wrapper, form, bytes)                      \
    result(*name) parameters;
    SYSCALL_TABLE(SYSCALL_ENTRY)
#undef SYSCALL_ENTRY
};

} // namespace sys

/*
 * The one table of the process, in the layer's library. It is exported by
 * C names, as everything the layer exports is.
 */
extern "C" {
SYSCALLS_API extern sys::Table layer_syscall_table;
SYSCALLS_API extern const sys::Table layer_kernel_syscalls;

/*
 * What the wrappers of every library share with the table. The first ENOSYS
 * of openat2 is remembered for the process: the kernel has no such call and
 * will not gain one. While a thread's opens are made once (sys::OpensOnce),
 * a signal that interrupts one fails it with EINTR.
 */
SYSCALLS_API extern std::atomic<bool> layer_openat2_missing;
SYSCALLS_API extern thread_local bool layer_opens_once;
}

namespace sys {

/* The calls in use; tests put their own in an entry's place and back. */
inline Table& table = layer_syscall_table;

/* The kernel's own calls, as the table holds them at load. */
inline const Table& kernel = layer_kernel_syscalls;

namespace generated {

/* 0, or errno when the call returned a negative value. */
template <typename Result> int ErrorOf(Result result) {
    return result < 0 ? errno : 0;
}

/* The call's result, made again for as long as a signal interrupts it. */
template <typename Call> auto Retried(Call call) -> decltype(call()) {
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

/* The wrapper of a RETRIED row. */
template <typename Entry, Entry Table::*entry> struct RetriedWrapper;
template <typename Result, typename... Parameters, Result (*Table::*entry)(Parameters...)>
struct RetriedWrapper<Result (*)(Parameters...), entry> {
    int operator()(Parameters... arguments) const {
        return ErrorOf(Retried([&] { return (table.*entry)(arguments...); }));
    }
};

/* The wrapper of a RETRIED_RESULT row. */
template <typename Entry, Entry Table::*entry> struct RetriedResultWrapper;
template <typename Result, typename... Parameters, Result (*Table::*entry)(Parameters...)>
struct RetriedResultWrapper<Result (*)(Parameters...), entry> {
    int operator()(Parameters... arguments, Result* result) const {
        *result = Retried([&] { return (table.*entry)(arguments...); });
        return ErrorOf(*result);
    }
};

} // namespace generated

#define SYSCALL_WRAPPER_RETRIED(name, wrapper)                                                     \
    inline constexpr generated::RetriedWrapper<decltype(Table::name), &Table::name> wrapper{};
#define SYSCALL_WRAPPER_RETRIED_RESULT(name, wrapper)                                              \
    inline constexpr generated::RetriedResultWrapper<decltype(Table::name), &Table::name> wrapper{};
#define SYSCALL_WRAPPER_HAND_WRITTEN(name, wrapper)
#define SYSCALL_WRAPPER(name, result, parameters, kernel, wrapper, form, bytes)                    \
    SYSCALL_WRAPPER_##form(name, wrapper)

/*
 * The wrappers that the rows make. Notes on some of them:
 * ReadLinkAt gives a symlink's target without a terminating null.
 * FstatFs tells the file system's type, in f_type.
 * CloneFile makes out share the first length bytes of in (a reflink), where
 * the file system can: a range that ends before in does must be aligned to
 * its blocks.
 * GetGroups with size 0 tells how many groups the thread has.
 * SetThreadGroups sets the calling thread's groups alone. The C library's
 * setgroups would set every thread's.
 * SigProcMask changes the calling thread's mask alone, as pthread_sigmask does.
 * SigTimedWait takes a pending signal of the set; EAGAIN when none comes in time.
 */
SYSCALL_TABLE(SYSCALL_WRAPPER)

#undef SYSCALL_WRAPPER
#undef SYSCALL_WRAPPER_HAND_WRITTEN
#undef SYSCALL_WRAPPER_RETRIED_RESULT
#undef SYSCALL_WRAPPER_RETRIED

/*
 * Every open below gives a descriptor above the standard streams (3 or
 * more): a host that closed descriptor 1 must never find a file of the
 * layer's where it writes its output. A descriptor that the kernel gives at
 * 0, 1 or 2 is moved up, keeping its close-on-exec flag. The slot it took
 * is filled for good with a path-only descriptor of the root, through which
 * nothing can be read or written (EBADF), so no later open lands there. A
 * request's first open is path-only (the response's folder, or the source
 * looked up), so only such a descriptor, never a file open for writing,
 * meets a free slot there.
 */

/* Opens with close-on-exec, retrying EINTR; *fd receives the descriptor. */
int Open(const char* path, int flags, mode_t mode, int* fd);

/* One attempt: an open that a signal interrupts fails with EINTR. */
int OpenOnce(const char* path, int flags, mode_t mode, int* fd);

/* Opens path relative to folder, retrying EINTR; the flags decide about O_CLOEXEC. */
int OpenAt(int folder, const char* path, int flags, mode_t mode, int* fd);

/*
 * Opens path relative to folder as OpenAt does, resolved under the openat2
 * rules in resolve. RESOLVE_NO_SYMLINKS, say, fails with ELOOP where a
 * symlink stands anywhere on the path. ENOSYS on a kernel without openat2,
 * from the first answer on without asking again; a sandbox may refuse it
 * with EPERM or EACCES.
 */
int OpenAt2(int folder, const char* path, int flags, mode_t mode, uint64_t resolve, int* fd);

/*
 * While one lives, the calling thread's opens are made once: a signal that
 * interrupts one fails it with EINTR instead of starting it again (the log's
 * open: a signal drops the record rather than wait once more).
 */
class OpensOnce {
  public:
    OpensOnce() : before_(layer_opens_once) { layer_opens_once = true; }
    ~OpensOnce() { layer_opens_once = before_; }
    OpensOnce(const OpensOnce&) = delete;
    OpensOnce& operator=(const OpensOnce&) = delete;

  private:
    bool before_;
};

/*
 * While one lives, SIGPIPE and SIGXFSZ are blocked on the calling thread: a
 * write to a pipe whose reader has gone, or past the file-size limit
 * (RLIMIT_FSIZE), fails with EPIPE or EFBIG instead of ending the host. Each
 * write's result goes through Note: a signal that such a write raised is
 * taken before the scope ends, so that it is never delivered once the mask
 * is given back; one of a signal that the host itself had blocked is left
 * pending, as the write would have left it. errno is kept. Every write of the layer and of
 * the stand-in (the response, the copy, the log) runs inside one. It costs
 * two calls (the block and its undoing; one where the host had both blocked
 * already), and one more after EPIPE or EFBIG. A block that the kernel
 * refuses leaves the mask as it was, and the write is made all the same.
 */
class WriteSignalsHeld {
  public:
    WriteSignalsHeld() {
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGPIPE);
        sigaddset(&both, SIGXFSZ);
        blocked_ = SigProcMask(SIG_BLOCK, &both, &before_) == 0;
    }
    ~WriteSignalsHeld() {
        if (!blocked_)
            return;
        const int saved = errno; // the write's reason, for its caller
        TakeRaised(SIGPIPE, raised_[0]);
        TakeRaised(SIGXFSZ, raised_[1]);
        if (!sigismember(&before_, SIGPIPE) || !sigismember(&before_, SIGXFSZ))
            SigProcMask(SIG_SETMASK, &before_, nullptr);
        errno = saved;
    }
    WriteSignalsHeld(const WriteSignalsHeld&) = delete;
    WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;

    /* A write's result (0 or its errno), passed on; EPIPE and EFBIG are remembered. */
    int Note(int err) {
        if (err == EPIPE || err == EFBIG)
            raised_[err == EFBIG] = true;
        return err;
    }

  private:
    // Takes the signal that a write raised, unless the host had it blocked itself.
    void TakeRaised(int signal, bool raised) const {
        if (!raised || sigismember(&before_, signal))
            return;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        const timespec now = {0, 0};
        int taken = 0;
        SigTimedWait(&one, nullptr, &now, &taken);
    }

    sigset_t before_;
    bool blocked_ = false;
    bool raised_[2] = {false, false}; // SIGPIPE, SIGXFSZ
};

/*
 * Forgets what the process remembers of the kernel (openat2 missing): for a
 * test that has put a call of its own in the table. The product never calls it.
 */
inline void ForgetKernelAnswers() {
    layer_openat2_missing.store(false, std::memory_order_relaxed);
}

/*
 * Closes once and never retries: Linux releases the descriptor even when
 * close fails. An error is what the file system reports only now (EIO,
 * EDQUOT, ENOSPC on a network or quota-keeping file system). After EINTR
 * it is unknown whether the data reached the file.
 */
int Close(int fd);

/* Reads until size bytes or the end of the file; *got < size means the end came first. */
int PreadFull(int fd, void* buffer, size_t size, off_t offset, size_t* got);

/* Writes all of buffer at offset; a write that takes nothing is ENOSPC. */
int PwriteAll(int fd, const void* buffer, size_t size, off_t offset);

/* One write of at most size bytes (EINTR retried); *put receives what was taken. */
int WriteSome(int fd, const void* buffer, size_t size, size_t* put);

/* One send, as WriteSome; flags as send(2) takes them. */
int SendSome(int fd, const void* buffer, size_t size, int flags, size_t* put);

/* Waits at most milliseconds in all, however often a signal interrupts the wait. */
int Poll(struct pollfd* fds, nfds_t count, int milliseconds, int* ready);

/*
 * Copies in the kernel from in at *inOffset to out at *outOffset, advancing
 * both, until size bytes are copied or the source ends (*copied < size).
 */
int CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, size_t* copied);

/* Fills all of buffer from the kernel's random source. */
int GetRandom(void* buffer, size_t size, unsigned flags);

/* The thread's filesystem ids: each returns the id that the thread had. */
uid_t SetFsUid(uid_t uid);
gid_t SetFsGid(gid_t gid);

} // namespace sys

#endif
