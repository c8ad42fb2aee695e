/*
 * Keeps an extent in a 32-byte block: start block at 0, block count at 8, a zero at 12, the
 * multiplier, set to one, at 16, and three keys from 20. Entering index 1 also counts the item and
 * adds the directories above its name.
 */
#include "CatExtent.h"

#include "ItemNames.h"
#include "ParentDirectories.h"

using catalogue::GetU32;
using catalogue::GetU64;
using catalogue::PutU32;
using catalogue::PutU64;

CCatExtent::CCatExtent(ULONGLONG startBlock, const CString& name, DWORD blockCount, DWORD keyA, DWORD keyB,
                       DWORD keyC)
    : CCatalogueItem(name)
{
    PutU64(m_data, startBlock);
    PutU32(m_data + 8, blockCount);
    PutU32(m_data + 12, 0);
    PutU32(m_data + 16, 1);
    // The keys don't lie in sorting order: keyB is the primary key, keyC the secondary and keyA
    // the tertiary. RecordSortKey reads the same offsets.
    PutU32(m_data + 20, keyA);
    PutU32(m_data + 24, keyB);
    PutU32(m_data + 28, keyC);
}

BYTE CCatExtent::GetObjectType(bool) const
{
    return kType;
}

void CCatExtent::PostInsert(CFileListInternal& list, CFileListNodePointer node, int index)
{
    if (index != 1) {
        node.Release();
        return;
    }
    CountInsertion(list);
    // The iterator must be made while the node is still held; InsertParentDirectories uses it to
    // reach the preceding item.
    CFileListInternal::iterator at(list, list.GetPartition0(), 1, node);
    node.Release();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    CString scratch;
    InsertParentDirectories(list, catalogue::ItemName(*this, scratch), FileTimeToU64(now), at, false);
}

ULONGLONG CCatExtent::GetStartBlock() const
{
    return GetU64(m_data);
}

void CCatExtent::SetStartBlock(ULONGLONG block)
{
    PutU64(m_data, block);
}

DWORD CCatExtent::GetTertiaryKey() const
{
    return GetU32(m_data + 20);
}

DWORD CCatExtent::GetPrimaryKey() const
{
    return GetU32(m_data + 24);
}

DWORD CCatExtent::GetSecondaryKey() const
{
    return GetU32(m_data + 28);
}

DWORD CCatExtent::GetBlockCount() const
{
    return GetU32(m_data + 8);
}

DWORD CCatExtent::GetMultiplier() const
{
    return GetU32(m_data + 16);
}
