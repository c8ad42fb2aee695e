// The TAR reader of every TAR-based plug-in, with each dialect it meets on tape.
//
// CTarFile is the header of one TAR member as read from tape: the 512-byte ustar
// header block, a second block for the member's own header when pax extended data
// precede it, and the pax data. It checks header blocks, answers the member's path,
// size, device numbers and modification time, keeps and searches pax records, and
// builds a header for a name (only to count the blocks a member's header would take).
// CGenericTarFile adds the GNU dialect: long names and links ("L", "K"), numbers in
// base-256 form, headers without a modification time, sparse members ("S"), the
// continuation of a member from the previous volume ("M", or a POSIX volume's global
// header) and the reading of a member's whole header chain. The reads of a walk that
// start drive steps (StartRead, ReadMemberData) close the header.
//
// Units: TarFile.cpp (CTarFile, and the numbers, times and pax records of a header),
// GnuTarFile.cpp (CGenericTarFile), TarRead.cpp (the reads of a walk).
//
// Tape bytes are hostile: every numeric field is read within its own bytes, every
// length is checked against what was read.
#pragma once

#include <cstddef>
#include <optional>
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

// The most extended headers (pax "x" and "g", GNU "L" and "K") read in a row before
// one member's own header.
inline constexpr unsigned kMaxExtendedHeaders = 8;

// Whether a typeflag marks pax extended data for the member after it: "x", or "X" as
// Solaris tar writes the same header; tar reads both alike.
inline constexpr bool IsPaxHeader(unsigned char typeflag)
{
    return typeflag == 'x' || typeflag == 'X';
}

// Whole 512-byte blocks that hold bytes.
inline constexpr unsigned long long Blocks(unsigned long long bytes)
{
    return bytes / kBlock + (bytes % kBlock ? 1 : 0);
}

// The value of the last well-formed pax record with exactly this key among the
// records in data (length bytes); empty when absent. The walk over the records stops
// at a malformed one.
CStringA FindRecord(const char* data, std::size_t length, const CStringA& key);

// Reads a pax number as tar takes one: decimal digits and nothing else (no space, no
// sign, nothing after them), at least one, within 64 bits.
bool ReadDecimal(const char* text, std::size_t length, ULONGLONG& value);

// Reads a pax time: an optional "-", decimal seconds, optionally "." and a fraction,
// and nothing else. Answers the time rounded down to 100 ns, as whole seconds since
// 1970 (negative before) and the 100 ns ticks past them; false when the text is not
// such a time or its seconds do not fit in 64 bits.
bool ReadPaxTime(const char* text, std::size_t length, LONGLONG& seconds, ULONG& ticks);

// Reads an mtime field: octal, or base-256 (first byte 0x80, or 0xFF for a negative
// value). A base-256 value beyond 64 bits is held at the nearest 64-bit bound. A
// field that starts with NUL is 0. False when the field holds no octal number.
bool ReadTimeField(const BYTE* field, LONGLONG& seconds);

// Seconds since 1970 and 100 ns ticks past them as a FILETIME; a time before 1601
// is 0, one past what a FILETIME holds its last tick.
ULONGLONG FileTimeOf(LONGLONG seconds, ULONG ticks);

// What one header read asks of the drive, and how far it moves a walk on.
struct ReadSize {
    DWORD bytes = 0;       // the bytes to read
    ULONGLONG blocks = 0;  // the 512-byte blocks the walk's position moves on by
};

}  // namespace tar

class CBlockBuffer;

class CTarFile {
public:
    CTarFile();
    CTarFile(const CTarFile&) = delete;
    CTarFile& operator=(const CTarFile&) = delete;

    virtual ~CTarFile();                                                        // 0
    virtual CStatus GetPath(UINT codePage, CString& path);                      // 1
    virtual CStatus GetSize(const CVolumeID& volume, ULONGLONG& size);          // 2
    virtual CStatus GetDeviceNumbers(const CVolumeID& volume, ULONGLONG& numbers);  // 3
    // 4: the mtime field of the first block as octal: the time of the header read
    // first, which for a member with pax data is the "x" header's own.
    virtual CStatus GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds);  // 4
    // 5: puts the name into the header's name fields; true when it also needs a pax
    // "path" record.
    virtual bool StoreName(CStringA name) = 0;
    // 6: what a link member points to: a pax "linkpath" record, else the linkname
    // field of the header in force.
    virtual CString GetLinkTarget() const;

    // The member's modification time as a FILETIME, as tar takes it: its pax "mtime"
    // record when there is one that reads as a time (negative before 1970, with a
    // fraction kept to 100 ns), else the mtime field of its own header, the header in
    // force (octal, or base-256 with a negative value allowed; a field that starts
    // with NUL is 1970-01-01). An "x" header's own field is never the member's time.
    // A time before 1601 is 0, one past what a FILETIME holds its last tick. A field
    // that cannot be read fails with 0xC0002710, and the time is 0.
    CStatus GetMemberFileTime(const CVolumeID& volume, ULONGLONG& fileTime) const;

    // The permission bits of the header in force (its mode field, 07777 at most), or
    // none when the field holds no octal number.
    std::optional<DWORD> GetPermissions() const;

    // What a member that has no bytes of its own to restore is ("a FIFO", "a symbolic
    // link to x"); empty for a file.
    CString NotRestorableKind() const;

    // Checks the block(s) just read. Until the object holds pax data, it also takes
    // the pax data length of an "x" header in the first block; afterwards the length
    // is that of the data held, and only the blocks are checked.
    CStatus CheckHeader(const CVolumeID& volume, ULONGLONG block);
    // 0, or the code of the first failed check.
    static DWORD ValidateHeaderBlock(const BYTE* block);
    static CStatus ParseOctalField(const CVolumeID& volume, const BYTE* field, std::size_t width, ULONGLONG& value);
    static CStatus FormatOctalField(const CVolumeID& volume, DWORD value, BYTE* destination);
    static CStatus FormatLongOctalField(const CVolumeID& volume, ULONGLONG value, BYTE* destination);
    CStatus AddPaxRecord(const CStringA& key, const CStringA& value);
    // The value of the last well-formed record with exactly this key, as tar takes a
    // record that repeats; empty when absent. The walk stops at a malformed record.
    CStringA FindPaxRecord(const CStringA& key) const;
    // A pax record that holds a number, as a "size" record does: decimal digits and
    // nothing else. present tells whether the record is there (not empty); one that
    // is not such a number fails with 0xC000271A, and the value is 0.
    CStatus GetPaxNumber(const CVolumeID& volume, const CStringA& key, ULONGLONG& value, bool& present) const;
    CStatus InitialiseHeader(const CVolumeID& volume, const CString& name);
    // Writes a size into a header being built: in the size field when 11 octal digits
    // hold it, else 0 there and a pax "size" record.
    CStatus StoreSize(const CVolumeID& volume, ULONGLONG size);
    // The 512-byte blocks the header being built takes: one, or with pax data the "x"
    // header, its data and the member's own header.
    ULONGLONG CountHeaderBlocks() const;

    // The header blocks. The first holds the header read at the member's first block;
    // once pax data are held, the second holds the header that came after them and is
    // the header in force.
    const BYTE* FirstBlock() const { return m_first; }
    const BYTE* SecondBlock() const { return m_second; }
    const BYTE* HeaderInForce() const { return HasPaxData() ? m_second : m_first; }
    BYTE Typeflag() const { return m_first[tar::kTypeflag.offset]; }
    BYTE TypeflagInForce() const { return HeaderInForce()[tar::kTypeflag.offset]; }
    // Whether the first block is 512 zero bytes: the end of an archive.
    bool IsZeroBlock() const;
    // Puts a block read elsewhere into the object.
    void SetFirstBlock(const BYTE* block);
    void SetSecondBlock(const BYTE* block);

    // Whether the object holds pax data (then the second block is the header in force).
    bool HasPaxData() const { return m_pax != nullptr; }
    const BYTE* GetPaxData() const { return m_pax; }
    DWORD GetPaxLength() const { return m_paxLength; }
    DWORD GetPaxCapacity() const { return m_paxCapacity; }
    // Grows the pax buffer to hold at least bytes (rounded up to whole blocks).
    CStatus GrowPaxBuffer(std::size_t bytes);
    // Puts pax data read elsewhere into the object, in place of any held.
    CStatus SetPaxData(const void* data, std::size_t length);
    // Drops the pax data.
    void DropPaxData();

    // Header reads (TarRead.cpp). Each clears the block buffer, appends the memory
    // the next read fills and answers what that read asks of the drive.
    //
    // The next header, into the header block in force (the first block, or the
    // second once pax data are held): 512 bytes, one block.
    CStatus PrepareHeaderRead(CBlockBuffer& buffer, tar::ReadSize& read);
    // The pax data of the "x" header in force, together with the header after them
    // into the second block. The data of a first "x" header (its length taken by
    // CheckHeader) fill the pax buffer; those of an "x" header met in the second
    // block after pax data take their place, as tar keeps only the last "x" header
    // before a member. More than tar::kMaxPaxLength is a damaged header at block.
    CStatus PreparePaxRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer, tar::ReadSize& read);
    // Counts one more extended header before the member's own header; beyond
    // tar::kMaxExtendedHeaders in a row, a damaged header at block.
    CStatus CountExtendedHeader(const CVolumeID& volume, ULONGLONG block);
    unsigned GetExtendedHeaderCount() const { return m_extendedHeaders; }

protected:
    // The text that names damaged bytes in an error: "0x" followed by each byte as two
    // hexadecimal digits, separated by ", ".
    static CString ByteListText(const BYTE* bytes, std::size_t count);
    // The block that a read of the next header fills.
    BYTE* HeaderBlockInForce() { return HasPaxData() ? m_second : m_first; }

    BYTE m_first[tar::kBlock];
    BYTE m_second[tar::kBlock];

private:
    BYTE* m_pax = nullptr;
    DWORD m_paxCapacity = 0;
    DWORD m_paxLength = 0;
    unsigned m_extendedHeaders = 0;
};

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

class COperation;
class CVolume;

namespace tar {

// The reads of a TAR walk that start drive steps (TarRead.cpp): a header, or a
// member's data. The block buffer is prepared by the header object
// (CTarFile::PrepareHeaderRead, PreparePaxRead) or here; the step's end enters the
// state the caller names.

// Starts the read of read.bytes at block into the buffer; its end enters nextState.
void StartRead(COperation& op, CVolume& volume, DWORD replica, ULONGLONG block, const ReadSize& read,
               CBlockBuffer& buffer, DWORD nextState);

// Starts the read of the data of the member whose header the object holds, from
// dataBlock (the block after its header) into memory of the buffer's own: the
// member's size and one byte more. A size the read cannot take (4 GiB and more) is a
// damaged header at headerBlock.
CStatus ReadMemberData(COperation& op, CVolume& volume, DWORD replica, const CVolumeID& id, CTarFile& header,
                       ULONGLONG headerBlock, ULONGLONG dataBlock, CBlockBuffer& buffer, DWORD nextState);

}  // namespace tar
