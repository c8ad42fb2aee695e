// The TAR member header as the generic TAR file system reads it: the ustar and pax
// header of CTarFile plus the GNU extensions met on tape: a long name carried by a
// GNU "L" member, numbers in base-256 form, and headers without a modification time.
#pragma once

#include "TarFile.h"

namespace tar {
// The longest GNU long name accepted; a longer "L" member is a damaged header.
inline constexpr unsigned long long kMaxLongName = 1024 * 1024;
}  // namespace tar

class CGenericTarFile : public CTarFile {
public:
    CGenericTarFile() = default;
    ~CGenericTarFile() override;

    // With a long name: the long name's bytes up to its first NUL (within its length).
    CStatus GetPath(UINT codePage, CString& path) override;
    // Without a pax "size" record, a size field in base-256 form (first byte 0x80) in
    // the header in force is read as such; a negative one (0xFF) is a bad field.
    CStatus GetSize(const CVolumeID& volume, ULONGLONG& size) override;
    // An mtime field starting with NUL is no time (0); a base-256 mtime is read as
    // such, a negative one as 0.
    CStatus GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds) override;
    bool StoreName(CStringA name) override;

    // Takes the data read for an "L" member as the long name.
    void SetLongName(BYTE* buffer, DWORD length, DWORD capacity);
    bool HasLongName() const { return m_longName != nullptr; }

    BYTE* m_longName = nullptr;
    DWORD m_longNameLength = 0;
};
