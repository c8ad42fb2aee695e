// The header of one TAR member as read from tape: the 512-byte ustar header block, a
// second block for the member's own header when pax extended data precede it, and
// the pax data. It checks header blocks, answers the member's path, size, device
// numbers and modification time, keeps and searches pax records, and builds a header
// for a name (only to count the blocks a member's header would take).
//
// Tape bytes are hostile: every numeric field is read within its own bytes, every
// length is checked against what was read.
#pragma once

#include <cstddef>
#include <string>

#include "mfc/CString.h"
#include "qzservice/Identifiers.h"
#include "qzservice/Status.h"

namespace tar {

inline constexpr std::size_t kBlock = 512;

// Field offsets and sizes of a ustar header block.
struct Field {
    std::size_t offset;
    std::size_t size;
};
inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChksum{148, 8};
inline constexpr Field kTypeflag{156, 1};
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevmajor{329, 8};
inline constexpr Field kDevminor{337, 8};
inline constexpr Field kPrefix{345, 155};

// Codes of the TAR header reader.
inline constexpr DWORD kCodeBadField = 0xC0002710;
inline constexpr DWORD kCodeFieldOverflow = 0xC0002711;
inline constexpr DWORD kCodeBadChecksum = 0xC0002712;
inline constexpr DWORD kCodeNoMagic = 0xC0002713;
inline constexpr DWORD kCodeBadPaxSize = 0xC000271A;

// The longest pax data an "x" header may announce: longer ones are damaged headers.
inline constexpr unsigned long long kMaxPaxLength = 16ull * 1024 * 1024;

}  // namespace tar

class CTarFile {
public:
    CTarFile();
    CTarFile(const CTarFile&) = delete;
    CTarFile& operator=(const CTarFile&) = delete;

    virtual ~CTarFile();                                                        // 0
    virtual CStatus GetPath(UINT codePage, CString& path);                      // 1
    virtual CStatus GetSize(const CVolumeID& volume, ULONGLONG& size);          // 2
    virtual CStatus GetDeviceNumbers(const CVolumeID& volume, ULONGLONG& numbers);  // 3
    virtual CStatus GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds);  // 4
    // 5: puts the name into the header's name fields; true when it also needs a pax
    // "path" record.
    virtual bool StoreName(CStringA name) = 0;

    // Checks the block(s) just read, and takes the pax data length of an "x" header.
    CStatus CheckHeader(const CVolumeID& volume, ULONGLONG block);
    // 0, or the code of the first failed check.
    static DWORD ValidateHeaderBlock(const BYTE* block);
    static CStatus ParseOctalField(const CVolumeID& volume, const BYTE* field, std::size_t width, ULONGLONG& value);
    static CStatus FormatOctalField(const CVolumeID& volume, DWORD value, BYTE* destination);
    static CStatus FormatLongOctalField(const CVolumeID& volume, ULONGLONG value, BYTE* destination);
    CStatus AddPaxRecord(const CStringA& key, const CStringA& value);
    // The value of the first record with exactly this key; empty when absent.
    CStringA FindPaxRecord(const CStringA& key) const;
    CStatus InitialiseHeader(const CVolumeID& volume, const CString& name);

    // Whether the object holds pax data (then the second block is the header in force).
    bool HasPaxData() const { return m_pax != nullptr; }
    const BYTE* HeaderInForce() const { return HasPaxData() ? m_second : m_first; }
    // Grows the pax buffer to hold at least bytes (rounded up to whole blocks).
    CStatus GrowPaxBuffer(std::size_t bytes);
    // Drops the pax data.
    void DropPaxData();

    BYTE m_first[tar::kBlock];
    BYTE m_second[tar::kBlock];
    BYTE* m_pax = nullptr;
    DWORD m_paxCapacity = 0;
    DWORD m_paxLength = 0;

protected:
    // The text that names damaged bytes in an error: "0x" followed by each byte as two
    // hexadecimal digits, separated by ", ".
    static CString ByteListText(const BYTE* bytes, std::size_t count);
};
