// Recognising a DIVA tape and giving it its identity, and the analysis walk that
// enters every object into the catalogue.
//
// Recognition (RecogniseVolume). A failed step goes to the ending before a state's
// function runs.
//   state                   what has just happened                    next
//    0 ReadLabel            first entry                               1; not recognised
//    1 LabelRead            block 0 (the label) was read              2
//    2 MarkAfterLabelRead   the mark read after the label has ended   3
//    3 FirstMetadataRead    the first object's metadata block read    4
//    4 LastBlockFound       the last written block is known           recognised
//
// The analysis walk (AnalyseVolume): one operation per object, each from state 0.
//   state                   what has just happened                    next
//    0 Start                each operation's first entry              as 1
//    1 Spaced               spacing past the label or an object ended 1, 2, 3; complete at the end
//    2 LabelRead            block 0 (the label) was read              1
//    3 MetadataRead         an object's metadata block was read       complete
// States 0 and 1 run the walk step: read the label of a new walk, space past the
// object entered last, or read the metadata block where the spacing ended.

#include <cstring>

#include "DecimalText.h"
#include "DivaFileSystem.h"
#include "ItemDescriptions.h"
#include "VolumeIdentity.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "DivaOps";

using qzfs::Decimal;

// Recognition

// One entry of the recogniser: the function of the operation's state.
class CDivaRecogniser {
public:
    // The states of recognition, numbered as its design numbers them.
    enum class RecogniseState : DWORD {
        ReadLabel = 0,           // find the medium, read block 0
        LabelRead = 1,           // keep the label, read the mark after it
        MarkAfterLabelRead = 2,  // read the first object's metadata block
        FirstMetadataRead = 3,   // parse it, find the volume number, commit
        LastBlockFound = 4,      // update the volume's state
    };

    CDivaRecogniser(CDivaFileSystem& fileSystem, CDivaFileSystemOperation& op, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_medium(medium), m_volume(*op.GetVolume()), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

private:
    Next ReadLabel();
    Next LabelRead();
    Next MarkAfterLabelRead();
    Next FirstMetadataRead();

    // Reads the block at the operation's block position, as long as the longest
    // block the medium holds; the read's end enters `next`.
    Next ReadBlock(RecogniseState next);
    // 0xC0003840 with the medium's name: the tape is not a DIVA tape.
    CStatus NotDiva(int line) const;
    // The medium of type 4 without a name of its own is named after the label.
    void NameMediumAfterLabel();

    CDivaFileSystem& m_fs;
    CDivaFileSystemOperation& m_op;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CDivaFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    return RunRecogniser(*this, op, Recogniser(), QZ_SITE,
                         [&](CMedium& medium) { return CDivaRecogniser(*this, op, medium).Enter(); });
}

Next CDivaRecogniser::Enter()
{
    switch (static_cast<RecogniseState>(m_op.GetState())) {
    case RecogniseState::ReadLabel:
        return ReadLabel();
    case RecogniseState::LabelRead:
        return LabelRead();
    case RecogniseState::MarkAfterLabelRead:
        return MarkAfterLabelRead();
    case RecogniseState::FirstMetadataRead:
        return FirstMetadataRead();
    case RecogniseState::LastBlockFound:
        return RecognisedVolumeState(m_volume, m_medium);
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CDivaRecogniser::ReadBlock(RecogniseState next)
{
    return StartStep(m_op, m_fs.BlockRead(m_op, m_op.m_blockPosition, m_op.m_maximumBlockSize), next);
}

CStatus CDivaRecogniser::NotDiva(int line) const
{
    return CErrorGenMessage(CSourceSite{kSourceUnit, line}, diva::kCodeNotDiva, m_medium.GetName());
}

// A loaded tape: blocks as long as the medium's longest are read from block 0 on.
Next CDivaRecogniser::ReadLabel()
{
    m_medium.DeallocationLock(&m_op);
    CStatus status = m_medium.GetMaximumBlockSize(m_op.m_maximumBlockSize);
    if (status.IsFailure())
        return Return(status);
    if (m_medium.GetLoaded() != 1)
        return Return(NotDiva(__LINE__));
    if (const auto ending = UnrecognisableMedium(m_medium, QZ_SITE))
        return *ending;
    m_fs.m_blockSize = diva::kDataBlockSize;
    const DWORD longest = m_op.m_maximumBlockSize;
    auto* buffer = qzfs::NewNoThrow<CBlockBuffer>(m_fs.m_pSystem, longest, longest, longest, nullptr);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    status = m_medium.SetPhysicalBlockSize(0);
    if (status.IsSuccess())
        status = buffer->AppendMemory(longest, nullptr);
    if (status.IsFailure())
        return Return(status);
    return ReadBlock(RecogniseState::LabelRead);
}

Next CDivaRecogniser::LabelRead()
{
    if (m_op.m_bytesRead > diva::kMaxLabel)
        return Return(NotDiva(__LINE__));
    const CStatus status = KeepLabel(m_op);
    if (status.IsFailure())
        return Return(status);
    m_op.m_blockPosition += 1;
    return StartStep(m_op, m_volume.ReadMarkOperation(&m_op, m_replica, 1, m_op.m_blockPosition),
                     RecogniseState::MarkAfterLabelRead);
}

Next CDivaRecogniser::MarkAfterLabelRead()
{
    if (m_medium.GetAtMark() != 1)
        return Return(NotDiva(__LINE__));
    m_op.m_blockPosition += 1;
    return ReadBlock(RecogniseState::FirstMetadataRead);
}

// The first object's metadata block must parse; the label then gives the tape its
// volume number and, on a medium of type 4 without a name of its own, its name.
Next CDivaRecogniser::FirstMetadataRead()
{
    const BYTE* data = nullptr;
    std::size_t length = 0;
    CStatus status = BytesRead(m_op, data, length);
    if (status.IsSuccess()) {
        CDivaMetadataParser parser;
        status = parser.Parse(m_fs.GetVolumeID(), data, length);
        m_op.GetBlockBuffer()->ReleaseData();
    }
    if (status.IsFailure())
        return Return(status);
    const identity::TapeIdentity& label = m_op.m_label;
    return CommitByIdentity(m_fs, m_op, label, diva::kVolumeSetKind, identity::Hash(label.Bytes(), label.Length()),
                            [this] { NameMediumAfterLabel(); }, RecogniseState::LastBlockFound, QZ_SITE);
}

void CDivaRecogniser::NameMediumAfterLabel()
{
    if (m_medium.GetTypeValue() != 4 || m_medium.HasUserDefinedName())
        return;
    const identity::TapeIdentity& label = m_op.m_label;
    const BYTE* end = static_cast<const BYTE*>(std::memchr(label.Bytes(), 0, label.Length()));
    const std::size_t count = end ? static_cast<std::size_t>(end - label.Bytes()) : label.Length();
    m_medium.SetName(CString(mfc::BytesToWide(reinterpret_cast<const char*>(label.Bytes()), count, CP_ACP)));
}

// Analysis

// One entry of the analysis walk: the function of the operation's state.
class CDivaWalk {
public:
    // The states of the walk, numbered as its design numbers them.
    enum class WalkState : DWORD {
        Start = 0,         // first entry of every analyse operation
        Spaced = 1,        // spacing past the label or an object has ended
        LabelRead = 2,     // the label block has been read
        MetadataRead = 3,  // an object's metadata block has been read
    };

    CDivaWalk(CDivaFileSystem& fileSystem, CDivaFileSystemOperation& op, CDivaGetOperationContext& context)
        : m_fs(fileSystem), m_op(op), m_context(context), m_volume(*op.GetVolume()), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

private:
    Next Step();
    Next LabelRead();
    Next MetadataRead();

    // The parts of the walk step.
    Next SpacePastObject();
    Next ReadNextObject();
    Next Misplaced();

    const CVolumeID& VolumeID() const { return m_fs.GetVolumeID(); }

    CDivaFileSystem& m_fs;
    CDivaFileSystemOperation& m_op;
    CDivaGetOperationContext& m_context;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CDivaFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    const auto entry = EnterAnalysis<CDivaGetOperationContext>(*this, op, kSourceUnit, LaterStates::NoMedium);
    if (!entry.context)
        return entry.status;
    return EndState(op, CDivaWalk(*this, op, *entry.context).Enter());
}

Next CDivaWalk::Enter()
{
    switch (static_cast<WalkState>(m_op.GetState())) {
    case WalkState::Start:
    case WalkState::Spaced:
        return Step();
    case WalkState::LabelRead:
        return LabelRead();
    case WalkState::MetadataRead:
        return MetadataRead();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

// Moves the walk on: reads the label of a new walk, spaces past the object entered
// last, and reads the next object's metadata block where the spacing ended, or ends
// the walk at the end of the tape. Every failure here is answered without completing.
Next CDivaWalk::Step()
{
    const CStatus status = m_fs.CheckBlockSize(kSourceUnit, __LINE__);
    if (status.IsFailure())
        return Return(status);
    if (m_context.m_metadataFailure.IsFailure())
        return Return(m_context.m_metadataFailure);
    if (m_context.m_position == 0)
        return m_fs.ReadBlockInto(m_op, 0, WalkState::LabelRead, QZ_SITE);
    if (m_context.CurrentMetadataBlock() != 0)
        return SpacePastObject();
    if (m_context.m_position == m_context.m_expectedPosition)
        return ReadNextObject();
    return Misplaced();
}

// Past the object entered last: its filemark, data and two filemarks.
Next CDivaWalk::SpacePastObject()
{
    const ULONGLONG metadataBlock = m_context.CurrentMetadataBlock();
    const ULONGLONG expected = metadataBlock + m_fs.DataBlocks(m_context.m_size) + 4;
    m_context.m_expectedPosition = expected;
    const ULONGLONG start = m_op.SpacingFlag ? m_context.m_position + 1 : expected - 2;
    const DWORD marks = m_op.SpacingFlag ? 3 : 2;
    const Next next = StartStep(
        m_op, m_volume.SpaceMarksOperation(&m_op, m_replica, 1, start, marks, &m_context.m_position), WalkState::Spaced);
    m_context.m_previousMetadataBlock = metadataBlock;
    m_context.SetCurrentMetadataBlock(0);
    return next;
}

// The spacing ended where it should: the next object's metadata block, or the end.
Next CDivaWalk::ReadNextObject()
{
    if (m_context.IsAtEnd()) {
        qzfs::DescribeNothing(m_context.GetItem());
        return Complete(CStatus());
    }
    const ULONGLONG position = m_context.m_position;
    m_context.SetCurrentMetadataBlock(position);
    m_context.m_expectedPosition = 0;
    return m_fs.ReadBlockInto(m_op, position, WalkState::MetadataRead, QZ_SITE);
}

Next CDivaWalk::Misplaced()
{
    if (m_context.m_previousMetadataBlock != 0)
        return Return(CErrorGenFileSystem(QZ_SITE, diva::kCodeObjectMisplaced, VolumeID(), Decimal(m_context.m_size),
                                          m_context.m_name, Decimal(m_context.m_previousMetadataBlock),
                                          Decimal(m_context.m_expectedPosition), Decimal(m_context.m_position)));
    return Return(CErrorGenFileSystem(QZ_SITE, diva::kCodeNotDiva, VolumeID()));
}

// The label block has been read: it goes into the catalogue's identity slot of the
// replica, and the walk spaces over the filemark after it.
Next CDivaWalk::LabelRead()
{
    m_context.m_position += 1;
    if (m_op.m_bytesRead > diva::kMaxLabel)
        return Return(CErrorGenFileSystem(QZ_SITE, diva::kCodeNotDiva, VolumeID()));
    if (m_op.Catalogue) {
        CStatus status = KeepLabel(m_op);
        // A replica without a slot (16 or more) writes nothing.
        if (status.IsSuccess())
            status = m_op.m_label.WriteSlot(*m_op.Catalogue, m_replica, QZ_SITE);
        if (status.IsFailure())
            return Return(status);
    }
    m_context.m_expectedPosition = m_context.m_position + 1;
    return StartStep(m_op,
                     m_volume.SpaceMarksOperation(&m_op, m_replica, 1, m_context.m_position, 1, &m_context.m_position),
                     WalkState::Spaced);
}

// A metadata block has been read: the object it describes is entered.
Next CDivaWalk::MetadataRead()
{
    // Nothing of the object entered before stays: a failure below leaves no size or
    // name of another object behind.
    m_context.m_size = 0;
    m_context.m_name.Empty();
    DivaObjectMetadata object;
    CStatus status = ReadObjectFromBuffer(m_op, VolumeID(), object);
    m_context.m_name = object.name;
    m_context.m_size = object.size;
    if (status.IsFailure()) {
        m_context.m_metadataFailure = status;
        return Complete(status);
    }
    CDivaFragment fragment(object.name, object.size, m_context.CurrentMetadataBlock(), object.fileTime);
    status = m_fs.AnalyseForeignFile(&fragment, m_op.Catalogue, m_fs.m_blockSize, 1, 0, nullptr, false);
    if (status.IsSuccess())
        status = m_context.GetItem().CreateFromArchiveFileFragment(m_fs.m_pSystem, &fragment, &m_fs);
    return Complete(status);
}
