#include "PathCollation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace catalogue {

namespace {

// Weights of the units below 0x80 for one collation; every other unit weighs itself.
constexpr std::array<WORD, 128> MakeTable(bool foldCase)
{
    std::array<WORD, 128> t{};
    for (unsigned c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z')
            t[c] = static_cast<WORD>(2 * c - 65);
        else if (c >= 'a' && c <= 'z')
            t[c] = static_cast<WORD>(foldCase ? 2 * c - 129 : 2 * c - 128);
        else if (c >= 0x5B && c <= 0x60)
            t[c] = static_cast<WORD>(c + 26);
        else
            t[c] = static_cast<WORD>(c);
    }
    return t;
}

constexpr std::array<WORD, 128> kCaseSensitive = MakeTable(false);
constexpr std::array<WORD, 128> kCaseInsensitive = MakeTable(true);

template <Weights W>
inline WORD WeightOf(char16_t c)
{
    if constexpr (W == Weights::Plain)
        return c;
    else if constexpr (W == Weights::CaseSensitive)
        return c < 128 ? kCaseSensitive[c] : c;
    else
        return c < 128 ? kCaseInsensitive[c] : c;
}

// "/" weighs 1, the end 0, every other weight one more than itself. The sum is
// taken in 32 bits: in 16 bits the unit U+FFFF would wrap to the weight of the end
// and compare equal to a shorter text.
inline int Adjust(WORD w)
{
    return w == 47 ? 1 : (w == 0 ? 0 : static_cast<int>(w) + 1);
}

// The comparison from the first units of two texts on, over at most limit units.
// Text gives the unit at a position (0 at and past the end).
template <Weights W, typename Text>
int CompareFrom(const Text& a, const Text& b, std::size_t i, ULONGLONG limit)
{
    if (limit == 0)
        return 0;
    // Equal units weigh the same: pass over them without weighing.
    while (limit > 1 && a(i) == b(i) && a(i) != 0) {
        ++i;
        --limit;
    }
    WORD wa = WeightOf<W>(a(i));
    WORD wb = WeightOf<W>(b(i));
    --limit;
    while (limit != 0 && wa != 0 && wa == wb) {
        ++i;
        wa = WeightOf<W>(a(i));
        wb = WeightOf<W>(b(i));
        --limit;
    }
    return Adjust(wa) - Adjust(wb);
}

template <Weights W>
int ComparePointers(const char16_t* a, const char16_t* b, ULONGLONG limit)
{
    auto at = [](const char16_t* text) { return [text](std::size_t i) { return text[i]; }; };
    return CompareFrom<W>(at(a), at(b), 0, limit);
}

// True when one of the four units in a word is 0.
inline bool HasZeroUnit(std::uint64_t w)
{
    return ((w - 0x0001000100010001ULL) & ~w & 0x8000800080008000ULL) != 0;
}

template <Weights W>
int CompareViews(std::u16string_view a, std::u16string_view b, ULONGLONG limit)
{
    // Paths share long beginnings: pass over equal units four at a time first.
    const std::size_t n = static_cast<std::size_t>(std::min<ULONGLONG>(limit, std::min(a.size(), b.size())));
    std::size_t i = 0;
    while (i + 4 <= n) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a.data() + i, 8);
        std::memcpy(&wb, b.data() + i, 8);
        if (wa != wb || HasZeroUnit(wa))
            break;
        i += 4;
    }
    auto at = [](std::u16string_view text) {
        return [text](std::size_t k) { return k < text.size() ? text[k] : char16_t(0); };
    };
    return CompareFrom<W>(at(a), at(b), i, limit - i);
}

// Units read from unaligned memory (a name inside a stored record).
inline char16_t UnitAt(const BYTE* units, std::size_t i)
{
    char16_t c;
    std::memcpy(&c, units + 2 * i, sizeof c);
    return c;
}

template <Weights W>
int CompareUnitsOf(const BYTE* a, std::size_t na, const BYTE* b, std::size_t nb, ULONGLONG limit)
{
    const std::size_t n = static_cast<std::size_t>(std::min<ULONGLONG>(limit, std::min(na, nb)));
    std::size_t i = 0;
    while (i + 4 <= n) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + 2 * i, 8);
        std::memcpy(&wb, b + 2 * i, 8);
        if (wa != wb || HasZeroUnit(wa))
            break;
        i += 4;
    }
    auto at = [](const BYTE* units, std::size_t count) {
        return [units, count](std::size_t k) { return k < count ? UnitAt(units, k) : char16_t(0); };
    };
    return CompareFrom<W>(at(a, na), at(b, nb), i, limit - i);
}

}  // namespace

int CompareUnits(const BYTE* a, std::size_t na, const BYTE* b, std::size_t nb, ULONGLONG limit, Weights w)
{
    switch (w) {
    case Weights::Plain:
        return CompareUnitsOf<Weights::Plain>(a, na, b, nb, limit);
    case Weights::CaseSensitive:
        return CompareUnitsOf<Weights::CaseSensitive>(a, na, b, nb, limit);
    case Weights::CaseInsensitive:
        return CompareUnitsOf<Weights::CaseInsensitive>(a, na, b, nb, limit);
    }
    return 0;
}

WORD Weight(Weights w, char16_t unit)
{
    switch (w) {
    case Weights::Plain:
        return WeightOf<Weights::Plain>(unit);
    case Weights::CaseSensitive:
        return WeightOf<Weights::CaseSensitive>(unit);
    case Weights::CaseInsensitive:
        return WeightOf<Weights::CaseInsensitive>(unit);
    }
    return unit;
}

int CompareText(const char16_t* a, const char16_t* b, ULONGLONG limit, Weights w)
{
    static const char16_t empty[1] = {0};
    if (!a)
        a = empty;
    if (!b)
        b = empty;
    switch (w) {
    case Weights::Plain:
        return ComparePointers<Weights::Plain>(a, b, limit);
    case Weights::CaseSensitive:
        return ComparePointers<Weights::CaseSensitive>(a, b, limit);
    case Weights::CaseInsensitive:
        return ComparePointers<Weights::CaseInsensitive>(a, b, limit);
    }
    return 0;
}

int CompareText(std::u16string_view a, std::u16string_view b, ULONGLONG limit, Weights w)
{
    switch (w) {
    case Weights::Plain:
        return CompareViews<Weights::Plain>(a, b, limit);
    case Weights::CaseSensitive:
        return CompareViews<Weights::CaseSensitive>(a, b, limit);
    case Weights::CaseInsensitive:
        return CompareViews<Weights::CaseInsensitive>(a, b, limit);
    }
    return 0;
}

}  // namespace catalogue
