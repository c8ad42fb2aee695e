/*
 * Converts between UTF-16 and bytes, reading the bytes as UTF-8 whatever code page is passed. A
 * byte that decodes to nothing travels as a lone unit from 0xDC80 to 0xDCFF, which WideToBytes
 * turns back into that byte, so the two functions must keep the same mapping.
 */
#include "mfc/CodePage.h"

#include "mfc/Utf8.h"

namespace mfc {

std::u16string BytesToWide(const char* bytes, std::size_t count, UINT /*codePage*/)
{
    // At most one unit per byte (a four-byte sequence gives two): written in place,
    // then cut to what was written.
    std::u16string out(count, u'\0');
    char16_t* to = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < count) {
        if (p[i] < 0x80) {
            *to++ = p[i++];
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = Utf8SequenceLength(p + i, count - i, cp);
        // Only this byte is consumed, so decoding resumes at the next one. It is at least 0x80
        // here: 0xFF gives 0xDCFF.
        if (len == 0) {
            *to++ = static_cast<char16_t>(0xDC00 + p[i]);
            ++i;
            continue;
        }
        // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *to++ = static_cast<char16_t>(cp);
        }
        i += len;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

std::string WideToBytes(const char16_t* text, std::size_t count, UINT /*codePage*/)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = text[i];
        // Pairs are tested first, so a low half that completes one is not mistaken for an escaped
        // byte.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);  // a byte that was not UTF-8 on the way in
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

bool IsValidUtf8(const char* bytes, std::size_t count)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    // Empty input counts as valid.
    for (std::size_t i = 0; i < count;) {
        char32_t cp = 0;
        const std::size_t len = Utf8SequenceLength(p + i, count - i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

}  // namespace mfc
