/*
 * Holds a directory item as its path, an eight-byte file time in m_data, and a flag byte that
 * shares the type byte with kType. Accepting a stored type byte restores the flags, and asking for
 * the type with flags merges them back.
 */
#include "CatDirectory.h"

CCatDirectory::CCatDirectory(const CString& path, ULONGLONG fileTime, BYTE flags)
    : CCatalogueItem(path), m_flags(flags)
{
    catalogue::PutU64(m_data, fileTime);
}

bool CCatDirectory::AcceptObjectType(BYTE type)
{
    // Both flags together (kType | 0x60) reach the default case, which leaves m_flags as it was.
    switch (type) {
    case kType:
    case kType | 0x20:
    case kType | 0x40:
        m_flags = static_cast<BYTE>(type & 0xF0);
        return true;
    default:
        return false;
    }
}

BYTE CCatDirectory::GetObjectType(bool withFlags) const
{
    return withFlags ? static_cast<BYTE>(kType | m_flags) : kType;
}

void CCatDirectory::PostInsert(CFileListInternal& list, CFileListNodePointer node, int index)
{
    node.Release();
    // A directory enters the path index alone: it counts there.
    if (index == 1)
        CountInsertion(list);
}

ULONGLONG CCatDirectory::GetFileTime() const
{
    return catalogue::GetU64(m_data);
}

void CCatDirectory::SetFileTime(ULONGLONG fileTime)
{
    catalogue::PutU64(m_data, fileTime);
}
