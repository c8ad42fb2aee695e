// Catalogue items: the entries of a volume catalogue.
//
// A CCatalogueItem is a Tallyset item (CFileListFile) with the path-comparison
// interface CPathCmp and its own lock. Each subclass appends its data block, the
// bytes that the catalogue stores for it (GetSaveData, GetSaveDataSize), and has an
// object-type byte whose low bits name the class and whose high bits (0x10, 0x20,
// 0x40, 0x80) carry per-item flags:
//
//   CCatArchive 0, CCatSync 4, CCatDirectory 5, CCatExtent 9, CCatSearch 10.
//
// Items of types 0, 1 and 9 are files to the parent-directory insertion. Objects
// cross between the file systems and the service, so every class keeps its member
// order, data block and type byte exactly.
#pragma once

#include "mfc/CString.h"
#include "mfc/SyncObjects.h"
#include "mfc/WinTypes.h"
#include "tallyset/FileList.h"

// The keys and compare rules of a path comparison. A key with all 32 bits set is any
// key; a compare length with all 64 bits set is the whole path.
class CPathCmp {
public:
    static constexpr DWORD kAnyKey = 0xFFFFFFFFu;
    static constexpr ULONGLONG kWholePath = ~0ULL;

    virtual DWORD GetTertiaryKey() const { return kAnyKey; }          // 0
    virtual DWORD GetPrimaryKey() const { return kAnyKey; }           // 1
    virtual DWORD GetSecondaryKey() const { return kAnyKey; }         // 2
    virtual ULONGLONG GetCompareLength() const { return kWholePath; } // 3
    virtual bool IsCaseSensitive() const { return true; }             // 4

protected:
    ~CPathCmp() = default;
};

// Marks objects that a CFileListPointer may name.
class CFileListPointee {};

class CCatalogueItem : public CFileListFile, public CFileListPointee, public CPathCmp {
public:
    // Builds the Tallyset part with the name and creates the item's lock.
    explicit CCatalogueItem(const CString& name);
    CCatalogueItem(const CCatalogueItem&) = delete;
    CCatalogueItem& operator=(const CCatalogueItem&) = delete;
    ~CCatalogueItem() override;

    // 7: mode 0 orders by start block, mode 1 by path (collation and keys).
    int Compare(const CFileListFile& other, int collate, int mode) const override;

    virtual ULONGLONG GetStartBlock() const = 0;          // 18
    virtual void SetStartBlock(ULONGLONG block) = 0;      // 19
    virtual CString GetItemName() const;                  // 20
    virtual CString GetSortName() const;                  // 21

    // The rebuilding allocator of the catalogue (the service's).
    static CFileListFile* Allocator(BYTE objectType);

    // The other item of a comparison as a catalogue item; throws ERROR_INVALID_PARAMETER
    // (as a DWORD) when it is not one.
    static const CCatalogueItem& FromFile(const CFileListFile& file);

    CCriticalSection& Lock() const { return m_lock; }

protected:
    // Adds 1 to the count at byte 2056 of the list's user header, under the item's
    // own lock and the list's header lock. Nothing is written when the read fails.
    void CountInsertion(CFileListInternal& list) const;

private:
    mutable CCriticalSection m_lock;
};

// Reading and writing little-endian fields of a data block.
namespace catalogue {
ULONGLONG GetU64(const BYTE* p);
DWORD GetU32(const BYTE* p);
void PutU64(BYTE* p, ULONGLONG v);
void PutU32(BYTE* p, DWORD v);
}  // namespace catalogue
