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
// which leaves nothing behind whatever ends the tool; on Windows a folder of its own whose
// access is its own, not inherited from the temporary folder. The common library writes the
// request's records there, and tavres reads them afterwards.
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
    std::string LogPath() const;
    std::string path_; // its folder
#else
    int fd_ = -1;
#endif
};

// The end of a request's logging: the records read from the private log, the private log
// removed, and the records passed on to the destination. Returns the records.
std::string FinishLog(PrivateLog& privateLog, const LogDestination& destination);

} // namespace tavres

#endif
