/*
 * Formats printf-style text, wide or narrow, from a list of arguments that carry their own kind.
 * Run parses each conversion into a Spec, then takes the next argument; numbers go through
 * snprintf and are widened, while strings are converted to the output's character type. Because
 * the kind is known, an argument that is missing or does not suit its conversion gives a
 * substitute such as 0 or "(null)" instead of a stray memory read.
 */
#include "mfc/StringFormat.h"

#include <cstdio>

#include "mfc/CodePage.h"

namespace mfc {

namespace {

// One parsed conversion. A width or precision of -1 means none was given, which differs from 0:
// "%.0f" asks for no decimals, "%f" for the default six.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    unsigned bytes = 4;  // integer width that the conversion reads
    char sizeChar = 0;   // 'h' narrow, 'l' wide, 0 default (for s and c)
    char type = 0;
};

// Keeps the low bytes of a value: 0x12345 cut to 2 bytes is 0x2345. Eight bytes are returned as
// they are, since shifting a 64-bit value by 64 is undefined.
std::uint64_t Truncate(std::uint64_t v, unsigned bytes)
{
    return bytes >= 8 ? v : (v & ((std::uint64_t(1) << (bytes * 8)) - 1));
}

// Moves the sign bit of the narrow value to the top, then shifts back arithmetically to copy it
// down: 0xFF with 1 byte becomes -1.
std::int64_t SignExtend(std::uint64_t v, unsigned bytes)
{
    if (bytes >= 8)
        return static_cast<std::int64_t>(v);
    const unsigned shift = 64 - bytes * 8;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

// Pads with spaces to the width, on the right when the '-' flag is set. A longer body is never
// cut.
std::string Pad(std::string body, const Spec& spec)
{
    if (spec.width > 0 && body.size() < static_cast<std::size_t>(spec.width)) {
        const std::size_t fill = static_cast<std::size_t>(spec.width) - body.size();
        if (spec.flags.find('-') != std::string::npos)
            body.append(fill, ' ');
        else
            body.insert(0, fill, ' ');
    }
    return body;
}

// Rebuilds a C format from the Spec and lets snprintf apply flags, width and precision. Integers
// are first reduced to the size the prefix named, then passed as long long, so the rebuilt format
// needs "ll" whatever the original prefix was.
std::string FormatNumber(const Spec& spec, const FormatArg* arg)
{
    std::string fmt = "%" + spec.flags;
    if (spec.width >= 0)
        fmt += std::to_string(spec.width);
    if (spec.precision >= 0)
        fmt += "." + std::to_string(spec.precision);
    char buf[512];
    const std::uint64_t raw = arg ? (arg->kind == FormatArg::Float ? static_cast<std::uint64_t>(arg->d) : arg->u) : 0;
    switch (spec.type) {
    case 'd':
    case 'i': {
        fmt += "lld";
        const long long v = SignExtend(Truncate(raw, spec.bytes), spec.bytes);
        std::snprintf(buf, sizeof buf, fmt.c_str(), v);
        return buf;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        fmt += "ll";
        fmt += spec.type;
        const unsigned long long v = Truncate(raw, spec.bytes);
        std::snprintf(buf, sizeof buf, fmt.c_str(), v);
        return buf;
    }
    case 'p': {
        // Pointers print as upper-case hexadecimal, 16 digits unless a precision says otherwise.
        const unsigned long long v = arg ? arg->u : 0;
        // The digit count takes the place of the width in this format, so the requested width is
        // applied afterwards by Pad. 0x1A2B prints as 0000000000001A2B.
        std::snprintf(buf, sizeof buf, "%0*llX", spec.precision >= 0 ? spec.precision : 16, v);
        return Pad(buf, spec);
    }
    default: {
        fmt += spec.type;
        // Integer arguments are converted by value, so "%f" with 3 prints 3.000000.
        const double v = arg ? (arg->kind == FormatArg::Float ? arg->d
                                                               : (arg->kind == FormatArg::Signed ? double(arg->i)
                                                                                                 : double(arg->u)))
                             : 0.0;
        std::snprintf(buf, sizeof buf, fmt.c_str(), v);
        return buf;
    }
    }
}

// Copies character by character without decoding, so the input is expected to be ASCII, as number
// text and "(null)" are.
template <typename C>
std::basic_string<C> Widen(const std::string& ascii)
{
    return std::basic_string<C>(ascii.begin(), ascii.end());
}

// The text of a string argument in the output's character type.
template <typename C>
std::basic_string<C> StringOf(const FormatArg* arg)
{
    if (!arg)
        return Widen<C>("(null)");
    // The argument's kind picks the conversion, not the letter or size prefix: "%s" and "%S" act
    // alike. Lengths are passed explicitly, so embedded zeros survive. A numeric argument falls
    // through to "(null)" rather than being used as a pointer.
    if constexpr (std::is_same_v<C, char16_t>) {
        if (arg->kind == FormatArg::Wide)
            return arg->ws ? std::u16string(arg->ws, arg->wsLen) : u"(null)";
        if (arg->kind == FormatArg::Narrow)
            return arg->s ? BytesToWide(arg->s, arg->sLen) : u"(null)";
    } else {
        if (arg->kind == FormatArg::Narrow)
            return arg->s ? std::string(arg->s, arg->sLen) : "(null)";
        if (arg->kind == FormatArg::Wide)
            return arg->ws ? WideToBytes(arg->ws, arg->wsLen) : "(null)";
    }
    return Widen<C>("(null)");
}

// Walks the format once, consuming arguments from left to right: a '*' width, then a '*'
// precision, then the value. With "%*.3s|", -6 and "abcdef", the width becomes 6 with a '-' flag,
// the text is cut to "abc", and the result is "abc   |".
template <typename C>
std::basic_string<C> Run(const C* fmt, const std::vector<FormatArg>& args)
{
    std::basic_string<C> out;
    if (!fmt)
        return out;
    std::size_t next = 0;
    // Yields null once the arguments run out; surplus arguments are ignored.
    auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
    auto takeInt = [&]() -> int {
        const FormatArg* a = take();
        return a ? static_cast<int>(a->i) : 0;
    };
    for (const C* p = fmt; *p; ++p) {
        if (*p != C('%')) {
            out += *p;
            continue;
        }
        // Remembers the '%' so that an unfinished or unknown conversion can be copied out
        // unchanged.
        const C* start = p++;
        if (*p == C('%')) {
            out += C('%');
            continue;
        }
        Spec spec;
        // Zeros are taken as flags before the width is read, so "%08d" has flag '0' and width 8.
        while (*p == C('-') || *p == C('+') || *p == C(' ') || *p == C('#') || *p == C('0'))
            spec.flags += static_cast<char>(*p++);
        if (*p == C('*')) {
            spec.width = takeInt();
            if (spec.width < 0) {
                spec.flags += '-';
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= C('0') && *p <= C('9'))
                spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (*p++ - C('0'));
        }
        if (*p == C('.')) {
            ++p;
            // A dot with no digits means precision 0. A negative '*' value acts as no precision,
            // because later tests ask for 0 or more.
            spec.precision = 0;
            if (*p == C('*')) {
                spec.precision = takeInt();
                ++p;
            } else {
                while (*p >= C('0') && *p <= C('9'))
                    spec.precision = spec.precision * 10 + (*p++ - C('0'));
            }
        }
        // Size prefixes, Windows and C forms.
        if (p[0] == C('I') && p[1] == C('6') && p[2] == C('4')) {
            // Longer prefixes are tested before their first letter alone. Otherwise "%I64d" would
            // lose just the 'I' and take '6' as its conversion.
            spec.bytes = 8;
            p += 3;
        } else if (p[0] == C('I') && p[1] == C('3') && p[2] == C('2')) {
            spec.bytes = 4;
            p += 3;
        } else if (*p == C('I') || *p == C('z') || *p == C('j') || *p == C('t')) {
            spec.bytes = 8;
            ++p;
        } else if (p[0] == C('l') && p[1] == C('l')) {
            spec.bytes = 8;
            p += 2;
        } else if (p[0] == C('h') && p[1] == C('h')) {
            spec.bytes = 1;
            p += 2;
        } else if (*p == C('h')) {
            spec.bytes = 2;
            spec.sizeChar = 'h';
            ++p;
        } else if (*p == C('l') || *p == C('w')) {
            spec.bytes = 4;  // long is 32 bits in this format grammar
            spec.sizeChar = 'l';
            ++p;
        } else if (*p == C('L')) {
            ++p;
        }
        // The format ended inside a conversion. The loop must stop here, as its own increment
        // would step past the terminator.
        if (!*p) {
            out.append(start, p);
            break;
        }
        spec.type = static_cast<char>(*p);
        switch (spec.type) {
        case 's':
        case 'S': {
            std::basic_string<C> s = StringOf<C>(take());
            // Precision and width count units of the output type, after conversion.
            if (spec.precision >= 0 && s.size() > static_cast<std::size_t>(spec.precision))
                s.resize(static_cast<std::size_t>(spec.precision));
            if (spec.width > 0 && s.size() < static_cast<std::size_t>(spec.width)) {
                const std::size_t fill = static_cast<std::size_t>(spec.width) - s.size();
                if (spec.flags.find('-') != std::string::npos)
                    s.append(fill, C(' '));
                else
                    s.insert(0, fill, C(' '));
            }
            out += s;
            break;
        }
        case 'c':
        case 'C': {
            const FormatArg* a = take();
            // A missing argument still yields one character, with value 0.
            std::basic_string<C> s(1, static_cast<C>(a ? a->u : 0));
            if (spec.width > 1)
                s.insert(spec.flags.find('-') != std::string::npos ? s.size() : 0,
                         static_cast<std::size_t>(spec.width - 1), C(' '));
            out += s;
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            out += Widen<C>(FormatNumber(spec, take()));
            break;
        default:
            // The argument list is left untouched here, so the next valid conversion gets the
            // argument this one would have taken.
            out.append(start, p + 1);  // not a conversion: kept as written
            break;
        }
    }
    return out;
}

}  // namespace

std::u16string FormatWide(const char16_t* fmt, const std::vector<FormatArg>& args)
{
    return Run<char16_t>(fmt, args);
}

std::string FormatNarrow(const char* fmt, const std::vector<FormatArg>& args)
{
    return Run<char>(fmt, args);
}

}  // namespace mfc
