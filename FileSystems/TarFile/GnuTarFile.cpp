// The GNU dialect of the TAR reader: long names and links, base-256 numbers, sparse
// members, continuations across volumes and the reading of a member's header chain.
#include "TarFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "DecimalText.h"
#include "mfc/CodePage.h"
#include "qzservice/BlockBuffer.h"

static const char kSourceUnit[] = "GnuTarFile";

using qzfs::Decimal;

namespace {

// Big-endian unsigned number over count bytes (count <= 8).
ULONGLONG BigEndian(const BYTE* bytes, std::size_t count)
{
    ULONGLONG v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

}  // namespace

CGenericTarFile::~CGenericTarFile()
{
    std::free(m_longName);
    m_longName = nullptr;
}

CStatus CGenericTarFile::GetPath(UINT codePage, CString& path)
{
    if (HasPaxData()) {
        // A sparse member in pax form keeps its real name apart from the stand-in
        // name of its header.
        const CStringA sparseName = FindPaxRecord("GNU.sparse.name");
        if (!sparseName.IsEmpty()) {
            path = CString(mfc::BytesToWide(sparseName.str()));
            return CStatus();
        }
        // A pax "path" outranks a GNU long name, as tar takes them.
        if (m_longName && !FindPaxRecord("path").IsEmpty())
            return CTarFile::GetPath(codePage, path);
    }
    if (!m_longName)
        return CTarFile::GetPath(codePage, path);
    // GNU tar counts the name's terminating NUL in the "L" member's size.
    const void* nul = std::memchr(m_longName, 0, m_longNameLength);
    const std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const BYTE*>(nul) - m_longName) : m_longNameLength;
    path = CString(mfc::BytesToWide(reinterpret_cast<const char*>(m_longName), length));
    return CStatus();
}

CStatus CGenericTarFile::GetSize(const CVolumeID& volume, ULONGLONG& size)
{
    // A pax "size" record outranks the header; otherwise a base-256 size field of the
    // header in force is read here: 0x80, three bytes that a 64-bit size leaves unused,
    // then the size big-endian.
    if (!HasPaxData() || FindPaxRecord("size").IsEmpty())
        return GetHeaderFieldSize(volume, size);
    return CTarFile::GetSize(volume, size);
}

CStatus CGenericTarFile::GetHeaderFieldSize(const CVolumeID& volume, ULONGLONG& size) const
{
    return ReadSizeField(volume, tar::kSize, size);
}

CStatus CGenericTarFile::ReadSizeField(const CVolumeID& volume, tar::Field place, ULONGLONG& size) const
{
    const BYTE* field = HeaderInForce() + place.offset;
    if (field[0] == 0x80) {
        size = BigEndian(field + place.size - 8, 8);
        return CStatus();
    }
    return ParseOctalField(volume, field, place.size, size);
}

bool CGenericTarFile::IsSparse() const
{
    if (TypeflagInForce() == 'S')
        return true;
    if (!HasPaxData())
        return false;
    for (const char* key : {"GNU.sparse.major", "GNU.sparse.map", "GNU.sparse.size", "GNU.sparse.numblocks",
                            "GNU.sparse.realsize"})
        if (!FindPaxRecord(key).IsEmpty())
            return true;
    return false;
}

CStatus CGenericTarFile::GetSparseRealSize(const CVolumeID& volume, ULONGLONG& size)
{
    for (const char* key : {"GNU.sparse.realsize", "GNU.sparse.size"}) {
        bool present = false;
        const CStatus status = GetPaxNumber(volume, key, size, present);
        if (present)
            return status;
    }
    if (TypeflagInForce() == 'S')
        return ReadSizeField(volume, tar::kGnuRealSize, size);
    // Pax sparse records without a size: the size the header gives.
    return GetSize(volume, size);
}

bool CGenericTarFile::SparseMapContinues() const
{
    if (m_sparseExtensionRead)
        return m_sparseExtension[tar::kGnuExtensionIsExtended] != 0;
    return TypeflagInForce() == 'S' && HeaderInForce()[tar::kGnuIsExtended.offset] != 0;
}

CStatus CGenericTarFile::PrepareSparseExtensionRead(CBlockBuffer& buffer, tar::ReadSize& read)
{
    buffer.Clear();
    const CStatus status = buffer.Append(m_sparseExtension, tar::kBlock, nullptr);
    if (status.IsFailure())
        return status;
    m_sparseExtensionRead = true;
    read.bytes = tar::kBlock;
    read.blocks = 1;
    return CStatus();
}

CStatus CGenericTarFile::GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds)
{
    const BYTE* field = m_first + tar::kMtime.offset;
    if (field[0] == 0) {
        // Some writers leave the time out.
        seconds = 0;
        return CStatus();
    }
    if (field[0] == 0xFF) {
        // Base-256, negative: a time before 1970 is kept as 1970.
        seconds = 0;
        return CStatus();
    }
    if (field[0] == 0x80) {
        // Base-256, positive: the 11 bytes after the marker, big-endian. Only a value
        // that fits a signed 64-bit time is taken.
        if (field[1] != 0 || field[2] != 0 || field[3] != 0 || field[4] >= 0x80) {
            seconds = 0;
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, ByteListText(field, tar::kMtime.size));
        }
        seconds = BigEndian(field + 4, 8);
        return CStatus();
    }
    return CTarFile::GetModificationTime(volume, seconds);
}

bool CGenericTarFile::StoreName(CStringA name)
{
    const std::size_t length = static_cast<std::size_t>(name.GetLength());
    const std::size_t stored = std::min(length, tar::kName.size);
    // A name of exactly 100 bytes fills the field without a terminating NUL.
    std::memset(m_first + tar::kName.offset, 0, tar::kName.size);
    std::memcpy(m_first + tar::kName.offset, name.GetString(), stored);
    return length > tar::kName.size;
}

void CGenericTarFile::SetLongName(BYTE* buffer, DWORD length, DWORD capacity)
{
    if (buffer != m_longName)
        std::free(m_longName);
    m_longName = buffer;
    m_longNameLength = buffer ? std::min(length, capacity) : 0;
}

CStatus CGenericTarFile::PrepareLongNameRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer,
                                             tar::ReadSize& read)
{
    ULONGLONG size = 0;
    CStatus status = GetHeaderFieldSize(volume, size);
    if (status.IsFailure())
        return status;
    if (size > tar::kMaxLongName)
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
    const ULONGLONG capacity = std::max<ULONGLONG>(tar::Blocks(size), 1) * tar::kBlock;
    void* grown = std::realloc(m_longName, static_cast<std::size_t>(capacity));
    if (!grown)
        return CErrorGenMemory(QZ_SITE, size + 511);
    m_longName = static_cast<BYTE*>(grown);
    // tar takes the name up to its first NUL in the whole blocks of its data, whatever
    // the size says: the read fills them all.
    m_longNameLength = static_cast<DWORD>(tar::Blocks(size) * tar::kBlock);
    buffer.Clear();
    status = buffer.Append(m_longName, m_longNameLength, nullptr, capacity);
    ULONGLONG count = 0;
    if (status.IsSuccess())
        status = buffer.GetByteCount(count);
    if (status.IsFailure())
        return status;
    read.bytes = static_cast<DWORD>(size + tar::kBlock);
    read.blocks = tar::Blocks(count);
    return CStatus();
}

tar::HeaderKind CGenericTarFile::KindInForce() const
{
    switch (TypeflagInForce()) {
    case 'x':
    case 'X':  // as Solaris tar writes a pax header
        return tar::HeaderKind::Pax;
    case 'L':
        return tar::HeaderKind::LongName;
    case 'K':
        return tar::HeaderKind::LongLink;
    case 'g':
        // A global header inside a chain of extended headers is stepped over, as tar
        // does; one that starts a member is a member of its own.
        return GetExtendedHeaderCount() > 0 ? tar::HeaderKind::ChainedGlobal : tar::HeaderKind::Member;
    case 'M':
        // A continuation header stands first; after pax data it is a member of its own.
        return HasPaxData() ? tar::HeaderKind::Member : tar::HeaderKind::Continuation;
    default:
        return tar::HeaderKind::Member;
    }
}

CStatus CGenericTarFile::ExtendedDataSize(const CVolumeID& volume, ULONGLONG block, tar::HeaderKind kind,
                                          ULONGLONG& size) const
{
    size = 0;
    if (kind == tar::HeaderKind::Pax && !HasPaxData()) {
        size = GetPaxLength();  // CheckHeader took the length of a first "x" header
        return CStatus();
    }
    CStatus status = kind == tar::HeaderKind::Pax
                         ? ParseOctalField(volume, HeaderInForce() + tar::kSize.offset, tar::kSize.size, size)
                         : GetHeaderFieldSize(volume, size);
    if (status.IsFailure())
        return status;
    const ULONGLONG bound = kind == tar::HeaderKind::Pax                                            ? tar::kMaxPaxLength
                            : kind == tar::HeaderKind::LongName || kind == tar::HeaderKind::LongLink ? tar::kMaxLongName
                                                                                                     : size;
    if (size > bound)
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
    return CStatus();
}

CStatus CGenericTarFile::ReadHeaderChain(const CVolumeID& volume, ULONGLONG block, const BYTE* data,
                                         std::size_t length, std::size_t& end)
{
    end = 0;
    std::size_t at = 0;
    for (;;) {
        if (length - at < tar::kBlock)
            return CStatus();  // the data end before the member's own header
        const ULONGLONG headerBlock = block + at / tar::kBlock;
        std::memcpy(HeaderBlockInForce(), data + at, tar::kBlock);
        at += tar::kBlock;
        CStatus status = CheckHeader(volume, headerBlock);
        if (status.IsFailure())
            return status;
        const tar::HeaderKind kind = KindInForce();
        if (kind == tar::HeaderKind::Member || kind == tar::HeaderKind::Continuation) {
            end = at;
            return CStatus();
        }
        ULONGLONG size = 0;
        status = CountExtendedHeader(volume, headerBlock);
        if (status.IsSuccess())
            status = ExtendedDataSize(volume, headerBlock, kind, size);
        if (status.IsFailure())
            return status;
        const ULONGLONG span = tar::Blocks(size) * tar::kBlock;
        if (span > length - at)
            return CStatus();  // the data end inside the extended header's data
        const char* bytes = reinterpret_cast<const char*>(data + at);
        const auto count = static_cast<std::size_t>(size);
        switch (kind) {
        case tar::HeaderKind::Pax:
            // As tar keeps only the last "x" header before a member, its data take
            // the place of any held; the header after them is the header in force.
            status = SetPaxData(bytes, count);
            break;
        case tar::HeaderKind::LongName:
            // The whole blocks, as the walk's long-name read keeps them.
            status = CopyLongName(bytes, static_cast<std::size_t>(span));
            break;
        case tar::HeaderKind::LongLink:
            m_longLink.assign(bytes, static_cast<std::size_t>(span));
            break;
        default:
            break;  // a global header's records are not the member's
        }
        if (status.IsFailure())
            return status;
        at += static_cast<std::size_t>(span);
    }
}

CStatus CGenericTarFile::CopyLongName(const char* bytes, std::size_t count)
{
    const std::size_t capacity = static_cast<std::size_t>(std::max<ULONGLONG>(tar::Blocks(count), 1) * tar::kBlock);
    auto* buffer = static_cast<BYTE*>(std::malloc(capacity));
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, static_cast<ULONGLONG>(count) + 511);
    std::memcpy(buffer, bytes, count);
    SetLongName(buffer, static_cast<DWORD>(count), static_cast<DWORD>(capacity));
    return CStatus();
}

CString CGenericTarFile::GetLinkTarget() const
{
    const bool paxTarget = HasPaxData() && !FindPaxRecord("linkpath").IsEmpty();
    if (!paxTarget && !m_longLink.empty())
        return CString(mfc::BytesToWide(m_longLink.substr(0, m_longLink.find('\0'))));
    return CTarFile::GetLinkTarget();
}

CStatus CGenericTarFile::PrepareVolumeHeaderRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer,
                                                 tar::ReadSize& read)
{
    ULONGLONG size = 0;
    CStatus status = GetHeaderFieldSize(volume, size);
    if (status.IsFailure())
        return status;
    if (size > tar::kMaxPaxLength)
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
    m_volumeRecords.assign(static_cast<std::size_t>(tar::Blocks(size) * tar::kBlock), '\0');
    m_volumeRecordsLength = static_cast<std::size_t>(size);
    buffer.Clear();
    if (size > 0)
        status = buffer.Append(m_volumeRecords.data(), static_cast<DWORD>(m_volumeRecords.size()), nullptr);
    if (status.IsFailure())
        return status;
    read.bytes = static_cast<DWORD>(m_volumeRecords.size());
    read.blocks = tar::Blocks(size);
    return CStatus();
}

void CGenericTarFile::SetVolumeHeaderRecords(const char* records, std::size_t length)
{
    m_volumeRecords.assign(records, length);
    m_volumeRecordsLength = length;
}

bool CGenericTarFile::GetVolumeContinuation(CString& path, ULONGLONG& offset, bool& offsetKnown) const
{
    const char* records = m_volumeRecords.data();
    const CStringA name = tar::FindRecord(records, m_volumeRecordsLength, "GNU.volume.filename");
    if (name.IsEmpty())
        return false;
    path = CString(mfc::BytesToWide(name.str(), CP_UTF8));
    const CStringA at = tar::FindRecord(records, m_volumeRecordsLength, "GNU.volume.offset");
    offsetKnown = tar::ReadDecimal(at.GetString(), static_cast<std::size_t>(at.GetLength()), offset);
    if (!offsetKnown)
        offset = 0;
    return true;
}

bool CGenericTarFile::GetContinuationOffset(ULONGLONG& offset) const
{
    offset = 0;
    const BYTE* field = FirstBlock() + tar::kGnuOffset.offset;
    return field[0] != 0 && ParseOctalField(CVolumeID(), field, tar::kGnuOffset.size, offset).IsSuccess();
}
