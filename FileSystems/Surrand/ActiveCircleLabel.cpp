#include "ActiveCircleLabel.h"

#include <algorithm>
#include <cstring>

namespace ac {

namespace {

// White space as the C library's "C" locale has it.
bool IsBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i]))
            return false;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

void SkipBlanks(std::string_view& text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
}

// A number of at most `digits` digits in [low, high], after white space; digits are
// taken while the value stays within high, as the time parser takes them.
bool ReadNumber(std::string_view& text, int digits, int low, int high, int& value)
{
    SkipBlanks(text);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    int v = 0;
    do {
        v = v * 10 + (text.front() - '0');
        text.remove_prefix(1);
    } while (--digits > 0 && v * 10 <= high && !text.empty() && text.front() >= '0' && text.front() <= '9');
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

// An English month name, full or abbreviated, in any case.
bool ReadMonth(std::string_view& text, int& month)
{
    static const char* const kNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
    for (int m = 0; m < 12; ++m) {
        const std::string_view full(kNames[m]);
        std::size_t taken = 0;
        if (StartsWithNoCase(text, full))
            taken = full.size();
        else if (StartsWithNoCase(text, full.substr(0, 3)))
            taken = 3;
        if (taken > 0) {
            text.remove_prefix(taken);
            month = m;
            return true;
        }
    }
    return false;
}

bool ReadLiteral(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

bool ParseLabelDate(std::string_view text, std::tm& time, std::string_view& word)
{
    std::tm t{};
    int hour = 0;
    // "%b %d, %Y %I : %M : %S ": a blank of the pattern takes any run of white space.
    const bool read = ReadMonth(text, t.tm_mon) && (SkipBlanks(text), ReadNumber(text, 2, 1, 31, t.tm_mday)) &&
                      ReadLiteral(text, ',') && (SkipBlanks(text), ReadNumber(text, 4, 0, 9999, t.tm_year)) &&
                      (SkipBlanks(text), ReadNumber(text, 2, 1, 12, hour)) && (SkipBlanks(text), ReadLiteral(text, ':')) &&
                      (SkipBlanks(text), ReadNumber(text, 2, 0, 59, t.tm_min)) && (SkipBlanks(text), ReadLiteral(text, ':')) &&
                      (SkipBlanks(text), ReadNumber(text, 2, 0, 61, t.tm_sec));
    if (!read)
        return false;
    SkipBlanks(text);
    std::size_t end = 0;
    while (end < text.size() && !IsBlank(text[end]))
        ++end;
    if (end == 0)
        return false;
    t.tm_year -= 1900;
    t.tm_hour = hour;
    time = t;
    word = text.substr(0, end);
    return true;
}

bool ParseLabel(const BYTE* data, std::size_t length, Label& label)
{
    label = Label();
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = data ? std::memchr(data, 0, length) : nullptr;
    std::string_view text(bytes, data ? (nul ? static_cast<std::size_t>(static_cast<const BYTE*>(nul) - data) : length) : 0);
    SkipBlanks(text);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    label.text.assign(text);

    // Exactly three lines.
    const std::size_t i = text.find("\r\n");
    const std::size_t j = i == std::string_view::npos ? i : text.find("\r\n", i + 2);
    if (j == std::string_view::npos || text.find("\r\n", j + 2) != std::string_view::npos)
        return false;
    const std::string_view line1 = text.substr(0, i);
    const std::string_view line2 = text.substr(i + 2, j - i - 2);
    const std::string_view line3 = text.substr(j + 2);

    // "ActiveCircle", a space, a word (perhaps empty), a space, the date text.
    const std::size_t first = line1.find(' ');
    if (first == std::string_view::npos || !EqualsNoCase(line1.substr(0, first), "ActiveCircle"))
        return false;
    const std::size_t second = line1.find(' ', first + 1);
    if (second == std::string_view::npos)
        return false;
    const std::string_view dateText = line1.substr(second + 1);

    std::tm time{};
    std::string_view word;
    if (!ParseLabelDate(dateText, time, word))
        return false;
    // 12 PM becomes hour 24, which the conversion carries into the next day; 12 AM
    // stays hour 12. Known tapes keep their volume IDs only with this rule.
    if (EqualsNoCase(word, "pm"))
        time.tm_hour += 12;
    time.tm_isdst = 0;
    std::tm local = time;
    label.seconds = static_cast<LONGLONG>(std::mktime(&local));
    label.time = time;

    label.line2.assign(line2);
    label.line3.assign(line3);
    label.dateText.assign(dateText);
    std::string identity = label.line3 + ";" + label.line2 + ";" + label.dateText;
    identity.resize(std::min(identity.size(), kIdentitySize));
    label.identity = std::move(identity);
    return true;
}

}  // namespace ac
