// Recognising an AXF tape by its VOL1 label and medium identifier, and the analysis
// walk that enters the files of every object into the catalogue.

#include <algorithm>
#include <limits>

#include "AXFFileSystem.h"
#include "CatExtent.h"
#include "VolumeIdentity.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "AXFOps";

namespace {

// The tape blocks of recognition: the label, its tape mark, the medium identifier and
// the tape mark after it.
constexpr ULONGLONG kLabelMarkBlock = 1;
constexpr ULONGLONG kMediumIdentifierBlock = 2;
constexpr ULONGLONG kIdentifierMarkBlock = 3;
constexpr ULONGLONG kFirstObjectBlock = 4;

// Analysis states.
enum WalkState : DWORD {
    kStepStart = 0,
    kMediumIdentifierRead = 1,
    kObjectHeaderRead = 2,
    kObjectFooterRead = 3,
    kFragmentFooterRead = 4,
    kScanRead = 5,
    kTapeEndProbed = 6,
};

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

ULONGLONG SaturatingProduct(ULONGLONG a, ULONGLONG b)
{
    ULONGLONG product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<ULONGLONG>::max() : product;
}

// True when a file's data, `blocks` blocks from `start`, lies within [first, end).
bool LiesWithin(ULONGLONG start, ULONGLONG blocks, ULONGLONG first, ULONGLONG end)
{
    ULONGLONG last = 0;
    return start >= first && !__builtin_add_overflow(start, blocks, &last) && last <= end;
}

}  // namespace

// The recovery scan goes on over these failures; any other failure is the drive's.
bool axf::IsStructureFailure(const CStatus& status)
{
    const CError* error = status.GetError();
    if (!error || status.IsSuccess())
        return true;
    if (error->kind == CError::Kind::HResult)
        return true;
    if (error->kind != CError::Kind::Message)
        return false;
    const DWORD code = error->code;
    return code == qz::kCodeTapeMark || code == qz::kCodeBadBlockLength || code == qz::kCodeUnexpectedState ||
           (code >= 0xC00013B0 && code <= 0xC00013BF) || (code >= 0xC00037DC && code <= 0xC00037EF) ||
           code == axf::kCodeMisplacedElement || (code >= 0xC00075F8 && code <= 0xC00075FD);
}

// Recognition

// The step before read a tape mark, as the layout wants one there.
CStatus CAXFFileSystem::ExpectTapeMark(CMedium& medium)
{
    if (medium.GetAtMark() != 1)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, medium.GetName());
    return CStatus();
}

CStatus CAXFFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    RecogniserOutcome outcome = RecogniserOutcome::Continue;
    const CStatus answer = Recognise(op, outcome);
    return EndRecognition(*this, op, answer, outcome, Recogniser());
}

CStatus CAXFFileSystem::Recognise(Op& op, RecogniserOutcome& outcome)
{
    const DWORD replica = op.GetReplicaIndex();
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(replica) : CSet<CMedium, 1>::pointer();
    if (op.GetState() != 0 && !medium)
        return RecogniserNoMedium(*this, replica, QZ_SITE);
    CStatus status;
    switch (op.GetState()) {
    case 0:
        SetRecognised(replica, false);
        if (!medium)
            return RecogniserNoMedium(*this, replica, QZ_SITE);
        medium->DeallocationLock(&op);
        status = medium->GetMaximumBlockSize(op.m_maximumBlockSize);
        if (status.IsFailure())
            return status;
        if (medium->GetLoaded() != 1)
            return CErrorGenMessage(QZ_SITE, axf::kCodeNotLoaded, medium->GetName());
        op.m_alert = true;
        op.NextState(volume->GetBlockSizeOperation(&op, replica, 1), 1);
        return CStatus();
    case 1: {
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        op.m_alert = false;
        if (!IsRecognisableMedium(*medium, outcome, status, QZ_SITE))
            return status;
        if (medium->GetBlockSize() != CANSIHeader::kSize)
            return CErrorGenMessage(QZ_SITE, axf::kCodeNotLoaded, medium->GetName());
        medium->SetPhysicalBlockSize(0);
        CBlockBuffer* buffer = op.GetBlockBuffer();
        if (!buffer) {
            buffer = qzfs::NewNoThrow<CBlockBuffer>(m_pSystem, static_cast<DWORD>(CANSIHeader::kSize),
                                                    op.m_maximumBlockSize, op.m_maximumBlockSize, nullptr);
            if (!buffer)
                return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
            op.SetBlockBuffer(buffer);
        }
        buffer->Clear();
        status = buffer->Append(op.m_ansiHeader.m_label, static_cast<DWORD>(CANSIHeader::kSize), nullptr);
        if (status.IsFailure())
            return status;
        op.NextState(volume->ReadBlocksOperation(&op, 80, replica, 1, 0, 0, 80, buffer, 0, false, false, nullptr,
                                                 nullptr),
                     2);
        return CStatus();
    }
    case 2:
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        if (!op.m_ansiHeader.IsVolumeLabel())
            return CErrorGenMessage(QZ_SITE, axf::kCodeNotLoaded, medium->GetName());
        if (!op.m_ansiHeader.IsImplementation("AXF") || !op.m_ansiHeader.IsAccessible() ||
            !op.m_ansiHeader.IsVersion4())
            return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, medium->GetName());
        op.NextState(volume->ReadMarkOperation(&op, replica, 1, kLabelMarkBlock), 3);
        return CStatus();
    case 3:
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        status = ExpectTapeMark(*medium);
        if (status.IsSuccess())
            ReadStructure(op, kMediumIdentifierBlock, 4);
        return status;
    case 4:
        op.m_alert = true;
        if (op.m_stepStatus.IsFailure()) {
            // Block 2 was read, and what it begins with is not a medium identifier:
            // the tape is of another kind (the other AXF layout among them). A read
            // that brought nothing of block 2 (a tape mark, a damaged record) is a
            // failure of this tape, and alerts the medium.
            const CString label = op.m_document.GetLabel();
            if (!op.m_document.IdentifierHandler && op.m_document.GetBlocksRead() > 0 &&
                !axf::IsLabel(label, axf::kMediumIdentifier))
                op.m_stepStatus = axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, medium.get(),
                                                      kMediumIdentifierBlock, label);
            return CStatus();
        }
        status = IdentifyMedium(op, *volume, *medium);
        if (status.IsFailure())
            return status;
        op.NextState(volume->ReadMarkOperation(&op, replica, 1, kIdentifierMarkBlock), 5);
        return CStatus();
    case 5:
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        status = ExpectTapeMark(*medium);
        if (status.IsFailure())
            return status;
        op.m_committed = true;
        SetRecognised(0, true);
        op.NextState(volume->FindLastWrittenBlockOperation(&op, replica, 1), 6);
        return CStatus();
    case 6:
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        medium->m_recognitionIndicator[1] = 1;
        medium->m_recognitionIndicator[0] = 0;
        outcome = RecogniserOutcome::Recognised;
        return volume->ConditionallyUpdateState(CVolume::CState::Recognised, false);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

// The medium identifier just read: the block size, the identity and the volume ID.
CStatus CAXFFileSystem::IdentifyMedium(Op& op, CVolume& volume, CMedium& medium)
{
    const CString label = op.m_document.GetLabel();
    const CAXFMediumIdentifierHandler* identifier = op.m_document.IdentifierHandler;
    if (!axf::IsLabel(label, axf::kMediumIdentifier) || !identifier)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotMediumIdentifier, medium.GetName(),
                                Decimal(kMediumIdentifierBlock), label);
    // Every structure and file position is counted in these blocks: they must be
    // blocks this medium holds.
    if (identifier->BlockSize == 0 || identifier->BlockSize > op.m_maximumBlockSize)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, medium.GetName());
    m_blockSize = identifier->BlockSize;
    // An empty identity would match any catalogue.
    op.m_identity = axf::IdentityOf(identifier->UUID);
    if (op.m_identity.empty() || op.m_identity.size() > identity::kSlotSize)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, medium.GetName());
    const auto* bytes = reinterpret_cast<const BYTE*>(op.m_identity.data());
    DWORD number = static_cast<DWORD>(axf::FileTimeToSeconds(identifier->PreparedTime));
    if (number == 0)
        number = identity::Hash(bytes, op.m_identity.size());
    return identity::SearchVolumeNumber(volume, axf::kVolumeSetKind, number, bytes, op.m_identity.size(), nullptr,
                                        QZ_SITE);
}

// Analysis

void CAXFFileSystem::ReadStructure(Op& op, ULONGLONG block, DWORD nextState)
{
    op.NextState(op.GetVolume()->ReadXMLOperation(&op, op.GetReplicaIndex(), 1, block, &op.m_document,
                                                  &op.m_document, false),
                 nextState);
}

void CAXFFileSystem::SkippedRegion(Walk& walk, ULONGLONG start, ULONGLONG bytes)
{
    CArchiveFileSystemOperation& item = walk.GetItem();
    item.Opcode = qz::kOpcodeRegionItem;
    item.ClearParameters();
    item.SubCode = qz::kSubCodeSkippedRegion;
    item.StartBlock = start;
    item.ByteCount = bytes;
    item.SequenceNumber = ++walk.m_itemCounter;
    walk.SetBlocksDone(start);
}

CStatus CAXFFileSystem::Finish(Op& op, const CStatus& status)
{
    if (status.IsSuccess())
        op.Complete(status, 0, nullptr);
    return status;
}

void CAXFFileSystem::LogEvent(DWORD code, std::initializer_list<CString> texts)
{
    const std::vector<CString> all(texts);
    CEventLog::LogMessage(code, static_cast<DWORD>(all.size()), all.data());
}

CStatus CAXFFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    auto* walk = static_cast<Walk*>(op.Context);
    if (!walk)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    CStatus status;
    CMedium* medium = nullptr;
    if (op.GetState() == kStepStart) {
        medium = BeginAnalysisStep(*this, op, walk->m_position, status, kSourceUnit);
        if (!medium)
            return status;
        // What the last step described is entered already: a step that finds
        // nothing to enter leaves the item cleared.
        walk->GetItem().Opcode = 0;
        walk->GetItem().ClearParameters();
    } else {
        CSet<CMedium, 1>::pointer handle = op.GetVolume()->GetReplica(op.GetReplicaIndex());
        if (!handle) {
            CString r;
            r.Format(u"%d", op.GetReplicaIndex());
            return CErrorGenMessage(QZ_SITE, qz::kCodeNoMedium, op.GetVolume()->GetIDAsString(), r);
        }
        medium = handle.get();
    }
    return Analyse(op, *walk, *medium);
}

CStatus CAXFFileSystem::Analyse(Op& op, Walk& walk, CMedium& medium)
{
    switch (op.GetState()) {
    case kStepStart:
        return StartStep(op, walk, medium);
    case kTapeEndProbed: {
        // A tape mark right after the last object is not part of the walk.
        const ULONGLONG end = *medium.GetEndBlockPointer();
        walk.m_lastBlock = op.m_stepStatus.IsSuccess() && medium.GetAtMark() == 1 && end > 0 ? end - 1 : end;
        op.m_stepStatus.Reset();
        ReadStructure(op, kMediumIdentifierBlock, kMediumIdentifierRead);
        return CStatus();
    }
    case kMediumIdentifierRead:
        return MediumIdentifierRead(op, walk, medium);
    case kObjectHeaderRead:
        return ObjectHeaderRead(op, walk, medium);
    case kObjectFooterRead:
        return ObjectFooterRead(op, walk);
    case kFragmentFooterRead:
        return FragmentFooterRead(op, walk, medium);
    case kScanRead:
        return ScanRead(op, walk);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

CStatus CAXFFileSystem::StartStep(Op& op, Walk& walk, CMedium& medium)
{
    if (walk.m_position == 0) {
        // The first step looks at the block before the end first.
        const ULONGLONG end = *medium.GetEndBlockPointer();
        op.NextState(op.GetVolume()->ReadMarkOperation(&op, op.GetReplicaIndex(), 1, end > 0 ? end - 1 : 0),
                     kTapeEndProbed);
        return CStatus();
    }
    if (!walk.m_fragments.empty()) {
        auto first = walk.m_fragments.begin();
        walk.SetBlocksDone(first->first);
        CStatus status = walk.GetItem().CreateFromArchiveFileFragment(m_pSystem, &first->second, this);
        walk.m_fragments.erase(first);
        op.Complete(status, 0, nullptr);
        return status;
    }
    if (walk.m_pendingRegionStart != 0) {
        const ULONGLONG start = walk.m_pendingRegionStart;
        SkippedRegion(walk, start, SaturatingProduct(walk.m_blockSize, walk.m_position - start));
        walk.m_objectHeaderBlock = 0;
        walk.m_pendingRegionStart = 0;
        return Finish(op, CStatus());
    }
    ReadStructure(op, walk.m_position, kObjectHeaderRead);
    return CStatus();
}

CStatus CAXFFileSystem::MediumIdentifierRead(Op& op, Walk& walk, CMedium& medium)
{
    const CString label = op.m_document.GetLabel();
    const CAXFMediumIdentifierHandler* identifier = op.m_document.IdentifierHandler;
    if (op.m_stepStatus.IsFailure() || !axf::IsLabel(label, axf::kMediumIdentifier) || !identifier)
        return axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, &medium, kMediumIdentifierBlock, label);
    const std::string tapeIdentity = axf::IdentityOf(identifier->UUID);
    if (tapeIdentity.empty() || tapeIdentity.size() > identity::kSlotSize)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, medium.GetName());
    if (walk.m_blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    if (op.Catalogue) {
        CStatus status = identity::WriteSlot(*op.Catalogue, op.GetReplicaIndex(),
                                             reinterpret_cast<const BYTE*>(tapeIdentity.data()), tapeIdentity.size(),
                                             true, QZ_SITE);
        if (status.IsFailure())
            return status;
    }
    walk.m_position = kFirstObjectBlock;
    if (walk.m_position >= walk.GetBlocksTotal())
        return Finish(op, CStatus());  // a tape without objects
    ReadStructure(op, walk.m_position, kObjectHeaderRead);
    return CStatus();
}

CStatus CAXFFileSystem::ObjectHeaderRead(Op& op, Walk& walk, CMedium& medium)
{
    const CString label = op.m_document.GetLabel();
    const CAXFObjectHandler* header = op.m_document.ObjectHandler;
    if (op.m_stepStatus.IsFailure() || !axf::IsLabel(label, axf::kObjectHeader) || !header) {
        if (op.m_stepStatus.IsFailure() && axf::IsLabel(label, axf::kObjectHeader)) {
            // A header framed in blocks that cannot be read (none, or longer than
            // any record) is a damaged object whose files are unknown.
            if (op.m_stepStatus.GetInternalErrorCode() == axf::kCodeBadBlockSize) {
                op.m_stepStatus.Reset();
                walk.m_objectHeaderBlock = walk.m_position;
                walk.m_headerBlocks = 1;
                walk.m_files.clear();
                return Recover(op, walk, axf::kCodeHeaderBlockSize);
            }
            // Any other header that was recognised but could not be read says why itself.
            return op.m_stepStatus;
        }
        return axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, &medium, walk.m_position, label);
    }
    const ULONGLONG h = walk.m_position;
    const ULONGLONG bc = op.m_document.Container->GetBlockSize();
    walk.m_objectHeaderBlock = h;
    walk.m_headerBlocks = op.m_document.GetBlocksRead() + 1;
    walk.m_files = header->FileTree.Files;
    if (bc == 0 || bc != walk.m_blockSize)
        return Recover(op, walk, axf::kCodeHeaderBlockSize);

    // Where the object footer stands: after the header, and each file's data
    // followed by one block. A sum past what a block number holds is past the end.
    ULONGLONG footer = h;
    bool past = __builtin_add_overflow(footer, walk.m_headerBlocks, &footer);
    for (const CAXFFileHandler& file : walk.m_files)
        past = past || __builtin_add_overflow(footer, axf::BlocksOf(file.Size, bc) + 1, &footer);
    const ULONGLONG last = walk.GetBlocksTotal();
    if (!past && footer < last) {
        walk.m_position = footer;
        ReadStructure(op, footer, kObjectFooterRead);
    } else {
        // The object goes on on another tape: its fragment footer ends this one.
        walk.m_position = last > 0 ? last - 1 : 0;
        ReadStructure(op, walk.m_position, kFragmentFooterRead);
    }
    return CStatus();
}

CStatus CAXFFileSystem::ObjectFooterRead(Op& op, Walk& walk)
{
    const CAXFObjectHandler* footer = op.m_document.ObjectHandler;
    if (op.m_stepStatus.IsFailure() || !axf::IsLabel(op.m_document.GetLabel(), axf::kObjectFooter) || !footer) {
        op.m_stepStatus.Reset();
        return Recover(op, walk, axf::kCodeNoFooter);
    }
    const std::vector<CAXFFileHandler>& files = footer->FileTree.Files;
    if (files.size() != walk.m_files.size())
        return Recover(op, walk, axf::kCodeFooterDisagrees);
    const ULONGLONG h = walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + walk.m_headerBlocks;
    const ULONGLONG footerBlock = walk.m_position;
    const CString volumeID = GetVolumeID().ToString();
    bool consistent = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CAXFFileHandler& inHeader = walk.m_files[i];
        const CAXFFileHandler& inFooter = files[i];
        if (inHeader.Name != inFooter.Name) {
            consistent = false;
            continue;
        }
        if (inHeader.Size != inFooter.Size)
            LogEvent(axf::kMessageSizeDiffers, {volumeID, inFooter.Name, Decimal(h + inFooter.Position),
                                                      Decimal(inHeader.Size), Decimal(inFooter.Size)});
    }
    if (!consistent)
        return Recover(op, walk, axf::kCodeFooterDisagrees);
    // The footer's places must lie in the object's data, as the header laid it out.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CAXFFileHandler& file = files[i];
        const ULONGLONG blocks = axf::BlocksOf(file.Size, walk.m_blockSize);
        if (!LiesWithin(h + file.Position, blocks, dataStart, footerBlock) ||
            blocks != axf::BlocksOf(walk.m_files[i].Size, walk.m_blockSize)) {
            LogEvent(axf::kMessageFooterMisplaces,
                           {volumeID, file.Name, Decimal(h + file.Position), Decimal(file.Size)});
            return Recover(op, walk, axf::kCodeFooterDisagrees);
        }
    }

    walk.m_pendingRegionStart = footerBlock;
    const ULONGLONG footerBlocks = op.m_document.GetBlocksRead();
    m_lastObjectIndex = static_cast<DWORD>(footer->ObjectIndexPosition);
    CStatus status;
    for (const CAXFFileHandler& file : files) {
        CAXFFragment fragment(file.Name, file.Size, h + file.Position,
                              file.CreationTime != 0 ? file.CreationTime : footer->CreationTime,
                              file.LastModifiedTime);
        status = EnterFile(op, walk, fragment);
        if (status.IsFailure())
            break;
    }
    walk.m_position += footerBlocks;
    SkippedRegion(walk, h, SaturatingProduct(walk.m_blockSize, walk.m_headerBlocks));
    op.Complete(status, 0, nullptr);
    return status;
}

// Enters a file and keeps its fragment for a file item (the first of a start block).
CStatus CAXFFileSystem::EnterFile(Op& op, Walk& walk, CAXFFragment& fragment)
{
    CStatus status = AnalyseForeignFile(&fragment, op.Catalogue, m_blockSize, 1, 0, nullptr, false);
    if (status.IsSuccess())
        walk.m_fragments.emplace(fragment.m_startBlock, fragment);
    return status;
}

CStatus CAXFFileSystem::AppendExtent(Op& op, ULONGLONG start, const CString& name, ULONGLONG blocks,
                                     const CAXFFragment& keys)
{
    if (!op.Catalogue)
        return CStatus();
    try {
        CCatExtent extent(start, CString(u"0/") + name,
                          static_cast<DWORD>(std::min<ULONGLONG>(blocks, std::numeric_limits<DWORD>::max())),
                          keys.m_keyA, keys.m_keyB, keys.m_keyC);
        return CErrorNumber::OsError(QZ_SITE, op.Catalogue->Append(extent));
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
}

CStatus CAXFFileSystem::FragmentFooterRead(Op& op, Walk& walk, CMedium& medium)
{
    const CString label = op.m_document.GetLabel();
    const CAXFObjectFragmentHandler* fragmentFooter = op.m_document.FragmentHandler;
    // A drive failure there (a damaged image that ends before the object's footer) is
    // no fragment footer: the object's files whole before it are recovered.
    if (!axf::IsStructureFailure(op.m_stepStatus)) {
        op.m_stepStatus.Reset();
        return Recover(op, walk, axf::kCodeNoFooter);
    }
    if (op.m_stepStatus.IsFailure() || !axf::IsLabel(label, axf::kFragmentFooter) || !fragmentFooter)
        return axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, &medium, walk.m_position, label);
    const ULONGLONG footerBlock = walk.m_position;
    walk.m_pendingRegionStart = footerBlock;
    walk.m_position += op.m_document.GetBlocksRead();
    m_lastObjectIndex = static_cast<DWORD>(fragmentFooter->PreviousObjectIndexPosition);

    const ULONGLONG h = walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + walk.m_headerBlocks;
    const ULONGLONG b = walk.m_blockSize;
    // The spanned file, by its path, else by its index.
    auto spanned = std::find_if(walk.m_files.begin(), walk.m_files.end(), [&](const CAXFFileHandler& file) {
        return !fragmentFooter->FilePath.IsEmpty() && file.Name == fragmentFooter->FilePath;
    });
    if (spanned == walk.m_files.end())
        spanned = std::find_if(walk.m_files.begin(), walk.m_files.end(), [&](const CAXFFileHandler& file) {
            return file.Index == fragmentFooter->SpannedFileIndex;
        });

    // The files wholly on this tape.
    CStatus status;
    for (auto it = walk.m_files.begin(); it != walk.m_files.end() && status.IsSuccess(); ++it) {
        if (it == spanned || !LiesWithin(h + it->Position, axf::BlocksOf(it->Size, b), dataStart, footerBlock))
            continue;
        CAXFFragment fragment(it->Name, it->Size, h + it->Position, it->CreationTime, it->LastModifiedTime);
        status = EnterFile(op, walk, fragment);
    }
    // The part of the spanned file that this tape holds: the file is entered with its
    // size and an extent of that part, so that it is known to go on on another tape.
    // A part that holds nothing, or all the header says the file holds, does not fit
    // a file that goes on.
    const CString volumeID = GetVolumeID().ToString();
    const ULONGLONG part = fragmentFooter->SpannedFileOffset;
    if (status.IsSuccess()) {
        const ULONGLONG start = spanned != walk.m_files.end() ? h + spanned->Position : 0;
        const ULONGLONG blocks = axf::BlocksOf(part, b);
        if (spanned == walk.m_files.end() || part == 0 || part >= spanned->Size ||
            !LiesWithin(start, blocks, dataStart, footerBlock)) {
            LogEvent(axf::kMessageNotEntered, {volumeID, fragmentFooter->FilePath, Decimal(h)});
        } else {
            CAXFFragment fragment(spanned->Name, spanned->Size, start, 0, 0);
            fragment.m_bytesHere = part;
            status = EnterFile(op, walk, fragment);
            if (status.IsSuccess()) {
                LogEvent(axf::kMessageSpannedFile, {volumeID, spanned->Name, Decimal(start)});
                status = AppendExtent(op, start, spanned->Name, blocks, fragment);
            }
        }
    }
    ULONGLONG bytes = SaturatingProduct(b, walk.m_headerBlocks);
    bytes = bytes > std::numeric_limits<ULONGLONG>::max() - part ? std::numeric_limits<ULONGLONG>::max() : bytes + part;
    SkippedRegion(walk, h, bytes);
    op.Complete(status, 0, nullptr);
    return status;
}

// Recovery after a damaged object: the message names the object's header block and
// the block the walk stands at (where the footer was expected, or the header that
// could not be read); the search for the next object header starts after the header.
CStatus CAXFFileSystem::Recover(Op& op, Walk& walk, DWORD code)
{
    const ULONGLONG h = walk.m_objectHeaderBlock;
    LogEvent(code, {GetVolumeID().ToString(), Decimal(h), Decimal(walk.m_position)});
    walk.m_position = h + 1;
    if (walk.m_position >= walk.GetBlocksTotal())
        return Finish(op, EnterRecoveredFiles(op, walk));
    ReadStructure(op, walk.m_position, kScanRead);
    return CStatus();
}

CStatus CAXFFileSystem::ScanRead(Op& op, Walk& walk)
{
    const bool header = op.m_stepStatus.IsSuccess() && axf::IsLabel(op.m_document.GetLabel(), axf::kObjectHeader);
    if (!header) {
        // A drive failure stops the scan where it is.
        if (!axf::IsStructureFailure(op.m_stepStatus)) {
            const CStatus failure = op.m_stepStatus;
            const CStatus status = EnterRecoveredFiles(op, walk);
            return status.IsFailure() ? status : failure;
        }
        op.m_stepStatus.Reset();
        if (walk.m_position + 1 < walk.GetBlocksTotal()) {
            ++walk.m_position;
            ReadStructure(op, walk.m_position, kScanRead);
            return CStatus();
        }
        walk.m_position = walk.GetBlocksTotal();
    }
    // The next step reads the header found here (or finds the walk at its end).
    return Finish(op, EnterRecoveredFiles(op, walk));
}

// True when the header's file positions follow from its sizes, as the object's
// layout lays the files out: only then does the header describe the object's data.
bool CAXFFileSystem::HeaderLaysOutItsFiles(const Walk& walk) const
{
    if (walk.m_blockSize == 0)
        return false;
    ULONGLONG expected = walk.m_headerBlocks;
    for (const CAXFFileHandler& file : walk.m_files) {
        if (file.Position != expected)
            return false;
        if (__builtin_add_overflow(expected, axf::BlocksOf(file.Size, walk.m_blockSize) + 1, &expected))
            return false;
    }
    return true;
}

// The files of a damaged object whose data lies whole between its header and where
// the scan stopped, each with one extent over that region.
CStatus CAXFFileSystem::EnterRecoveredFiles(Op& op, Walk& walk)
{
    const ULONGLONG h = walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + walk.m_headerBlocks;
    const ULONGLONG end = walk.m_position;
    const ULONGLONG regionBlocks = end > dataStart ? end - dataStart : 0;
    const CString volumeID = GetVolumeID().ToString();
    const bool laidOut = HeaderLaysOutItsFiles(walk);
    CStatus status;
    for (const CAXFFileHandler& file : walk.m_files) {
        const ULONGLONG start = h + file.Position;
        if (!laidOut || !LiesWithin(start, axf::BlocksOf(file.Size, walk.m_blockSize), dataStart, end)) {
            LogEvent(axf::kMessageNotEntered, {volumeID, file.Name, Decimal(h)});
            continue;
        }
        CAXFFragment fragment(file.Name, file.Size, start, file.CreationTime, file.LastModifiedTime);
        status = AnalyseForeignFile(&fragment, op.Catalogue, m_blockSize, 1, 0, nullptr, false);
        if (status.IsFailure())
            break;
        LogEvent(axf::kMessageRecoveredFile,
                       {volumeID, file.Name, Decimal(file.Size), Decimal(dataStart), Decimal(regionBlocks)});
        status = AppendExtent(op, dataStart, file.Name, regionBlocks, fragment);
        if (status.IsFailure())
            break;
    }
    SkippedRegion(walk, h, SaturatingProduct(end > h ? end - h : 0, walk.m_blockSize));
    return status;
}
