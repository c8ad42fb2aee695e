// An extent: a run of blocks of a file's data on this volume.
//
// Data block, 32 bytes: start block u64 at 0, block count u32 at 8, 0 at 12, 1 at
// 16, key A at 20, key B at 24, key C at 28. Type 9, no flags. It takes part in the
// path index only.
#pragma once

#include "CatalogueItem.h"

class CCatExtent : public CCatalogueItem {
public:
    static constexpr BYTE kType = 9;
    static constexpr DWORD kDataSize = 32;

    CCatExtent(ULONGLONG startBlock, const CString& name, DWORD blockCount, DWORD keyA, DWORD keyB, DWORD keyC);

    BYTE GetObjectType(bool withFlags) const override;
    void* GetSaveData() override { return m_data; }
    DWORD GetSaveDataSize() const override { return kDataSize; }
    bool QueryInsert(int index) override { return index != 0; }
    void PostInsert(CFileListInternal& list, CFileListNodePointer node, int index) override;
    ULONGLONG GetStartBlock() const override;
    void SetStartBlock(ULONGLONG block) override;

    DWORD GetTertiaryKey() const override;   // key A
    DWORD GetPrimaryKey() const override;    // key B
    DWORD GetSecondaryKey() const override;  // key C

    DWORD GetBlockCount() const;
    // The u32 at offset 16 (always 1).
    DWORD GetMultiplier() const;
    const BYTE* Data() const { return m_data; }

private:
    BYTE m_data[kDataSize] = {};
};
