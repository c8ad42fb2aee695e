// A directory of the catalogue.
//
// Data block, 8 bytes: the FILETIME the directory was created with. Its flags byte
// (0, 0x20 or 0x40) is a member of its own after the block. Type 5. It takes part in
// the path index only.
#pragma once

#include "CatalogueItem.h"

class CCatDirectory : public CCatalogueItem {
public:
    static constexpr BYTE kType = 5;
    static constexpr DWORD kDataSize = 8;

    CCatDirectory(const CString& path, ULONGLONG fileTime, BYTE flags);

    // Accepts 5 (flags 0), 37 (0x20) and 69 (0x40).
    bool AcceptObjectType(BYTE type) override;
    BYTE GetObjectType(bool withFlags) const override;
    void* GetSaveData() override { return m_data; }
    DWORD GetSaveDataSize() const override { return kDataSize; }
    bool QueryInsert(int index) override { return index != 0; }
    void PostInsert(CFileListInternal& list, CFileListNodePointer node, int index) override;
    ULONGLONG GetStartBlock() const override { return 0; }
    void SetStartBlock(ULONGLONG) override {}

    ULONGLONG GetFileTime() const;
    // A new time for a directory the catalogue holds: saved when the pointer that
    // holds the item is marked changed (CFileListPointer::SetChanged).
    void SetFileTime(ULONGLONG fileTime);
    BYTE GetFlags() const { return m_flags; }

private:
    BYTE m_data[kDataSize] = {};
    BYTE m_flags = 0;
};
