// The TAR member header as the generic TAR file system reads it: the ustar and pax
// header of CTarFile plus the GNU extensions met on tape: a long name carried by a
// GNU "L" member, numbers in base-256 form, and headers without a modification time.
#pragma once

#include <string>

#include "TarFile.h"

namespace tar {
// The longest GNU long name accepted; a longer "L" member is a damaged header. A GNU
// long link ("K") has the same bound.
inline constexpr unsigned long long kMaxLongName = 1024 * 1024;

// The longest header chain of one member: its pax data, a long name and a long link
// at their bounds, with the extended headers and the member's own header.
inline constexpr unsigned long long kMaxHeaderChain =
    kMaxPaxLength + 2 * kMaxLongName + (kMaxExtendedHeaders + 1) * kBlock;

// Where a GNU continuation header ("M") holds the offset in the member at which the
// volume's part begins.
inline constexpr Field kGnuOffset{369, 12};

// A GNU sparse header ("S"): whether extension blocks of its map follow it, and the
// size of the file it holds. An extension block holds its own flag at byte 504.
inline constexpr Field kGnuIsExtended{482, 1};
inline constexpr Field kGnuRealSize{483, 12};
inline constexpr std::size_t kGnuExtensionIsExtended = 504;

// What a header in force is to a walk: an extended header of the chain before a
// member (pax "x" or "X", GNU long name "L", GNU long link "K", a pax global header "g"
// inside a chain), a GNU continuation of a member begun on the previous volume, or
// a member's own header.
enum class HeaderKind { Pax, LongName, LongLink, ChainedGlobal, Continuation, Member };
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
    // The mtime field of the first block, as the tape identity takes it: a field
    // starting with NUL is no time (0); a base-256 mtime is read as such, a negative
    // one as 0. A member's own time is GetMemberFileTime's.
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

    // What the header in force is to a walk. A "g" header counts as an extended
    // header only after another one; an "M" header only while no pax data are held.
    tar::HeaderKind KindInForce() const;

    // Reads from memory, as the analysis walk reads from tape, the header chain of
    // one member: the extended headers, then the member's own header, which is then
    // the header in force. `block` is the tape block at which the data begin, for
    // the errors. A header that fails its checks (a zero block among them) fails as
    // the walk's check fails. `end` answers the bytes up to and including the last
    // header taken (a member's own header or a continuation header), or 0 when the
    // data end before it.
    CStatus ReadHeaderChain(const CVolumeID& volume, ULONGLONG block, const BYTE* data, std::size_t length,
                            std::size_t& end);
    // The target of a link member: a pax "linkpath", then a GNU long link read with
    // the header chain (up to its first NUL), then the linkname field of the header
    // in force.
    CString GetLinkTarget() const override;
    // The offset field of a GNU continuation header in the first block; false when it
    // is not an octal number.
    bool GetContinuationOffset(ULONGLONG& offset) const;

    // Whether the member is a GNU sparse file (an "S" header, or pax "GNU.sparse"
    // records): its data on tape are not the file's bytes.
    bool IsSparse() const;
    // The size of the file a sparse member holds, as tar lists it: a pax
    // "GNU.sparse.realsize" (format 1.0) or "GNU.sparse.size" (0.0, 0.1) record, else
    // the real-size field of an "S" header (octal or base-256).
    CStatus GetSparseRealSize(const CVolumeID& volume, ULONGLONG& size);
    // Whether an extension block of the sparse map follows the "S" header in force,
    // or the extension block last read by PrepareSparseExtensionRead.
    bool SparseMapContinues() const;
    // The read of the next extension block of a sparse map: one block, into a block of
    // its own, so that the header stays.
    CStatus PrepareSparseExtensionRead(CBlockBuffer& buffer, tar::ReadSize& read);

    // A POSIX multi-volume set begins each later volume with a global header ("g")
    // whose records name the member that the volume continues: GNU.volume.filename,
    // GNU.volume.offset (its bytes on the volumes before) and GNU.volume.size (the
    // bytes left). The read of the records of the "g" header in the first block, into
    // a buffer of their own; records over tar::kMaxPaxLength are a damaged header at
    // block.
    CStatus PrepareVolumeHeaderRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer,
                                    tar::ReadSize& read);
    // Takes records read elsewhere as those of a volume's global header.
    void SetVolumeHeaderRecords(const char* records, std::size_t length);
    // Whether the volume's global header read names a member that the volume
    // continues; if so, its name (UTF-8, as a pax path), and its offset when that is
    // a decimal number.
    bool GetVolumeContinuation(CString& path, ULONGLONG& offset, bool& offsetKnown) const;

private:
    // The length of the data of the extended header in force, as the walk takes it;
    // beyond the bound of its kind, a damaged header at block.
    CStatus ExtendedDataSize(const CVolumeID& volume, ULONGLONG block, tar::HeaderKind kind, ULONGLONG& size) const;
    // A size field of the header in force at this place: octal, or base-256.
    CStatus ReadSizeField(const CVolumeID& volume, tar::Field field, ULONGLONG& size) const;
    // Puts a long name read elsewhere into the long-name buffer.
    CStatus CopyLongName(const char* bytes, std::size_t count);

    BYTE* m_longName = nullptr;
    DWORD m_longNameLength = 0;
    std::string m_longLink;
    BYTE m_sparseExtension[tar::kBlock] = {};
    bool m_sparseExtensionRead = false;
    std::string m_volumeRecords;  // in whole blocks
    std::size_t m_volumeRecordsLength = 0;
};
