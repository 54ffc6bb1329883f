// SPDX-License-Identifier: MIT
/*
 * The common library as this machine has it: tokens for the accounts of
 * the local user database, and the log.
 *
 * A token stands for the account that a request runs as. When the process
 * may change identities (a service host running as root), taking a token
 * switches the calling thread's filesystem identity to the account's, and
 * releasing it gives the thread back exactly the identity it had: its ids,
 * groups and capability sets. The other threads of the host keep their own
 * throughout. A release that the kernel refuses in part returns 0 and leaves
 * the thread no more capabilities in effect than it had. A thread that may
 * not change identities is granted its own account only.
 *
 * The password of a request is not used here: this library trusts its host,
 * which runs in the same process, and checks none. It is never logged or kept.
 */
#include "TavCommon.h"
#include "identity.h"
#include "standin.h"
#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

using standin::ErrorKeeper;
using standin::Fail;

namespace {

struct AccountToken {
    bool switched;               // whether the thread took on the account's identity
    identity::Identity previous; // the identity the thread had, when it switched
    identity::Identity account;  // the account's, when it switched
};

// An absent, empty or "." domain is this machine; this library knows no other.
bool IsThisMachine(const char* domain) {
    return domain == nullptr || domain[0] == '\0' || strcmp(domain, ".") == 0;
}

// Only an account that the database does not hold is a logon failure; the
// database's own failures keep their reasons (4 out of descriptors, 8 out of memory).
DWORD LookUpError(bool known, int err) {
    return err == 0 && !known ? ERROR_LOGON_FAILURE : layer_ErrorFromErrno(err);
}

// The named account for this thread: switched to where the thread may, else its own only.
// The token records the identity the thread had, to give it back at the release.
DWORD TakeOnAccount(const identity::Identity& account, AccountToken* token) {
    if (identity::CaptureThreadIdentity(&token->previous) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!identity::MayChangeIdentity(token->previous))
        return account.uid == geteuid() ? ERROR_SUCCESS : ERROR_PRIVILEGE_NOT_HELD;
    if (identity::SwitchThreadIdentity(account, token->previous) != 0)
        return ERROR_PRIVILEGE_NOT_HELD; // the kernel refused a step; the thread is as it was
    token->switched = true;
    return ERROR_SUCCESS;
}

DWORD TakeOnAccountNamed(const char* name, AccountToken* token) {
    bool known = false;
    const int err = identity::LookUpAccount(name, &token->account, &known);
    if (err != 0 || !known)
        return LookUpError(known, err);
    return TakeOnAccount(token->account, token);
}

void FreeToken(AccountToken* token) {
    identity::FreeIdentity(&token->previous);
    identity::FreeIdentity(&token->account);
    free(token);
}

// How long a record may wait, in all, for a log that cannot take it at once
// (a pipe whose reader is slow or stopped) before it is dropped.
const int LOG_WAIT_MILLISECONDS = 100;

// A log that could not take a record within the wait is stalled: until a
// record goes into it whole again, each record is tried once, without
// waiting, and dropped when the log cannot take it at once. A record cut
// short (the log took only part of it) is ended with a line feed before the
// next record, so that the next one starts a line of its own. One state for
// standard error, one for the log file.
struct LogState {
    std::atomic<bool> stalled{false};
    std::atomic<bool> cut{false};
};
LogState standardErrorState;
LogState logFileState;

// Where records go without TAVCOMMON_LOG: the standard error that the
// process had when this library was loaded, held by a descriptor of our own
// until it is unloaded, or nowhere when it had none. A later file at
// descriptor 2 is not that.
struct StandardError {
    int fd = -1;
    bool socket = false; // written with send, which can be told not to wait
};
StandardError loadedStandardError;

// A pipe, a FIFO or a terminal is opened anew, so that this library's own
// description of it may be nonblocking without changing the host's; a file,
// a socket or a device that cannot be opened so is duplicated.
StandardError TakeStandardError() {
    StandardError taken;
    struct stat status;
    if (sys::Fstat(STDERR_FILENO, &status) != 0)
        return taken;
    taken.socket = S_ISSOCK(status.st_mode);
    if (!S_ISREG(status.st_mode) && !taken.socket &&
        sys::OpenOnce("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY, 0, &taken.fd) == 0)
        return taken;
    if (sys::DupCloexec(STDERR_FILENO, STDERR_FILENO + 1, &taken.fd) != 0)
        taken.fd = -1;
    return taken;
}

__attribute__((constructor)) void TakeStandardErrorAtLoad() {
    const ErrorKeeper keeper;
    loadedStandardError = TakeStandardError();
}

__attribute__((destructor)) void ReleaseStandardErrorAtUnload() {
    const ErrorKeeper keeper;
    if (loadedStandardError.fd >= 0)
        sys::Close(loadedStandardError.fd);
    loadedStandardError.fd = -1;
}

// Some bytes of data now, without waiting longer than the log takes: 0 or errno.
int PutSome(int fd, bool socket, const char* data, size_t length, size_t* put) {
    return socket ? sys::SendSome(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, put)
                  : sys::WriteSome(fd, data, length, put);
}

long MillisecondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Waits for room until LOG_WAIT_MILLISECONDS after start; false when there is none by then.
bool RoomWithin(int fd, const timespec& start) {
    const long left = LOG_WAIT_MILLISECONDS - MillisecondsSince(start);
    pollfd room = {fd, POLLOUT, 0};
    int ready = 0;
    return left > 0 && sys::Poll(&room, 1, static_cast<int>(left), &ready) == 0 && ready > 0;
}

// Writes the whole record, waiting at most LOG_WAIT_MILLISECONDS in all for
// room, and not at all while the log is stalled (LogState); what cannot be
// written is dropped. A record of up to PIPE_BUF bytes goes into a pipe
// whole or not at all. A log whose reader has gone (EPIPE) or that has
// reached the file-size limit (EFBIG) loses the record: SIGPIPE and SIGXFSZ
// are held off meanwhile, never ending the host.
void WriteWithin(int fd, bool socket, LogState* state, const char* record, size_t length) {
    sys::WriteSignalsHeld held;
    size_t put = 0;
    if (state->cut && (held.Note(PutSome(fd, socket, "\n", 1, &put)) != 0 || put == 0))
        return; // the line of the record cut short is still open: nothing goes after it
    state->cut = false;
    const bool mayWait = !state->stalled;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool begun = false;
    while (length > 0) {
        const int err = held.Note(PutSome(fd, socket, record, length, &put));
        if (err == 0 && put > 0) {
            begun = true;
            record += put;
            length -= put;
            continue;
        }
        // A log that fails, takes nothing, or has no room in time loses the record.
        if (err == EAGAIN && mayWait && RoomWithin(fd, start))
            continue;
        if (err == EAGAIN)
            state->stalled = true;
        state->cut = begun;
        return;
    }
    state->stalled = false;
}

// The log is the host's, whichever account the thread acts as: it is opened
// with the host's own file ids, so a request of any account can log, and no
// account can read the log or have its records put elsewhere. The thread is
// the account's again afterwards, capabilities included; where it could not
// come back, no record is written. The log is opened through the layer's one
// way in, judged as the host: another account's symlink or file in a shared
// sticky folder is refused, and the record goes nowhere. It is opened without
// waiting (a FIFO without a reader is no log now) and never as a controlling
// terminal; a signal that interrupts the open drops the record.
// identityKept is false when the thread could not be given back its own.
int OpenLog(const char* path, bool* identityKept) {
    identity::FileIds acting;
    if (identity::ActAsHost(&acting) != 0)
        return -1;
    const sys::OpensOnce once;
    struct stat status;
    int fd = layer_open_path(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600,
                             &status);
    *identityKept = identity::ResumeFileIds(acting) == 0;
    if (!*identityKept && fd >= 0) {
        sys::Close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

tavlog::Stamp tavlog::StampNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    return tavlog::Stamp{utc.tm_year + 1900,
                         utc.tm_mon + 1,
                         utc.tm_mday,
                         utc.tm_hour,
                         utc.tm_min,
                         utc.tm_sec,
                         static_cast<int>(now.tv_nsec / 1000000),
                         static_cast<unsigned long>(getpid()),
                         static_cast<unsigned long>(gettid())};
}

namespace {

// TAVCOMMON_LOG=syslog: the records go to the system's log, one message each, without
// the line end. A file of that name is still reached as ./syslog.
const char SYSTEM_LOG[] = "syslog";

void WriteToSystemLog(const char* record, size_t length) {
    if (length > 0 && record[length - 1] == '\n')
        --length;
    syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(length), record);
}

} // namespace

// One write per record, so that records of concurrent threads never interleave.
bool tavlog::WriteRecord(const char* record, size_t length) {
    const char* path = getenv("TAVCOMMON_LOG");
    if (path != nullptr && strcmp(path, SYSTEM_LOG) == 0) {
        WriteToSystemLog(record, length);
        return true;
    }
    if (path == nullptr || *path == '\0') {
        if (loadedStandardError.fd >= 0)
            WriteWithin(loadedStandardError.fd, loadedStandardError.socket, &standardErrorState,
                        record, length);
        return true;
    }
    bool identityKept = true;
    const int fd = OpenLog(path, &identityKept);
    if (fd < 0)
        return identityKept;
    WriteWithin(fd, false, &logFileState, record, length);
    sys::Close(fd);
    return true;
}

// accountNumber1 and accountNumber2 (logon type and provider) mean nothing here and are ignored.
extern "C" int TavGetImpersonateUserToken(UserTokenRequest* request, HANDLE* token) {
    if (request == nullptr || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsThisMachine(request->accountText2))
        return Fail(ERROR_NO_SUCH_DOMAIN);
    AccountToken* granted = static_cast<AccountToken*>(calloc(1, sizeof(AccountToken)));
    if (granted == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // An absent account is the host's own: the thread keeps the identity it has.
    if (request->accountText1 != nullptr) {
        const DWORD error = TakeOnAccountNamed(request->accountText1, granted);
        if (error != ERROR_SUCCESS) {
            FreeToken(granted);
            return Fail(error);
        }
    }
    *token = granted;
    return 1;
}

// Gives the thread back the identity it had before the token, and clears the
// variable. A release that does so leaves the last-error value as it was (a
// driver releases after setting its failure's reason); one that cannot sets
// the kernel's reason and returns 0, the thread left as safe as it can be
// (identity.h). A variable that holds no token returns 0 and changes nothing.
extern "C" int TavCloseAndClearHandle(HANDLE* token) {
    int err = 0;
    {
        const ErrorKeeper keeper;
        if (token == nullptr || *token == nullptr)
            return 0;
        AccountToken* held = static_cast<AccountToken*>(*token);
        if (held->switched)
            err = identity::RestoreThreadIdentity(held->previous, held->account);
        FreeToken(held);
        *token = nullptr;
    }
    return err == 0 ? 1 : Fail(layer_ErrorFromErrno(err));
}
