/*
 * Compares volume IDs and converts them to and from text of three decimal numbers joined by dots:
 * system, kind and number. FromString reads what ToString writes, and goes through ParseNumber for
 * each part so that a value beyond 32 bits is refused and not cut down.
 */
#include "qzservice/Identifiers.h"

#include "qzservice/Status.h"

static const char kSourceUnit[] = "Identifiers";

namespace {
constexpr DWORD kLocalSystem = 1;

// Reads digits from pos and leaves pos at the first character after them, so the caller can look
// for a dot there. It fails when there is no digit or the number passes 32 bits; leading zeros are
// accepted.
bool ParseNumber(const CString& text, int& pos, DWORD& value)
{
    ULONGLONG v = 0;
    const int start = pos;
    while (pos < text.GetLength() && text[pos] >= u'0' && text[pos] <= u'9') {
        v = v * 10 + static_cast<ULONGLONG>(text[pos] - u'0');
        // Checked at each digit, which keeps v small enough for the next multiplication in 64
        // bits.
        if (v > 0xFFFFFFFFull)
            return false;
        ++pos;
    }
    value = static_cast<DWORD>(v);
    return pos > start;
}
}  // namespace

// An ID made without a value stands for the local system.
CSystemID::CSystemID() : m_value(kLocalSystem) {}

bool CVolumeID::IsEqual(const CVolumeID& other) const
{
    return m_set == other.m_set && m_number == other.m_number;
}

CString CVolumeID::ToString() const
{
    CString s;
    s.Format(u"%lu.%lu.%lu", m_set.GetSystemID().GetValue(), m_set.GetKind(), m_number);
    return s;
}

// "1.9.1238877600" gives system 1, kind 9 and number 1238877600. White space around the text is
// allowed, but none within. The object is assigned after the last check, so a failure leaves it
// unchanged, and the error quotes the text as it was given.
CStatus CVolumeID::FromString(const CString& text)
{
    CString t(text);
    t.Trim();
    DWORD parts[3] = {0, 0, 0};
    int pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (!ParseNumber(t, pos, parts[i]))
            return CErrorGenMessage(QZ_SITE, qz::kCodeBadVolumeID, text);
        // A dot must follow the first two numbers; "1.9" fails here, and "1.9." at the third
        // number, which has no digit.
        if (i < 2) {
            if (pos >= t.GetLength() || t[pos] != u'.')
                return CErrorGenMessage(QZ_SITE, qz::kCodeBadVolumeID, text);
            ++pos;
        }
    }
    // Refuses anything left after the third number, such as "1.9.5x" or a fourth part.
    if (pos != t.GetLength())
        return CErrorGenMessage(QZ_SITE, qz::kCodeBadVolumeID, text);
    *this = CVolumeID(CVolumeSetID(CSystemID(parts[0]), parts[1]), parts[2]);
    return CStatus();
}
