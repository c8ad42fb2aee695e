// Reading catalogued DIVA objects back: whole objects into the restore target, and
// parts of objects into the service's stream. Both read the object's metadata block
// first and refuse to go on unless it names the object the catalogue lists there,
// with the catalogued size: a tape rewritten since it was catalogued, or another
// tape with the same label, never hands back another object's bytes.

#include "DivaFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "DivaReadWrite";

namespace {

// The whole-object reader's states.
enum ReadState : DWORD {
    kReadMetadata = 0,  // read the metadata block
    kMetadataRead = 1,  // check it, read the filemark after it
    kMarkRead = 2,      // bind the target, read the data
    kDataRead = 3,
};

// The part reader's states.
enum PartState : DWORD {
    kReadPartMetadata = 0,
    kPartMetadataRead = 1,  // check it, read the data from the block that holds the offset
    kPartDataRead = 2,
};

CString Described(const CString& name, ULONGLONG size)
{
    CString text;
    text.Format(u"\"%s\" (%I64u bytes)", name, size);
    return text;
}

}  // namespace

// The first steps of both readers: the reader frame's start, then the read of the
// object's metadata block (the start block the catalogue gives).
CStatus CDivaFileSystem::StartMetadataRead(CDivaFileSystemOperation& op, const CString& archiveName, DWORD nextState)
{
    CStatus status;
    if (!BeginRead(*this, op, archiveName, true, status, kSourceUnit))
        return status;
    status = CheckBlockSize(kSourceUnit, __LINE__);
    if (status.IsFailure())
        return status;
    op.m_blockPosition = op.StartBlockParam;
    return ReadBlockInto(op, op.m_blockPosition, nextState, kSourceUnit, __LINE__);
}

// Parses the metadata block that the last read brought and keeps the object it
// describes, provided that it is the catalogued one: "0/" and its name must be the
// archive-file name, and its size the catalogued size.
CStatus CDivaFileSystem::ReadObjectMetadata(CDivaFileSystemOperation& op, const CString& archiveName,
                                            ULONGLONG catalogueSize)
{
    DivaObjectMetadata object;
    CStatus status = ReadObjectFromBuffer(op, GetVolumeID(), object);
    if (status.IsFailure())
        return status;
    if (CFileName(CString(u"0/") + object.name).Compare(CFileName(archiveName)) != 0 || object.size != catalogueSize) {
        CString block;
        block.Format(u"%I64u", op.StartBlockParam);
        const CString listed = archiveName.Left(2) == CString(u"0/") ? archiveName.Mid(2) : archiveName;
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeNotTheCatalogued, GetVolumeID(), block,
                                   Described(object.name, object.size), Described(listed, catalogueSize));
    }
    op.m_object = object;
    return CStatus();
}

CStatus CDivaFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    CVolume* volume = op.GetVolume();
    const DWORD replica = op.GetReplicaIndex();
    switch (op.GetState()) {
    case kReadMetadata: {
        CUserFragment* target = op.RestoreTarget;
        if (!target)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        return StartMetadataRead(op, target->GetArchiveFileName(true), kMetadataRead);
    }
    case kMetadataRead: {
        op.m_blockPosition += 1;
        CUserFragment* target = op.RestoreTarget;
        if (!target)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        ULONGLONG catalogueSize = 0;
        CStatus status = target->ComputeFragmentFileSize(catalogueSize);
        if (status.IsSuccess())
            status = ReadObjectMetadata(op, target->GetArchiveFileName(false), catalogueSize);
        if (status.IsFailure())
            return status;
        op.NextState(volume->ReadMarkOperation(&op, replica, 1, op.m_blockPosition), kMarkRead);
        return CStatus();
    }
    case kMarkRead: {
        op.m_blockPosition += 1;
        CSet<CMedium, 1>::pointer medium = volume->GetReplica(replica);
        if (!medium || medium->GetAtMark() != 1)
            return CErrorGenFileSystem(QZ_SITE, diva::kCodeNoMarkAfterMetadata, GetVolumeID());
        CBlockBuffer* buffer = op.GetBlockBuffer();
        CStatus status = BindRestoreTarget(op, *op.RestoreTarget, *buffer, op.m_object.size, op.m_object.fileTime);
        if (status.IsFailure())
            return status;
        // The data runs up to the filemark after it: the read takes what the target wants.
        op.NextState(volume->ReadBlocksOperation(&op, 0, replica, 1, op.m_blockPosition, 0, 0, buffer,
                                                 op.SendResult ? 2 : 0, false, op.SecondFlag, op.ServiceFragment,
                                                 nullptr),
                     kDataRead);
        return CStatus();
    }
    case kDataRead:
        op.GetBlockBuffer()->Clear();
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

CStatus CDivaFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    CCorvaneFragmentImpl* fragment = op.ServiceFragment;
    if (!fragment)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    switch (op.GetState()) {
    case kReadPartMetadata:
        return StartMetadataRead(op, fragment->GetArchiveFileName(), kPartMetadataRead);
    case kPartMetadataRead: {
        CStatus status = ReadObjectMetadata(op, fragment->GetFileName(), fragment->GetSize());
        if (status.IsFailure())
            return status;
        fragment->SetSize(op.m_object.size);
        if (op.ByteOffset >= op.m_object.size) {
            op.Complete(CStatus(), 0, nullptr);
            return CStatus();
        }
        CBlockBuffer* buffer = op.GetBlockBuffer();
        buffer->Clear();
        status = buffer->Append(static_cast<CStream*>(fragment));
        if (status.IsFailure())
            return status;
        // From the data block that holds the offset; the stream skips the bytes of
        // that block before the offset, as their file offset tells it.
        const ULONGLONG skipped = op.ByteOffset / m_blockSize;
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1,
                                                         op.m_blockPosition + 2 + skipped, skipped * m_blockSize, 0,
                                                         buffer, 0, false, false, nullptr, nullptr),
                     kPartDataRead);
        return CStatus();
    }
    case kPartDataRead:
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}
