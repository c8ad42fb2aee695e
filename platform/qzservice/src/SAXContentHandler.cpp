/*
 * Gives XML handlers their common ground: conversion of element text, attribute lookup and default
 * events that do nothing and succeed. The numeric and date forms of PutValue trim the text, parse
 * it into a local value and write the target only on success, so a bad value leaves it as it was.
 * CElementHandler counts nesting depth and serves as the skipper of elements a handler does not
 * know: StartUnknownElement sets its depth to zero and enters the element, and the starts and ends
 * passed to it move the count until it is zero again. CMemoryRecordSource hands out records held
 * in memory, one per call.
 */
#include "qzservice/SAXContentHandler.h"

#include <limits>
#include <new>

static const char kSourceUnit[] = "SAXContentHandler";

namespace {

// Just the four characters XML counts as white space; a no-break space, for one, is text.
bool IsXmlSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The text without the XML white space around it.
std::u16string_view Trimmed(const CString& text)
{
    // The view points into text, which must outlive the result.
    std::u16string_view v = text.view();
    while (!v.empty() && IsXmlSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && IsXmlSpace(v.back()))
        v.remove_suffix(1);
    return v;
}

// An unsigned decimal number of at most `limit`; an optional "+" before it.
bool ParseUnsigned(std::u16string_view v, ULONGLONG limit, ULONGLONG& value)
{
    // One sign is taken off. A lone "+" then fails as empty, and "++5" fails at its second sign,
    // which is no digit.
    if (!v.empty() && v.front() == u'+')
        v.remove_prefix(1);
    if (v.empty())
        return false;
    ULONGLONG n = 0;
    for (char16_t c : v) {
        if (c < u'0' || c > u'9')
            return false;
        const unsigned digit = c - u'0';
        // Tests before multiplying, so n cannot overflow. With the limit 4294967295 and n at
        // 429496729, a 5 passes, as (limit - 5) / 10 is 429496729, and a 6 fails, as the quotient
        // drops to 429496728. The limit must be at least 9, or the subtraction would wrap.
        if (n > (limit - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

// Fixed-width decimal digits.
bool Digits(std::u16string_view v, std::size_t at, std::size_t count, unsigned& value)
{
    // The range is checked here, so callers may ask for digits past the end of the text and get
    // false.
    if (at + count > v.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (v[i] < u'0' || v[i] > u'9')
            return false;
        value = value * 10 + (v[i] - u'0');
    }
    return true;
}

bool IsLeapYear(unsigned year)
{
    // 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
LONGLONG DaysFromCivil(LONGLONG year, unsigned month, unsigned day)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const LONGLONG era = (year >= 0 ? year : year - 399) / 400;
    const LONGLONG yoe = year - era * 400;
    // Day of the year from 1 March: 1 April gives (153 * 1 + 2) / 5 = 31, 1 January gives (153 *
    // 10 + 2) / 5 = 306.
    const LONGLONG doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const LONGLONG doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + doe - 719468;
}

CStatus BadValue(const CString& text, const char16_t* form)
{
    // The text is shown cut short: it comes from tape.
    return CErrorGenMessage(QZ_SITE, qz::kCodeXmlBadValue, text.Left(64), CString(form));
}

}  // namespace

namespace qz {

bool ParseXmlDateTime(const CString& text, ULONGLONG& fileTime)
{
    const std::u16string_view v = Trimmed(text);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length is tested before the first separator is indexed; the shortest text accepted is
    // like "2024-05-17T08:30:00", 19 characters.
    if (!Digits(v, 0, 4, year) || v.size() < 19 || v[4] != u'-' || !Digits(v, 5, 2, month) || v[7] != u'-' ||
        !Digits(v, 8, 2, day) || v[10] != u'T' || !Digits(v, 11, 2, hour) || v[13] != u':' ||
        !Digits(v, 14, 2, minute) || v[16] != u':' || !Digits(v, 17, 2, second))
        return false;
    // FILETIME starts in 1601. The month is checked ahead of the call to DaysInMonth, which relies
    // on it. A leap second, 60, is refused.
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    std::size_t at = 19;
    ULONGLONG ticks = 0;  // 100 ns units of the fraction; digits past the seventh are dropped
    if (at < v.size() && v[at] == u'.') {
        ++at;
        std::size_t digits = 0;
        while (at < v.size() && v[at] >= u'0' && v[at] <= u'9') {
            if (digits < 7)
                ticks = ticks * 10 + (v[at] - u'0');
            ++digits;
            ++at;
        }
        if (digits == 0)
            return false;
        // Fills up to seven digits: ".5" has ticks 5 after one digit and becomes 5000000, while
        // ".123456789" stays at 1234567.
        for (; digits < 7; ++digits)
            ticks *= 10;
    }
    // A time without a zone is taken as UTC.
    LONGLONG offsetMinutes = 0;
    if (at < v.size()) {
        if (v[at] == u'Z') {
            ++at;
        } else if (v[at] == u'+' || v[at] == u'-') {
            unsigned oh = 0, om = 0;
            // The colon's place is checked against the length before it is read, as "+02" alone
            // passes the first test.
            if (!Digits(v, at + 1, 2, oh) || at + 3 >= v.size() || v[at + 3] != u':' || !Digits(v, at + 4, 2, om) ||
                oh > 14 || om > 59)
                return false;
            // The sign is read before at moves on: "-05:30" gives -330.
            offsetMinutes = (v[at] == u'-' ? -1 : 1) * static_cast<LONGLONG>(oh * 60 + om);
            at += 6;
        } else {
            return false;
        }
    }
    if (at != v.size())
        return false;
    // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00.
    const LONGLONG seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                             offsetMinutes * 60;
    // 1601-01-01 is 11644473600 seconds before 1970.
    const LONGLONG since1601 = seconds + 11644473600LL;
    // The offset can still lead before the first FILETIME: 1601-01-01T00:00:00+01:00 comes to
    // -3600.
    if (since1601 < 0)
        return false;
    // 1970-01-01T00:00:00Z gives 116444736000000000.
    fileTime = static_cast<ULONGLONG>(since1601) * 10000000ULL + ticks;
    return true;
}

bool CMemoryRecordSource::NextRecord(std::vector<BYTE>& record, CStatus& status)
{
    status = CStatus();
    // An empty record stands for a tape mark.
    if (m_next >= m_records.size() || m_records[m_next].empty())
        return false;
    // An empty record is not stepped over, so further calls keep answering the end.
    record = m_records[m_next++];
    return true;
}

}  // namespace qz

// Attributes

const CString* CSAXContentHandler::CSAXAttributes::Find(const CString& uri, const CString& name) const
{
    // Without namespace processing only attributes without a prefix have no URI.
    if (!uri.IsEmpty())
        return nullptr;
    // The pointer returned leads into m_values and holds only while the attributes do.
    for (const auto& [attribute, value] : m_values)
        if (attribute == name)
            return &value;
    return nullptr;
}

CStatus CSAXContentHandler::CSAXAttributes::GetValue(const CString& uri, const CString& name, CString& value) const
{
    const CString* found = Find(uri, name);
    if (!found) {
        value.Empty();
        return CErrorGenMessage(QZ_SITE, qz::kCodeXmlNoAttribute, m_element, name);
    }
    value = *found;
    return CStatus();
}

// A missing attribute gives an empty value and success, so the caller cannot tell it from an empty
// one.
CStatus CSAXContentHandler::CSAXAttributes::GetOptionalValue(const CString& uri, const CString& name,
                                                             CString& value) const
{
    const CString* found = Find(uri, name);
    value = found ? *found : CString();
    return CStatus();
}

// The handler

CSAXContentHandler::CSAXContentHandler() = default;

// Takes nothing from the source; the new handler makes its own skipper when it needs one.
CSAXContentHandler::CSAXContentHandler(const CSAXContentHandler&) {}

CSAXContentHandler& CSAXContentHandler::operator=(const CSAXContentHandler&)
{
    return *this;
}

CSAXContentHandler::~CSAXContentHandler() = default;

CStatus CSAXContentHandler::StartContainer(IStream*, CMedium*, ULONGLONG)
{
    Reset();
    return CStatus();
}

CStatus CSAXContentHandler::EndContainer(IStream*)
{
    return CStatus();
}

bool CSAXContentHandler::IsEmpty() const
{
    return false;
}

CStatus CSAXContentHandler::StartDocument()
{
    return CStatus();
}

CStatus CSAXContentHandler::EndDocument()
{
    return CStatus();
}

CStatus CSAXContentHandler::StartElement(CString, CString, CString, const CSAXAttributes&)
{
    return CStatus();
}

CStatus CSAXContentHandler::EndElement(CString, CString, CString)
{
    return CStatus();
}

CStatus CSAXContentHandler::Characters(CString)
{
    return CStatus();
}

void CSAXContentHandler::Reset()
{
    m_blocksRead = 0;
    if (m_skipper)
        m_skipper->EndDocument().NotPropagated();
}

void CSAXContentHandler::ReadComplete() {}

CStatus CSAXContentHandler::WriteOutput(void*, DWORD)
{
    return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
}

CStatus CSAXContentHandler::StartOutput()
{
    return CStatus();
}

void CSAXContentHandler::EndOutput() {}

CStatus CSAXContentHandler::PutValue(const CString& text, CString& target)
{
    target = text;
    return CStatus();
}

CStatus CSAXContentHandler::PutValue(const CString& text, DWORD& target)
{
    ULONGLONG value = 0;
    if (!ParseUnsigned(Trimmed(text), std::numeric_limits<DWORD>::max(), value))
        return BadValue(text, u"32-bit unsigned number");
    target = static_cast<DWORD>(value);
    return CStatus();
}

CStatus CSAXContentHandler::PutValue(const CString& text, ULONGLONG& target)
{
    ULONGLONG value = 0;
    if (!ParseUnsigned(Trimmed(text), std::numeric_limits<ULONGLONG>::max(), value))
        return BadValue(text, u"64-bit unsigned number");
    target = value;
    return CStatus();
}

CStatus CSAXContentHandler::PutValue(const CString& text, LONG& target)
{
    std::u16string_view v = Trimmed(text);
    const bool negative = !v.empty() && v.front() == u'-';
    // The minus is taken off here, as ParseUnsigned knows only a plus.
    if (negative)
        v.remove_prefix(1);
    ULONGLONG magnitude = 0;
    // The negative side reaches one further: -2147483648 has the magnitude 0x80000000.
    const ULONGLONG limit = negative ? 0x80000000ULL : 0x7FFFFFFFULL;
    // Without the first test "-+5" would pass, since ParseUnsigned accepts "+5".
    if ((negative && !v.empty() && v.front() == u'+') || !ParseUnsigned(v, limit, magnitude))
        return BadValue(text, u"32-bit signed number");
    // Negated in 64 bits, where the magnitude 0x80000000 fits.
    target = negative ? static_cast<LONG>(-static_cast<LONGLONG>(magnitude)) : static_cast<LONG>(magnitude);
    return CStatus();
}

// The unnamed bool only selects this overload, as the plain number has the same target type.
CStatus CSAXContentHandler::PutValue(const CString& text, ULONGLONG& target, bool)
{
    ULONGLONG value = 0;
    if (!qz::ParseXmlDateTime(text, value))
        return BadValue(text, u"date and time");
    target = value;
    return CStatus();
}

CStatus CSAXContentHandler::CheckWhiteSpace(const CString& text)
{
    for (char16_t c : text.view())
        if (!IsXmlSpace(c))
            return CErrorGenMessage(QZ_SITE, qz::kCodeXmlUnexpectedText, text.Left(64));
    return CStatus();
}

CStatus CSAXContentHandler::StartUnknownElement(const CString& uri, const CString& localName,
                                                const CString& qualifiedName, const CSAXAttributes& attributes)
{
    if (!m_skipper) {
        m_skipper.reset(new (std::nothrow) CElementHandler());
        if (!m_skipper)
            return CErrorGenMemory(QZ_SITE, sizeof(CElementHandler));
    }
    // Clears any depth left from an earlier element, so that the unknown one starts at 1.
    CStatus status = m_skipper->StartDocument();
    if (status.IsSuccess())
        status = m_skipper->StartElement(uri, localName, qualifiedName, attributes);
    return status;
}

CElementHandler& CSAXContentHandler::ElementSkipper()
{
    if (!m_skipper)
        m_skipper.reset(new CElementHandler());
    return *m_skipper;
}

// The element skipper

CStatus CElementHandler::StartDocument()
{
    m_depth = 0;
    return CStatus();
}

CStatus CElementHandler::EndDocument()
{
    m_depth = 0;
    return CStatus();
}

CStatus CElementHandler::StartElement(CString, CString, CString, const CSAXAttributes&)
{
    // For an element a holding one empty b the depth goes 1, 2, 1, 0.
    ++m_depth;
    return CStatus();
}

CStatus CElementHandler::EndElement(CString, CString, CString)
{
    // An end without a start is an error; the depth does not go below zero.
    if (m_depth == 0) {
        CString depth(u"0");
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnexpectedState, depth);
    }
    --m_depth;
    return CStatus();
}

CStatus CElementHandler::Characters(CString)
{
    return CStatus();
}
