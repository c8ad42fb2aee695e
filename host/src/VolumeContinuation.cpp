// Whether one volume's catalogue continues another's: the file whose data run off the
// first and whose rest begins the second, or the first's data ending with a member's
// and the second beginning with the continuation of a member from its offset 0.

#include "VolumeContinuation.h"

#include <algorithm>

#include "CatArchive.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatSync.h"

namespace qzhost {

namespace {

constexpr ULONGLONG kRecord = 512;

ULONGLONG BlocksOf(ULONGLONG bytes)
{
    return bytes / kRecord + (bytes % kRecord ? 1 : 0);
}

const CCatalogueItem& ItemAt(const CFileListInternal::iterator& it, CFileListPointer& pointer)
{
    pointer = it.Pointer();
    return CCatalogueItem::FromFile(*pointer.Get());
}

// The extents of one name that `wanted` takes: how many, their blocks, and where the
// last ends.
struct Extents {
    unsigned count = 0;
    ULONGLONG blocks = 0;
    ULONGLONG end = 0;
};

template <typename Wanted>
Extents ExtentsOf(CFileListInternal& list, const CString& name, Wanted wanted)
{
    Extents found;
    const CCatSearch key(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
    for (auto it = list.find_name(name, key); it != list.end(1); ++it) {
        CFileListPointer pointer;
        const CCatalogueItem& item = ItemAt(it, pointer);
        if (item.GetSortName() != name)
            break;
        if (item.GetObjectType(false) != CCatExtent::kType || !wanted(item))
            continue;
        const auto& extent = static_cast<const CCatExtent&>(item);
        ++found.count;
        found.blocks += extent.GetBlockCount();
        found.end = std::max(found.end, extent.GetStartBlock() + extent.GetBlockCount());
    }
    return found;
}

// The blocks of the part of `name` continued from the volume before.
Extents ContinuedExtents(CFileListInternal& list, const CString& name)
{
    return ExtentsOf(list, name, [](const CCatalogueItem& item) { return IsContinuedPart(item); });
}

// The extents of the file of an archive record: those of its name and keys.
Extents OwnExtents(CFileListInternal& list, const CCatArchive& archive)
{
    const DWORD a = archive.GetTertiaryKey(), b = archive.GetPrimaryKey(), c = archive.GetSecondaryKey();
    return ExtentsOf(list, archive.GetItemName(), [&](const CCatalogueItem& e) {
        return e.GetTertiaryKey() == a && e.GetPrimaryKey() == b && e.GetSecondaryKey() == c;
    });
}

// The file whose record is at `it`: its name, size and own extents; none for an item
// that is not the archive record of a whole file (or its first part).
struct FileRecord {
    CString name;
    ULONGLONG size = 0;
    Extents own;
};

std::optional<FileRecord> FileAt(CFileListInternal& list, const CFileListInternal::iterator& it)
{
    CFileListPointer pointer;
    const CCatalogueItem& item = ItemAt(it, pointer);
    if (item.GetObjectType(false) != CCatArchive::kType)
        return std::nullopt;
    const auto& archive = static_cast<const CCatArchive&>(item);
    if (archive.GetPartNumber() != 0)
        return std::nullopt;
    return FileRecord{archive.GetItemName(), archive.GetSize(), OwnExtents(list, archive)};
}

// An extent of a continued part that holds no blocks: the member it names is continued
// from its offset 0, none of its data being on the volume before.
bool IsContinuedFromItsStart(const CCatalogueItem& item)
{
    return item.GetObjectType(false) == CCatExtent::kType && item.GetTertiaryKey() != 0 &&
           static_cast<const CCatExtent&>(item).GetBlockCount() == 0;
}

// The part of a file continued from the volume before, where no file begins on the
// volume (the one that ends last, should there be others): its name, blocks and where
// it ends. Its catalogue holds no file, so it is small.
struct ContinuedPart {
    CString name;
    ULONGLONG blocks = 0;
    ULONGLONG end = 0;
};

std::optional<ContinuedPart> OnlyContinuedPart(CFileListInternal& list)
{
    std::optional<ContinuedPart> part;
    for (auto at = list.begin(1); at != list.end(1); ++at) {
        CFileListPointer pointer;
        const CCatalogueItem& item = ItemAt(at, pointer);
        if (!IsContinuedPart(item))
            continue;
        const auto& extent = static_cast<const CCatExtent&>(item);
        const ULONGLONG end = extent.GetStartBlock() + extent.GetBlockCount();
        if (!part || end > part->end)
            part = ContinuedPart{item.GetItemName(), extent.GetBlockCount(), end};
    }
    return part;
}

// Where the data of the volume's last member end: those of its last file in tape
// order, or, where no file begins on it, of the part of a file continued from the
// volume before. None where data run off the volume (a sync item is last) or the last
// file has no data extents.
std::optional<ULONGLONG> EndOfLastData(CFileListInternal& list)
{
    if (!list.IsOpen())
        return std::nullopt;
    if (list.begin(0) == list.end(0)) {
        const std::optional<ContinuedPart> part = OnlyContinuedPart(list);
        return part ? std::optional<ULONGLONG>(part->end) : std::nullopt;
    }
    auto it = list.end(0);
    --it;
    const std::optional<FileRecord> last = FileAt(list, it);
    if (!last || last->own.blocks == 0)
        return std::nullopt;
    return last->own.end;
}

// The member continued from its offset 0 at the start of the volume: GNU tar names
// there the first file whose data begin on it, so it is among the files up to the
// first that has data.
CString ContinuedFromItsStart(CFileListInternal& list)
{
    if (!list.IsOpen())
        return CString();
    for (auto it = list.begin(0); it != list.end(0); ++it) {
        const std::optional<FileRecord> file = FileAt(list, it);
        if (!file)
            continue;
        if (ExtentsOf(list, file->name, IsContinuedFromItsStart).count != 0)
            return file->name;
        if (file->own.blocks != 0)
            break;
    }
    return CString();
}

}  // namespace

bool IsContinuedPart(const CCatalogueItem& item)
{
    return item.GetObjectType(false) == CCatExtent::kType && item.GetTertiaryKey() != 0 &&
           !IsContinuedFromItsStart(item);
}

std::optional<PartRunningOff> FindPartRunningOff(CFileListInternal& list)
{
    if (!list.IsOpen() || list.begin(0) == list.end(0))
        return std::nullopt;
    // The last item in tape order: the sync item of the tape mark after the data.
    auto it = list.end(0);
    --it;
    CFileListPointer pointer;
    const CCatalogueItem& last = ItemAt(it, pointer);
    if (last.GetObjectType(false) != CCatSync::kType)
        return std::nullopt;
    const ULONGLONG end = last.GetStartBlock();
    if (it != list.begin(0)) {
        // The data are those of the file whose record comes before it (of no blocks
        // where only the file's headers are on the volume).
        --it;
        const std::optional<FileRecord> file = FileAt(list, it);
        if (!file || file->own.end != end || file->own.count == 0)
            return std::nullopt;
        return PartRunningOff{file->name, file->own.blocks, BlocksOf(file->size)};
    }
    // No file begins on the volume: its data are all the part of a file continued
    // from the volume before, which runs off this one too.
    const std::optional<ContinuedPart> part = OnlyContinuedPart(list);
    if (!part || part->end != end)
        return std::nullopt;
    return PartRunningOff{part->name, part->blocks, std::nullopt};
}

CString ContinuedFileName(CFileListInternal& before, CFileListInternal& after)
{
    const std::optional<PartRunningOff> off = FindPartRunningOff(before);
    if (!off || !after.IsOpen())
        return CString();
    const Extents rest = ContinuedExtents(after, off->name);
    if (rest.blocks == 0)
        return CString();
    if (off->fileBlocks) {
        // The two parts make the file: the rest ends on `after`, or runs off it too.
        const std::optional<PartRunningOff> next = FindPartRunningOff(after);
        const bool runsOn = next && next->name == off->name && !next->fileBlocks;
        const ULONGLONG both = off->blocks + rest.blocks;
        if (runsOn ? both >= *off->fileBlocks : both != *off->fileBlocks)
            return CString();
    }
    return off->name;
}

CString MemberBegunAfterVolumeEnd(CFileListInternal& before, ULONGLONG beforeEnd, CFileListInternal& after)
{
    const std::optional<ULONGLONG> end = EndOfLastData(before);
    if (!end || *end != beforeEnd)
        return CString();
    return ContinuedFromItsStart(after);
}

}  // namespace qzhost
