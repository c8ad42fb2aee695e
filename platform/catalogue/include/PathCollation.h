// The path collation of the catalogue.
//
// Weights of one UTF-16 unit: plain (the unit itself), case-sensitive (A..Z give
// 65, 67, ..., 115; a..z 66, 68, ..., 116; the six units 0x5B..0x60 give 117..122;
// every other unit its own value) and case-insensitive (as case-sensitive, with a..z
// weighing as their capitals). The text comparison runs over both texts to their
// NUL or the limit, then makes "/" weigh 1 and the end 0, so the end of a text sorts
// before "/" and "/" before every other unit.
#pragma once

#include <cstddef>
#include <string_view>

#include "mfc/WinTypes.h"

namespace catalogue {

enum class Weights { Plain, CaseSensitive, CaseInsensitive };

WORD Weight(Weights w, char16_t unit);
// Compares at most limit units of two zero-terminated texts; negative, 0 or positive.
int CompareText(const char16_t* a, const char16_t* b, ULONGLONG limit, Weights w);
// The same for texts of known length, each ending at its end or its first NUL.
int CompareText(std::u16string_view a, std::u16string_view b, ULONGLONG limit, Weights w);
// The same for texts of na and nb units at addresses of any alignment.
int CompareUnits(const BYTE* a, std::size_t na, const BYTE* b, std::size_t nb, ULONGLONG limit, Weights w);

}  // namespace catalogue
