// Reading catalogued members back: whole files into the restore target, and parts of
// files into the service's stream. Both read the member's header again at the block
// the catalogue gives (with each pax header before it), check that it names the
// catalogued file with its size and time, and only then read the data. What follows
// the data is not looked at: a damaged header there does not make the file's own
// bytes any less whole.
//
// Members that the walk catalogued after the file may start inside its data: the walk
// found them by resynchronising there, or a tape mark in those data led it to them. A
// header inside a file's data proves nothing by itself (the file may be a TAR archive
// stored whole), but a member found there whose data run on past the end of the file's
// data does: the size in the file's header is wrong, and the data it claims hold
// bytes of other members. The last of those members shows it: its headers are read to
// learn where its data end. Where it ends within the file's data, the file is read as
// its header gives it, with a warning.
//
// Both readers (ReadFileData, ReadFileDataPart):
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 Header               the header at the start block was read    2, 3, 4
//    2 PaxHeader            pax data and the header after them read   2, 3, 4
//    3 DataRead             the member's data were read               complete
//    4 InsideHeader         the header of the last member inside read 3, 5
//    5 InsidePaxHeader      its pax data and the header after them    3, 5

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

// A catalogue name as messages show it, without the catalogue's root.
CString Shown(const CString& name)
{
    return name.Left(2) == u"0/" ? name.Mid(2) : name;
}

// A member and the block of its header, as a message names it.
CString MemberAt(const CString& name, ULONGLONG block)
{
    CString text = Shown(name);
    text.AppendFormat(u" at block %I64u", block);
    return text;
}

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
        Start = 0,            // read the header at the member's start block
        Header = 1,           // the header has been read
        PaxHeader = 2,        // pax data and the header after them have been read
        DataRead = 3,         // the member's data have been read
        InsideHeader = 4,     // the header of the last member inside the data has been read
        InsidePaxHeader = 5,  // its pax data and the header after them have been read
    };

    CActiveCircleReader(CActiveCircleFileSystem& fileSystem, CActiveCircleFileSystemOperation& op, bool partRead)
        : m_fs(fileSystem), m_op(op), m_partRead(partRead), m_volume(*op.GetVolume()),
          m_replica(op.GetReplicaIndex())
    {
    }

    Next Run();

private:
    // The headers of a member, from its first block on: the file's own, or (inside)
    // those of the last member that starts inside its data.
    struct Chain {
        CActiveCircleTarFile& header;
        ULONGLONG start;       // the member's first header block
        ULONGLONG& dataBlock;  // the next block after the headers read
        ReadState paxState;    // the state after a pax header's data
    };
    Chain FileChain();
    Chain InsideChain();
    // Reads the first header of the chain.
    Next ReadFirstHeader(const Chain& chain, ReadState next);
    // The header at the chain's start, and the header after pax data: a pax header's
    // data are read with the header after them, until a member's own header is in
    // force; then whole() goes on.
    Next ChainHeader(const Chain& chain, bool afterPax, Next (CActiveCircleReader::*whole)());
    Next ReadPaxHeader(const Chain& chain);

    Next Start();
    Next Member();
    // Members catalogued after this one that start inside its data: the first and the
    // last of them (m_insideBlock 0: none).
    CStatus FindMembersInside();
    // The last member inside the data: where its data end tells whether the file's
    // size is proved wrong.
    Next InsideMember();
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
    if ((state == ReadState::InsideHeader || state == ReadState::InsidePaxHeader) && !m_op.m_insideTarFile)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    switch (state) {
    case ReadState::Start:
        return Start();
    case ReadState::Header:
        return ChainHeader(FileChain(), false, &CActiveCircleReader::Member);
    case ReadState::PaxHeader:
        return ChainHeader(FileChain(), true, &CActiveCircleReader::Member);
    case ReadState::DataRead:
        m_op.GetBlockBuffer()->Clear();
        return Complete(CStatus());
    case ReadState::InsideHeader:
        return ChainHeader(InsideChain(), false, &CActiveCircleReader::InsideMember);
    case ReadState::InsidePaxHeader:
        return ChainHeader(InsideChain(), true, &CActiveCircleReader::InsideMember);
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

CActiveCircleReader::Chain CActiveCircleReader::FileChain()
{
    return Chain{*m_op.m_tarFile, m_op.StartBlockParam, m_op.m_dataBlock, ReadState::PaxHeader};
}

CActiveCircleReader::Chain CActiveCircleReader::InsideChain()
{
    return Chain{*m_op.m_insideTarFile, m_op.m_insideBlock, m_op.m_insideDataBlock, ReadState::InsidePaxHeader};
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
    return ReadFirstHeader(FileChain(), ReadState::Header);
}

Next CActiveCircleReader::ReadFirstHeader(const Chain& chain, ReadState next)
{
    tar::ReadSize read;
    const CStatus status = chain.header.PrepareHeaderRead(*m_op.GetBlockBuffer(), read);
    if (status.IsFailure())
        return Return(status);
    chain.dataBlock = chain.start + read.blocks;
    return Read(chain.start, read.bytes, next);
}

Next CActiveCircleReader::ChainHeader(const Chain& chain, bool afterPax, Next (CActiveCircleReader::*whole)())
{
    CActiveCircleTarFile& header = chain.header;
    const CStatus status = header.CheckHeader(VolumeID(), chain.start);
    if (status.IsFailure())
        return Return(status);
    if ((afterPax ? header.TypeflagInForce() : header.Typeflag()) == 'x')
        return ReadPaxHeader(chain);
    return (this->*whole)();
}

// As tar keeps only the last "x" header before a member, the data of one after pax
// data take their place.
Next CActiveCircleReader::ReadPaxHeader(const Chain& chain)
{
    CActiveCircleTarFile& header = chain.header;
    tar::ReadSize read;
    CStatus status = header.CountExtendedHeader(VolumeID(), chain.start);
    if (status.IsSuccess())
        status = header.PreparePaxRead(VolumeID(), chain.start, *m_op.GetBlockBuffer(), read);
    if (status.IsFailure())
        return Return(status);
    const Next started = Read(chain.dataBlock, read.bytes, chain.paxState);
    chain.dataBlock += read.blocks;
    return started;
}

// The header must be the catalogued file's, with its name, size and time, and a file
// with bytes of its own, whose data end before the end of the tape.
Next CActiveCircleReader::Member()
{
    CFileName name;
    CStatus status = CheckMember(name);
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
    status = FindMembersInside();
    if (status.IsFailure())
        return Return(status);
    if (m_op.m_insideBlock == 0)
        return ReadData();
    m_op.m_insideTarFile.reset(qzfs::NewNoThrow<CActiveCircleTarFile>());
    if (!m_op.m_insideTarFile)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CActiveCircleTarFile)));
    return ReadFirstHeader(InsideChain(), ReadState::InsideHeader);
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

// The walk enters a member at the block of its header.
CStatus CActiveCircleReader::FindMembersInside()
{
    m_op.m_insideBlock = 0;
    bool found = false;
    ULONGLONG first = 0;
    CString firstName;
    ULONGLONG last = 0;
    CString lastName;
    const CStatus status = FindStartsBetween(m_op.GetVolumeHandle()->GetCatalogue(), m_op.StartBlockParam,
                                             BlockAfterData(), found, first, firstName, last, lastName);
    if (status.IsFailure() || !found)
        return status;
    m_op.m_firstInside = MemberAt(firstName, first);
    m_op.m_insideName = lastName;
    m_op.m_insideBlock = last;
    return CStatus();
}

Next CActiveCircleReader::InsideMember()
{
    CActiveCircleTarFile& header = *m_op.m_insideTarFile;
    CString path;
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsFailure())
        return Return(status);
    const CFileName name = CString(u"0/") + path;
    if (name.Compare(m_op.m_insideName) != 0)
        return Return(CErrorGenFileSystem(QZ_SITE, ac::kCodeOtherFile, VolumeID(), name, m_op.m_insideName));
    ULONGLONG size = 0;
    status = header.GetSize(VolumeID(), size);
    if (status.IsFailure())
        return Return(status);
    const ULONGLONG fileEnd = BlockAfterData();
    const ULONGLONG dataBlock = m_op.m_insideDataBlock;
    const ULONGLONG blocks = tar::Blocks(size);
    if (dataBlock > fileEnd || blocks > fileEnd - dataBlock) {
        const ULONGLONG memberEnd = blocks > ~0ULL - dataBlock ? ~0ULL : dataBlock + blocks;
        CString member = MemberAt(m_op.m_insideName, m_op.m_insideBlock);
        member.AppendFormat(u" (its data run on to block %I64u)", memberEnd);
        return Return(CErrorGenFileSystem(QZ_SITE, ac::kCodeDataOverlaps, VolumeID(), m_op.m_tapeName,
                                          Decimal(m_op.StartBlockParam), Decimal(m_op.m_fileSize), member));
    }
    const CString texts[] = {m_volume.GetIDAsString(), Shown(m_op.m_tapeName), Decimal(m_op.StartBlockParam),
                             Decimal(m_op.m_fileSize), m_op.m_firstInside};
    CEventLog::LogMessage(ac::kMessageHeaderInData, 5, texts);
    return ReadData();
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
