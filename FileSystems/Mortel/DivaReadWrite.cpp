// Reading catalogued DIVA objects back: whole objects into the restore target, and
// parts of objects into the service's stream. Both read the object's metadata block
// first and refuse to go on unless it names the object the catalogue lists there,
// with the catalogued size: a tape rewritten since it was catalogued, or another
// tape with the same label, never hands back another object's bytes.
//
// The whole-object reader (ReadFileData):
//   state                   what has just happened                    next
//    0 ReadMetadata         first entry                               1
//    1 MetadataRead         the metadata block was read               2
//    2 MarkRead             the mark read after it has ended          3
//    3 DataRead             the data were read into the target        complete
//
// The part reader (ReadFileDataPart):
//   state                   what has just happened                    next
//    0 ReadMetadata         first entry                               1
//    1 MetadataRead         the metadata block was read               2; complete past the end
//    2 DataRead             the data were read into the stream        complete

#include "DecimalText.h"
#include "DivaFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "DivaReadWrite";

namespace {

CString Described(const CString& name, ULONGLONG size)
{
    CString text;
    text.Format(u"\"%s\" (%I64u bytes)", name, size);
    return text;
}

}  // namespace

// One entry of a reader: the function of the operation's state.
class CDivaReader {
public:
    // The whole-object reader's states.
    enum class ReadState : DWORD {
        ReadMetadata = 0,  // read the metadata block
        MetadataRead = 1,  // check it, read the filemark after it
        MarkRead = 2,      // bind the target, read the data
        DataRead = 3,      // the read has ended
    };
    // The part reader's states.
    enum class PartState : DWORD {
        ReadMetadata = 0,  // read the metadata block
        MetadataRead = 1,  // check it, read the data from the block that holds the offset
        DataRead = 2,      // the read has ended
    };

    CDivaReader(CDivaFileSystem& fileSystem, CDivaFileSystemOperation& op)
        : m_fs(fileSystem), m_op(op), m_replica(op.GetReplicaIndex())
    {
    }

    Next EnterWhole();
    Next EnterPart();

private:
    Next WholeStart();
    Next WholeMetadataRead();
    Next MarkRead();
    Next WholeDataRead();
    Next PartMetadataRead();

    // The first steps of both readers: the reader frame's start, then the read of the
    // object's metadata block (the start block the catalogue gives).
    template <typename State>
    Next StartMetadataRead(const CString& archiveName, State next);
    // Parses the metadata block that the last read brought and keeps the object it
    // describes, provided that it is the catalogued one.
    CStatus ReadObjectMetadata(const CString& archiveName, ULONGLONG catalogueSize);

    // The volume: every state after the first has one, since the first found its medium.
    CVolume& Volume() const { return *m_op.GetVolume(); }

    CDivaFileSystem& m_fs;
    CDivaFileSystemOperation& m_op;
    DWORD m_replica;
};

template <typename State>
Next CDivaReader::StartMetadataRead(const CString& archiveName, State next)
{
    CStatus status;
    if (!BeginRead(m_fs, m_op, archiveName, true, status, kSourceUnit))
        return Return(status);
    status = m_fs.CheckBlockSize(kSourceUnit, __LINE__);
    if (status.IsFailure())
        return Return(status);
    m_op.m_blockPosition = m_op.StartBlockParam;
    return m_fs.ReadBlockInto(m_op, m_op.m_blockPosition, next, QZ_SITE);
}

// "0/" and the object's name must be the archive-file name, and its size the
// catalogued size.
CStatus CDivaReader::ReadObjectMetadata(const CString& archiveName, ULONGLONG catalogueSize)
{
    DivaObjectMetadata object;
    CStatus status = ReadObjectFromBuffer(m_op, m_fs.GetVolumeID(), object);
    if (status.IsFailure())
        return status;
    if (CFileName(CString(u"0/") + object.name).Compare(CFileName(archiveName)) != 0 || object.size != catalogueSize) {
        const CString listed = archiveName.Left(2) == CString(u"0/") ? archiveName.Mid(2) : archiveName;
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeNotTheCatalogued, m_fs.GetVolumeID(),
                                   qzfs::Decimal(m_op.StartBlockParam), Described(object.name, object.size),
                                   Described(listed, catalogueSize));
    }
    m_op.m_object = object;
    return CStatus();
}

CStatus CDivaFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    return EndState(op, CDivaReader(*this, op).EnterWhole());
}

CStatus CDivaFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    return EndState(op, CDivaReader(*this, op).EnterPart());
}

Next CDivaReader::EnterWhole()
{
    switch (static_cast<ReadState>(m_op.GetState())) {
    case ReadState::ReadMetadata:
        return WholeStart();
    case ReadState::MetadataRead:
        return WholeMetadataRead();
    case ReadState::MarkRead:
        return MarkRead();
    case ReadState::DataRead:
        return WholeDataRead();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CDivaReader::WholeStart()
{
    CUserFragment* target = m_op.RestoreTarget;
    if (!target)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    return StartMetadataRead(target->GetArchiveFileName(true), ReadState::MetadataRead);
}

Next CDivaReader::WholeMetadataRead()
{
    m_op.m_blockPosition += 1;
    CUserFragment* target = m_op.RestoreTarget;
    if (!target)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    ULONGLONG catalogueSize = 0;
    CStatus status = target->ComputeFragmentFileSize(catalogueSize);
    if (status.IsSuccess())
        status = ReadObjectMetadata(target->GetArchiveFileName(false), catalogueSize);
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op, Volume().ReadMarkOperation(&m_op, m_replica, 1, m_op.m_blockPosition), ReadState::MarkRead);
}

// A filemark follows the metadata block: the target is bound and the data, which
// run up to the filemark after them, are read as the target wants them.
Next CDivaReader::MarkRead()
{
    m_op.m_blockPosition += 1;
    CSet<CMedium, 1>::pointer medium = Volume().GetReplica(m_replica);
    if (!medium || medium->GetAtMark() != 1)
        return Return(CErrorGenFileSystem(QZ_SITE, diva::kCodeNoMarkAfterMetadata, m_fs.GetVolumeID()));
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    const CStatus status =
        BindRestoreTarget(m_op, *m_op.RestoreTarget, *buffer, m_op.m_object.size, m_op.m_object.fileTime);
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, 0, m_replica, 1, m_op.m_blockPosition, 0, 0, buffer,
                                                  m_op.SendResult ? 2 : 0, false, m_op.SecondFlag,
                                                  m_op.ServiceFragment, nullptr),
                     ReadState::DataRead);
}

Next CDivaReader::WholeDataRead()
{
    m_op.GetBlockBuffer()->Clear();
    return Complete(CStatus());
}

Next CDivaReader::EnterPart()
{
    CCorvaneFragmentImpl* fragment = m_op.ServiceFragment;
    if (!fragment)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    switch (static_cast<PartState>(m_op.GetState())) {
    case PartState::ReadMetadata:
        return StartMetadataRead(fragment->GetArchiveFileName(), PartState::MetadataRead);
    case PartState::MetadataRead:
        return PartMetadataRead();
    case PartState::DataRead:
        return Complete(CStatus());
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

// The object is the catalogued one: its data go to the stream from the data block
// that holds the offset; the stream skips the bytes of that block before the offset,
// as their file offset tells it.
Next CDivaReader::PartMetadataRead()
{
    CCorvaneFragmentImpl* fragment = m_op.ServiceFragment;
    CStatus status = ReadObjectMetadata(fragment->GetFileName(), fragment->GetSize());
    if (status.IsFailure())
        return Return(status);
    fragment->SetSize(m_op.m_object.size);
    if (m_op.ByteOffset >= m_op.m_object.size)
        return Complete(CStatus());
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    buffer->Clear();
    status = buffer->Append(static_cast<CStream*>(fragment));
    if (status.IsFailure())
        return Return(status);
    const ULONGLONG skipped = m_op.ByteOffset / m_fs.m_blockSize;
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, 0, m_replica, 1, m_op.m_blockPosition + 2 + skipped,
                                                  skipped * m_fs.m_blockSize, 0, buffer, 0, false, false, nullptr,
                                                  nullptr),
                     PartState::DataRead);
}
