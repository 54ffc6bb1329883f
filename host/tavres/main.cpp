// SPDX-License-Identifier: MIT
// tavres: runs requests through a resource driver as the service host does.
//
//   tavres name | usage
//   tavres copy SOURCE [options]
//   tavres probe PATH [options]
//   tavres request ENTRY1 ... ENTRY10 [--null N]...
//   tavres help [COMMAND] | --help | --version
//
// The tool loads the driver module, builds the request's argument vector and
// reports the driver's result: exit status 0 for success, 1 for a failed
// request (with the failed step, its path and the reason on standard error),
// 2 for a usage error, 3 when the driver cannot be loaded, 130 or 143 when a
// copy is interrupted. The commands and options, with their help, are those
// of tavres.options, from which the manual page is made as well.
//
// One job a file: options.cpp the command line, help.cpp the help,
// environment.cpp what the system tells, password.cpp the password, log.cpp
// the records' ways, request.cpp a request from start to end, run_posix.cpp
// and run_windows.cpp its run, failure.cpp the failed step in words,
// hints.cpp its hints, response.cpp the response file, tempfile.cpp a failed
// copy's file, report.cpp what is printed, progress.cpp the progress line;
// this file starts the tool and hands the command on.
#include "BrackwaterHost.h"
#include "BrackwaterVersion.h"
#include "environment.h"
#include "help.h"
#include "options.h"
#include "password.h"
#include "report.h"
#include "request.h"

#include <fcntl.h>
#include <stdio.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavres {

namespace {

// Which standard descriptors the tool started with.
struct StandardStreams {
    bool outputOpen = true;
    bool errorOpen = true;
};

#ifndef _WIN32
// A descriptor 0, 1 or 2 that the tool starts without is opened on /dev/null, so that no
// file opened later takes its place; what tavres would print there fails all the same.
StandardStreams OpenStandardDescriptors() {
    StandardStreams streams;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        (fd == STDOUT_FILENO ? streams.outputOpen : streams.errorOpen) = fd == STDIN_FILENO;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return streams;
}
#else
StandardStreams OpenStandardDescriptors() {
    return StandardStreams();
}
#endif

int PrintUsage(const brackwater::Driver& driver) {
    char text[BRACKWATER_USAGE_BUFFER_SIZE];
    if (!driver.usage(text, sizeof text))
        return FAILED;
    fputs(text, stdout);
    return SUCCEEDED;
}

// A command that the line's checks let through, with the defaults filled in.
int Run(CommandLine& line, const StandardStreams& streams) {
    OptionValues& options = line.options;
    const std::string& name = line.command;
    const bool fileRequest = name == "copy" || name == "probe";
    if (options.driver.empty())
        options.driver = DefaultDriver();
    if (fileRequest && options.temp.empty())
        options.temp = DefaultTempFolder(); // a probe passes it too, and makes nothing there
    if (fileRequest)
        options.temp = FullFolderPath(options.temp);
    // The password first: its file may keep the tool waiting, and a signal that ends
    // the tool then leaves no private log behind.
    Password password;
    std::string problem;
    if (!options.passwordFile.empty() && !password.Read(options.passwordFile, &problem)) {
        fprintf(stderr, "tavres: the password file %s cannot be read: %s\n",
                Shown(options.passwordFile).c_str(), problem.c_str());
        return FAILED;
    }
    RequestSetting setting;
    setting.outputOpen = streams.outputOpen;
    if ((fileRequest || name == "request") &&
        PrepareLog(line, streams.errorOpen, &setting) != SUCCEEDED)
        return FAILED;
    brackwater::Driver driver;
    if (!brackwater::LoadDriver(options.driver, &driver, &problem)) {
        fprintf(stderr, "tavres: cannot load the driver %s: %s\n", Shown(options.driver).c_str(),
                problem.c_str());
        return LOAD_ERROR;
    }
    if (name == "name")
        return printf("%s\n", driver.getName()) > 0 ? SUCCEEDED : FAILED;
    if (name == "usage")
        return PrintUsage(driver);
    if (name == "request")
        return RunRawRequest(driver, line, setting);
    return RunFileRequest(driver, line, setting, password);
}

// Everything but the checks of standard output at the end.
int RunCommandLine(int argc, char** argv, const StandardStreams& streams) {
    CommandLine line;
    if (ParseCommandLine(argc, argv, &line) != SUCCEEDED)
        return USAGE_ERROR;
    const OptionRule* alone = AloneOption(line);
    if (alone != nullptr && argc != 2)
        return UsageError(std::string(alone->name) + " takes no other argument");
    if (line.options.version)
        return printf("tavres (Brackwater) %s\n", BRACKWATER_VERSION) > 0 ? SUCCEEDED : FAILED;
    if (line.options.help || line.command == "help")
        return Help(line);
    if (line.command.empty())
        return UsageError("no command given");
    const CommandText* command = FindCommand(line.command);
    if (command == nullptr)
        return UsageError("unknown command " + line.command);
    if (CheckCommand(line, *command) != SUCCEEDED)
        return USAGE_ERROR;
    fflush(stdout);
    return Run(line, streams);
}

// What was printed on standard output must have reached it, as the GNU tools hold: a
// write error is said, and fails the tool.
int Main(int argc, char** argv) {
    const StandardStreams streams = OpenStandardDescriptors();
    const int status = RunCommandLine(argc, argv, streams);
    std::string problem;
    if (status == SUCCEEDED && !OutputWritten(streams.outputOpen, &problem)) {
        fprintf(stderr, "tavres: standard output cannot be written: %s\n", problem.c_str());
        return FAILED;
    }
    return status;
}

} // namespace

} // namespace tavres

int main(int argc, char** argv) {
    return tavres::Main(argc, argv);
}
