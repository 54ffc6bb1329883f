// SPDX-License-Identifier: MIT
// The request's password: one buffer that the password is read into, handed
// to the driver from, and wiped by its own destructor, at every exit.
#ifndef TAVRES_PASSWORD_H
#define TAVRES_PASSWORD_H

#include <stddef.h>

#include <string>

namespace tavres {

class Password {
  public:
    Password(); // the marker of an absent value until a password is read
    ~Password();
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;

    // The first line of the file at path, without its line end (LF, CR LF, or a lone CR),
    // up to LONGEST bytes; false with the reason in *problem.
    bool Read(const std::string& path, std::string* problem);

    char* Text() { return text_; }

    static const size_t LONGEST = 1023;

  private:
    void Wipe(size_t from);
    char text_[LONGEST + 2]; // one byte more is read, to see where the line ends
};

} // namespace tavres

#endif
