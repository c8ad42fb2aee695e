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

    // A pax "GNU.sparse.name", then a pax "path", then a long name (its bytes up to
    // its first NUL, within its length), then the header's fields: the first present
    // names the member, as tar takes them.
    CStatus GetPath(UINT codePage, CString& path) override;
    // Without a pax "size" record, a size field in base-256 form (first byte 0x80) in
    // the header in force is read as such; a negative one (0xFF) is a bad field.
    CStatus GetSize(const CVolumeID& volume, ULONGLONG& size) override;
    // An mtime field starting with NUL is no time (0); a base-256 mtime is read as
    // such, a negative one as 0.
    CStatus GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds) override;
    bool StoreName(CStringA name) override;

    // The size field of the header in force (octal or base-256), whatever pax records
    // say: the length of an extended header's own data.
    CStatus GetHeaderFieldSize(const CVolumeID& volume, ULONGLONG& size) const;

    // The read of a GNU long name: the data of the "L" header in force go into the
    // long-name buffer, which takes the length of their whole blocks, as tar reads the
    // name (the size at most tar::kMaxLongName, else a damaged header at block). The
    // read asks for the data and the block after them; the walk reads the header
    // after the name on its own.
    CStatus PrepareLongNameRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer, tar::ReadSize& read);
    // Takes a buffer from malloc holding a long name read elsewhere.
    void SetLongName(BYTE* buffer, DWORD length, DWORD capacity);
    bool HasLongName() const { return m_longName != nullptr; }
    DWORD GetLongNameLength() const { return m_longNameLength; }

private:
    BYTE* m_longName = nullptr;
    DWORD m_longNameLength = 0;
};
