#pragma once

#include <string>

namespace oss {

// Character rules of the wire protocol. <cctype> follows the process locale, under which a byte of a UTF-8 key
// can count as a letter (en_US.ISO-8859-1) and "I" can lower to a non-ASCII byte (tr_TR.ISO-8859-9); what is
// signed and sent must not depend on where the program runs.

inline bool isAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only A-Z change; every other byte stays as it is.
inline std::string asciiLower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// text without any of the characters of blanks at either end.
inline std::string asciiTrimmed(const std::string &text, const char *blanks)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace oss
