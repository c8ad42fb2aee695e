// Reading files back from an AXF tape: a file's data lies unframed in consecutive
// blocks from its start block, so each reader is one block read.

#include <algorithm>

#include "AXFFileSystem.h"
#include "CatArchive.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "AXFReadWrite";

// The first steps of both readers: the message with the file's name, the medium and
// its lock, and the operation's block buffer for its opcode.
CStatus CAXFFileSystem::StartReader(Op& op, const CString& archiveName, CBlockBuffer*& buffer)
{
    CStatus status;
    if (!BeginRead(*this, op, archiveName, true, status, kSourceUnit))
        return status;
    if (m_blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    buffer = CreateBlockBuffer(op.Opcode);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    return CStatus();
}

CStatus CAXFFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    switch (op.GetState()) {
    case 0: {
        CUserFragment* target = op.RestoreTarget;
        if (!target)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        CBlockBuffer* buffer = nullptr;
        CStatus status = StartReader(op, target->GetArchiveFileName(true), buffer);
        if (status.IsFailure())
            return status;
        ULONGLONG size = 0;
        status = target->ComputeFragmentFileSize(size);
        if (status.IsSuccess())
            status = PrepareRestoreTarget(op, *target, *buffer, size, target->GetModificationFileTime());
        if (status.IsFailure())
            return status;
        // From here on the block buffer holds the target.
        op.ReleaseRestoreTarget();
        if (op.SendResult)
            op.GetOperationStatus().SendResultToCaller(status, true, 0, nullptr);
        const ULONGLONG start = op.StartBlockParam != 0 ? op.StartBlockParam : target->GetStartBlock();
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, start, 0, size, buffer,
                                                         op.SendResult ? 2 : 0, false, op.SecondFlag,
                                                         op.ServiceFragment, nullptr),
                     1);
        return CStatus();
    }
    case 1:
        op.GetBlockBuffer()->Clear();
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

// The start block and size of the file a part read is for, from its catalogue record.
CStatus CAXFFileSystem::FindPartFile(Op& op, ULONGLONG& startBlock, ULONGLONG& size)
{
    CCorvaneFragmentImpl* fragment = op.ServiceFragment;
    bool found = false;
    CStatus status = ProcessCatalogueRecords(
        op.GetVolumeHandle(), fragment->GetFileName(), fragment->GetKeyA(), fragment->GetKeyB(), fragment->GetKeyC(),
        [&](CCatalogueItem* item) {
            if (item->GetObjectType(false) == CCatArchive::kType) {
                const auto* archive = static_cast<const CCatArchive*>(item);
                startBlock = archive->GetStartBlock();
                size = archive->GetPartBytes();
                found = true;
            }
            return CStatus();
        });
    if (status.IsSuccess() && !found)
        status = CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, GetVolumeID(), fragment->GetFileName());
    return status;
}

CStatus CAXFFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    switch (op.GetState()) {
    case 0: {
        CCorvaneFragmentImpl* fragment = op.ServiceFragment;
        if (!fragment)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        CBlockBuffer* buffer = nullptr;
        CStatus status = StartReader(op, fragment->GetArchiveFileName(), buffer);
        if (status.IsFailure())
            return status;
        status = buffer->Append(static_cast<CStream*>(fragment));
        ULONGLONG startBlock = op.StartBlockParam;
        ULONGLONG size = 0;
        if (status.IsSuccess())
            status = FindPartFile(op, startBlock, size);
        if (status.IsFailure())
            return status;
        fragment->SetSize(size);
        // The read starts at the block that holds the offset; the stream is told
        // where in the file that block's bytes stand.
        const ULONGLONG skipped = op.ByteOffset / m_blockSize;
        const ULONGLONG fileOffset = skipped * m_blockSize;
        const ULONGLONG end = std::min(fragment->GetWantedEnd(), size);
        if (end <= fileOffset)
            return op.GotoState(1);
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, startBlock + skipped,
                                                         fileOffset, end - fileOffset, buffer, 0, false, false,
                                                         nullptr, nullptr),
                     1);
        return CStatus();
    }
    case 1:
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}
