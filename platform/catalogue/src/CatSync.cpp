/*
 * Represents a sync item, which always has the name "Sync" and holds a block position, a byte
 * count and a sequence number. A flag set at construction decides whether the last two are saved
 * and whether the sequence number serves as a key.
 */
#include "CatSync.h"

using catalogue::GetU32;
using catalogue::GetU64;
using catalogue::PutU32;
using catalogue::PutU64;

namespace {
constexpr BYTE kFlagAlways = 0x40;
constexpr BYTE kFlagValues = 0x20;
}  // namespace

CCatSync::CCatSync(ULONGLONG blockPosition, ULONGLONG byteCount, DWORD sequenceNumber)
    : CCatalogueItem(CString(u"Sync"))
{
    PutU64(m_data, blockPosition);
    PutU64(m_data + 8, byteCount);
    PutU32(m_data + 16, sequenceNumber);
    // Either value being non-zero gives 0x60 and 20 saved bytes (8 + 8 + 4); with both zero it is
    // 0x40 and just the 8-byte position.
    m_flags = (byteCount != 0 || sequenceNumber != 0) ? kFlagAlways | kFlagValues : kFlagAlways;
}

BYTE CCatSync::GetObjectType(bool withFlags) const
{
    return withFlags ? static_cast<BYTE>(kType | m_flags) : kType;
}

DWORD CCatSync::GetSaveDataSize() const
{
    return (m_flags & kFlagValues) ? 20 : 8;
}

void CCatSync::PostInsert(CFileListInternal& list, CFileListNodePointer node, int index)
{
    node.Release();
    if (index == 0)
        CountInsertion(list);
}

ULONGLONG CCatSync::GetStartBlock() const
{
    return GetU64(m_data);
}

void CCatSync::SetStartBlock(ULONGLONG block)
{
    PutU64(m_data, block);
}

DWORD CCatSync::GetPrimaryKey() const
{
    // Without the values flag the key is 0, as RecordSortKey answers for an 8-byte record.
    return (m_flags & kFlagValues) ? GetSequenceNumber() : 0;
}

ULONGLONG CCatSync::GetByteCount() const
{
    return GetU64(m_data + 8);
}

DWORD CCatSync::GetSequenceNumber() const
{
    return GetU32(m_data + 16);
}
