// Reading catalogued TAR members back: whole files into the restore target, and parts
// of files into the service's stream, across this volume and the one that continues
// it ("NextVolume"). Before any byte reaches the target or the stream, the reader
// checks on tape that the headers before the file's data are those of the member the
// catalogue names, and that the next volume continues the file.
//
// Both readers (ReadFileData, ReadFileDataPart) go by the same states:
//   state               what has just happened                              next
//   0 Start             first entry: the file located, its headers asked    3
//   3 HeaderChainRead   the member's headers before its data were read      4; 1, 2 (delivery)
//   4 ContinuationRead  the headers before a part on the next volume read   4; 1, 2 (delivery)
//   1 DataRead          an extent's read has ended: the next extent's read  1, 2
//   2 End               the last read has ended                             complete
// Delivery: the target or the stream joins the buffer and the first extent's read
// starts (1 when more follow, else 2).

#include <algorithm>
#include <functional>

#include "CatArchive.h"
#include "CatExtent.h"
#include "DecimalText.h"
#include "GenericTarCodes.h"
#include "GenericTarFileSystem.h"
#include "GenericTarMemberCheck.h"
#include "TarFile.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "GenericTarReadWrite";

using namespace pallock;

namespace {

// The most bytes of headers before a file's part on a next volume that the reader
// reads to check them: a POSIX set's volume header and the part's own headers.
constexpr ULONGLONG kMaxVolumeHeaders = 2 * tar::kMaxPaxLength + tar::kMaxHeaderChain;

}  // namespace

CStatus CGenericTarFileSystem::LocateFile(CGenericTarFileSystemOperation& op, const CFileName& name, RecordKeys keys)
{
    CSet<CVolume, 1>::pointer volume = op.GetVolumeHandle();
    ULONGLONG found = 0;
    bool nextVolume = false;
    bool extentsHere = false;
    op.m_found = false;
    op.m_headerBlock = 0;
    op.m_fileSize = 0;
    op.m_fileTime = 0;
    op.m_extents.clear();
    CStatus status;
    for (;;) {
        if (!volume->GetCatalogue().IsOpen()) {
            status = CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, volume->GetName());
            break;
        }
        status = ProcessCatalogueRecords(volume, name, keys.a, keys.b, keys.c, [&](CCatalogueItem* item) {
            switch (item->GetObjectType(false)) {
            case CCatArchive::kType:
                // The file's own record; a record of the same name on the next volume
                // is another file.
                if (!nextVolume) {
                    const auto* archive = static_cast<const CCatArchive*>(item);
                    op.m_found = true;
                    op.m_headerBlock = archive->GetStartBlock();
                    op.m_fileSize = archive->GetPartBytes();
                    op.m_fileTime = archive->GetFileTime();
                }
                break;
            case CCatExtent::kType: {
                const auto* extent = static_cast<const CCatExtent*>(item);
                found += static_cast<ULONGLONG>(extent->GetMultiplier()) * extent->GetBlockCount() * 512;
                op.m_extents.push_back(CTarExtent{extent->GetBlockCount(), extent->GetStartBlock(), volume});
                extentsHere = extentsHere || !nextVolume;
                break;
            }
            default:
                break;
            }
            return CStatus();
        });
        if (status.IsFailure() || found >= op.m_fileSize || !IsNextVolumeSet() || nextVolume || !op.m_found)
            break;
        CSet<CVolume, 1>::pointer next = m_pSystem->GetVolumeSet().Find(m_nextVolume);
        if (!next) {
            status = CErrorGenFileSystem(QZ_SITE, pallock::kCodeNoNextVolume, GetVolumeID(), name, m_nextVolume.ToString());
            break;
        }
        if (!next->IsAccessible()) {
            status = CErrorGenFileSystem(QZ_SITE, pallock::kCodeNextVolumeOffline, GetVolumeID(), name, m_nextVolume.ToString());
            break;
        }
        volume = next;
        keys = pallock::kContinuationKeys;
        nextVolume = true;
    }
    if (status.IsFailure())
        return status;
    if (!op.m_found)
        return CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, GetVolumeID(), name);
    if (!extentsHere && op.m_fileSize > 0)
        return CErrorGenFileSystem(QZ_SITE, pallock::kCodeSparseMember, GetVolumeID(), name);
    if (found < op.m_fileSize) {
        // Whether the next volume was read says what to do about it.
        const CString why = nextVolume
                                ? CString(u"they are on neither this volume nor its next volume ") +
                                      m_nextVolume.ToString() +
                                      u": a file is read from its own volume and one next volume only, so a file "
                                      u"over more than two volumes cannot be restored (or that volume is cut short)"
                                : CString(u"this volume holds the first ") + qzfs::Decimal(found) + u" of its " +
                                      qzfs::Decimal(op.m_fileSize) +
                                      u" bytes, and the rest is on the next volume of its set (give that volume "
                                      u"with this one), or the tape is cut short";
        return CErrorGenFileSystem(QZ_SITE, pallock::kCodeBlocksMissing, GetVolumeID(), name,
                                   qzfs::Decimal((op.m_fileSize - found + 511) / 512), why);
    }
    return CStatus();
}

// A file's read: the checks of what stands on tape, then the data of each extent in
// turn. The whole-file reader (opcode 7) delivers into the restore target, the part
// reader (opcode 8) into the service's stream; neither is handed a byte before the
// checks have passed.
class CGenericTarReader {
public:
    // The states of a read. 0 to 2 are those of the readers' design; the checks
    // before the first data read are 3 and 4.
    enum class ReadState : DWORD {
        Start = 0,             // locate the file; read its header chain
        DataRead = 1,          // an extent's read has ended: the next extent's read
        End = 2,               // the last read has ended
        HeaderChainRead = 3,   // the member's header chain has been read: compare it with the catalogue
        ContinuationRead = 4,  // the block before an extent on the next volume has been read
    };

    CGenericTarReader(CGenericTarFileSystem& fileSystem, CGenericTarFileSystemOperation& op, bool partRead)
        : m_fs(fileSystem), m_op(op), m_partRead(partRead)
    {
    }

    CStatus Run();

private:
    // The states.
    Next Enter(ReadState state);
    Next Start();
    Next HeaderChainRead();
    Next ContinuationRead();
    Next DataRead();
    Next End();

    // The steps between them.
    Next ReadHeaderChain();
    // The block before the next extent that lies on the next volume, or, when all
    // are checked, the delivery.
    Next CheckNextVolume();
    Next BeginDelivery();
    // A read into memory of the buffer's own whose status the reader answers itself.
    Next StartCheckRead(CVolume& volume, ULONGLONG block, ULONGLONG blocks, ReadState next);
    // The memory a check read filled; a failed read that shows the tape differs from
    // the catalogue (a tape mark, the end of the data, a record that does not suit
    // the read) is answered by `differs`, any other failure as it is.
    CStatus CheckReadData(const BYTE*& data, DWORD& length, const std::function<CStatus(const CString&)>& differs,
                          ULONGLONG block);

    CFileName CatalogueName() const;
    CCataloguedMember Member() const;
    // The bytes of the file the extents before this one hold.
    ULONGLONG BytesBefore(std::size_t extent) const;
    // True for a failure to find the file's data past this volume (no next volume,
    // or one that cannot be reached).
    static bool RestIsElsewhere(const CStatus& status);
    CBlockBuffer& Buffer() { return *m_op.GetBlockBuffer(); }
    const CVolumeID& VolumeID() const { return m_fs.GetVolumeID(); }

    CGenericTarFileSystem& m_fs;
    CGenericTarFileSystemOperation& m_op;
    bool m_partRead;
};

CStatus CGenericTarReader::Run()
{
    const auto state = static_cast<ReadState>(m_op.GetState());
    if (state != ReadState::Start && !m_op.GetBlockBuffer())
        return m_fs.UnexpectedState(&m_op, __LINE__);
    return EndState(m_op, Enter(state));
}

Next CGenericTarReader::Enter(ReadState state)
{
    switch (state) {
    case ReadState::Start:
        return Start();
    case ReadState::DataRead:
        return DataRead();
    case ReadState::End:
        return End();
    case ReadState::HeaderChainRead:
        return HeaderChainRead();
    case ReadState::ContinuationRead:
        return ContinuationRead();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

CFileName CGenericTarReader::CatalogueName() const
{
    return m_partRead ? m_op.ServiceFragment->GetFileName() : m_op.RestoreTarget->GetCatalogueFileName();
}

CCataloguedMember CGenericTarReader::Member() const
{
    const CFileName name = CatalogueName();
    CCataloguedMember member;
    member.path = name.Left(2) == CString(u"0/") ? name.Mid(2) : CString(name);
    member.size = m_op.m_fileSize;
    member.fileTime = m_op.m_fileTime;
    return member;
}

bool CGenericTarReader::RestIsElsewhere(const CStatus& status)
{
    const DWORD code = status.GetInternalErrorCode();
    return code == kCodeBlocksMissing || code == kCodeNoNextVolume || code == kCodeNextVolumeOffline;
}

ULONGLONG CGenericTarReader::BytesBefore(std::size_t extent) const
{
    ULONGLONG bytes = 0;
    for (std::size_t i = 0; i < extent && i < m_op.m_extents.size(); ++i)
        bytes += std::min(m_op.m_fileSize - bytes, static_cast<ULONGLONG>(m_op.m_extents[i].blockCount) * 512);
    return bytes;
}

// The message, the file's place in the catalogue, the block buffer; then the read of
// the member's header chain.
Next CGenericTarReader::Start()
{
    if (m_partRead ? !m_op.ServiceFragment : !m_op.RestoreTarget)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    CStatus status;
    const CString archiveName =
        m_partRead ? m_op.ServiceFragment->GetArchiveFileName() : m_op.RestoreTarget->GetArchiveFileName(true);
    CMedium* medium = BeginRead(m_fs, m_op, archiveName, false, status, kSourceUnit);
    if (!medium)
        return Return(status);
    const RecordKeys keys = m_partRead ? RecordKeys::Of(*m_op.ServiceFragment) : RecordKeys::Of(*m_op.RestoreTarget);
    status = m_fs.LocateFile(m_op, CatalogueName(), keys);
    m_op.m_restUnreached = CStatus();
    if (status.IsFailure() && m_partRead && RestIsElsewhere(status) && !m_op.m_extents.empty() &&
        m_op.m_extents.front().volume.get() == m_op.GetVolume()) {
        // A part read still reads what the volumes at hand hold; it fails at the end
        // when it asks for more.
        m_op.m_restUnreached = status;
        m_op.m_bytesReachable = BytesBefore(m_op.m_extents.size());
        status = CStatus();
    }
    if (status.IsFailure())
        return Return(status);
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(m_partRead ? qz::kOpcodeReadFilePart : qz::kOpcodeReadFile, medium);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    return ReadHeaderChain();
}

// The headers from the file's record start block (its first header; in the "Ada"
// dialect its own header) up to its first data block, in one read.
Next CGenericTarReader::ReadHeaderChain()
{
    const CCataloguedMember member = Member();
    if (m_op.m_extents.empty())
        return Return(MemberNotOnTape(VolumeID(), member, u"the catalogue holds no data extent of it on this volume"));
    const ULONGLONG first = m_op.m_headerBlock;
    const ULONGLONG data = m_op.m_extents.front().startBlock;
    if (data <= first || (data - first) * tar::kBlock > tar::kMaxHeaderChain) {
        CString text;
        text.Format(u"no header chain of one member runs from block %I64u to its data at block %I64u", first, data);
        return Return(MemberNotOnTape(VolumeID(), member, text));
    }
    return StartCheckRead(*m_op.GetVolume(), first, data - first, ReadState::HeaderChainRead);
}

Next CGenericTarReader::StartCheckRead(CVolume& volume, ULONGLONG block, ULONGLONG blocks, ReadState next)
{
    CBlockBuffer& buffer = Buffer();
    buffer.Clear();
    tar::ReadSize read;
    read.bytes = static_cast<DWORD>(blocks * tar::kBlock);
    read.blocks = blocks;
    CStatus status = buffer.AppendMemory(read.bytes, nullptr);
    if (status.IsFailure())
        return Return(status);
    m_op.m_stepStatus.Reset();
    m_op.m_checkRead = true;
    tar::StartRead(m_op, volume, m_op.GetReplicaIndex(), block, read, buffer, static_cast<DWORD>(next));
    return Started(next);
}

CStatus CGenericTarReader::CheckReadData(const BYTE*& data, DWORD& length,
                                         const std::function<CStatus(const CString&)>& differs, ULONGLONG block)
{
    const CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    if (step.IsFailure()) {
        const DWORD code = step.GetInternalErrorCode();
        if (code == qz::kCodeTapeMark || code == qz::kCodeEndOfData || code == qz::kCodeBadBlockLength)
            return differs(ReadFailureText(block, step, VolumeID()));
        return step;
    }
    BYTE* bytes = nullptr;
    CStatus status = Buffer().GetData(bytes, length);
    data = bytes;
    return status;
}

Next CGenericTarReader::HeaderChainRead()
{
    const CCataloguedMember member = Member();
    const ULONGLONG first = m_op.m_headerBlock;
    const BYTE* data = nullptr;
    DWORD length = 0;
    CStatus status = CheckReadData(
        data, length, [&](const CString& what) { return MemberNotOnTape(VolumeID(), member, what); }, first);
    if (status.IsSuccess())
        status = CheckMemberHeaders(VolumeID(), member, m_fs.m_standard == TarStandard::Ada, first, data, length,
                                    &m_op.m_permissions);
    if (status.IsFailure())
        return Return(status);
    m_op.m_checkedExtents = 1;
    return CheckNextVolume();
}

Next CGenericTarReader::CheckNextVolume()
{
    for (; m_op.m_checkedExtents < m_op.m_extents.size(); ++m_op.m_checkedExtents) {
        const CTarExtent& extent = m_op.m_extents[m_op.m_checkedExtents];
        if (extent.volume.get() == m_op.GetVolume())
            continue;
        if (extent.startBlock == 0)
            return Return(NotContinued(VolumeID(), m_fs.m_nextVolume, Member().path,
                                       u"its part there begins at block 0, after no header"));
        // The headers from the volume's start: a GNU continuation header right before
        // the part, or a POSIX set's volume header and the part's own headers.
        const ULONGLONG first = extent.startBlock * tar::kBlock > kMaxVolumeHeaders ? extent.startBlock - 1 : 0;
        return StartCheckRead(*extent.volume, first, extent.startBlock - first, ReadState::ContinuationRead);
    }
    return BeginDelivery();
}

Next CGenericTarReader::ContinuationRead()
{
    const CString path = Member().path;
    const std::size_t index = m_op.m_checkedExtents;
    if (index >= m_op.m_extents.size())
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    const ULONGLONG partBlock = m_op.m_extents[index].startBlock;
    const ULONGLONG first = partBlock * tar::kBlock > kMaxVolumeHeaders ? partBlock - 1 : 0;
    const BYTE* data = nullptr;
    DWORD length = 0;
    CStatus status = CheckReadData(
        data, length, [&](const CString& what) { return NotContinued(VolumeID(), m_fs.m_nextVolume, path, what); },
        first);
    if (status.IsSuccess() && length != (partBlock - first) * tar::kBlock)
        status = m_fs.UnexpectedState(&m_op, __LINE__);
    if (status.IsFailure())
        return Return(status);
    const BYTE* before = data + length - tar::kBlock;
    if (first == 0 && before[tar::kTypeflag.offset] != 'M' && data[tar::kTypeflag.offset] == 'g')
        status = CheckVolumeHeaderContinuation(VolumeID(), m_fs.m_nextVolume, path, BytesBefore(index), data, length);
    else
        status = CheckContinuationHeader(VolumeID(), m_fs.m_nextVolume, path, BytesBefore(index), partBlock - 1,
                                         before);
    if (status.IsFailure())
        return Return(status);
    ++m_op.m_checkedExtents;
    return CheckNextVolume();
}

// The checks have passed: the target or the stream joins the buffer, and the first
// extent's read begins.
Next CGenericTarReader::BeginDelivery()
{
    Buffer().Clear();
    m_op.m_bytesRead = 0;
    m_op.m_extentFileOffset = 0;
    CStatus status;
    if (m_partRead) {
        status = Buffer().Append(static_cast<CStream*>(m_op.ServiceFragment));
        if (status.IsSuccess())
            m_op.ServiceFragment->SetSize(m_op.m_fileSize);
    } else {
        // From here on the block buffer holds the target.
        status = BindRestoreTarget(m_op, *m_op.RestoreTarget, Buffer(), m_op.m_fileSize, m_op.m_fileTime,
                                   m_op.m_permissions);
    }
    if (status.IsFailure())
        return Return(status);
    return DataRead();
}

// Starts the read of the next extent that still has bytes for the reader; with none
// left, the read ends.
Next CGenericTarReader::DataRead()
{
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    const ULONGLONG offset = m_op.ByteOffset;
    const ULONGLONG wantedEnd = m_partRead && m_op.ServiceFragment
                                    ? std::min(m_op.ServiceFragment->GetWantedEnd(), m_op.m_fileSize)
                                    : m_op.m_fileSize;
    while (!m_op.m_extents.empty()) {
        const CTarExtent extent = m_op.m_extents.front();
        m_op.m_extents.pop_front();
        const ULONGLONG extentBytes = static_cast<ULONGLONG>(extent.blockCount) * 512;
        ULONGLONG startBlock = extent.startBlock;
        ULONGLONG fileOffset = 0;
        ULONGLONG bytes = 0;
        if (m_partRead) {
            // The extent's bytes from the block that holds the offset on, up to what
            // the stream wants.
            const ULONGLONG extentStart = m_op.m_extentFileOffset;
            m_op.m_extentFileOffset += extentBytes;
            const ULONGLONG first = std::max(offset, extentStart);
            const ULONGLONG end = std::min(extentStart + extentBytes, wantedEnd);
            if (end <= first)
                continue;
            const ULONGLONG skip = (first - extentStart) / 512;
            startBlock += skip;
            fileOffset = extentStart + skip * 512;
            bytes = end - fileOffset;
        } else {
            fileOffset = m_op.m_bytesRead;
            bytes = std::min(m_op.m_fileSize - m_op.m_bytesRead, extentBytes);
            m_op.m_bytesRead += bytes;
            if (bytes == 0)
                continue;
        }
        const bool last = m_op.m_extents.empty() || (m_partRead ? m_op.m_extentFileOffset >= wantedEnd
                                                                : m_op.m_bytesRead >= m_op.m_fileSize);
        const DWORD progress = !m_partRead && m_op.SendResult ? (last ? 2 : 1) : 0;
        return StartStep(m_op,
                         extent.volume->ReadBlocksOperation(&m_op, 0, m_op.GetReplicaIndex(), 1, startBlock,
                                                            fileOffset, bytes, buffer, progress, !m_partRead,
                                                            !m_partRead && m_op.SecondFlag,
                                                            m_partRead ? nullptr : m_op.ServiceFragment, nullptr),
                         last ? ReadState::End : ReadState::DataRead);
    }
    // Nothing (more) to read.
    return GoTo(ReadState::End);
}

Next CGenericTarReader::End()
{
    if (m_partRead && m_op.m_restUnreached.IsFailure()) {
        const ULONGLONG wantedEnd = std::min(m_op.ServiceFragment->GetWantedEnd(), m_op.m_fileSize);
        if (wantedEnd > m_op.ByteOffset && wantedEnd > m_op.m_bytesReachable)
            return Complete(m_op.m_restUnreached);
    }
    if (!m_partRead) {
        if (m_op.m_fileSize == 0 && m_op.m_restoreTarget) {
            // An empty file: nothing was read, so the target hears the outcome here.
            if (CFragmentFile* target = Buffer().GetFragmentFile())
                ReportRestoreOutcome(*target, 0);
            m_op.m_restoreTarget = false;
        }
        Buffer().Clear();
    }
    return Complete(CStatus());
}

CStatus CGenericTarFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    return CGenericTarReader(*this, static_cast<CGenericTarFileSystemOperation&>(*base), false).Run();
}

CStatus CGenericTarFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    return CGenericTarReader(*this, static_cast<CGenericTarFileSystemOperation&>(*base), true).Run();
}
