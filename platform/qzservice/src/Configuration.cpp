/*
 * Reads settings from an ini-style text file into one map and answers lookups as text or as a
 * 32-bit number. LoadFile cuts comments, follows section headings and hands each key and value to
 * SetValue. Storing and looking up both go through Key, so the two sides agree on the form of a
 * key. Loading adds to what the map already holds: for a repeated key the later value wins, within
 * a file or across files. The number lookups parse the stored text at each call, so a malformed
 * number shows when it is asked for and not at load.
 */
#include "qzservice/Configuration.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

static const char kSourceUnit[] = "Configuration";

namespace {
std::string TrimBytes(const std::string& s)
{
    // Spaces, tabs and line ends go from both ends but stay inside: " a b " has b = 1 and e = 3,
    // which gives the three bytes "a b".
    const auto b = s.find_first_not_of(" \t\r\n");
    // A blank string must leave here, since the length below would be computed from npos.
    if (b == std::string::npos)
        return std::string();
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

// Joins section and key into one lowercase map key, which makes lookups ignore case. The newline
// keeps section "ab" with key "c" apart from section "a" with key "bc"; a name read from a file
// cannot hold one, because the file is split into lines.
CString CConfiguration::Key(const CString& section, const CString& key)
{
    CString k = section + u"\n" + key;
    k.MakeLower();
    return k;
}

CStatus CConfiguration::LoadFile(const std::string& path, bool optional)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Just a file that does not exist is excused. An optional file that is there but cannot be
        // reached still fails, so its settings are not dropped silently.
        if (optional && errno == ENOENT)
            return CStatus();
        return CErrorNumber::OsError(QZ_SITE, errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    // Tested before opening, because on Linux a stream can open a folder for reading and then
    // yields no lines, which would look like an empty file.
    if (S_ISDIR(info.st_mode))
        return CErrorNumber::OsError(QZ_SITE, ERROR_DIRECTORY_NOT_SUPPORTED);
    std::ifstream in(path);
    if (!in)
        return CErrorNumber::OsError(QZ_SITE, errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    std::string line;
    // Keys that stand before the first heading are stored under the empty section name.
    CString section;
    while (std::getline(in, line)) {
        // A comment starts with ';' or '#' at the start of a line or after white space.
        for (std::size_t i = 0; i < line.size(); ++i)
            if ((line[i] == ';' || line[i] == '#') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                // "rate = 5 ; fast" becomes "rate = 5 ", while "a;b" stays whole because no white
                // space precedes the mark.
                line.resize(i);
                break;
            }
        // Trimming follows the cut, so that the blanks left in front of a comment go too, as does
        // the carriage return of a CRLF line.
        line = TrimBytes(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            // The first and last byte differ, so the line has at least two bytes and the length
            // cannot wrap below zero. "[ Tape ]" gives "Tape".
            section = CString(TrimBytes(line.substr(1, line.size() - 2)).c_str());
            continue;
        }
        // The first '=' divides the line, so "opt = a=b" stores "a=b" under "opt". A line without
        // one is skipped without an error, and "opt =" stores an empty value.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        SetValue(section, CString(TrimBytes(line.substr(0, eq)).c_str()), CString(TrimBytes(line.substr(eq + 1)).c_str()));
    }
    return CStatus();
}

void CConfiguration::SetValue(const CString& section, const CString& key, const CString& value)
{
    m_values[Key(section, key)] = value;
}

// Returns false for an absent key and then leaves value as it was; the number lookup below relies
// on this difference between absent and empty.
bool CConfiguration::GetValue(const CString& section, const CString& key, CString& value) const
{
    auto it = m_values.find(Key(section, key));
    if (it == m_values.end())
        return false;
    value = it->second;
    return true;
}

// Accepts plain decimal digits, or hexadecimal ones after 0x, and refuses signs, inner blanks and
// empty text. A leading zero does not mean octal: "010" is ten. The caller's value changes only
// when the whole text has been accepted.
bool CConfiguration::GetValue(const CString& section, const CString& key, DWORD& value) const
{
    CString text;
    if (!GetValue(section, key, text))
        return false;
    ULONGLONG v = 0;
    int i = 0;
    int base = 10;
    // More than two characters are required, so a bare "0x" is read as decimal and fails at the
    // 'x'.
    if (text.GetLength() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        i = 2;
    }
    // Catches an empty value, which would otherwise skip the loop and pass as zero.
    if (i >= text.GetLength())
        return false;
    for (; i < text.GetLength(); ++i) {
        const char16_t c = text[i];
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        // The check after each digit keeps v within 32 bits before the next step, so the 64-bit
        // product cannot overflow. "4294967296" is refused at its last digit, where 429496729 * 10
        // + 6 exceeds 0xFFFFFFFF by one.
        v = v * static_cast<ULONGLONG>(base) + static_cast<ULONGLONG>(d);
        if (v > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<DWORD>(v);
    return true;
}

// Always leaves a usable number in value. An absent key is normal and succeeds with the default; a
// value that does not parse gives the default as well, but returns a failure that quotes the text
// found and the number used instead.
CStatus CConfiguration::GetValue(const CString& section, const CString& key, DWORD& value, DWORD defaultValue) const
{
    value = defaultValue;
    CString text;
    // The text is fetched first, both to tell an absent key from a malformed one and to have it
    // for the message. The order of the two calls matters: the second is reached only when the key
    // exists.
    if (!GetValue(section, key, text) || GetValue(section, key, value))
        return CStatus();
    value = defaultValue;
    CString fallback;
    fallback.Format(u"%lu", static_cast<unsigned long>(defaultValue));
    return CErrorGenMessage(QZ_SITE, qz::kCodeBadConfigurationValue, section, key, text, fallback);
}
