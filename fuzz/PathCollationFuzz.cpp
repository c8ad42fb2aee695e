// The catalogue's path collation on names from tape. The catalogue keeps its path
// index in this order and finds names by it, so the order must be one: a name equals
// itself, two names compare oppositely the other way round, three names do not form a
// cycle, and a comparison over a limit agrees with the comparison of the whole names.
// The two forms (texts ending with NUL, texts of known length) agree.
//
// Input: a byte that picks the limit, then three names as UTF-16 units (little-endian),
// each after a byte giving its length in units.

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "PathCollation.h"

namespace {

using catalogue::CompareText;
using catalogue::Weights;

constexpr ULONGLONG kWholePath = ~0ULL;

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

std::u16string TakeName(qzfuzz::Input& in)
{
    const std::size_t units = in.Byte();
    std::u16string name;
    for (std::size_t i = 0; i < units && in.Left() >= 2; ++i) {
        const std::uint8_t lo = in.Byte();
        name += static_cast<char16_t>(lo | in.Byte() << 8);
    }
    return name;
}

// The comparison in both forms, which must agree.
int Compare(const std::u16string& a, const std::u16string& b, ULONGLONG limit, Weights w)
{
    const int byView = Sign(CompareText(std::u16string_view(a), std::u16string_view(b), limit, w));
    const int byPointer = Sign(CompareText(a.c_str(), b.c_str(), limit, w));
    QZ_FUZZ_CHECK(byView == byPointer);
    return byView;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qzfuzz::Input in(data, size);
    const std::uint8_t limitByte = in.Byte();
    const std::u16string a = TakeName(in);
    const std::u16string b = TakeName(in);
    const std::u16string c = TakeName(in);
    // A prefix search compares at most a few units; mostly the whole path.
    const ULONGLONG limit = limitByte < 0x80 ? limitByte : kWholePath;

    for (const Weights w : {Weights::Plain, Weights::CaseSensitive, Weights::CaseInsensitive}) {
        for (const ULONGLONG l : {limit, kWholePath}) {
            QZ_FUZZ_CHECK(Compare(a, a, l, w) == 0);
            const int ab = Compare(a, b, l, w);
            const int bc = Compare(b, c, l, w);
            const int ac = Compare(a, c, l, w);
            QZ_FUZZ_CHECK(Compare(b, a, l, w) == -ab);
            QZ_FUZZ_CHECK(Compare(c, b, l, w) == -bc);
            QZ_FUZZ_CHECK(Compare(c, a, l, w) == -ac);
            // No cycle: a <= b <= c gives a <= c, and equality carries over.
            if (ab <= 0 && bc <= 0)
                QZ_FUZZ_CHECK(ac <= 0);
            if (ab >= 0 && bc >= 0)
                QZ_FUZZ_CHECK(ac >= 0);
            if (ab == 0 && bc == 0)
                QZ_FUZZ_CHECK(ac == 0);
        }
        // Names that differ within the limit differ the same way as wholes.
        const int limited = Compare(a, b, limit, w);
        if (limited != 0)
            QZ_FUZZ_CHECK(Compare(a, b, kWholePath, w) == limited);
        // A shorter limit sees no difference that a longer one does not.
        if (limit != kWholePath && limit > 0 && Compare(a, b, limit - 1, w) != 0)
            QZ_FUZZ_CHECK(limited == Compare(a, b, limit - 1, w));
    }
    // Names equal without case are equal with it only when they differ in case alone;
    // names equal with case are equal without.
    if (Compare(a, b, kWholePath, Weights::CaseSensitive) == 0)
        QZ_FUZZ_CHECK(Compare(a, b, kWholePath, Weights::CaseInsensitive) == 0);
    return 0;
}
