// Preparing and starting the reads of a TAR walk.
#include "TarRead.h"

#include <limits>

#include "qzservice/BlockBuffer.h"
#include "qzservice/Operation.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "TarRead";

namespace {

CString BlockText(ULONGLONG block)
{
    CString text;
    text.Format(u"%I64u", block);
    return text;
}

// The bytes the buffer's regions span, and the whole blocks they fill.
CStatus SpanOf(const CBlockBuffer& buffer, ULONGLONG& blocks)
{
    ULONGLONG count = 0;
    CStatus status = buffer.GetByteCount(count);
    blocks = tar::Blocks(count);
    return status;
}

}  // namespace

CStatus CTarFile::PrepareHeaderRead(CBlockBuffer& buffer, tar::ReadSize& read)
{
    buffer.Clear();
    CStatus status = buffer.Append(HeaderBlockInForce(), tar::kBlock, nullptr);
    if (status.IsFailure())
        return status;
    read.bytes = tar::kBlock;
    read.blocks = 1;
    return CStatus();
}

CStatus CTarFile::PreparePaxRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer, tar::ReadSize& read)
{
    ULONGLONG length = m_paxLength;
    if (HasPaxData()) {
        // An "x" header after pax data, in the second block: its data take the
        // place of those held, as tar keeps only the last "x" header before a member.
        if (!tar::IsPaxHeader(m_second[tar::kTypeflag.offset]))
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, BlockText(block));
        CStatus status = ParseOctalField(volume, m_second + tar::kSize.offset, tar::kSize.size, length);
        if (status.IsFailure())
            return status;
        if (length > tar::kMaxPaxLength)
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, BlockText(block));
    }
    // The data's region spans whole blocks, with the member's header after them.
    CStatus status = GrowPaxBuffer(static_cast<std::size_t>(tar::Blocks(length) * tar::kBlock));
    if (status.IsFailure())
        return CErrorGenMemory(QZ_SITE, length + 511);
    buffer.Clear();
    status = buffer.Append(m_pax, static_cast<DWORD>(length), nullptr, m_paxCapacity);
    if (status.IsSuccess())
        status = buffer.Append(m_second, tar::kBlock, nullptr);
    if (status.IsSuccess())
        status = SpanOf(buffer, read.blocks);
    if (status.IsFailure())
        return status;
    m_paxLength = static_cast<DWORD>(length);
    read.bytes = static_cast<DWORD>(length + tar::kBlock);
    return CStatus();
}

namespace tar {

void StartRead(COperation& op, CVolume& volume, DWORD replica, ULONGLONG block, const ReadSize& read,
               CBlockBuffer& buffer, DWORD nextState)
{
    op.NextState(volume.ReadBlocksOperation(&op, read.bytes, replica, 1, block, 0, 0, &buffer, 0, false, false, nullptr,
                                            nullptr),
                 nextState);
}

CStatus ReadMemberData(COperation& op, CVolume& volume, DWORD replica, const CVolumeID& id, CTarFile& header,
                       ULONGLONG headerBlock, ULONGLONG dataBlock, CBlockBuffer& buffer, DWORD nextState)
{
    buffer.Clear();
    ULONGLONG size = 0;
    CStatus status = header.GetSize(id, size);
    if (status.IsFailure())
        return status;
    if (size >= std::numeric_limits<DWORD>::max())
        return CErrorGenFileSystem(QZ_SITE, kCodeBadField, id, BlockText(headerBlock));
    ReadSize read;
    read.bytes = static_cast<DWORD>(size + 1);
    read.blocks = Blocks(read.bytes);
    status = buffer.AppendMemory(read.bytes, nullptr);
    if (status.IsFailure())
        return status;
    StartRead(op, volume, replica, dataBlock, read, buffer, nextState);
    return CStatus();
}

}  // namespace tar
