// The checksums an AXF file record may carry, computed over the bytes a restore
// reads: CRC-32 (zlib's), MD5, SHA-1 and SHA-256, and the reading of a recorded value
// (hexadecimal, or base64 for the digests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mfc/CString.h"

namespace axf {

enum class ChecksumMethod { Unknown, Crc32, Md5, Sha1, Sha256 };

// The method a record names ("MD5", "sha-1", "SHA_256", "CRC32", ...: letter case,
// "-", "_" and spaces do not count); Unknown for any other.
ChecksumMethod ChecksumMethodOf(const CString& name);
// The name the messages give the method ("MD5", "SHA-1", "SHA-256", "CRC32").
const char16_t* ChecksumMethodName(ChecksumMethod method);

// The digest of a recorded value: hexadecimal (white space around it, and for CRC32
// a leading "0x", allowed; CRC32 may leave out leading zeros) or base64 for the other
// methods. False when the text is neither, or not of the method's length.
bool ReadChecksumValue(ChecksumMethod method, const CString& text, std::vector<BYTE>& digest);
// A digest as lower-case hexadecimal.
CString ChecksumText(const std::vector<BYTE>& digest);

// A checksum being computed over bytes given in order.
class CChecksum {
public:
    explicit CChecksum(ChecksumMethod method);
    ChecksumMethod Method() const { return m_method; }
    void Update(const BYTE* data, std::size_t count);
    // The digest of the bytes given (CRC32: four bytes, most significant first).
    std::vector<BYTE> Digest() const;

private:
    void Block(const BYTE* block);

    ChecksumMethod m_method;
    std::uint32_t m_crc = 0;
    std::array<std::uint32_t, 8> m_state{};
    std::array<BYTE, 64> m_pending{};
    std::size_t m_pendingBytes = 0;
    std::uint64_t m_total = 0;
};

}  // namespace axf
