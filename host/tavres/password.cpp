// SPDX-License-Identifier: MIT
#include "password.h"

#include "Brackwater.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace tavres {

Password::Password() {
    snprintf(text_, sizeof text_, "%s", BRACKWATER_NO_VALUE);
}

Password::~Password() {
    Wipe(0);
}

// Overwrites the buffer from `from` in a way that the compiler may not leave out.
void Password::Wipe(size_t from) {
    volatile char* bytes = text_;
    for (size_t i = from; i < sizeof text_; ++i)
        bytes[i] = 0;
}

// The file is read unbuffered, straight into the one buffer, so that no other copy of it
// is made.
bool Password::Read(const std::string& path, std::string* problem) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *problem = strerror(errno);
        return false;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    const size_t got = fread(text_, 1, sizeof text_ - 1, file); // one byte for the terminator
    const int readError = ferror(file) ? errno : 0;
    fclose(file);
    text_[got] = '\0';
    const size_t length = strcspn(text_, "\r\n");
    Wipe(length); // the line end and whatever followed it
    if (readError != 0) {
        *problem = strerror(readError);
        return false;
    }
    if (length == got && got == sizeof text_ - 1) { // a cut line, not a whole one
        *problem = "its first line is longer than " + std::to_string(LONGEST) + " bytes";
        return false;
    }
    return true;
}

} // namespace tavres
