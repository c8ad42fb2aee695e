// Reading catalogued members back: whole files into the restore target, and parts of
// files into the service's stream. Both read the member's header again at the block
// the catalogue gives (with each pax header before it), check that it names the
// catalogued file with its size and time, and that no member the walk catalogued after
// it starts inside its data, and only
// then read the data: a header whose size the walk found wrong (it resynchronised on
// a header inside those data) would otherwise hand back bytes of other members as the
// file. What follows the data is not looked at: a damaged header there does not make
// the file's own bytes any less whole.
//
// Both readers (ReadFileData, ReadFileDataPart):
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 Header               the header at the start block was read    2, 3
//    2 PaxHeader            pax data and the header after them read   2, 3
//    3 DataRead             the member's data were read               complete

#include <ctime>

#include "ActiveCircleFileSystem.h"
#include "CatArchive.h"
#include "DecimalText.h"
#include "RecordKeys.h"
#include "StartBlockSearch.h"
#include "TarFile.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "ActiveCircleReadWrite";

using qzfs::Decimal;

namespace {

// A file as the texts of a mismatch show it: its name, size and time (UTC).
CString MemberText(const CString& name, ULONGLONG size, ULONGLONG fileTime)
{
    CString text;
    text.Format(u"%s (%I64u bytes", name.GetString(), size);
    LONGLONG seconds = 0;
    ULONG ticks = 0;
    FileTimeToUnixTime(fileTime, seconds, ticks);
    const auto t = static_cast<time_t>(seconds);
    std::tm utc{};
    char when[32];
    if (gmtime_r(&t, &utc) && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc))
        text.AppendFormat(u", %s", CString(when).GetString());
    text += u")";
    return text;
}

}  // namespace

// One entry of a reader: the state of the operation, run once.
class CActiveCircleReader {
public:
    // The states of a reader.
    enum class ReadState : DWORD {
        Start = 0,      // read the header at the member's start block
        Header = 1,     // the header has been read
        PaxHeader = 2,  // pax data and the header after them have been read
        DataRead = 3,   // the member's data have been read
    };

    CActiveCircleReader(CActiveCircleFileSystem& fileSystem, CActiveCircleFileSystemOperation& op, bool partRead)
        : m_fs(fileSystem), m_op(op), m_partRead(partRead), m_volume(*op.GetVolume()),
          m_replica(op.GetReplicaIndex())
    {
    }

    Next Run();

private:
    Next Start();
    Next Header();
    Next PaxHeader();
    // The data of the pax header in force, with the header after them.
    Next ReadPaxHeader();
    Next Member();
    // No member catalogued after this one may start inside its data.
    CStatus CheckDataAgainstCatalogue(const CFileName& name, ULONGLONG size);
    // The member's data go to the restore target or the stream.
    Next ReadData();
    Next ReadIntoTarget(CUserFragment& target);
    // The header in force must be the catalogued file's; answers its name.
    CStatus CheckMember(CFileName& name);

    // The catalogue's record of a part read's file: its size and time, and its start
    // block when the service gives none.
    CStatus LocateRecord(CCorvaneFragmentImpl& fragment);
    // The name the file has in the catalogue, and the form shown in messages.
    CFileName CatalogueName() const;
    CFileName DisplayName() const;
    // The block after the member's data.
    ULONGLONG BlockAfterData() const { return m_op.m_dataBlock + tar::Blocks(m_op.m_fileSize); }
    Next Read(ULONGLONG block, DWORD bytes, ReadState next);
    CMedium* Medium() const;
    const CVolumeID& VolumeID() const { return m_fs.GetVolumeID(); }

    CActiveCircleFileSystem& m_fs;
    CActiveCircleFileSystemOperation& m_op;
    bool m_partRead;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CActiveCircleFileSystem::ReadFileData(CArchiveFileSystemOperation* op)
{
    return Read(op, false);
}

CStatus CActiveCircleFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* op)
{
    return Read(op, true);
}

CStatus CActiveCircleFileSystem::Read(CArchiveFileSystemOperation* base, bool partRead)
{
    auto& op = static_cast<CActiveCircleFileSystemOperation&>(*base);
    if (!op.GetVolume() || (partRead ? !op.ServiceFragment : !op.RestoreTarget && op.GetState() == kFirstEntry))
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    return EndState(op, CActiveCircleReader(*this, op, partRead).Run());
}

Next CActiveCircleReader::Run()
{
    const auto state = static_cast<ReadState>(m_op.GetState());
    if (state != ReadState::Start && (!m_op.GetBlockBuffer() || !m_op.m_tarFile))
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    switch (state) {
    case ReadState::Start:
        return Start();
    case ReadState::Header:
        return Header();
    case ReadState::PaxHeader:
        return PaxHeader();
    case ReadState::DataRead:
        m_op.GetBlockBuffer()->Clear();
        return Complete(CStatus());
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

CFileName CActiveCircleReader::CatalogueName() const
{
    return m_partRead ? m_op.ServiceFragment->GetFileName() : m_op.RestoreTarget->GetArchiveFileName(false);
}

CFileName CActiveCircleReader::DisplayName() const
{
    return m_partRead ? m_op.ServiceFragment->GetArchiveFileName() : m_op.RestoreTarget->GetArchiveFileName(true);
}

CMedium* CActiveCircleReader::Medium() const
{
    return m_volume.GetReplica(m_replica).get();  // the volume keeps its medium while the operation runs
}

Next CActiveCircleReader::Read(ULONGLONG block, DWORD bytes, ReadState next)
{
    return StartStep(m_op,
                     m_volume.ReadBlocksOperation(&m_op, bytes, m_replica, 1, block, 0, 0, m_op.GetBlockBuffer(), 0,
                                                  false, false, nullptr, nullptr),
                     next);
}

CStatus CActiveCircleReader::LocateRecord(CCorvaneFragmentImpl& fragment)
{
    const CSet<CVolume, 1>::pointer volume = m_op.GetVolumeHandle();
    if (!volume->GetCatalogue().IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, volume->GetName());
    bool found = false;
    ULONGLONG start = 0;
    const RecordKeys keys = RecordKeys::Of(fragment);
    const CStatus status = m_fs.ProcessCatalogueRecords(
        volume, fragment.GetFileName(), keys.a, keys.b, keys.c, [&](CCatalogueItem* item) {
            if (item->GetObjectType(false) == CCatArchive::kType) {
                const auto* archive = static_cast<const CCatArchive*>(item);
                found = true;
                start = archive->GetStartBlock();
                m_op.m_cataloguedSize = archive->GetPartBytes();
                m_op.m_cataloguedTime = archive->GetModificationTime();
            }
            return CStatus();
        });
    if (status.IsFailure())
        return status;
    if (!found)
        return CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, VolumeID(), fragment.GetFileName());
    if (m_op.StartBlockParam == 0)
        m_op.StartBlockParam = start;
    return CStatus();
}

Next CActiveCircleReader::Start()
{
    CStatus status;
    CMedium* medium = BeginRead(m_fs, m_op, DisplayName(), true, status, kSourceUnit);
    if (!medium)
        return Return(status);
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(m_partRead ? qz::kOpcodeReadFilePart : qz::kOpcodeReadFile, medium);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    if (m_partRead) {
        status = LocateRecord(*m_op.ServiceFragment);
    } else {
        status = m_op.RestoreTarget->ComputeFragmentFileSize(m_op.m_cataloguedSize);
        m_op.m_cataloguedTime = m_op.RestoreTarget->GetModificationFileTime();
    }
    if (status.IsFailure())
        return Return(status);
    // Block 0 holds the label, never a member.
    if (m_op.StartBlockParam == 0)
        return Return(CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, VolumeID(), CatalogueName()));
    m_op.m_tarFile.reset(qzfs::NewNoThrow<CActiveCircleTarFile>());
    if (!m_op.m_tarFile)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CActiveCircleTarFile)));
    tar::ReadSize read;
    status = m_op.m_tarFile->PrepareHeaderRead(*buffer, read);
    if (status.IsFailure())
        return Return(status);
    m_op.m_dataBlock = m_op.StartBlockParam + read.blocks;
    return Read(m_op.StartBlockParam, read.bytes, ReadState::Header);
}

Next CActiveCircleReader::Header()
{
    CActiveCircleTarFile& header = *m_op.m_tarFile;
    CStatus status = header.CheckHeader(VolumeID(), m_op.StartBlockParam);
    if (status.IsFailure())
        return Return(status);
    if (header.Typeflag() != 'x')
        return Member();
    return ReadPaxHeader();
}

// As tar keeps only the last "x" header before a member, the data of one after pax
// data take their place.
Next CActiveCircleReader::ReadPaxHeader()
{
    CActiveCircleTarFile& header = *m_op.m_tarFile;
    tar::ReadSize read;
    CStatus status = header.CountExtendedHeader(VolumeID(), m_op.StartBlockParam);
    if (status.IsSuccess())
        status = header.PreparePaxRead(VolumeID(), m_op.StartBlockParam, *m_op.GetBlockBuffer(), read);
    if (status.IsFailure())
        return Return(status);
    const Next started = Read(m_op.m_dataBlock, read.bytes, ReadState::PaxHeader);
    m_op.m_dataBlock += read.blocks;
    return started;
}

Next CActiveCircleReader::PaxHeader()
{
    CActiveCircleTarFile& header = *m_op.m_tarFile;
    const CStatus status = header.CheckHeader(VolumeID(), m_op.StartBlockParam);
    if (status.IsFailure())
        return Return(status);
    if (header.TypeflagInForce() == 'x')
        return ReadPaxHeader();
    return Member();
}

// The header must be the catalogued file's, with its name, size and time, and a file
// with bytes of its own, whose data no other catalogued member starts inside.
Next CActiveCircleReader::Member()
{
    CFileName name;
    const CStatus status = CheckMember(name);
    if (status.IsFailure())
        return Return(status);
    CMedium* medium = Medium();
    if (!medium)
        return Return(NoMediumForReplica(m_op, QZ_SITE));
    const ULONGLONG endBlock = *medium->GetEndBlockPointer();
    const ULONGLONG blocks = tar::Blocks(m_op.m_fileSize);
    if (endBlock != 0 && (m_op.m_dataBlock >= endBlock || blocks >= endBlock - m_op.m_dataBlock))
        return Return(CErrorGenFileSystem(QZ_SITE, ac::kCodeSizePastEnd, VolumeID(), name,
                                          Decimal(m_op.StartBlockParam), Decimal(m_op.m_fileSize), Decimal(endBlock)));
    const CStatus overlap = CheckDataAgainstCatalogue(name, m_op.m_fileSize);
    if (overlap.IsFailure())
        return Return(overlap);
    return ReadData();
}

CStatus CActiveCircleReader::CheckMember(CFileName& name)
{
    CActiveCircleTarFile& header = *m_op.m_tarFile;
    CString path;
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsFailure())
        return status;
    name = CString(u"0/") + path;
    if (name.Compare(CatalogueName()) != 0)
        return CErrorGenFileSystem(QZ_SITE, ac::kCodeOtherFile, VolumeID(), name, DisplayName());
    ULONGLONG size = 0;
    status = header.GetSize(VolumeID(), size);
    if (status.IsFailure())
        return status;
    ULONGLONG fileTime = 0;
    status = header.GetMemberFileTime(VolumeID(), fileTime);
    if (status.IsFailure())
        return status;
    if (size != m_op.m_cataloguedSize || !ac::SameMemberTime(fileTime, m_op.m_cataloguedTime))
        return CErrorGenFileSystem(QZ_SITE, ac::kCodeOtherFile, VolumeID(), MemberText(name, size, fileTime),
                                   MemberText(DisplayName(), m_op.m_cataloguedSize, m_op.m_cataloguedTime));
    const CString kind = header.NotRestorableKind();
    if (!kind.IsEmpty())
        return CErrorGenFileSystem(QZ_SITE, ac::kCodeNotAFile, VolumeID(), name, kind);
    if (m_partRead && m_op.ByteOffset > size)
        return CErrorGenFileSystem(QZ_SITE, ac::kCodeOffsetPastSize, VolumeID(), name, Decimal(m_op.ByteOffset),
                                   Decimal(size));
    m_op.m_fileSize = size;
    m_op.m_modificationTime = fileTime;
    m_op.m_tapeName = name;
    return CStatus();
}

// The walk enters a member at the block of its header; a member it found by
// resynchronising inside this one's data proves this one's size wrong.
CStatus CActiveCircleReader::CheckDataAgainstCatalogue(const CFileName& name, ULONGLONG size)
{
    bool found = false;
    ULONGLONG start = 0;
    CString other;
    const CStatus status =
        FindFirstStartAfter(m_op.GetVolumeHandle()->GetCatalogue(), m_op.StartBlockParam, found, start, other);
    if (status.IsFailure())
        return status;
    if (!found || start >= BlockAfterData())
        return CStatus();
    CString member = other.Left(2) == u"0/" ? other.Mid(2) : other;
    member.AppendFormat(u" at block %I64u", start);
    return CErrorGenFileSystem(QZ_SITE, ac::kCodeDataOverlaps, VolumeID(), name, Decimal(m_op.StartBlockParam),
                               Decimal(size), member);
}

Next CActiveCircleReader::ReadData()
{
    CBlockBuffer& buffer = *m_op.GetBlockBuffer();
    buffer.Clear();
    if (!m_partRead)
        return ReadIntoTarget(*m_op.RestoreTarget);
    CCorvaneFragmentImpl& fragment = *m_op.ServiceFragment;
    fragment.SetSize(m_op.m_fileSize);
    const CStatus status = buffer.Append(static_cast<CStream*>(&fragment));
    if (status.IsFailure())
        return Return(status);
    // From the block that holds the offset on; the stream takes its bytes from there.
    const ULONGLONG skip = m_op.ByteOffset / 512;
    return StartStep(m_op,
                     m_volume.ReadBlocksOperation(&m_op, 0, m_replica, 1, m_op.m_dataBlock + skip, skip * 512, 0,
                                                  &buffer, 0, false, false, nullptr, nullptr),
                     ReadState::DataRead);
}

Next CActiveCircleReader::ReadIntoTarget(CUserFragment& target)
{
    // From here on the block buffer holds the target.
    const CStatus status = BindRestoreTarget(m_op, target, *m_op.GetBlockBuffer(), m_op.m_fileSize,
                                             m_op.m_modificationTime, m_op.m_tarFile->GetPermissions());
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op,
                     m_volume.ReadBlocksOperation(&m_op, 0, m_replica, 1, m_op.m_dataBlock, 0, 0, m_op.GetBlockBuffer(),
                                                  m_op.SendResult ? 2 : 0, false, m_op.SecondFlag,
                                                  m_op.ServiceFragment, nullptr),
                     ReadState::DataRead);
}
