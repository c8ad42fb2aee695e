// Recognising a DIVA tape and giving it its identity, and the analysis walk that
// enters every object into the catalogue.

#include <cstring>

#include "DivaFileSystem.h"
#include "VolumeIdentity.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "DivaOps";

namespace {

// The recogniser's states.
enum RecogniseState : DWORD {
    kReadLabel = 0,           // find the medium, read block 0
    kLabelRead = 1,           // keep the label, read the mark after it
    kMarkAfterLabelRead = 2,  // read the first object's metadata block
    kFirstMetadataRead = 3,   // parse it, find the volume number, commit
    kLastBlockFound = 4,      // update the volume's state
};

// The analyser's states.
enum WalkState : DWORD {
    kWalkStart = 0,     // first entry of every analyse operation
    kSpaced = 1,        // spacing past the label or an object has ended
    kWalkLabelRead = 2,
    kMetadataRead = 3,
};

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

}  // namespace

// Recognition

CStatus CDivaFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    RecogniserOutcome outcome = RecogniserOutcome::Continue;
    const CStatus answer = Recognise(op, outcome);
    return EndRecognition(*this, op, answer, outcome, Recogniser());
}

CStatus CDivaFileSystem::Recognise(CDivaFileSystemOperation& op, RecogniserOutcome& outcome)
{
    const DWORD replica = op.GetReplicaIndex();
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(replica) : CSet<CMedium, 1>::pointer();
    const DWORD state = op.GetState();
    if (state == kReadLabel)
        SetRecognised(replica, false);
    else if (op.m_stepStatus.IsFailure())
        return CStatus();  // a failed step goes straight to the ending
    if (!medium)
        return RecogniserNoMedium(*this, replica, QZ_SITE);
    auto notDiva = [&medium](int line) {
        return CErrorGenMessage(CSourceSite{kSourceUnit, line}, diva::kCodeNotDiva, medium->GetName());
    };
    auto readBlock = [&](DWORD nextState) {
        const DWORD bytes = op.m_maximumBlockSize;
        op.m_bytesRead = 0;
        op.NextState(volume->ReadBlocksOperation(&op, bytes, replica, 1, op.m_blockPosition, 0, bytes,
                                                 op.GetBlockBuffer(), 0, false, false, nullptr, &op.m_bytesRead),
                     nextState);
        return CStatus();
    };
    switch (state) {
    case kReadLabel: {
        medium->DeallocationLock(&op);
        CStatus status = medium->GetMaximumBlockSize(op.m_maximumBlockSize);
        if (status.IsFailure())
            return status;
        if (medium->GetLoaded() != 1)
            return notDiva(__LINE__);
        CStatus typeStatus;
        if (!IsRecognisableMedium(*medium, outcome, typeStatus, QZ_SITE))
            return typeStatus;
        m_blockSize = diva::kDataBlockSize;
        const DWORD longest = op.m_maximumBlockSize;
        auto* buffer = qzfs::NewNoThrow<CBlockBuffer>(m_pSystem, longest, longest, longest, nullptr);
        if (!buffer)
            return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
        op.SetBlockBuffer(buffer);
        status = medium->SetPhysicalBlockSize(0);
        if (status.IsSuccess())
            status = buffer->AppendMemory(longest, nullptr);
        if (status.IsFailure())
            return status;
        return readBlock(kLabelRead);
    }
    case kLabelRead: {
        if (op.m_bytesRead > diva::kMaxLabel)
            return notDiva(__LINE__);
        CStatus status = KeepLabel(op);
        if (status.IsFailure())
            return status;
        op.m_blockPosition += 1;
        op.NextState(volume->ReadMarkOperation(&op, replica, 1, op.m_blockPosition), kMarkAfterLabelRead);
        return CStatus();
    }
    case kMarkAfterLabelRead:
        if (medium->GetAtMark() != 1)
            return notDiva(__LINE__);
        op.m_blockPosition += 1;
        return readBlock(kFirstMetadataRead);
    case kFirstMetadataRead:
        return RecogniseFirstObject(op, *volume, *medium);
    case kLastBlockFound:
        medium->m_recognitionIndicator[1] = 1;
        medium->m_recognitionIndicator[0] = 0;
        outcome = RecogniserOutcome::Recognised;
        return volume->ConditionallyUpdateState(CVolume::CState::Recognised, false);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

// The first object's metadata block must parse; the label then gives the tape its
// volume number and, on a medium of type 4 without a name of its own, its name.
CStatus CDivaFileSystem::RecogniseFirstObject(CDivaFileSystemOperation& op, CVolume& volume, CMedium& medium)
{
    const BYTE* data = nullptr;
    std::size_t length = 0;
    CStatus status = BytesRead(op, data, length);
    if (status.IsSuccess()) {
        CDivaMetadataParser parser;
        status = parser.Parse(GetVolumeID(), data, length);
        op.GetBlockBuffer()->ReleaseData();
    }
    if (status.IsFailure())
        return status;
    const DWORD start = identity::Hash(op.m_label, op.m_labelLength);
    status = identity::SearchVolumeNumber(
        volume, diva::kVolumeSetKind, start, op.m_label, diva::kMaxLabel,
        [this, &op, &medium] {
            if (medium.GetTypeValue() == 4 && !medium.HasUserDefinedName()) {
                const BYTE* end = static_cast<const BYTE*>(std::memchr(op.m_label, 0, op.m_labelLength));
                const std::size_t count = end ? static_cast<std::size_t>(end - op.m_label) : op.m_labelLength;
                medium.SetName(CString(
                    mfc::BytesToWide(reinterpret_cast<const char*>(op.m_label), count, CP_ACP)));
            }
            op.m_committed = true;
            SetRecognised(0, true);
        },
        QZ_SITE);
    if (status.IsFailure())
        return status;
    op.m_alert = true;
    op.NextState(volume.FindLastWrittenBlockOperation(&op, op.GetReplicaIndex(), 1), kLastBlockFound);
    return CStatus();
}

// Analysis

CStatus CDivaFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CDivaFileSystemOperation&>(*base);
    auto* context = static_cast<CDivaGetOperationContext*>(op.Context);
    if (!context)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    switch (op.GetState()) {
    case kWalkStart: {
        CStatus status;
        if (!BeginAnalysisStep(*this, op, context->m_position, status, kSourceUnit))
            return status;
        return WalkStep(op, *context);
    }
    case kSpaced:
        return WalkStep(op, *context);
    case kWalkLabelRead:
        return WalkPastLabel(op, *context);
    case kMetadataRead:
        return EnterObject(op, *context);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

// Moves the walk on: reads the label of a new walk, spaces past the object entered
// last, and reads the next object's metadata block where the spacing ended, or ends
// the walk at the end of the tape. Every failure here is answered without completing.
CStatus CDivaFileSystem::WalkStep(CDivaFileSystemOperation& op, CDivaGetOperationContext& context)
{
    CStatus status = CheckBlockSize(kSourceUnit, __LINE__);
    if (status.IsFailure())
        return status;
    if (context.m_metadataFailure.IsFailure())
        return context.m_metadataFailure;
    const ULONGLONG position = context.m_position;
    const ULONGLONG metadataBlock = context.CurrentMetadataBlock();
    if (position == 0)
        return ReadBlockInto(op, 0, kWalkLabelRead, kSourceUnit, __LINE__);
    if (metadataBlock != 0) {
        // Past the object entered last: its filemark, data and two filemarks.
        const ULONGLONG expected = metadataBlock + DataBlocks(context.m_size) + 4;
        context.m_expectedPosition = expected;
        const ULONGLONG start = op.SpacingFlag ? position + 1 : expected - 2;
        const DWORD marks = op.SpacingFlag ? 3 : 2;
        op.NextState(op.GetVolume()->SpaceMarksOperation(&op, op.GetReplicaIndex(), 1, start, marks, &context.m_position),
                     kSpaced);
        context.m_previousMetadataBlock = metadataBlock;
        context.SetCurrentMetadataBlock(0);
        return CStatus();
    }
    if (position == context.m_expectedPosition) {
        if (context.IsAtEnd()) {
            CArchiveFileSystemOperation& item = context.GetItem();
            item.Opcode = 0;
            item.ClearParameters();
            op.Complete(CStatus(), 0, nullptr);
            return CStatus();
        }
        context.SetCurrentMetadataBlock(position);
        context.m_expectedPosition = 0;
        return ReadBlockInto(op, position, kMetadataRead, kSourceUnit, __LINE__);
    }
    if (context.m_previousMetadataBlock != 0)
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeObjectMisplaced, GetVolumeID(), Decimal(context.m_size),
                                   context.m_name, Decimal(context.m_previousMetadataBlock),
                                   Decimal(context.m_expectedPosition), Decimal(position));
    return CErrorGenFileSystem(QZ_SITE, diva::kCodeNotDiva, GetVolumeID());
}

// The label block has been read: it goes into the catalogue's identity slot of the
// replica, and the walk spaces over the filemark after it.
CStatus CDivaFileSystem::WalkPastLabel(CDivaFileSystemOperation& op, CDivaGetOperationContext& context)
{
    context.m_position += 1;
    if (op.m_bytesRead > diva::kMaxLabel)
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeNotDiva, GetVolumeID());
    if (op.Catalogue) {
        CStatus status = KeepLabel(op);
        if (status.IsFailure())
            return status;
        // A replica without a slot (16 or more) writes nothing.
        status = identity::WriteSlot(*op.Catalogue, op.GetReplicaIndex(), op.m_label, sizeof op.m_label, false,
                                     QZ_SITE);
        if (status.IsFailure())
            return status;
    }
    context.m_expectedPosition = context.m_position + 1;
    op.NextState(op.GetVolume()->SpaceMarksOperation(&op, op.GetReplicaIndex(), 1, context.m_position, 1,
                                                     &context.m_position),
                 kSpaced);
    return CStatus();
}

// A metadata block has been read: the object it describes is entered.
CStatus CDivaFileSystem::EnterObject(CDivaFileSystemOperation& op, CDivaGetOperationContext& context)
{
    auto complete = [&op](const CStatus& status) {
        op.Complete(status, 0, nullptr);
        return status;
    };
    // Nothing of the object entered before stays: a failure below leaves no size or
    // name of another object behind.
    context.m_size = 0;
    context.m_name.Empty();
    DivaObjectMetadata object;
    CStatus status = ReadObjectFromBuffer(op, GetVolumeID(), object);
    context.m_name = object.name;
    context.m_size = object.size;
    if (status.IsFailure()) {
        context.m_metadataFailure = status;
        return complete(status);
    }
    CDivaFragment fragment(object.name, object.size, context.CurrentMetadataBlock(), object.fileTime);
    status = AnalyseForeignFile(&fragment, op.Catalogue, m_blockSize, 1, 0, nullptr, false);
    if (status.IsSuccess())
        status = context.GetItem().CreateFromArchiveFileFragment(m_pSystem, &fragment, this);
    return complete(status);
}
