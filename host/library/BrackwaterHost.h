/* SPDX-License-Identifier: MIT */
/*
 * The host library: what every host of this project does the same way, on
 * Linux and on Windows. It loads the driver by its path and finds its three
 * entries through Brackwater.h's types, and it builds a request's argument
 * vector from named fields, so that no host spells an entry's position or
 * the marker for an absent value. tavres, brackwater-check, the tests' host
 * and the benchmarks use it. The C host of tests/foreign/ does not, on
 * purpose: it is written from the documentation alone.
 */
#ifndef BRACKWATER_HOST_H
#define BRACKWATER_HOST_H

#include "Brackwater.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace brackwater {

// The loaded driver: its module and its three entries.
struct Driver {
    void* module = nullptr; // the dlopen handle, or the HMODULE on Windows
    TavResGetNameFunction getName = nullptr;
    TavResUsageFunction usage = nullptr;
    TavResGetOriginalFunction getOriginal = nullptr;
};

// Loads the driver at path and finds its three entries: true, or false with the reason in
// problem. On Linux with dlopen (RTLD_NOW | RTLD_LOCAL). On Windows the path is made full
// first, and the driver's imports (TavCommon.dll) resolve from the driver's own folder, then
// from the program's, then from the system's: never from the current folder or PATH. A
// module loaded before under the same name (a TavCommon.dll the host loaded by its full path)
// is the one the driver binds to.
bool LoadDriver(const std::string& path, Driver* driver, std::string* problem);

// An entry of a loaded module by its plain name, as the entry's own type; null when the
// module has none.
void* FindEntry(void* module, const char* name);
template <typename Entry> Entry FindEntryAs(void* module, const char* name) {
    return reinterpret_cast<Entry>(FindEntry(module, name));
}

// The account a request names. An empty text is absent (the marker BRACKWATER_NO_VALUE):
// an absent user is the host's own account.
struct Account {
    std::string user;
    std::string domain;
    std::string password;
    std::string logonType = "0";     // decimal text, as the entry holds it
    std::string logonProvider = "0"; // decimal text
};

// A copy or probe request by its named fields.
struct RequestFields {
    bool copy = true;     // copy the source, or probe the probe path
    std::string response; // the response file; empty: none, the driver writes to standard output
    std::string temp;     // the temporary folder
    std::string source;   // the file to copy; empty: absent
    std::string probe;    // the file to probe; empty: absent
    Account account;
    std::string moduleName = BRACKWATER_MODULE_NAME; // entry 0, which the driver does not read
};

// What a request answered: TavResGetOriginal's result, and the calling thread's last-error
// value, set to 0 before the request and read at once after it (after a success it means
// nothing).
struct Answer {
    int result = 0;
    uint32_t error = 0;
};

// One request's argument vector. Built from the named fields, then any entry may still be
// replaced, made absent, made a null pointer, or pointed at a buffer of the host's own.
class Request {
  public:
    explicit Request(const RequestFields& fields);
    // Exactly these entries, as a host that takes them raw passes them.
    explicit Request(std::vector<std::string> entries);

    Request& Set(size_t entry, const std::string& text);
    Request& Absent(size_t entry); // the marker BRACKWATER_NO_VALUE
    Request& Null(size_t entry);   // a null pointer
    // The entry points at the host's own buffer, which is never copied (a password) and
    // must live until the request has run.
    Request& Borrow(size_t entry, char* buffer);

    size_t Count() const { return texts_.size(); }
    const std::string& Text(size_t entry) const { return texts_.at(entry); }

    // The vector the driver reads: pointers into this request and the borrowed buffers, and
    // a null pointer after the last entry, as a main routine's vector ends.
    std::vector<char*> Vector();

  private:
    friend Answer Run(const Driver& driver, Request& request, int count);
    void Fill(); // the vector, in a buffer of the request's own that a later run reuses

    std::vector<std::string> texts_;
    std::vector<char*> borrowed_; // per entry: the host's buffer, or null
    std::vector<bool> isNull_;
    std::vector<char*> vector_;
};

// Runs the request on the calling thread, with the count of its entries, or another count.
Answer Run(const Driver& driver, Request& request);
Answer Run(const Driver& driver, Request& request, int count);

} // namespace brackwater

#endif
