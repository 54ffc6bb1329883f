// SPDX-License-Identifier: MIT
// Records read back: the inverse of logrecord.cpp, for a host that reads its
// log (tavres): the record's fields, its escapes undone, and a message read
// by the format that wrote it.
#include "logrecord.h"

#include <stdlib.h>
#include <string.h>

namespace tavlog {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A decimal number at text[*at], moving *at past it; false where none stands there.
bool ReadNumber(const std::string& text, size_t* at, unsigned long* number) {
    const size_t start = *at;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9')
        ++*at;
    if (*at == start || *at - start > 10)
        return false;
    *number = strtoul(text.c_str() + start, nullptr, 10);
    return true;
}

// text holds word at *at: *at moves past it.
bool Expect(const std::string& text, size_t* at, const char* word) {
    const size_t length = strlen(word);
    if (text.compare(*at, length, word) != 0)
        return false;
    *at += length;
    return true;
}

// One conversion of a printf format at format[*at] (just after its "%"): its letter, with
// *at moved past it; 0 for one this reader does not know.
char Conversion(const char* format, size_t* at) {
    size_t i = *at;
    while (format[i] != '\0' && strchr("-+ #0123456789.", format[i]) != nullptr)
        ++i;
    while (format[i] != '\0' && strchr("hljztLI", format[i]) != nullptr) // I64: MinGW's
        i += format[i] == 'I' && format[i + 1] == '6' && format[i + 2] == '4' ? 3 : 1;
    const char letter = format[i];
    if (letter == '\0' || strchr("sdiuxX", letter) == nullptr)
        return 0;
    *at = i + 1;
    return letter;
}

bool IsNumberByte(char c, char conversion) {
    if (c >= '0' && c <= '9')
        return true;
    return (conversion == 'x' || conversion == 'X') && HexDigit(c) >= 0;
}

struct Reading {
    const std::string& message;
    const char* format;
    std::vector<std::string>* values;
    const std::function<bool(const std::vector<std::string>&)>& accept;
};

// Matches the message from m against the format from f, the values so far in reading.values;
// a text tries each end in turn, shortest first.
bool Match(const Reading& reading, size_t m, size_t f) {
    const std::string& message = reading.message;
    const char* format = reading.format;
    while (format[f] != '\0' && !(format[f] == '%' && format[f + 1] != '%')) {
        if (m >= message.size() || message[m] != format[f])
            return false;
        f += format[f] == '%' ? 2 : 1; // "%%" writes one "%"
        ++m;
    }
    if (format[f] == '\0')
        return m == message.size() && (!reading.accept || reading.accept(*reading.values));
    size_t next = f + 1;
    const char conversion = Conversion(format, &next);
    if (conversion == 0)
        return false;
    size_t end = m;
    if (conversion != 's') {
        if (end < message.size() && message[end] == '-' && conversion != 'u')
            ++end;
        while (end < message.size() && IsNumberByte(message[end], conversion))
            ++end;
        if (end == m)
            return false;
    }
    for (; end <= message.size(); ++end) {
        reading.values->push_back(message.substr(m, end - m));
        if (Match(reading, end, next))
            return true;
        reading.values->pop_back();
        if (conversion != 's')
            return false; // a number is read whole
    }
    return false;
}

} // namespace

std::string Escaped(const std::string& text) {
    std::string out(EscapedSize(text.size()), '\0');
    out.resize(EscapeInto(&out[0], text.c_str()));
    return out;
}

std::string Unescaped(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            plain += text[i];
            continue;
        }
        const char letter = text[i + 1];
        if (letter == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            plain += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
        } else {
            plain += text[i]; // no escape of the writer's: kept as it stands
        }
    }
    return plain;
}

// "STAMP pid=N tid=N FILE:LINE error=N [errno=N ]MESSAGE"
bool ParseRecord(const std::string& line, Record* record) {
    size_t at = line.find(' ');
    if (at == std::string::npos)
        return false;
    record->stamp = line.substr(0, at);
    if (!Expect(line, &at, " pid=") || !ReadNumber(line, &at, &record->processId) ||
        !Expect(line, &at, " tid=") || !ReadNumber(line, &at, &record->threadId) ||
        !Expect(line, &at, " "))
        return false;
    const size_t code = line.find(" error=", at);
    const size_t colon = code == std::string::npos ? code : line.rfind(':', code);
    if (colon == std::string::npos || colon < at)
        return false;
    record->sourceFile = Unescaped(line.substr(at, colon - at));
    size_t number = colon + 1;
    unsigned long value = 0;
    if (!ReadNumber(line, &number, &value) || number != code)
        return false;
    record->line = static_cast<int>(value);
    at = code;
    if (!Expect(line, &at, " error=") || !ReadNumber(line, &at, &value) || !Expect(line, &at, " "))
        return false;
    record->error = static_cast<uint32_t>(value);
    record->err = NO_ERRNO;
    size_t behind = at;
    if (Expect(line, &behind, "errno=") && ReadNumber(line, &behind, &value) &&
        Expect(line, &behind, " ")) {
        record->err = static_cast<int>(value);
        at = behind;
    }
    record->message = Unescaped(line.substr(at));
    return true;
}

std::string CallOf(const Record& record) {
    return record.message.substr(0, record.message.find('('));
}

bool ReadMessage(const std::string& message, const char* format, std::vector<std::string>* values,
                 const std::function<bool(const std::vector<std::string>&)>& accept) {
    values->clear();
    const Reading reading = {message, format, values, accept};
    if (Match(reading, 0, 0))
        return true;
    values->clear();
    return false;
}

} // namespace tavlog
