// A search key for the path index; never stored.
//
// Data block, 33 bytes: start block u64 at 0 (0), key A at 8, key B at 12, key C at
// 16, four unused bytes, compare length u64 at 24, case-sensitive flag at 32. Type 10.
#pragma once

#include "CatalogueItem.h"

class CCatSearch : public CCatalogueItem {
public:
    static constexpr BYTE kType = 10;
    static constexpr DWORD kDataSize = 33;

    CCatSearch(const CString& path, DWORD keyA, DWORD keyB, DWORD keyC, ULONGLONG compareLength = kWholePath,
               bool caseSensitive = true);

    BYTE GetObjectType(bool withFlags) const override;
    void* GetSaveData() override { return m_data; }
    DWORD GetSaveDataSize() const override { return kDataSize; }
    ULONGLONG GetStartBlock() const override;
    void SetStartBlock(ULONGLONG block) override;

    DWORD GetTertiaryKey() const override;   // key A
    DWORD GetPrimaryKey() const override;    // key B
    DWORD GetSecondaryKey() const override;  // key C
    ULONGLONG GetCompareLength() const override;
    bool IsCaseSensitive() const override;

private:
    BYTE m_data[kDataSize] = {};
};
