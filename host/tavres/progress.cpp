// SPDX-License-Identifier: MIT
#include "progress.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavres {

namespace {

std::string Size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

} // namespace

Progress::Progress(bool shown, const std::string& source)
    : enabled_(shown && isatty(STDERR_FILENO)) {
    struct stat status;
    if (stat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        total_ = static_cast<double>(status.st_size);
}

void Progress::Started(const std::string& tempFile) {
    tempFile_ = tempFile;
    start_ = std::chrono::steady_clock::now();
}

void Progress::Tick() {
    if (!enabled_ || tempFile_.empty())
        return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    struct stat status;
    if (elapsed < MOMENT_SECONDS || stat(tempFile_.c_str(), &status) != 0)
        return;
    const double copied = static_cast<double>(status.st_size);
    const double rate = copied / elapsed;
    std::string line = Size(copied);
    if (total_ >= 0)
        line += " of " + Size(total_);
    line += ", " + Size(rate) + "/s";
    if (total_ >= copied && rate > 0)
        line +=
            ", " + std::to_string(static_cast<long>((total_ - copied) / rate + 0.5)) + " s left";
    fprintf(stderr, "\rtavres: %s\x1b[K", line.c_str());
    fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    if (shown_)
        fputs("\r\x1b[K", stderr);
    shown_ = false;
}

} // namespace tavres
