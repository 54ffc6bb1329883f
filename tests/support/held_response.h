/* SPDX-License-Identifier: MIT */
// A response that holds the driver at its first line, for tests that act
// while a request waits.
#ifndef BRACKWATER_TESTS_HELDRESPONSE_H
#define BRACKWATER_TESTS_HELDRESPONSE_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

// The response is a FIFO whose buffer the test has filled. The driver's
// flush waits until the test reads. That is after the temporary file is
// made and before the copy starts.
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
    }
    ~HeldResponse() { close(fd_); }
    HeldResponse(const HeldResponse&) = delete;
    HeldResponse& operator=(const HeldResponse&) = delete;

    // Reads until the writer has written two lines after the filler.
    void Release() {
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

    // Reads what the FIFO holds now, without waiting.
    void Drain() {
        char buffer[65536];
        while (read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

  private:
    int fd_ = -1;
};

#endif
