/*
 * Stores an archive entry as one packed byte block plus a flags byte, and keeps the catalogue's
 * totals in step when such an entry enters the path index. The getters and setters read and write
 * fixed offsets in that block, except for the two times, whose place and presence follow from the
 * flags. Insertion first looks up the preceding version and counts it as superseded if an archive
 * item can be reached from it, then counts the new item, then has the parent directories made.
 * Keys, sizes and times must therefore be set before the item is inserted.
 */
#include "CatArchive.h"

#include <algorithm>
#include <vector>

#include "CatSearch.h"
#include "ItemNames.h"
#include "ParentDirectories.h"
#include "UserHeaderCounts.h"

using catalogue::GetU32;
using catalogue::GetU64;
using catalogue::PutU32;
using catalogue::PutU64;

namespace {

// Length of the fixed fields; the optional times are packed from this offset.
constexpr DWORD kBaseSize = 36;
// The most links a walk to a superseded version follows.
constexpr std::size_t kMaxLinkHops = 64;

// Counts and byte sums stop at their largest value rather than wrap.
DWORD AddCount(DWORD count, DWORD more)
{
    DWORD sum = 0;
    return __builtin_add_overflow(count, more, &sum) ? 0xFFFFFFFFu : sum;
}

ULONGLONG AddBytes(ULONGLONG bytes, ULONGLONG more)
{
    ULONGLONG sum = 0;
    return __builtin_add_overflow(bytes, more, &sum) ? ~0ULL : sum;
}

// The part bytes of a stored item of type 0, read from its data block.
ULONGLONG PartBytesOf(const CCatalogueItem& item)
{
    // The type byte alone does not prove the class, so an item of another class is read through
    // its data block. A block too short for the fixed fields counts as 0 bytes.
    if (const auto* archive = dynamic_cast<const CCatArchive*>(&item))
        return archive->GetPartBytes();
    auto& any = const_cast<CCatalogueItem&>(item);
    const auto* data = static_cast<const BYTE*>(any.GetSaveData());
    if (!data || any.GetSaveDataSize() < kBaseSize)
        return 0;
    return CCatArchive::PartBytes(GetU64(data + 8), GetU64(data + 16), GetU32(data + 24));
}

// The link number of a type-1 item: bytes 16 to 19 of its data block.
bool LinkNumberOf(const CCatalogueItem& item, DWORD& link)
{
    auto& any = const_cast<CCatalogueItem&>(item);
    const auto* data = static_cast<const BYTE*>(any.GetSaveData());
    // The field ends at byte 20, so a shorter block has no link number and the caller's value
    // stays as it was.
    if (!data || any.GetSaveDataSize() < 20)
        return false;
    link = GetU32(data + 16);
    return true;
}

}  // namespace

CCatArchive::CCatArchive(ULONGLONG startBlock, const CString& name, ULONGLONG size, ULONGLONG alternativeSize,
                         ULONGLONG modificationTime)
    : CCatalogueItem(name)
{
    PutU64(m_data, startBlock);
    PutU64(m_data + 8, size ? size : alternativeSize);
    PutU64(m_data + 16, 0);
    PutU32(m_data + 24, 0);
    PutU32(m_data + 28, 0);
    // Version 1 has no predecessor, so an item whose keys are never set skips the superseded
    // lookup on insertion.
    PutU32(m_data + 32, 1);
    if (modificationTime) {
        PutU64(m_data + 36, modificationTime);
        m_flags = kFlagModificationTime;
    }
}

// Changes the flags only, not the data block: the flags decide how many bytes are saved and where
// the times are read. For example, 0xD0 is accepted, while 0x30 and 0x41 are refused and leave the
// old flags in place.
bool CCatArchive::AcceptObjectType(BYTE type)
{
    // Type 0, with at most one of 0x10 and 0x20 and any of 0x40 and 0x80.
    if ((type & 0x0F) != kType || (type & 0x30) == 0x30)
        return false;
    m_flags = type;
    return true;
}

BYTE CCatArchive::GetObjectType(bool withFlags) const
{
    // The flags byte doubles as the full type byte because the type itself is 0.
    return withFlags ? m_flags : kType;
}

DWORD CCatArchive::GetSaveDataSize() const
{
    // 36 with no time, 44 with either one, 52 with both (flags 0xC0).
    return kBaseSize + ((m_flags & kFlagModificationTime) ? 8 : 0) + ((m_flags & kFlagSecondTime) ? 8 : 0);
}

void CCatArchive::PostInsert(CFileListInternal& list, CFileListNodePointer node, int index)
{
    if (index != 1) {
        node.Release();
        return;
    }
    AccountArchiveInsertion(list);

    // The directories get the first stored time, else the second when the first is
    // the modification time, else now.
    ULONGLONG time = (m_flags & (kFlagModificationTime | kFlagSecondTime)) ? GetU64(m_data + 36) : 0;
    // A first time that is stored but 0 falls through to the second one; with 0x80 alone there is
    // no second slot to try.
    if (!time && (m_flags & kFlagModificationTime) && (m_flags & kFlagSecondTime))
        time = GetU64(m_data + 44);
    if (!time) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        time = FileTimeToU64(now);
    }
    // The iterator is made from the node, so this comes before the node is released.
    CFileListInternal::iterator at(list, list.GetPartition0(), 1, node);
    node.Release();
    CString scratch;
    InsertParentDirectories(list, catalogue::SortName(*this, scratch), time, at, false);
}

void CCatArchive::AccountArchiveInsertion(CFileListInternal& list) const
{
    const DWORD version = GetVersion();
    // Besides skipping first versions, this keeps version 0 out: 0 - 1 would wrap to 0xFFFFFFFF,
    // which the search takes as any version.
    if (version > 1) {
        // Same name, part number and key B, one version lower: part 2 of version 3 looks for part
        // 2 of version 2.
        const CCatSearch key(GetSortName(), GetTertiaryKey(), GetPrimaryKey(), version - 1);
        const CFileListInternal::iterator found = list.find(key, 1);
        if (found != list.end(1)) {
            CFileListPointer pointer = found.Pointer();
            AccountSupersededVersion(list, CCatalogueItem::FromFile(*pointer.Get()));
        }
    }
    const ULONGLONG bytes = GetPartBytes();
    // This update is separate from the one for the superseded version, and both raise the inserted
    // count. Inserting version 2 over an archived version 1 thus adds 2 at 2056, 1 at 2060 and 1
    // at 2064.
    catalogue::UpdateUserHeader(list, Lock(), [bytes](BYTE* header) {
        using namespace catalogue;
        PutU32(header + kInsertedCountAt, AddCount(GetU32(header + kInsertedCountAt), 1));
        PutU32(header + kArchiveCountAt, AddCount(GetU32(header + kArchiveCountAt), 1));
        PutU64(header + kArchiveBytesAt, AddBytes(GetU64(header + kArchiveBytesAt), bytes));
    });
}

// Finds the archive item that the earlier version stands for, directly or through links or
// extents, and counts its part bytes. A trail that reaches no archive item leaves the header
// untouched.
void CCatArchive::AccountSupersededVersion(CFileListInternal& list, const CCatalogueItem& found) const
{
    bool superseded = false;
    ULONGLONG bytes = 0;
    const BYTE type = found.GetObjectType(false);
    if (type == kType) {
        superseded = true;
        bytes = PartBytesOf(found);
    } else if (type == 1) {
        // A link: follow it (and the links it leads to) to an archive item of the
        // same name and link number. A chain that comes back to a link already met,
        // or runs longer than kMaxLinkHops, ends the walk.
        CString name = found.GetItemName();
        DWORD link = 0;
        std::vector<CFileListHashedOffset> met;
        bool follow = LinkNumberOf(found, link);
        while (follow && met.size() < kMaxLinkHops) {
            // Cleared on every pass and set again only by a further readable link, so an item of
            // any other type ends the walk.
            follow = false;
            const CCatSearch key(name, CPathCmp::kAnyKey, link, CPathCmp::kAnyKey);
            const CFileListInternal::iterator at = list.find(key, 1);
            if (at == list.end(1))
                break;
            // The record's offset identifies it, so a cycle of links is noticed even though the
            // name stays the same.
            const CFileListHashedOffset where = at.CheckOffset();
            if (std::find(met.begin(), met.end(), where) != met.end())
                break;
            met.push_back(where);
            CFileListPointer pointer = at.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            // The match is checked against the name and link number searched for, before a further
            // link overwrites that number.
            if (item.GetItemName() != name || item.GetPrimaryKey() != link)
                break;
            const BYTE itemType = item.GetObjectType(false);
            if (itemType == kType) {
                superseded = true;
                bytes = PartBytesOf(item);
            } else if (itemType == 1 && LinkNumberOf(item, link)) {
                name = item.GetItemName();
                follow = true;
            }
        }
    } else if (type == 9) {
        // An extent: walk the extents of the same name and keys to the archive item.
        const CString name = found.GetSortName();
        const DWORD keyB = found.GetPrimaryKey();
        const DWORD keyC = found.GetSecondaryKey();
        // Key A is left open, so an item of any part number can match; key B and the version must
        // agree.
        const CCatSearch key(name, CPathCmp::kAnyKey, keyB, keyC);
        for (CFileListInternal::iterator at = list.find(key, 1); !superseded && at != list.end(1); ++at) {
            CFileListPointer pointer = at.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            // The first item with another name or other keys ends the run, which bounds the walk
            // without a hop limit.
            if (item.GetSortName() != name || item.GetPrimaryKey() != keyB || item.GetSecondaryKey() != keyC)
                break;
            const BYTE itemType = item.GetObjectType(false);
            if (itemType == kType) {
                superseded = true;
                bytes = PartBytesOf(item);
            } else if (itemType != 9) {
                break;
            }
        }
    }
    if (!superseded)
        return;
    // The lock taken is that of the new item, not of the version found; the list's header lock is
    // what keeps updates by different items apart.
    catalogue::UpdateUserHeader(list, Lock(), [bytes](BYTE* header) {
        using namespace catalogue;
        PutU32(header + kInsertedCountAt, AddCount(GetU32(header + kInsertedCountAt), 1));
        PutU32(header + kSupersededCountAt, AddCount(GetU32(header + kSupersededCountAt), 1));
        PutU64(header + kSupersededBytesAt, AddBytes(GetU64(header + kSupersededBytesAt), bytes));
    });
}

ULONGLONG CCatArchive::GetStartBlock() const
{
    return GetU64(m_data);
}

void CCatArchive::SetStartBlock(ULONGLONG block)
{
    PutU64(m_data, block);
}

// Key A and the part number are the same field, as are key C and the version; the key getters
// serve path comparison.
DWORD CCatArchive::GetTertiaryKey() const
{
    return GetU32(m_data + 24);
}

DWORD CCatArchive::GetPrimaryKey() const
{
    return GetU32(m_data + 28);
}

DWORD CCatArchive::GetSecondaryKey() const
{
    return GetU32(m_data + 32);
}

ULONGLONG CCatArchive::GetSize() const
{
    return GetU64(m_data + 8);
}

ULONGLONG CCatArchive::GetSegmentSize() const
{
    return GetU64(m_data + 16);
}

DWORD CCatArchive::GetPartNumber() const
{
    return GetU32(m_data + 24);
}

DWORD CCatArchive::GetVersion() const
{
    return GetU32(m_data + 32);
}

ULONGLONG CCatArchive::GetModificationTime() const
{
    return (m_flags & kFlagModificationTime) ? GetU64(m_data + 36) : 0;
}

ULONGLONG CCatArchive::GetSecondTime() const
{
    if (!(m_flags & kFlagSecondTime))
        return 0;
    // With flags 0xC0 the second time is at 44; with 0x80 alone it moves down to 36.
    return GetU64(m_data + ((m_flags & kFlagModificationTime) ? 44 : 36));
}

ULONGLONG CCatArchive::GetFileTime() const
{
    // The flag decides, not the value: a flagged modification time of 0 is returned as 0 without
    // trying the second time.
    return (m_flags & kFlagModificationTime) ? GetModificationTime() : GetSecondTime();
}

// The path order and the superseded lookup both use these keys, so they must be final before
// insertion.
void CCatArchive::SetKeys(DWORD keyA, DWORD keyB, DWORD keyC)
{
    PutU32(m_data + 24, keyA);
    PutU32(m_data + 28, keyB);
    PutU32(m_data + 32, keyC);
}

void CCatArchive::SetSegmentSize(ULONGLONG bytes)
{
    PutU64(m_data + 16, bytes);
}

void CCatArchive::SetSecondTime(ULONGLONG fileTime)
{
    // The offset depends on whether a modification time is present, so that flag must be settled
    // first. The first call lengthens the saved block by 8 bytes; a later one overwrites the same
    // slot.
    PutU64(m_data + ((m_flags & kFlagModificationTime) ? 44 : 36), fileTime);
    m_flags = static_cast<BYTE>(m_flags | kFlagSecondTime);
}

ULONGLONG CCatArchive::PartBytes(ULONGLONG size, ULONGLONG segmentSize, DWORD partNumber)
{
    if (segmentSize == 0)
        return size;
    if (size == 0)
        return segmentSize;
    // d = s x k; a product beyond 64 bits lies beyond any size.
    ULONGLONG done = 0;
    // With a segment size of 2^40 and part number 2^24 the product is 2^64, which does not fit, so
    // the whole size is returned as for any part that starts at or past the end.
    if (__builtin_mul_overflow(segmentSize, static_cast<ULONGLONG>(partNumber), &done))
        return size;
    // For size 250 and segment size 100, parts 0 and 1 give 100, part 2 gives 50, and part 3
    // starts at 300 and gives 250.
    return size > done ? std::min(size - done, segmentSize) : size;
}

ULONGLONG CCatArchive::GetPartBytes() const
{
    return PartBytes(GetSize(), GetSegmentSize(), GetPartNumber());
}
