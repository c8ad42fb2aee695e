// Reading files back from an AXF tape: a file's data lies unframed in consecutive
// blocks from its start block, so each reader is one block read.

#include "AXFFileSystem.h"
#include "CatArchive.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "AXFReadWrite";

namespace {

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

}  // namespace

// The catalogue's record of the file: its size and the bytes this tape holds of it
// (fewer when the file goes on on another tape).
CStatus CAXFFileSystem::LocateRecord(Op& op, const CFileName& name, DWORD keyA, DWORD keyB, DWORD keyC,
                                     ULONGLONG& size, ULONGLONG& bytesHere)
{
    bool found = false;
    const CStatus status =
        ProcessCatalogueRecords(op.GetVolumeHandle(), name, keyA, keyB, keyC, [&](CCatalogueItem* item) {
            if (item->GetObjectType(false) == CCatArchive::kType) {
                const auto* archive = static_cast<const CCatArchive*>(item);
                found = true;
                size = archive->GetSize();
                bytesHere = archive->GetPartBytes();
            }
            return CStatus();
        });
    if (status.IsFailure())
        return status;
    if (!found)
        return CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, GetVolumeID(), name);
    return CStatus();
}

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
        // A file that goes on on another tape cannot be restored whole from this one.
        const CFileName name = target->GetCatalogueFileName();
        ULONGLONG fileSize = 0, bytesHere = 0;
        status = LocateRecord(op, name, target->GetKeyA(), target->GetKeyB(), target->GetKeyC(), fileSize, bytesHere);
        if (status.IsSuccess() && fileSize > bytesHere)
            status = CErrorGenFileSystem(QZ_SITE, axf::kCodeContinuesElsewhere, GetVolumeID(), name.Mid(2),
                                         Decimal(bytesHere), Decimal(fileSize));
        if (status.IsFailure())
            return status;
        ULONGLONG size = 0;
        status = target->ComputeFragmentFileSize(size);
        const ULONGLONG start = op.StartBlockParam != 0 ? op.StartBlockParam : target->GetStartBlock();
        if (status.IsSuccess())
            status = BindRestoreTarget(op, *target, *buffer, size, target->GetModificationFileTime());
        if (status.IsFailure())
            return status;
        // The file's blocks are whole records; the target keeps the file's bytes of them.
        const ULONGLONG records = axf::BlocksOf(size, m_blockSize) * m_blockSize;
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, start, 0, records, buffer,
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
        if (status.IsFailure())
            return status;
        // The read starts at the block that holds the offset; the stream is told
        // where in the file that block's bytes stand, and takes what it wants of them.
        const ULONGLONG skipped = op.ByteOffset / m_blockSize;
        const ULONGLONG fileOffset = skipped * m_blockSize;
        const ULONGLONG end = fragment->GetWantedEnd();
        if (end <= fileOffset)
            return op.GotoState(1);
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1,
                                                         op.StartBlockParam + skipped, fileOffset,
                                                         end - fileOffset, buffer, 0, false, false, nullptr, nullptr),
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
