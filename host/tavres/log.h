// SPDX-License-Identifier: MIT
// The driver's records: the private log that the common library writes for
// one request, which tavres reads afterwards, and the destination the user
// wants them in (--log, TAVCOMMON_LOG, standard error).
#ifndef TAVRES_LOG_H
#define TAVRES_LOG_H

#include <string>

namespace tavres {

// The records' destination: a file the user named, the system's log, standard error, or
// nowhere.
class LogDestination {
  public:
    // Opens the destination that --log (given, when not empty) or TAVCOMMON_LOG names, else
    // with --verbose standard error (when the tool started with one), else nowhere: a failure
    // is one line of tavres's own by default. False with the reason.
    bool Open(const std::string& given, bool toStandardError, std::string* problem);
    // The records as the common library wrote them, each line one record.
    void Write(const std::string& records) const;
    ~LogDestination();

  private:
    void WriteAll(const std::string& records) const;
    void WriteToSystemLog(const std::string& records) const;

    enum Kind { NOWHERE, STANDARD_ERROR, LOG_FILE, SYSTEM_LOG } kind_ = NOWHERE;
    std::string path_;
    int fd_ = -1;
};

// A log of the tool's own for one request, with no name that another account can reach:
// on Linux an anonymous file (memfd), handed to the common library as /proc/self/fd/N,
// which leaves nothing behind whatever ends the tool; on Windows a file in a folder of its
// own, both with access that is the host's alone, not inherited from the temporary folder,
// held open by tavres and removed through its handles. The common library writes the
// request's records there, and tavres reads them afterwards through its own handle.
class PrivateLog {
  public:
    // Makes it and hands it to the common library (TAVCOMMON_LOG); false where it cannot
    // be made, and then the setting is left as it was.
    bool Make();
    bool Made() const { return made_; }
    // The records written so far, at most a megabyte of them.
    std::string Records() const;
    // Closes it; the records are gone then.
    void Remove();
    ~PrivateLog() { Remove(); }

  private:
    bool made_ = false;
#ifdef _WIN32
    // Its handles, INVALID_HANDLE_VALUE until made, and the file's path.
    void* folder_ = reinterpret_cast<void*>(-1);
    void* file_ = reinterpret_cast<void*>(-1);
    std::string path_;
#else
    int fd_ = -1;
#endif
};

// The end of a request's logging: the records read from the private log, the private log
// removed, and the records passed on to the destination. Returns the records.
std::string FinishLog(PrivateLog& privateLog, const LogDestination& destination);

} // namespace tavres

#endif
