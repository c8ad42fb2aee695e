/*
 * Carries what a path search compares: a name, three keys, a compare length and a case flag,
 * packed into m_data. The getters hand these to the same key comparison that orders the other
 * items.
 */
#include "CatSearch.h"

using catalogue::GetU32;
using catalogue::GetU64;
using catalogue::PutU32;
using catalogue::PutU64;

CCatSearch::CCatSearch(const CString& path, DWORD keyA, DWORD keyB, DWORD keyC, ULONGLONG compareLength,
                       bool caseSensitive)
    : CCatalogueItem(path)
{
    PutU64(m_data, 0);
    // As in an extent, keyA is tertiary, keyB primary and keyC secondary. Passing
    // CPathCmp::kAnyKey makes CompareSortKeys stop at that key and report a match.
    PutU32(m_data + 8, keyA);
    PutU32(m_data + 12, keyB);
    PutU32(m_data + 16, keyC);
    PutU64(m_data + 24, compareLength);
    m_data[32] = caseSensitive ? 1 : 0;
}

BYTE CCatSearch::GetObjectType(bool) const
{
    return kType;
}

ULONGLONG CCatSearch::GetStartBlock() const
{
    return GetU64(m_data);
}

void CCatSearch::SetStartBlock(ULONGLONG block)
{
    PutU64(m_data, block);
}

DWORD CCatSearch::GetTertiaryKey() const
{
    return GetU32(m_data + 8);
}

DWORD CCatSearch::GetPrimaryKey() const
{
    return GetU32(m_data + 12);
}

DWORD CCatSearch::GetSecondaryKey() const
{
    return GetU32(m_data + 16);
}

ULONGLONG CCatSearch::GetCompareLength() const
{
    return GetU64(m_data + 24);
}

bool CCatSearch::IsCaseSensitive() const
{
    return m_data[32] != 0;
}
