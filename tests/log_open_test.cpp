// SPDX-License-Identifier: MIT
// The Linux stand-in's log file, as the layer's one way in opens it: a child
// that the host starts while a record is written gets none of it.
#include "driver_host.h"
#include "TavCommon.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The descriptors of a child started now, by the files they name, one a line.
std::string ChildsDescriptors() {
    std::string seen;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return seen;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char shell[] = "/bin/sh", option[] = "-c";
    char script[] = "for f in /proc/$$/fd/*; do readlink \"$f\"; done";
    char* argv[] = {shell, option, script, nullptr};
    pid_t child = 0;
    const bool started = posix_spawn(&child, shell, &actions, nullptr, argv, environ) == 0;
    close(ends[1]);
    if (started) {
        char buffer[4096];
        for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<size_t>(got));
        waitpid(child, nullptr, 0);
    }
    close(ends[0]);
    posix_spawn_file_actions_destroy(&actions);
    return seen;
}

TEST(LogOpenTest, AChildStartedWhileARecordIsWrittenInheritsNoLog) {
    host::ScratchFolder scratch;
    const fs::path log = scratch / "tavcommon.log";
    setenv("TAVCOMMON_LOG", log.c_str(), 1);
    static std::string childSees;
    struct Spawner {
        static ssize_t Write(int fd, const void* buffer, size_t size) {
            childSees = ChildsDescriptors();
            return sys::kernel.write(fd, buffer, size);
        }
    };
    const sys::Table before = sys::table;
    sys::table.write = Spawner::Write;
    const int logged = TavLog("c.cpp", 1, 5, "%s", "a record");
    sys::table = before;
    unsetenv("TAVCOMMON_LOG");
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(host::ReadLines(log).size(), 1u);
    ASSERT_FALSE(childSees.empty()) << "the child listed no descriptor";
    EXPECT_EQ(childSees.find(log.string()), std::string::npos) << "the child holds: " << childSees;
}

} // namespace
