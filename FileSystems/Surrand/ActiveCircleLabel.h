// The label that begins an Active Circle tape: the text of the first tape block, three
// lines separated by CR LF.
//
//   ActiveCircle <word> <Mon dd, yyyy hh:mm:ss AM|PM>
//   <line 2>
//   <line 3>
//
// The tape's identity is line 3, ";", line 2, ";" and the date text as written, cut to
// 48 bytes. The date, read as local time, gives the number the volume-ID search starts
// from.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "mfc/WinTypes.h"

namespace ac {

inline constexpr std::size_t kIdentitySize = 48;

struct Label {
    std::string text;      // the label's text up to its first NUL, trimmed at both ends
    std::string line2;
    std::string line3;
    std::string dateText;  // line 1 after its second space
    std::tm time{};        // the date as read, its hour after the AM/PM rule
    LONGLONG seconds = 0;  // the date as local time, in seconds since 1970
    std::string identity;  // at most kIdentitySize bytes
};

// Reads a label block of `length` bytes. False when it is not an Active Circle label;
// label.text holds the trimmed text in every case.
bool ParseLabel(const BYTE* data, std::size_t length, Label& label);

// Reads "Mon dd, yyyy hh:mm:ss" and the word after it from the start of a date text,
// as the C library's time parser reads "%b %d, %Y %I : %M : %S " in the "C" locale,
// except that the hour is kept as written (1 to 12). False when either is missing.
bool ParseLabelDate(std::string_view text, std::tm& time, std::string_view& word);

}  // namespace ac
