// printf-style formatting with the Windows conversion grammar:
//   %[flags][width][.precision][size]type
//   size: h hh l ll I I32 I64 w;  type: c C d i o u x X e E f F g G p s S %
// Arguments are captured with their type and width, so a mismatch between a
// conversion and its argument never reads past the argument list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace mfc {

struct FormatArg {
    enum Kind { Signed, Unsigned, Float, Narrow, Wide, Pointer };
    Kind kind = Signed;
    unsigned bytes = 8;  // width of an integer argument as passed
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    const char* s = nullptr;
    std::size_t sLen = 0;
    const char16_t* ws = nullptr;
    std::size_t wsLen = 0;
    const void* p = nullptr;
};

template <typename T>
FormatArg MakeFormatArg(const T& v)
{
    FormatArg a;
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        a.kind = FormatArg::Unsigned;
        a.bytes = 4;
        a.u = v ? 1 : 0;
        a.i = v ? 1 : 0;
    } else if constexpr (std::is_same_v<U, char16_t>) {
        a.kind = FormatArg::Unsigned;
        a.bytes = 2;
        a.u = static_cast<std::uint16_t>(v);
        a.i = static_cast<std::int64_t>(a.u);
    } else if constexpr (std::is_enum_v<U>) {
        a = MakeFormatArg(static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        a.kind = FormatArg::Signed;
        a.bytes = sizeof(U);
        a.i = v;
        a.u = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<U>) {
        a.kind = FormatArg::Unsigned;
        a.bytes = sizeof(U);
        a.u = v;
        a.i = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = FormatArg::Float;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        a.kind = FormatArg::Narrow;
        a.s = v;
        a.sLen = v ? std::char_traits<char>::length(v) : 0;
    } else if constexpr (std::is_same_v<U, const char16_t*> || std::is_same_v<U, char16_t*>) {
        a.kind = FormatArg::Wide;
        a.ws = v;
        a.wsLen = v ? std::char_traits<char16_t>::length(v) : 0;
    } else if constexpr (std::is_same_v<U, std::string>) {
        a.kind = FormatArg::Narrow;
        a.s = v.data();
        a.sLen = v.size();
    } else if constexpr (std::is_same_v<U, std::u16string>) {
        a.kind = FormatArg::Wide;
        a.ws = v.data();
        a.wsLen = v.size();
    } else if constexpr (requires { v.FormatArgument(); }) {
        a = v.FormatArgument();
    } else if constexpr (std::is_pointer_v<U>) {
        a.kind = FormatArg::Pointer;
        a.p = static_cast<const void*>(v);
        a.u = reinterpret_cast<std::uintptr_t>(v);
    } else {
        static_assert(sizeof(U) == 0, "type cannot be formatted");
    }
    return a;
}

// Formats into UTF-16 or into narrow text. Wide strings met by a narrow format, and
// narrow strings met by a wide one, are converted as UTF-8 with the lossless fallback.
std::u16string FormatWide(const char16_t* fmt, const std::vector<FormatArg>& args);
std::string FormatNarrow(const char* fmt, const std::vector<FormatArg>& args);

}  // namespace mfc
