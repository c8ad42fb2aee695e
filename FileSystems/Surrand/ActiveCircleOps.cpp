// Recognising an Active Circle tape by its label, and the analysis walk that enters
// every member of the archives behind it into the catalogue, resynchronising after a
// damaged header.
//
// Recognition (RecogniseVolume). A failed step goes to the ending before a state's
// function runs.
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 BlockSizeKnown       the medium's block size is known          2; not recognised
//    2 LabelRead            the label block was read                  3
//    3 MarkRead             the mark read after the label has ended   4
//    4 LastBlockKnown       the last written block is known           recognised
//
// The analysis walk (AnalyseVolume): one operation per item, each from state 0.
//   state                   what has just happened                    next
//    0 Start                each operation's first entry              1, 3
//    1 Label                the label block was read                  2
//    2 LabelMark            the mark read after the label has ended   complete
//    3 Header               a header block was read                   4, 5, 6; complete
//    4 MemberHeader         pax data and the header after them read   4, complete
//    5 Resynchronise        a window of the region was read           3, 5, 8
//    6 AfterZeroBlock       the block after a zero block was read     7
//    7 ArchiveEnd           the tape mark after an archive passed     complete
//    8 MarkInRegion         a tape mark met in the region was passed  complete

#include <algorithm>

#include "ActiveCircleFileSystem.h"
#include "DecimalText.h"
#include "ItemDescriptions.h"
#include "TarFile.h"
#include "VolumeIdentity.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "ActiveCircleOps";

using qzfs::Decimal;

namespace {

// The header codes that say a block is not a header at all: the walk may look for
// the next one.
bool IsDamagedHeader(DWORD code)
{
    return code == tar::kCodeBadField || code == tar::kCodeBadChecksum || code == tar::kCodeNoMagic;
}

}  // namespace

// Recognition

// One entry of the recogniser: the function of the operation's state.
class CActiveCircleRecogniser {
public:
    // The states of recognition, numbered as its design numbers them.
    enum class RecogniseState : DWORD {
        Start = 0,           // clear the recognised flag; ask the block size
        BlockSizeKnown = 1,  // the medium checks; read the label block
        LabelRead = 2,       // the label; look at the block after it
        MarkRead = 3,        // a tape mark follows the label: the volume ID, then the commit
        LastBlockKnown = 4,  // the medium's recognition bytes and the volume state
    };

    CActiveCircleRecogniser(CActiveCircleFileSystem& fileSystem, CActiveCircleFileSystemOperation& op,
                            CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_medium(medium), m_volume(*op.GetVolume()), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

private:
    Next Start();
    Next BlockSizeKnown();
    Next LabelRead();
    Next MarkRead();

    CActiveCircleFileSystem& m_fs;
    CActiveCircleFileSystemOperation& m_op;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CActiveCircleFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CActiveCircleFileSystemOperation&>(*base);
    return RunRecogniser(*this, op, Recogniser(), QZ_SITE,
                         [&](CMedium& medium) { return CActiveCircleRecogniser(*this, op, medium).Enter(); });
}

Next CActiveCircleRecogniser::Enter()
{
    switch (static_cast<RecogniseState>(m_op.GetState())) {
    case RecogniseState::Start:
        return Start();
    case RecogniseState::BlockSizeKnown:
        return BlockSizeKnown();
    case RecogniseState::LabelRead:
        return LabelRead();
    case RecogniseState::MarkRead:
        return MarkRead();
    case RecogniseState::LastBlockKnown:
        return RecognisedVolumeState(m_volume, m_medium);
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CActiveCircleRecogniser::Start()
{
    m_medium.DeallocationLock(&m_op);
    m_op.m_alert = true;
    return StartStep(m_op, m_volume.GetBlockSizeOperation(&m_op, m_replica, 1), RecogniseState::BlockSizeKnown);
}

Next CActiveCircleRecogniser::BlockSizeKnown()
{
    m_op.m_alert = false;
    if (m_medium.GetLoaded() != 1)
        return Return(CErrorGenMessage(QZ_SITE, ac::kCodeNoLabelMark, m_medium.GetName()));
    m_fs.m_blockSize = m_medium.GetBlockSize();
    if (const auto ending = UnrecognisableMedium(m_medium, QZ_SITE))
        return *ending;
    // Positions count 512-byte blocks: a block size that is not a whole number of
    // them (or none, in variable-block mode) is not this format.
    const DWORD blockSize = m_fs.m_blockSize;
    if (blockSize == 0 || blockSize % 512 != 0)
        return NotRecognised();
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(qz::kOpcodeRecognise, &m_medium);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    const CStatus status = buffer->AppendMemory(blockSize, &m_medium);
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op,
                     m_volume.ReadBlocksOperation(&m_op, blockSize, m_replica, 1, m_op.m_position, 0, 0, buffer, 0,
                                                  false, false, nullptr, nullptr),
                     RecogniseState::LabelRead);
}

Next CActiveCircleRecogniser::LabelRead()
{
    const CStatus status = m_op.ParseVolumeLabel();
    if (status.IsFailure())
        return Return(status);
    m_op.m_position += m_medium.AdjustToPhysicalBlockBoundary(1, true);
    return StartStep(m_op, m_volume.ReadMarkOperation(&m_op, m_replica, 1, m_op.m_position), RecogniseState::MarkRead);
}

Next CActiveCircleRecogniser::MarkRead()
{
    if (m_medium.GetAtMark() != 1)
        return Return(CErrorGenMessage(QZ_SITE, ac::kCodeNoLabelMark, m_medium.GetName()));
    // Every pass of the search that ends without failure commits the volume.
    return CommitByIdentity(m_fs, m_op, m_op.m_tapeIdentity, ac::kVolumeSetKind, static_cast<DWORD>(m_op.m_labelTime),
                            nullptr, RecogniseState::LastBlockKnown, QZ_SITE);
}

// Analysis. Each analyse operation reads the next header of the tape and completes
// with what the service is to enter: nothing (the label), a file, a directory or a
// skipped region. When a header is damaged, the walk takes the size of the file it
// entered last to be wrong and scans the blocks from that file's first data block up
// to the damaged header for the next valid header, in reads of at most the system's
// block count.

class CActiveCircleWalk {
public:
    // The states of the walk, numbered as the walk's design numbers them.
    enum class WalkState : DWORD {
        Start = 0,          // each operation: read the label, or the header at the position
        Label = 1,          // the label block has been read
        LabelMark = 2,      // the block after the label has been looked at
        Header = 3,         // a header block has been read
        MemberHeader = 4,   // pax data and the header after them have been read
        Resynchronise = 5,  // a window of the region after the file entered last has been read
        AfterZeroBlock = 6, // the block after a zero block has been read
        ArchiveEnd = 7,     // the tape mark after an archive has been passed
        MarkInRegion = 8,   // the tape mark that a resynchronising read met has been passed
    };

    CActiveCircleWalk(CActiveCircleFileSystem& fileSystem, CActiveCircleFileSystemOperation& op,
                      CActiveCircleGetOperationContext& context, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_context(context), m_medium(medium), m_volume(*op.GetVolume()),
          m_replica(op.GetReplicaIndex())
    {
    }

    Next Run();

private:
    // Starts a read of read.bytes at the position; the position moves on by read.blocks.
    Next Read(const tar::ReadSize& read, WalkState next, ULONGLONG* bytesRead = nullptr);
    Next SpaceOverMark(WalkState next);

    // The states.
    Next Enter(WalkState state);
    Next Start();
    Next Label();
    Next LabelMark();
    Next Header();
    Next MemberHeader();
    Next Resynchronise();
    Next AfterZeroBlock();
    Next ArchiveEnd();
    Next MarkInRegion();

    // A damaged header: scan the region from the resync start on.
    Next StartResynchronising();
    // Reads the next window of the region at the position (at most the block count).
    Next ReadWindow(ULONGLONG blocks);
    // The header found at the position: read it again as the step's first header.
    Next Found();
    // A pax header: its data and the header after them are read together.
    Next PaxHeader();
    // The header in force describes a member: a directory or a file.
    Next Member();
    // A skipped-region item.
    void SkippedRegion(ULONGLONG start, ULONGLONG bytes);
    // Logs that the walk passes over data after the file entered last.
    void ReportSkippedData();

    CActiveCircleTarFile& HeaderObject() { return *m_op.m_tarFile; }
    CBlockBuffer& Buffer() { return *m_op.GetBlockBuffer(); }
    const CVolumeID& VolumeID() const { return m_fs.GetVolumeID(); }
    ULONGLONG LabelBlocks() const { return m_fs.m_blockSize / 512; }

    CActiveCircleFileSystem& m_fs;
    CActiveCircleFileSystemOperation& m_op;
    CActiveCircleGetOperationContext& m_context;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CActiveCircleFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CActiveCircleFileSystemOperation&>(*base);
    const auto entry = EnterAnalysis<CActiveCircleGetOperationContext>(*this, op, kSourceUnit);
    if (!entry.context)
        return entry.status;
    return EndState(op, CActiveCircleWalk(*this, op, *entry.context, *entry.medium).Run());
}

// A state after the first works on the operation's block buffer, and one after the
// label on its header object.
Next CActiveCircleWalk::Run()
{
    const auto state = static_cast<WalkState>(m_op.GetState());
    if (state != WalkState::Start && !m_op.GetBlockBuffer())
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    if (state > WalkState::LabelMark && state <= WalkState::MarkInRegion && !m_op.m_tarFile)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    return Enter(state);
}

Next CActiveCircleWalk::Enter(WalkState state)
{
    switch (state) {
    case WalkState::Start:
        return Start();
    case WalkState::Label:
        return Label();
    case WalkState::LabelMark:
        return LabelMark();
    case WalkState::Header:
        return Header();
    case WalkState::MemberHeader:
        return MemberHeader();
    case WalkState::Resynchronise:
        return Resynchronise();
    case WalkState::AfterZeroBlock:
        return AfterZeroBlock();
    case WalkState::ArchiveEnd:
        return ArchiveEnd();
    case WalkState::MarkInRegion:
        return MarkInRegion();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CActiveCircleWalk::Read(const tar::ReadSize& read, WalkState next, ULONGLONG* bytesRead)
{
    const Next started = StartStep(m_op,
                                   m_volume.ReadBlocksOperation(&m_op, read.bytes, m_replica, 1, m_context.m_position,
                                                                0, 0, &Buffer(), 0, false, false, nullptr, bytesRead),
                                   next);
    m_context.m_position += read.blocks;
    return started;
}

Next CActiveCircleWalk::SpaceOverMark(WalkState next)
{
    // The step writes the position it reached (just past the mark) when it completes.
    return StartStep(
        m_op, m_volume.SpaceMarksOperation(&m_op, m_replica, 1, m_context.m_position, 1, &m_context.m_position), next);
}

// Each operation reads the label (the walk's first) or the header at the position.
Next CActiveCircleWalk::Start()
{
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(qz::kOpcodeAnalyse, &m_medium);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    if (m_fs.m_blockSize == 0 || m_fs.m_blockSize % 512 != 0)
        return Return(CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize));
    if (m_context.m_position == 0) {
        const CStatus status = buffer->AppendMemory(m_fs.m_blockSize, &m_medium);
        if (status.IsFailure())
            return Return(status);
        return Read(tar::ReadSize{m_fs.m_blockSize, LabelBlocks()}, WalkState::Label);
    }
    m_op.m_tarFile.reset(qzfs::NewNoThrow<CActiveCircleTarFile>());
    if (!m_op.m_tarFile)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CActiveCircleTarFile)));
    tar::ReadSize read;
    const CStatus status = HeaderObject().PrepareHeaderRead(*buffer, read);
    if (status.IsFailure())
        return Return(status);
    m_context.m_resyncStart = m_context.m_dataEnd;
    m_context.m_progress = m_context.m_position;
    const Next next = Read(read, WalkState::Header);
    m_context.m_dataEnd = m_context.m_position;
    return next;
}

// The label: the tape identity goes into the catalogue's slot of this replica (a
// replica without a slot writes nothing), then a tape mark must follow.
Next CActiveCircleWalk::Label()
{
    CStatus status = m_op.ParseVolumeLabel();
    if (status.IsSuccess() && m_op.Catalogue)
        status = m_op.m_tapeIdentity.WriteSlot(*m_op.Catalogue, m_replica, QZ_SITE);
    if (status.IsFailure())
        return Return(status);
    const Next started =
        StartStep(m_op, m_volume.ReadMarkOperation(&m_op, m_replica, 1, m_context.m_position), WalkState::LabelMark);
    m_context.m_position += LabelBlocks();
    return started;
}

Next CActiveCircleWalk::LabelMark()
{
    CStatus status;
    if (m_medium.GetAtMark() != 1)
        status = CErrorGenFileSystem(QZ_SITE, ac::kCodeNoLabelMark, VolumeID());
    qzfs::DescribeNothing(m_context.GetItem());
    m_context.m_lastWasFile = false;
    return Complete(status);
}

Next CActiveCircleWalk::Header()
{
    CActiveCircleTarFile& header = HeaderObject();
    if (header.IsZeroBlock()) {
        tar::ReadSize read;
        const CStatus status = header.PrepareHeaderRead(Buffer(), read);
        if (status.IsFailure())
            return Return(status);
        return Read(read, WalkState::AfterZeroBlock);
    }
    CStatus status = header.CheckHeader(VolumeID(), m_context.m_progress);
    if (status.IsFailure()) {
        // Only a header that the data of the file entered last may have hidden is
        // looked for: never the first header of an archive, and never twice in a row.
        const ULONGLONG start = m_context.m_resyncStart;
        if (IsDamagedHeader(status.GetInternalErrorCode()) && start != 0 && start < m_context.m_progress) {
            status.Reset();
            return StartResynchronising();
        }
        return Return(status);
    }
    // An "x" header, with or without records, is read with the header after it.
    if (header.Typeflag() == 'x')
        return PaxHeader();
    return Member();
}

// A pax header: its data and the header after them are read together. Another "x"
// header may stand there: its data then take the place of those held, as tar keeps
// only the last one before a member, and the header after them is read in turn.
Next CActiveCircleWalk::PaxHeader()
{
    CActiveCircleTarFile& header = HeaderObject();
    tar::ReadSize read;
    CStatus status = header.CountExtendedHeader(VolumeID(), m_context.m_progress);
    if (status.IsSuccess())
        status = header.PreparePaxRead(VolumeID(), m_context.m_progress, Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    const Next next = Read(read, WalkState::MemberHeader);
    m_context.m_dataEnd = m_context.m_position;
    return next;
}

Next CActiveCircleWalk::MemberHeader()
{
    CActiveCircleTarFile& header = HeaderObject();
    const CStatus status = header.CheckHeader(VolumeID(), m_context.m_progress);
    if (status.IsFailure())
        return Return(status);
    if (header.TypeflagInForce() == 'x')
        return PaxHeader();
    return Member();
}

Next CActiveCircleWalk::Member()
{
    CActiveCircleTarFile& header = HeaderObject();
    CString path;
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsFailure())
        return Return(status);
    ULONGLONG fileTime = 0;
    status = header.GetMemberFileTime(VolumeID(), fileTime);
    if (status.IsFailure())
        return Complete(status);
    const ULONGLONG entry = m_context.m_progress;
    if (header.TypeflagInForce() == '5') {
        qzfs::DescribeDirectory(m_context.GetItem(), path, entry, fileTime);
        m_context.m_lastWasFile = false;
        return Complete(CStatus());
    }
    ULONGLONG size = 0;
    status = header.GetSize(VolumeID(), size);
    if (status.IsFailure())
        return Complete(status);
    CActiveCircleFragment fragment(path, size, entry, fileTime);
    status = m_fs.AnalyseForeignFile(&fragment, m_op.Catalogue, m_fs.m_blockSize, 1, 0, nullptr, false);
    if (status.IsSuccess())
        status = m_context.GetItem().CreateFromArchiveFileFragment(m_fs.m_pSystem, &fragment, &m_fs);
    if (status.IsFailure())
        return Complete(status);
    m_context.m_fragmentValue = fragment.m_keyC;
    m_context.m_lastWasFile = true;
    m_context.m_lastFileName = fragment.MakeArchiveFileName();
    m_context.m_lastFileBlock = entry;
    // Data that would reach the end of the tape: the size is wrong, and every member
    // after it would be lost without a word. The file stays entered; the walk ends
    // with a failure.
    const ULONGLONG blocks = tar::Blocks(size);
    const ULONGLONG endBlock = *m_medium.GetEndBlockPointer();
    if (blocks > 0 && (m_context.m_position >= endBlock || blocks >= endBlock - m_context.m_position)) {
        ReportSkippedData();
        return Complete(CErrorGenFileSystem(QZ_SITE, ac::kCodeSizePastEnd, VolumeID(), m_context.m_lastFileName,
                                            Decimal(entry), Decimal(size), Decimal(endBlock)));
    }
    m_context.m_position += blocks;
    return Complete(CStatus());
}

// The region ends before the damaged header: that block is no header to find.
Next CActiveCircleWalk::StartResynchronising()
{
    m_context.m_position = m_context.m_resyncStart;
    m_context.m_dataEnd = m_context.m_progress;
    return ReadWindow(std::min(m_context.m_dataEnd - m_context.m_position, m_fs.ResyncBlockCount()));
}

Next CActiveCircleWalk::ReadWindow(ULONGLONG blocks)
{
    CBlockBuffer& buffer = Buffer();
    ULONGLONG held = 0;
    buffer.GetByteCount(held).NotPropagated();
    if (held != blocks * 512) {
        buffer.Clear();
        const CStatus status = buffer.AppendMemory(static_cast<DWORD>(blocks * 512), nullptr);
        if (status.IsFailure())
            return Return(status);
    }
    m_op.m_resynchronising = true;
    m_op.m_bytesRead = 0;
    // The position moves as the window is scanned, not by the read.
    return Read(tar::ReadSize{static_cast<DWORD>(blocks * 512), 0}, WalkState::Resynchronise, &m_op.m_bytesRead);
}

// Scans what the read delivered, also when it stopped at a tape mark: the members
// before the mark are intact.
Next CActiveCircleWalk::Resynchronise()
{
    m_op.m_resynchronising = false;
    CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    const bool atMark = step.GetInternalErrorCode() == qz::kCodeTapeMark;
    if (step.IsFailure() && !atMark)
        return Return(step);
    step.NotPropagated();  // a tape mark ends the region; it is no failure of the walk

    CBlockBuffer& buffer = Buffer();
    ULONGLONG total = 0;
    CStatus status = buffer.GetByteCount(total);
    if (status.IsFailure())
        return Return(status);
    const ULONGLONG delivered = std::min(m_op.m_bytesRead, total);
    bool found = false;
    for (ULONGLONG offset = 0; offset < delivered && m_context.m_position < m_context.m_dataEnd && !found;) {
        BYTE* data = nullptr;
        DWORD length = 0;
        status = buffer.GetData(CDeviceConnection::AnyNUMANode, offset, false, 0xFFFFFFFFu, data, length);
        if (status.IsSuccess() && length == 0)
            status = CErrorNumber::OsError(QZ_SITE, ERROR_HANDLE_EOF);  // a piece without bytes never ends
        if (status.IsFailure())
            return Return(status);
        const auto usable = static_cast<std::size_t>(std::min<ULONGLONG>(length, delivered - offset));
        m_context.m_position +=
            ac::ScanForHeader(data, usable, m_context.m_dataEnd - m_context.m_position, found);
        status = buffer.ReleaseData(offset, length);
        if (status.IsFailure())
            return Return(status);
        offset += length;
    }
    if (found)
        return Found();
    if (!atMark && delivered < total) {
        // A read that brought less than its window without meeting a tape mark would
        // leave the scan where it stood.
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_HANDLE_EOF));
    }
    if (atMark) {
        // Nothing but data before the mark: the region ends there; the walk goes on
        // after the mark.
        ReportSkippedData();
        m_context.m_position = m_medium.AdjustToPhysicalBlockBoundary(m_context.m_position, false);
        return SpaceOverMark(WalkState::MarkInRegion);
    }
    const ULONGLONG remaining =
        m_context.m_dataEnd > m_context.m_position ? m_context.m_dataEnd - m_context.m_position : 0;
    if (remaining == 0)
        return Return(CErrorGenFileSystem(QZ_SITE, ac::kCodeNoHeaderFound, VolumeID(),
                                          Decimal(m_context.m_resyncStart), Decimal(m_context.m_dataEnd)));
    return ReadWindow(std::min(remaining, m_fs.ResyncBlockCount()));
}

Next CActiveCircleWalk::Found()
{
    ReportSkippedData();
    CActiveCircleTarFile& header = HeaderObject();
    header.DropPaxData();
    tar::ReadSize read;
    const CStatus status = header.PrepareHeaderRead(Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    // The found header is the step's first header: the catalogue keeps its block as the
    // member's start. It cannot start a second resynchronisation.
    m_context.m_resyncStart = 0;
    m_context.m_progress = m_context.m_position;
    const Next next = Read(read, WalkState::Header);
    m_context.m_dataEnd = m_context.m_position;
    return next;
}

Next CActiveCircleWalk::AfterZeroBlock()
{
    if (!HeaderObject().IsZeroBlock())
        return Return(
            CErrorGenFileSystem(QZ_SITE, ac::kCodeLoneZeroBlock, VolumeID(), Decimal(m_context.m_position - 1)));
    return SpaceOverMark(WalkState::ArchiveEnd);
}

// The end of an archive: its zero blocks and tape mark are a skipped region. The first
// header of the next archive has no file before it whose data could hide it.
Next CActiveCircleWalk::ArchiveEnd()
{
    SkippedRegion(m_context.m_progress, (m_context.m_position - m_context.m_progress) * 512);
    m_context.m_dataEnd = m_context.m_position;
    return Complete(CStatus());
}

// The tape mark met in a region: one tape block skipped. The walk goes on after it
// with the data end there, so the header after the mark cannot send the scan back over
// the region.
Next CActiveCircleWalk::MarkInRegion()
{
    SkippedRegion(m_medium.AdjustToPhysicalBlockBoundary(m_context.m_position - 1, false), m_medium.GetBlockSize());
    m_context.m_dataEnd = m_context.m_position;
    return Complete(CStatus());
}

void CActiveCircleWalk::SkippedRegion(ULONGLONG start, ULONGLONG bytes)
{
    qzfs::DescribeSkippedRegion(m_context.GetItem(), start, bytes, ++m_context.m_skippedRegions);
    m_context.m_lastWasFile = false;
}

void CActiveCircleWalk::ReportSkippedData()
{
    if (!m_context.m_lastWasFile)
        return;
    CString fragment;
    fragment.Format(u"%d", m_context.m_fragmentValue);  // the record key, signed
    const CString texts[] = {m_volume.GetIDAsString(), m_context.m_lastFileName, Decimal(m_context.m_lastFileBlock),
                             fragment};
    CEventLog::LogMessage(ac::kMessageDataSkipped, 4, texts);
}
