/*
 * The system calls of the layer and of the Linux stand-in of TavCommon.
 *
 * Every call into the kernel that they make goes through sys::table, one
 * function pointer per call, and through the wrappers below: they retry EINTR
 * and finish short transfers in this one place, and return 0 or the errno
 * value, so that no caller loops or reads errno itself. Nothing else calls
 * the kernel directly; scripts/check-syscalls, a test of the suite, fails on
 * a direct call anywhere else in platform/posix/ and standins/tavcommon/.
 *
 * The table is writable so that a test can put a call of its own in an
 * entry's place (to make the n-th pread fail with EIO, say); the product
 * itself never changes it. On the product's path this costs one indirect
 * call per system call.
 *
 * To add a system call: an entry in SYSCALL_TABLE (the kernel's own
 * signature; a variadic or multiplexed call gets a fixed signature of its
 * own, as open and clone have), its real function in syscalls.cpp, and a
 * wrapper here that gives the errno value back. The name goes into
 * scripts/check-syscalls when that does not list it yet.
 */
#ifndef WIN32LAYER_POSIX_SYSCALLS_H
#define WIN32LAYER_POSIX_SYSCALLS_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(WIN32LAYER_BUILD)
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
 * X(name, result, (parameters)): every entry of the table. A failed call
 * returns -1 with errno set, as the kernel's own do; setfsuid and setfsgid
 * report no failure but the id they leave.
 */
#define SYSCALL_TABLE(X)                                                                           \
    X(open, int, (const char* path, int flags, mode_t mode))                                       \
    X(openat, int, (int folder, const char* path, int flags, mode_t mode))                         \
    X(openat2, int, (int folder, const char* path, const open_how* how, size_t size))              \
    X(readlinkat, ssize_t, (int folder, const char* path, char* buffer, size_t size))              \
    X(close, int, (int fd))                                                                        \
    X(pread, ssize_t, (int fd, void* buffer, size_t size, off_t offset))                           \
    X(write, ssize_t, (int fd, const void* buffer, size_t size))                                   \
    X(pwrite, ssize_t, (int fd, const void* buffer, size_t size, off_t offset))                    \
    X(send, ssize_t, (int fd, const void* buffer, size_t size, int flags))                         \
    X(poll, int, (struct pollfd * fds, nfds_t count, int milliseconds))                            \
    X(fstat, int, (int fd, struct stat* status))                                                   \
    X(stat, int, (const char* path, struct stat* status))                                          \
    X(fstatat, int, (int folder, const char* path, struct stat* status, int flags))                \
    X(fstatfs, int, (int fd, struct statfs* status))                                               \
    X(lseek, off_t, (int fd, off_t offset, int whence))                                            \
    X(ftruncate, int, (int fd, off_t length))                                                      \
    X(copy_file_range, ssize_t,                                                                    \
      (int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned flags))         \
    X(clone_file, int, (int out, int in)) /* ioctl FICLONE */                                      \
    X(unlink, int, (const char* path))                                                             \
    X(unlinkat, int, (int folder, const char* path, int flags))                                    \
    X(fchmod, int, (int fd, mode_t mode))                                                          \
    X(getrandom, ssize_t, (void* buffer, size_t size, unsigned flags))                             \
    X(dup_cloexec, int, (int fd, int lowest))     /* fcntl F_DUPFD_CLOEXEC */                      \
    X(dup_inheritable, int, (int fd, int lowest)) /* fcntl F_DUPFD */                              \
    X(dup_onto, int, (int fd, int target))        /* dup3 O_CLOEXEC */                             \
    X(get_status_flags, int, (int fd))            /* fcntl F_GETFL */                              \
    X(set_status_flags, int, (int fd, int flags)) /* fcntl F_SETFL */                              \
    X(setfsuid, int, (uid_t uid))                                                                  \
    X(setfsgid, int, (gid_t gid))                                                                  \
    X(getgroups, int, (int size, gid_t* groups))                                                   \
    X(set_thread_groups, long, (size_t count, const gid_t* groups)) /* setgroups, this thread */   \
    X(capget, int, (__user_cap_header_struct * header, __user_cap_data_struct * sets))             \
    X(capset, int, (__user_cap_header_struct * header, const __user_cap_data_struct* sets))

struct Table {
#define SYSCALL_ENTRY(name, result, parameters) result(*name) parameters;
    SYSCALL_TABLE(SYSCALL_ENTRY)
#undef SYSCALL_ENTRY
};

/* The calls in use; tests put their own in an entry's place and back. */
SYSCALLS_API extern Table table;

/* The kernel's own calls, as the table holds them at load. */
SYSCALLS_API extern const Table kernel;

/*
 * Every open below gives a descriptor above the standard streams (3 or
 * more): a host that closed descriptor 1 must never find a file of the
 * layer's where it writes its output. A descriptor that the kernel gives at
 * 0, 1 or 2 is moved up, keeping its close-on-exec flag, and the slot it
 * took is filled for good with a path-only descriptor of the root, through
 * which nothing can be read or written (EBADF): no later open then lands
 * there. A request's first open is path-only (the response's folder, or
 * the source looked up), so there only such a descriptor, never a file open
 * for writing, meets a free slot.
 */

/*
 * While one lives, the calling thread's opens are made once: a signal that
 * interrupts one fails it with EINTR instead of starting it again (the log's
 * open: a signal drops the record rather than wait once more).
 */
class SYSCALLS_API OpensOnce {
  public:
    OpensOnce();
    ~OpensOnce();
    OpensOnce(const OpensOnce&) = delete;
    OpensOnce& operator=(const OpensOnce&) = delete;

  private:
    bool before_;
};

/* Opens with close-on-exec, retrying EINTR; *fd receives the descriptor. */
SYSCALLS_API int Open(const char* path, int flags, mode_t mode, int* fd);

/* Opens path relative to folder (AT_FDCWD: the current one), retrying EINTR;
 * flags as given, so the caller decides about O_CLOEXEC. */
SYSCALLS_API int OpenAt(int folder, const char* path, int flags, mode_t mode, int* fd);

/*
 * Opens path relative to folder as OpenAt does, resolved under the openat2
 * rules in resolve (RESOLVE_NO_SYMLINKS: ELOOP where a symlink stands
 * anywhere on the path). ENOSYS on a kernel without openat2: the first
 * ENOSYS is remembered for the process, and every later call answers it
 * without asking the kernel. A sandbox may refuse it with EPERM or EACCES.
 */
SYSCALLS_API int OpenAt2(int folder, const char* path, int flags, mode_t mode, uint64_t resolve,
                         int* fd);

/* A symlink's target, not terminated; *length receives its length. */
SYSCALLS_API int ReadLinkAt(int folder, const char* path, char* buffer, size_t size,
                            ssize_t* length);

/* One attempt: an open that a signal interrupts fails with EINTR. */
SYSCALLS_API int OpenOnce(const char* path, int flags, mode_t mode, int* fd);

/*
 * Closes once, never retried: Linux releases the descriptor even when close
 * fails. An error is what the file system reports only now (EIO, EDQUOT,
 * ENOSPC on a network or quota-keeping file system), or EINTR, after which
 * it is unknown whether the data reached the file.
 */
SYSCALLS_API int Close(int fd);

/* Reads until size bytes or the end of the file; *got < size means the end came first. */
SYSCALLS_API int PreadFull(int fd, void* buffer, size_t size, off_t offset, size_t* got);

/* Writes all of buffer at offset; a write that takes nothing is ENOSPC. */
SYSCALLS_API int PwriteAll(int fd, const void* buffer, size_t size, off_t offset);

/* One write of at most size bytes (EINTR retried); *put receives what was taken. */
SYSCALLS_API int WriteSome(int fd, const void* buffer, size_t size, size_t* put);

/* One send, as WriteSome; flags as send(2) takes them. */
SYSCALLS_API int SendSome(int fd, const void* buffer, size_t size, int flags, size_t* put);

/* Waits at most milliseconds in all, however often a signal interrupts the wait. */
SYSCALLS_API int Poll(struct pollfd* fds, nfds_t count, int milliseconds, int* ready);

SYSCALLS_API int Fstat(int fd, struct stat* status);
SYSCALLS_API int Stat(const char* path, struct stat* status);
SYSCALLS_API int FstatAt(int folder, const char* path, struct stat* status, int flags);
/* The file system that the open file lives on (its type, in f_type). */
SYSCALLS_API int FstatFs(int fd, struct statfs* status);
SYSCALLS_API int Lseek(int fd, off_t offset, int whence, off_t* at);
SYSCALLS_API int Ftruncate(int fd, off_t length);

/*
 * Copies in the kernel from in at *inOffset to out at *outOffset, advancing
 * both, until size bytes are copied or the source ends (*copied < size).
 */
SYSCALLS_API int CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                               size_t* copied);

/* Makes out share in's content (a reflink), where the file system can. */
SYSCALLS_API int CloneFile(int out, int in);

SYSCALLS_API int Unlink(const char* path);
SYSCALLS_API int UnlinkAt(int folder, const char* path, int flags);
SYSCALLS_API int Fchmod(int fd, mode_t mode);

/* Fills all of buffer from the kernel's random source. */
SYSCALLS_API int GetRandom(void* buffer, size_t size, unsigned flags);

/* A duplicate of fd at lowest or above, close-on-exec. */
SYSCALLS_API int DupCloexec(int fd, int lowest, int* duplicate);

/*
 * Forgets what the wrappers remember of the kernel (openat2 missing): for a
 * test that has put a call of its own in the table's place. The product
 * never calls it.
 */
SYSCALLS_API void ForgetKernelAnswers();

/* The file status flags of an open file (O_NONBLOCK, O_APPEND, ...). */
SYSCALLS_API int GetStatusFlags(int fd, int* flags);
SYSCALLS_API int SetStatusFlags(int fd, int flags);

/* The thread's filesystem ids: each returns the id that the thread had. */
SYSCALLS_API uid_t SetFsUid(uid_t uid);
SYSCALLS_API gid_t SetFsGid(gid_t gid);

/* The thread's supplementary groups: how many with size 0, else into groups. */
SYSCALLS_API int GetGroups(int size, gid_t* groups, int* count);

/* Sets the supplementary groups of the calling thread alone (the C library's setgroups sets
 * every thread's). */
SYSCALLS_API int SetThreadGroups(size_t count, const gid_t* groups);

/* The calling thread's capability sets: read, and set. */
SYSCALLS_API int CapGet(__user_cap_header_struct* header, __user_cap_data_struct* sets);
SYSCALLS_API int CapSet(__user_cap_header_struct* header, const __user_cap_data_struct* sets);

} // namespace sys

#endif
