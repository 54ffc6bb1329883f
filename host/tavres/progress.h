// SPDX-License-Identifier: MIT
// One line on standard error, rewritten in place, of a copy that takes longer
// than a moment: what the temporary file holds so far, of how much, at which
// rate, and the time still to go. On a terminal only.
#ifndef TAVRES_PROGRESS_H
#define TAVRES_PROGRESS_H

#include <chrono>
#include <string>

namespace tavres {

class Progress {
  public:
    Progress(bool shown, const std::string& source);
    void Started(const std::string& tempFile);
    void Tick();
    void Clear();

  private:
    static constexpr double MOMENT_SECONDS = 1.0;
    const bool enabled_;
    double total_ = -1;
    std::string tempFile_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
};

} // namespace tavres

#endif
