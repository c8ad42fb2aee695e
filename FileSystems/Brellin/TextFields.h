// Reading the numeric fields of the texts a raw tape holds (the header's date line, an
// MXF time stamp): decimal fields of bounded width, separators between runs of white
// space that may be empty.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace rawtape {

inline void SkipSpace(std::string_view text, std::size_t& at)
{
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
}

// A decimal field of one to maxDigits digits at the position; false when none is there.
inline bool ReadField(std::string_view text, std::size_t& at, int maxDigits, int& value)
{
    int digits = 0;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < maxDigits) {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++digits;
    }
    return digits > 0;
}

// The separator c, with any white space (or none) before and after it.
inline bool ReadSeparator(std::string_view text, std::size_t& at, char c)
{
    SkipSpace(text, at);
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    SkipSpace(text, at);
    return true;
}

}  // namespace rawtape
