// The two orders of a catalogue (by start block, by path) as one comparison of sort
// keys, and the keys of live items and of stored records. CCatalogueItem::Compare
// answers through it, and a catalogue list opened with catalogue::kOrder compares
// stored records where they lie: the keys of a record of this family are read from
// its bytes, without rebuilding the item.
#pragma once

#include <cstddef>

#include "mfc/WinTypes.h"
#include "tallyset/FileList.h"

class CCatalogueItem;

namespace catalogue {

// The keys of an item through its interface (GetSortName into scratch when it is not
// one of this family's classes).
void SortKeyOf(const CCatalogueItem& item, CString& scratch, CFileListSortKey& key);
// The keys of an item of exactly one of this family's classes; false for any other.
bool OwnSortKey(const CFileListFile& item, CFileListSortKey& key);
// The keys of a stored record that the catalogue's allocator rebuilds into one of
// this family's classes, read in place; false for any record it would not rebuild.
bool RecordSortKey(const BYTE* record, std::size_t size, CFileListSortKey& key);
// Compare (collate flag, mode) of the two items the keys were taken from, a first.
int CompareSortKeys(const CFileListSortKey& a, const CFileListSortKey& b, int collate, int mode);

// True when the path order of the keys' item is folder by folder: the whole path is
// compared, case-sensitive, and the name holds no NUL (which ends a comparison).
bool IsFolderKey(const CFileListSortKey& key);
// The case-sensitive order of two names within one folder (no "/" in either).
int CompareFolderNames(const BYTE* a, std::size_t na, const BYTE* b, std::size_t nb);

// The indexes the item of a record that RecordSortKey reads enters (bit 0 index 0,
// bit 1 index 1), as its class's QueryInsert answers.
unsigned RecordIndexes(const BYTE* record);

inline constexpr CFileListOrder kOrder{&OwnSortKey,  &RecordSortKey,      &CompareSortKeys,
                                       &IsFolderKey, &CompareFolderNames, &RecordIndexes};

}  // namespace catalogue
