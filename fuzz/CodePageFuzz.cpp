// The code-page conversions between tape bytes and UTF-16. Names read from tape pass
// through them on their way into the catalogue and back out to a path, so they must
// lose nothing: any bytes -> UTF-16 -> the same bytes, in every code page. Text that
// is well-formed UTF-16 also comes back unchanged the other way round.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "mfc/CodePage.h"

namespace {

bool IsSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDFFF;
}

// Whether the text has no lone surrogate.
bool IsWellFormed(const std::u16string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
        else if (IsSurrogate(u))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const UINT codePage : {CP_ACP, CP_OEMCP, CP_UTF7, CP_UTF8}) {
        const std::u16string wide = mfc::BytesToWide(bytes, codePage);
        QZ_FUZZ_CHECK(mfc::WideToBytes(wide, codePage) == bytes);
        // Well-formed UTF-8 reads as well-formed UTF-16, and only it does.
        QZ_FUZZ_CHECK(mfc::IsValidUtf8(bytes.data(), bytes.size()) == IsWellFormed(wide));
    }

    // The same bytes as UTF-16 units (little-endian pairs).
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
    const std::string out = mfc::WideToBytes(units);
    QZ_FUZZ_CHECK(mfc::IsValidUtf8(out.data(), out.size()) || !IsWellFormed(units));
    if (IsWellFormed(units))
        QZ_FUZZ_CHECK(mfc::BytesToWide(out) == units);
    return 0;
}
