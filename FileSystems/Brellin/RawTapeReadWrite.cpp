// Reading catalogued tape files back: a whole file into its restore target, and a
// file from the block that holds a byte offset into the service's stream. A tape file
// is a plain run of blocks from its start block; nothing in it is parsed. The file's
// size may end before its tape file does (an MXF file sized from its footer), but the
// tape mark that ends the tape file must stand where the catalogue's next tape file
// begins: a tape written again since it was catalogued fails there.

#include "StartBlockSearch.h"
#include "RawTapeFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "RawTapeReadWrite";

namespace {

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

}  // namespace

CStatus CRawTapeFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    return rawtape::Guarded(kSourceUnit, [&]() -> CStatus {
        switch (op.GetState()) {
        case 0:
            return StartFileRead(op);
        case 1:
            return CheckFileEnd(op);
        case 2:
            return EndFileRead(op);
        default:
            return UnexpectedState(&op, __LINE__);
        }
    });
}

// Tells the restore target that the read starts, opens it with the file's size and
// time, binds it to the block buffer and reads the file's blocks from its start:
// whole blocks, of which the target keeps the file's size.
CStatus CRawTapeFileSystem::StartFileRead(CRawTapeFileSystemOperation& op)
{
    CUserFragment* target = op.RestoreTarget;
    if (!target)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    CStatus status;
    if (!BeginRead(*this, op, target->GetArchiveFileName(true), true, status, kSourceUnit))
        return status;
    const DWORD blockSize = m_blockSize;
    if (blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    op.m_readBlock = op.StartBlockParam;
    CBlockBuffer* buffer = CreateBlockBuffer(7);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    status = target->GetFileSize(op.m_fileSize);
    if (status.IsSuccess())
        status = BindRestoreTarget(op, *target, *buffer, op.m_fileSize, op.m_fileTime);
    if (status.IsFailure())
        return status;
    const ULONGLONG blocks = op.m_fileSize / blockSize + (op.m_fileSize % blockSize ? 1 : 0);
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, op.m_readBlock, 0,
                                                     blocks * blockSize, buffer, op.SendResult ? 2 : 0, false,
                                                     op.SecondFlag, op.ServiceFragment, nullptr),
                 1);
    return CStatus();
}

// The tape mark that ends the tape file: the first after the file's last block.
CStatus CRawTapeFileSystem::CheckFileEnd(CRawTapeFileSystemOperation& op)
{
    const DWORD blockSize = m_blockSize;
    if (blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    const ULONGLONG blocks = op.m_fileSize / blockSize + (op.m_fileSize % blockSize ? 1 : 0);
    op.m_fileEnd = 0;
    op.NextState(op.GetVolume()->SpaceMarksOperation(&op, op.GetReplicaIndex(), 1, op.m_readBlock + blocks, 1,
                                                     &op.m_fileEnd),
                 2);
    return CStatus();
}

// Past the tape mark stands the next tape file the catalogue holds, when it holds one.
CStatus CRawTapeFileSystem::EndFileRead(CRawTapeFileSystemOperation& op)
{
    CBlockBuffer* buffer = op.GetBlockBuffer();
    CVolume* volume = op.GetVolume();
    bool found = false;
    ULONGLONG next = 0;
    CString nextName;
    CStatus status;
    if (volume)
        status = FindFirstStartAfter(volume->GetCatalogue(), op.m_readBlock, found, next, nextName);
    if (status.IsFailure() || (found && next != op.m_fileEnd)) {
        if (status.IsSuccess())
            status = CErrorGenFileSystem(QZ_SITE, rawtape::kCodeFileChanged, GetVolumeID(), Decimal(op.m_readBlock),
                                         Decimal(op.m_fileSize), Decimal(op.m_fileEnd), Decimal(next));
        if (op.m_restoreTarget && buffer && buffer->GetFragmentFile()) {
            ReportRestoreOutcome(*buffer->GetFragmentFile(), status.GetOSStatus());
            op.m_restoreTarget = false;
        }
        return status;
    }
    if (buffer)
        buffer->Clear();
    op.Complete(CStatus(), 0, nullptr);
    return CStatus();
}

CStatus CRawTapeFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    return rawtape::Guarded(kSourceUnit, [&]() -> CStatus {
        switch (op.GetState()) {
        case 0:
            return StartPartRead(op);
        case 1:
            op.Complete(CStatus(), 0, nullptr);
            return CStatus();
        default:
            return UnexpectedState(&op, __LINE__);
        }
    });
}

// Reads from the block that holds the byte offset on; the stream takes the bytes
// from that block's first byte, which lies offset mod block size before the offset.
CStatus CRawTapeFileSystem::StartPartRead(CRawTapeFileSystemOperation& op)
{
    CCorvaneFragmentImpl* fragment = op.ServiceFragment;
    if (!fragment)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    CStatus status;
    if (!BeginRead(*this, op, fragment->GetArchiveFileName(), true, status, kSourceUnit))
        return status;
    CBlockBuffer* buffer = CreateBlockBuffer(8);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    buffer->Clear();
    status = buffer->Append(static_cast<CStream*>(fragment));
    if (status.IsFailure())
        return status;
    const DWORD blockSize = m_blockSize;
    if (blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    const ULONGLONG skipped = op.ByteOffset / blockSize;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, op.StartBlockParam + skipped,
                                                     skipped * blockSize, 0, buffer, 0, false, false, nullptr, nullptr),
                 1);
    return CStatus();
}
