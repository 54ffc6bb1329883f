/* SPDX-License-Identifier: MIT */
/*
 * A named pipe server of the check's own, for the checks that name a pipe as a request's
 * response, probe, source or log (pipes.cpp, devices.cpp): what it learns of its one client.
 */
#ifndef BRACKWATER_CHECK_PIPE_SERVER_H
#define BRACKWATER_CHECK_PIPE_SERVER_H

#include "check.h"

#include <stdio.h>

namespace check {

const DWORD PIPE_READ_WAIT = 1500;

// What the server end saw of its one client.
struct PipeSeen {
    bool connected = false;
    bool impersonated = false;
    DWORD impersonateError = 0;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD bytesRead = 0;
};

// One instance of a pipe of the check's own, served on a thread: it waits for one client,
// takes the client's token as ImpersonateNamedPipeClient gives it, and disconnects it.
class PipeServer {
  public:
    PipeServer() {
        static LONG counter = 0;
        char name[96];
        snprintf(name, sizeof name, "\\\\.\\pipe\\brackwater-check-%lu-%ld",
                 static_cast<unsigned long>(GetCurrentProcessId()),
                 static_cast<long>(InterlockedIncrement(&counter)));
        path_ = name;
        pipe_ = CreateNamedPipeA(
            name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, NULL);
        stop_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        connected_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        // Listening before the constructor returns: a client that comes at once finds it.
        if (pipe_ != INVALID_HANDLE_VALUE && stop_ != NULL && connected_ != NULL && Listen())
            thread_ = CreateThread(NULL, 0, Serve, this, 0, NULL);
    }
    ~PipeServer() {
        Stop();
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
        if (stop_ != NULL)
            CloseHandle(stop_);
        if (connected_ != NULL)
            CloseHandle(connected_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    bool ok() const { return thread_ != NULL; }
    const std::string& path() const { return path_; }

    // Ends the wait for a client (a client already there is served to the end).
    PipeSeen Stop() {
        if (thread_ != NULL) {
            SetEvent(stop_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = NULL;
        }
        return seen_;
    }

  private:
    static DWORD WINAPI Serve(void* self) {
        static_cast<PipeServer*>(self)->Serve();
        return 0;
    }

    // Waits for an overlapped operation, or for the stop when stoppable; false when it did
    // not complete (it is then cancelled and done with).
    bool Await(OVERLAPPED* overlapped, DWORD milliseconds, bool stoppable, DWORD* count) {
        HANDLE events[2] = {overlapped->hEvent, stop_};
        const DWORD waited = WaitForMultipleObjects(stoppable ? 2 : 1, events, FALSE, milliseconds);
        if (waited != WAIT_OBJECT_0)
            CancelIoEx(pipe_, overlapped);
        return GetOverlappedResult(pipe_, overlapped, count, TRUE) && waited == WAIT_OBJECT_0;
    }

    bool Listen() {
        listening_.hEvent = connected_;
        if (ConnectNamedPipe(pipe_, &listening_))
            return clientWaiting_ = true;
        clientWaiting_ = GetLastError() == ERROR_PIPE_CONNECTED;
        pending_ = GetLastError() == ERROR_IO_PENDING;
        return clientWaiting_ || pending_;
    }

    bool Connect() {
        DWORD count = 0;
        return clientWaiting_ || (pending_ && Await(&listening_, INFINITE, true, &count));
    }

    void ReadWhatCame(HANDLE event) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        ResetEvent(event);
        char buffer[4096];
        DWORD count = 0;
        if (ReadFile(pipe_, buffer, sizeof buffer, &count, &overlapped) ||
            (GetLastError() == ERROR_IO_PENDING &&
             Await(&overlapped, PIPE_READ_WAIT, false, &count)))
            seen_.bytesRead += count;
    }

    bool TakeClientToken() {
        if (!ImpersonateNamedPipeClient(pipe_)) {
            seen_.impersonateError = GetLastError();
            return false;
        }
        HANDLE token = NULL;
        DWORD size = 0;
        seen_.impersonated = true;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            GetTokenInformation(token, TokenImpersonationLevel, &seen_.level, sizeof seen_.level,
                                &size);
            CloseHandle(token);
        }
        RevertToSelf();
        return true;
    }

    // The token is taken at once, while the client is surely there; should the system want
    // data read first, it is taken again after a read.
    void Serve() {
        HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (event == NULL)
            return;
        if (Connect()) {
            seen_.connected = true;
            if (!TakeClientToken()) {
                ReadWhatCame(event);
                TakeClientToken();
            } else {
                ReadWhatCame(event);
            }
            DisconnectNamedPipe(pipe_);
        }
        CloseHandle(event);
    }

    std::string path_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = NULL;
    HANDLE thread_ = NULL;
    HANDLE connected_ = NULL;
    OVERLAPPED listening_ = {};
    bool clientWaiting_ = false;
    bool pending_ = false;
    PipeSeen seen_;
};

enum class PipeRole { Response, Probe, Source, Log };

// A request that names the pipe in the role (the log: a request that fails, and so logs).
Request RequestWithPipe(const Context& context, PipeRole role, const std::string& pipe);

} // namespace check

#endif
