// SPDX-License-Identifier: MIT
// A request on Linux: the driver works on a worker thread, which SIGINT and
// SIGTERM do not reach, while this one watches for them through a pipe that
// their handler writes, and, where tavres receives the response, reads it
// from a pipe at the driver's standard output and shows the progress. An
// interrupt removes the private log and a partial copy, and ends the tool as
// the signal would.
#include "run.h"

#include "progress.h"
#include "report.h"
#include "response.h"
#include "tempfile.h"
#include "win32layer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

namespace tavres {

namespace {

// The signals that end a request: their handler only writes the signal's number here.
int signalPipe[2] = {-1, -1};

void NoteSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const ssize_t put = write(signalPipe[1], &number, 1);
    (void)put;
    errno = saved;
}

// SIGINT and SIGTERM caught for as long as it lives; afterwards nothing watches for them,
// and they end the tool as before.
class InterruptWatch {
  public:
    InterruptWatch() {
        if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ready_ =
            sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
    }
    ~InterruptWatch() {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    bool Ready() const { return ready_; }

  private:
    bool ready_ = false;
};

// Ends the tool as the signal that was caught would: the private log removed, what
// happened said.
[[noreturn]] void EndBySignal(PrivateLog* privateLog, const std::string& said) {
    unsigned char signal = SIGINT;
    if (read(signalPipe[0], &signal, 1) != 1)
        signal = SIGINT;
    if (privateLog != nullptr)
        privateLog->Remove();
    fprintf(stderr, "tavres: %s\n", said.c_str());
    fflush(stderr);
    _exit(128 + signal);
}

// Blocks SIGINT and SIGTERM on this thread (and the threads it starts) or unblocks them.
void BlockInterrupts(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Waits as poll does, but a failed call leaves no event behind: poll need not set revents
// then (qemu-user leaves the last call's), and a stale one would block on an empty pipe
// until the copy ends, the interrupt unseen. A call interrupted by a signal has none ready:
// the signal's number waits in its pipe for the next call.
int PollEvents(pollfd* watched, nfds_t count, int milliseconds) {
    const int ready = poll(watched, count, milliseconds);
    if (ready >= 0)
        return ready;
    for (nfds_t i = 0; i < count; ++i)
        watched[i].revents = 0;
    return errno == EINTR ? 0 : -1;
}

// The request on a worker thread that the signals do not reach; `after` runs there once the
// request has.
template <typename After>
std::thread StartWorker(const brackwater::Driver& driver, brackwater::Request& request,
                        Outcome* outcome, After after) {
    BlockInterrupts(true);
    std::thread worker([&driver, &request, outcome, after] {
        RunOnThisThread(driver, request, outcome);
        after();
    });
    BlockInterrupts(false);
    return worker;
}

// The copy's response received through a pipe at standard output, on which the driver
// writes it, while this thread reads it, shows the progress and watches for an interrupt.
class ResponsePipe {
  public:
    explicit ResponsePipe(const RunPlan& plan)
        : plan_(plan), progress_(plan.showProgress, plan.source) {}

    // False where the pipe cannot be set up: nothing has run then.
    bool Run(const brackwater::Driver& driver, brackwater::Request& request, Outcome* outcome) {
        int ends[2];
        fflush(stdout);
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        const int savedOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedOutput < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        close(ends[1]); // standard output is now the pipe's only writing end
        std::thread worker = StartWorker(driver, request, outcome, [savedOutput] {
            fflush(stdout);
            dup2(savedOutput, STDOUT_FILENO); // the pipe's end of file
        });
        Watch(ends[0], outcome);
        worker.join();
        close(ends[0]);
        close(savedOutput);
        progress_.Clear();
        outcome->responseLines = SplitLines(response_);
        return true;
    }

  private:
    void Watch(int response, Outcome* outcome) {
        pollfd watched[2] = {
            {response,      POLLIN, 0},
            {signalPipe[0], POLLIN, 0}
        };
        for (bool ended = false; !ended;) {
            if (PollEvents(watched, 2, 200) < 0)
                break;
            if (watched[0].revents != 0)
                ended = !ReadResponse(response, outcome);
            if (watched[1].revents != 0)
                Interrupted(response, outcome);
            progress_.Tick();
        }
    }

    // Reads what is there; false at the end of the response.
    bool ReadResponse(int response, Outcome* outcome) {
        char buffer[4096];
        const ssize_t got = read(response, buffer, sizeof buffer);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        response_.append(buffer, static_cast<size_t>(got));
        const size_t end = response_.find('\n');
        if (outcome->tempFile.empty() && end != std::string::npos) {
            outcome->tempFile = response_.substr(0, end);
            progress_.Started(outcome->tempFile);
        }
        return true;
    }

    // SIGINT or SIGTERM: the partial copy is removed, and the tool ends as the signal would.
    [[noreturn]] void Interrupted(int response, Outcome* outcome) {
        // A copy that has just begun may not have written its first line yet: it is waited
        // for a moment, so that the new file is known and removed.
        pollfd line = {response, POLLIN, 0};
        while (outcome->tempFile.empty() && poll(&line, 1, 1000) > 0 &&
               ReadResponse(response, outcome)) {
        }
        progress_.Clear();
        std::string problem;
        if (outcome->tempFile.empty())
            EndBySignal(plan_.privateLog, "interrupted before the copy began");
        const std::string partial = "interrupted: the partial copy " + Shown(outcome->tempFile);
        if (RemoveTempFile(outcome->tempFile, plan_.folder, *plan_.account, &problem))
            EndBySignal(plan_.privateLog, partial + " was removed");
        EndBySignal(plan_.privateLog, partial + " was left: " + problem);
    }

    const RunPlan& plan_;
    Progress progress_;
    std::string response_;
};

// A request whose response tavres does not read, watched for an interrupt; false where the
// watch cannot be set up: nothing has run then.
bool RunWatched(const brackwater::Driver& driver, brackwater::Request& request, const RunPlan& plan,
                Outcome* outcome) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0)
        return false;
    const int doneEnd = done[1];
    std::thread worker = StartWorker(driver, request, outcome, [doneEnd] {
        close(doneEnd); // the end of file that this thread waits for
    });
    pollfd watched[2] = {
        {done[0],       POLLIN, 0},
        {signalPipe[0], POLLIN, 0}
    };
    while (PollEvents(watched, 2, -1) >= 0) {
        if (watched[1].revents != 0)
            EndBySignal(plan.privateLog, "interrupted");
        if (watched[0].revents != 0)
            break;
    }
    worker.join();
    close(done[0]);
    return true;
}

} // namespace

void RunRequest(const brackwater::Driver& driver, brackwater::Request& request, const RunPlan& plan,
                Outcome* outcome) {
    bool ran = false;
    {
        const InterruptWatch watch;
        ResponsePipe received(plan);
        ran = watch.Ready() && (plan.receive ? received.Run(driver, request, outcome)
                                             : RunWatched(driver, request, plan, outcome));
    }
    if (!ran)
        RunOnThisThread(driver, request, outcome);
}

} // namespace tavres
