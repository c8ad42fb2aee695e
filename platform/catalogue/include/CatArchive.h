// An archived file (or one part of a file that spans volumes).
//
// Data block, 36, 44 or 52 bytes: start block u64 at 0, size u64 at 8, segment size
// u64 at 16, key A (part number) u32 at 24, key B u32 at 28, key C (version, 1 for a
// new item) u32 at 32, then the stored times, u64 each, packed from 36: with flag 0x40
// the modification time first and the time of flag 0x80 second; with 0x80 alone its
// time at 36. Type 0; its flags byte holds at most one of 0x10 and 0x20 and any of
// 0x40 and 0x80. It takes part in both indexes.
//
// Once inserted into the path index it keeps the user header's counts: +1 at 2056 and
// 2060 and the part bytes at 2072 for itself, and for the earlier version it
// supersedes +1 at 2056 and 2064 and that version's part bytes at 2080. Then it makes
// its parent directories.
#pragma once

#include "CatalogueItem.h"

class CCatArchive : public CCatalogueItem {
public:
    static constexpr BYTE kType = 0;
    static constexpr BYTE kFlagModificationTime = 0x40;
    static constexpr BYTE kFlagSecondTime = 0x80;

    // The size is the alternative size when size is 0. A modification time of 0
    // stores no time.
    CCatArchive(ULONGLONG startBlock, const CString& name, ULONGLONG size, ULONGLONG alternativeSize,
                 ULONGLONG modificationTime);

    // Accepts 0 with the flag combinations above and stores them.
    bool AcceptObjectType(BYTE type) override;
    BYTE GetObjectType(bool withFlags) const override;
    void* GetSaveData() override { return m_data; }
    DWORD GetSaveDataSize() const override;
    bool QueryInsert(int) override { return true; }
    void PostInsert(CFileListInternal& list, CFileListNodePointer node, int index) override;
    ULONGLONG GetStartBlock() const override;
    void SetStartBlock(ULONGLONG block) override;

    DWORD GetTertiaryKey() const override;   // key A: part number
    DWORD GetPrimaryKey() const override;    // key B
    DWORD GetSecondaryKey() const override;  // key C: version

    ULONGLONG GetSize() const;
    ULONGLONG GetSegmentSize() const;
    DWORD GetPartNumber() const;
    DWORD GetVersion() const;
    // The modification time (flag 0x40) or 0; the time of flag 0x80 or 0.
    ULONGLONG GetModificationTime() const;
    ULONGLONG GetSecondTime() const;
    // The file's time: its modification time, else (a record that holds only a time
    // stamp) the time of flag 0x80; 0 when it holds neither.
    ULONGLONG GetFileTime() const;
    BYTE GetFlags() const { return m_flags; }

    // Setters the service uses when it enters a file.
    void SetKeys(DWORD keyA, DWORD keyB, DWORD keyC);
    void SetSegmentSize(ULONGLONG bytes);
    // Stores the time of flag 0x80 after the modification time (or first).
    void SetSecondTime(ULONGLONG fileTime);

    // The bytes of this part: v when the segment size s is 0, s when v is 0, else
    // with d = s x k the smaller of v - d and s when v > d, else v.
    static ULONGLONG PartBytes(ULONGLONG size, ULONGLONG segmentSize, DWORD partNumber);
    ULONGLONG GetPartBytes() const;
    // True for the first part of a file whose other bytes are on another tape: its
    // size is larger than the bytes of the part.
    bool ContinuesElsewhere() const { return GetPartNumber() == 0 && GetSize() > GetPartBytes(); }

private:
    void AccountArchiveInsertion(CFileListInternal& list) const;
    void AccountSupersededVersion(CFileListInternal& list, const CCatalogueItem& found) const;

    BYTE m_data[52] = {};
    BYTE m_flags = 0;
};
