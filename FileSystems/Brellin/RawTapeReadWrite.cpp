// Reading catalogued tape files back: a whole file into its restore target, and a
// file from the block that holds a byte offset into the service's stream. A tape file
// is a plain run of blocks from its start block; nothing in it is parsed, but a whole
// file must end with its tape mark where its size says.

#include "CatArchive.h"
#include "RawTapeFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "RawTapeReadWrite";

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
// time, binds it to the block buffer and reads the file's blocks from its start.
CStatus CRawTapeFileSystem::StartFileRead(CRawTapeFileSystemOperation& op)
{
    CUserFragment* target = op.RestoreTarget;
    if (!target)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    CStatus status;
    if (!BeginRead(*this, op, target->GetArchiveFileName(true), true, status, kSourceUnit))
        return status;
    op.m_readBlock = op.StartBlockParam;
    CBlockBuffer* buffer = CreateBlockBuffer(7);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    if (op.SendResult) {
        target->ReportStatus(status, 0, 0, nullptr, nullptr, true);
        if (status.IsSuccess())
            op.m_restoreTarget = true;
    }
    if (status.IsSuccess())
        target->Open(status, true, 0, op.SecondFlag ? 0x100 : 0);
    if (status.IsSuccess())
        status = target->GetFileSize(op.m_fileSize);
    if (status.IsSuccess())
        target->SetSize(status, op.m_fileSize);
    if (status.IsSuccess())
        target->SetModificationTime(status, op.m_fileTime);
    if (status.IsSuccess()) {
        buffer->Clear();
        status = buffer->Append(target, nullptr, false);
    }
    if (status.IsFailure()) {
        if (op.m_restoreTarget) {
            ReportRestoreOutcome(*target, status.GetOSStatus());
            op.m_restoreTarget = false;
        }
        return status;
    }
    // From here on the block buffer holds the target.
    op.ReleaseRestoreTarget();
    if (op.SendResult)
        op.GetOperationStatus().SendResultToCaller(status, true, 0, nullptr);
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, op.m_readBlock, 0, 0, buffer,
                                                     op.SendResult ? 2 : 0, false, op.SecondFlag, op.ServiceFragment,
                                                     nullptr),
                 1);
    return CStatus();
}

// The blocks read are the file only when its tape mark follows them: a tape written
// again since it was catalogued may hold a longer file there.
CStatus CRawTapeFileSystem::CheckFileEnd(CRawTapeFileSystemOperation& op)
{
    const DWORD blockSize = m_blockSize;
    if (blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    const ULONGLONG blocks = op.m_fileSize / blockSize + (op.m_fileSize % blockSize ? 1 : 0);
    op.NextState(op.GetVolume()->ReadMarkOperation(&op, op.GetReplicaIndex(), 1, op.m_readBlock + blocks), 2);
    return CStatus();
}

CStatus CRawTapeFileSystem::EndFileRead(CRawTapeFileSystemOperation& op)
{
    CBlockBuffer* buffer = op.GetBlockBuffer();
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(op.GetReplicaIndex()) : CSet<CMedium, 1>::pointer();
    if (!medium || medium->GetAtMark() != 1) {
        CString start, size;
        start.Format(u"%I64u", op.m_readBlock);
        size.Format(u"%I64u", op.m_fileSize);
        const CStatus status = CErrorGenFileSystem(QZ_SITE, rawtape::kCodeFileChanged, GetVolumeID(), start, size);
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

// The file's start block: the operation's, or the catalogue's record of the file.
CStatus CRawTapeFileSystem::FindStartBlock(CRawTapeFileSystemOperation& op, const CCorvaneFragmentImpl& fragment,
                                           ULONGLONG& start)
{
    start = op.StartBlockParam;
    if (start != 0)
        return CStatus();
    bool found = false;
    CStatus status = ProcessCatalogueRecords(op.GetVolumeHandle(), fragment.GetFileName(), fragment.GetKeyA(),
                                             fragment.GetKeyB(), fragment.GetKeyC(), [&](CCatalogueItem* item) {
                                                 if (!found && item->GetObjectType(false) == CCatArchive::kType) {
                                                     start = item->GetStartBlock();
                                                     found = true;
                                                 }
                                                 return CStatus();
                                             });
    if (status.IsSuccess() && !found)
        status = CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, GetVolumeID(), fragment.GetFileName());
    return status;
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
    ULONGLONG start = 0;
    status = FindStartBlock(op, *fragment, start);
    if (status.IsFailure())
        return status;
    const ULONGLONG skipped = op.ByteOffset / blockSize;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, start + skipped,
                                                     skipped * blockSize, 0, buffer, 0, false, false, nullptr, nullptr),
                 1);
    return CStatus();
}
