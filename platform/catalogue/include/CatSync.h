// A sync item: a position on tape with a byte count and a sequence number (a pax
// header in the "Ada" dialect, the filemark after data that leaves the volume).
//
// Data block, 8 or 20 bytes: block position u64 at 0, byte count u64 at 8, sequence
// number u32 at 16. Named "Sync". Flags 0x40, or 0x60 when the byte count or the
// sequence number is not 0; the block is 20 bytes only with flag 0x20. Type 4. It
// takes part in the start-block index only.
#pragma once

#include "CatalogueItem.h"

class CCatSync : public CCatalogueItem {
public:
    static constexpr BYTE kType = 4;

    CCatSync(ULONGLONG blockPosition, ULONGLONG byteCount, DWORD sequenceNumber);

    BYTE GetObjectType(bool withFlags) const override;
    void* GetSaveData() override { return m_data; }
    DWORD GetSaveDataSize() const override;
    bool QueryInsert(int index) override { return index != 1; }
    void PostInsert(CFileListInternal& list, CFileListNodePointer node, int index) override;
    ULONGLONG GetStartBlock() const override;
    void SetStartBlock(ULONGLONG block) override;

    // The sequence number with flag 0x20, else 0.
    DWORD GetPrimaryKey() const override;

    ULONGLONG GetByteCount() const;
    DWORD GetSequenceNumber() const;
    BYTE GetFlags() const { return m_flags; }

private:
    BYTE m_data[20] = {};
    BYTE m_flags = 0x40;
};
