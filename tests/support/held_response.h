/* SPDX-License-Identifier: MIT */
// A response that holds the driver at its first line, for tests that act
// while a request waits.
#ifndef BRACKWATER_TESTS_HELDRESPONSE_H
#define BRACKWATER_TESTS_HELDRESPONSE_H

#include "syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

// The response is a FIFO whose buffer the test has filled. The driver's
// flush finds no room and waits for it, for the layer's bounded time; while
// a HeldResponse lives, that wait (the poll of the layer's table on this
// FIFO) lasts until the test releases it, so the driver is held, by an event
// and not by a duration, after the temporary file is made and before the
// copy starts. One at a time.
class HeldResponse {
  public:
    explicit HeldResponse(const std::filesystem::path& path) {
        mkfifo(path.c_str(), 0600);
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const std::string filler(4096, 'f');
        while (write(fd_, filler.data(), filler.size()) > 0) {
        }
        while (write(fd_, "f", 1) > 0) {
        }
        struct stat fifo {};
        fstat(fd_, &fifo);
        Fifo() = fifo.st_ino;
        Released() = false;
        before_ = sys::table.poll;
        sys::table.poll = HoldingPoll;
    }
    ~HeldResponse() {
        Released() = true;
        sys::table.poll = before_;
        close(fd_);
    }
    HeldResponse(const HeldResponse&) = delete;
    HeldResponse& operator=(const HeldResponse&) = delete;

    // Lets the driver go on, and reads until it has written two lines after the filler.
    void Release() {
        Released() = true;
        char buffer[65536];
        for (int newlines = 0; newlines < 2;) {
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EAGAIN) {
                std::this_thread::yield();
                continue;
            }
            for (ssize_t i = 0; i < got; ++i)
                newlines += buffer[i] == '\n';
        }
    }

    // Lets the driver go on, and reads what the FIFO holds now, without waiting.
    void Drain() {
        Released() = true;
        char buffer[65536];
        while (read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

  private:
    static std::atomic<ino_t>& Fifo() {
        static std::atomic<ino_t> inode{0};
        return inode;
    }
    static std::atomic<bool>& Released() {
        static std::atomic<bool> released{true};
        return released;
    }
    // A wait for room in the held FIFO lasts until the test releases it; then, and for
    // every other file, the kernel's poll.
    static int HoldingPoll(pollfd* fds, nfds_t count, int milliseconds) {
        struct stat polled {};
        if (count == 1 && sys::kernel.fstat(fds[0].fd, &polled) == 0 && polled.st_ino == Fifo() &&
            S_ISFIFO(polled.st_mode))
            while (!Released())
                std::this_thread::yield();
        return sys::kernel.poll(fds, count, milliseconds);
    }

    int fd_ = -1;
    int (*before_)(pollfd*, nfds_t, int) = nullptr;
};

#endif
