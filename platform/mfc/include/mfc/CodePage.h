// Conversions between tape bytes and UTF-16.
//
// Every code page converts as UTF-8. The conversions are total and lossless for
// bytes: a byte b that does not belong to a valid UTF-8 sequence becomes the lone low
// surrogate U+DC00 + b (U+DC80 to U+DCFF) on the way in, and such a unit becomes the
// byte b again on the way out, so bytes -> text -> bytes gives back the same bytes.
// Any other lone surrogate is written out in the three-byte form.
#pragma once

#include <cstddef>
#include <string>

#include "mfc/WinTypes.h"

namespace mfc {

std::u16string BytesToWide(const char* bytes, std::size_t count, UINT codePage = CP_UTF8);
std::string WideToBytes(const char16_t* text, std::size_t count, UINT codePage = CP_UTF8);

inline std::u16string BytesToWide(const std::string& s, UINT codePage = CP_UTF8)
{
    return BytesToWide(s.data(), s.size(), codePage);
}
inline std::string WideToBytes(const std::u16string& s, UINT codePage = CP_UTF8)
{
    return WideToBytes(s.data(), s.size(), codePage);
}

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(const char* bytes, std::size_t count);

}  // namespace mfc
