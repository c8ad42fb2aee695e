// Recognising an AXF tape by its VOL1 label and medium identifier, and the analysis
// walk that enters the files of every object into the catalogue.
//
// Recognition (RecogniseVolume). A failed step goes to the ending before a state's
// function runs; the failed read of the medium identifier is first restated as the
// tape's failure or another kind of tape (RestateIdentifierFailure).
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 BlockSizeKnown       the medium's block size is known          2; not recognised
//    2 LabelRead            block 0 (the VOL1 label) was read         3
//    3 LabelMarkRead        the mark read after the label has ended   4
//    4 IdentifierRead       the medium identifier was read            5
//    5 IdentifierMarkRead   the mark read after it has ended          6
//    6 LastBlockFound       the last written block is known           recognised
//
// The analysis walk (AnalyseVolume): one operation per item, each from state 0.
//   state                   what has just happened                    next
//    0 Start                each operation's first entry              6, 2; complete
//    1 IdentifierRead       the medium identifier was read            2; complete
//    2 ObjectHeaderRead     a structure where a header belongs read   3, 4, 5
//    3 ObjectFooterRead     the structure after the data was read     5; complete
//    4 FragmentFooterRead   the structure at the tape's end was read  complete
//    5 ScanRead             a block of the recovery scan was read     5; complete
//    6 TapeEndProbed        the mark read before the end has ended    1

#include <algorithm>
#include <limits>

#include "AXFFileSystem.h"
#include "CatExtent.h"
#include "DecimalText.h"
#include "ItemDescriptions.h"
#include "RecordKeys.h"
#include "VolumeIdentity.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "AXFOps";

using qzfs::Decimal;

namespace {

// The tape blocks of recognition: the label, its tape mark, the medium identifier and
// the tape mark after it.
constexpr ULONGLONG kLabelMarkBlock = 1;
constexpr ULONGLONG kMediumIdentifierBlock = 2;
constexpr ULONGLONG kIdentifierMarkBlock = 3;
constexpr ULONGLONG kFirstObjectBlock = 4;

ULONGLONG SaturatingProduct(ULONGLONG a, ULONGLONG b)
{
    ULONGLONG product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<ULONGLONG>::max() : product;
}

ULONGLONG SaturatingSum(ULONGLONG a, ULONGLONG b)
{
    return a > std::numeric_limits<ULONGLONG>::max() - b ? std::numeric_limits<ULONGLONG>::max() : a + b;
}

// The block after a file's data, where its file footer stands; the file's size
// counted in the blocks of a block size that is not 0.
ULONGLONG FooterBlockOf(ULONGLONG objectHeaderBlock, const CAXFFileHandler& file, ULONGLONG blockSize)
{
    return SaturatingSum(SaturatingSum(objectHeaderBlock, file.Position), axf::BlocksOf(file.Size, blockSize));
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

COperationStatus CAXFFileSystem::StructureRead(Op& op, ULONGLONG block)
{
    return op.GetVolume()->ReadXMLOperation(&op, op.GetReplicaIndex(), 1, block, &op.m_document, &op.m_document,
                                            false);
}

void CAXFFileSystem::LogEvent(DWORD code, std::initializer_list<CString> texts)
{
    const std::vector<CString> all(texts);
    CEventLog::LogMessage(code, static_cast<DWORD>(all.size()), all.data());
}

// Recognition

// One entry of the recogniser: the function of the operation's state.
class CAXFRecogniser {
public:
    // The states of recognition, numbered as its design numbers them.
    enum class RecogniseState : DWORD {
        Start = 0,               // lock the medium, ask its block size
        BlockSizeKnown = 1,      // the medium checks; read the label
        LabelRead = 2,           // the label checks; read the mark after it
        LabelMarkRead = 3,       // read the medium identifier
        IdentifierRead = 4,      // the identity and the volume ID; read the mark after it
        IdentifierMarkRead = 5,  // recognised; ask the last written block
        LastBlockFound = 6,      // update the volume's state
    };

    CAXFRecogniser(CAXFFileSystem& fileSystem, CAXFFileSystemOperation& op, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_medium(medium), m_volume(*op.GetVolume()), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

    // Before the ending reports a failed read of the medium identifier: block 2 was
    // read, and what it begins with is not a medium identifier. The tape is of another
    // kind (the other AXF layout among them). A read that brought nothing of block 2
    // (a tape mark, a damaged record) is a failure of this tape, and alerts the medium.
    static void RestateIdentifierFailure(CAXFFileSystemOperation& op);

private:
    Next Start();
    Next BlockSizeKnown();
    Next LabelRead();
    Next LabelMarkRead();
    Next IdentifierRead();
    Next IdentifierMarkRead();

    // The step before read a tape mark, as the layout wants one there.
    CStatus ExpectTapeMark() const;
    // The medium identifier just read: the block size, the identity and the volume ID.
    CStatus IdentifyMedium();

    CAXFFileSystem& m_fs;
    CAXFFileSystemOperation& m_op;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CAXFFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    using State = CAXFRecogniser::RecogniseState;
    if (static_cast<State>(op.GetState()) == State::IdentifierRead && op.m_stepStatus.IsFailure())
        CAXFRecogniser::RestateIdentifierFailure(op);
    return RunRecogniser(*this, op, Recogniser(), QZ_SITE,
                         [&](CMedium& medium) { return CAXFRecogniser(*this, op, medium).Enter(); });
}

Next CAXFRecogniser::Enter()
{
    switch (static_cast<RecogniseState>(m_op.GetState())) {
    case RecogniseState::Start:
        return Start();
    case RecogniseState::BlockSizeKnown:
        return BlockSizeKnown();
    case RecogniseState::LabelRead:
        return LabelRead();
    case RecogniseState::LabelMarkRead:
        return LabelMarkRead();
    case RecogniseState::IdentifierRead:
        return IdentifierRead();
    case RecogniseState::IdentifierMarkRead:
        return IdentifierMarkRead();
    case RecogniseState::LastBlockFound:
        return RecognisedVolumeState(m_volume, m_medium);
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

void CAXFRecogniser::RestateIdentifierFailure(CAXFFileSystemOperation& op)
{
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(op.GetReplicaIndex()) : CSet<CMedium, 1>::pointer();
    if (!medium)
        return;  // the frame answers that the medium is missing
    op.m_alert = true;
    const CString label = op.m_document.GetLabel();
    if (!op.m_document.IdentifierHandler && op.m_document.GetBlocksRead() > 0 &&
        !axf::IsLabel(label, axf::kMediumIdentifier))
        op.m_stepStatus =
            axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, medium.get(), kMediumIdentifierBlock, label);
}

CStatus CAXFRecogniser::ExpectTapeMark() const
{
    if (m_medium.GetAtMark() != 1)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, m_medium.GetName());
    return CStatus();
}

Next CAXFRecogniser::Start()
{
    m_medium.DeallocationLock(&m_op);
    const CStatus status = m_medium.GetMaximumBlockSize(m_op.m_maximumBlockSize);
    if (status.IsFailure())
        return Return(status);
    if (m_medium.GetLoaded() != 1)
        return Return(CErrorGenMessage(QZ_SITE, axf::kCodeNotLoaded, m_medium.GetName()));
    m_op.m_alert = true;
    return StartStep(m_op, m_volume.GetBlockSizeOperation(&m_op, m_replica, 1), RecogniseState::BlockSizeKnown);
}

// A tape of 80-byte blocks: its first block is read into the label.
Next CAXFRecogniser::BlockSizeKnown()
{
    m_op.m_alert = false;
    if (const auto ending = UnrecognisableMedium(m_medium, QZ_SITE))
        return *ending;
    if (m_medium.GetBlockSize() != CANSIHeader::kSize)
        return Return(CErrorGenMessage(QZ_SITE, axf::kCodeNotLoaded, m_medium.GetName()));
    m_medium.SetPhysicalBlockSize(0).NotPropagated();
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    if (!buffer) {
        buffer = qzfs::NewNoThrow<CBlockBuffer>(m_fs.m_pSystem, static_cast<DWORD>(CANSIHeader::kSize),
                                                m_op.m_maximumBlockSize, m_op.m_maximumBlockSize, nullptr);
        if (!buffer)
            return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
        m_op.SetBlockBuffer(buffer);
    }
    buffer->Clear();
    const CStatus status = buffer->Append(m_op.m_ansiHeader.m_label, static_cast<DWORD>(CANSIHeader::kSize), nullptr);
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op,
                     m_volume.ReadBlocksOperation(&m_op, 80, m_replica, 1, 0, 0, 80, buffer, 0, false, false, nullptr,
                                                  nullptr),
                     RecogniseState::LabelRead);
}

Next CAXFRecogniser::LabelRead()
{
    const CANSIHeader& label = m_op.m_ansiHeader;
    if (!label.IsVolumeLabel())
        return Return(CErrorGenMessage(QZ_SITE, axf::kCodeNotLoaded, m_medium.GetName()));
    if (!label.IsImplementation("AXF") || !label.IsAccessible() || !label.IsVersion4())
        return Return(CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, m_medium.GetName()));
    return StartStep(m_op, m_volume.ReadMarkOperation(&m_op, m_replica, 1, kLabelMarkBlock),
                     RecogniseState::LabelMarkRead);
}

Next CAXFRecogniser::LabelMarkRead()
{
    const CStatus status = ExpectTapeMark();
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op, m_fs.StructureRead(m_op, kMediumIdentifierBlock), RecogniseState::IdentifierRead);
}

Next CAXFRecogniser::IdentifierRead()
{
    m_op.m_alert = true;
    const CStatus status = IdentifyMedium();
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op, m_volume.ReadMarkOperation(&m_op, m_replica, 1, kIdentifierMarkBlock),
                     RecogniseState::IdentifierMarkRead);
}

Next CAXFRecogniser::IdentifierMarkRead()
{
    const CStatus status = ExpectTapeMark();
    if (status.IsFailure())
        return Return(status);
    m_op.m_committed = true;
    m_fs.SetRecognised(0, true);
    return StartStep(m_op, m_volume.FindLastWrittenBlockOperation(&m_op, m_replica, 1),
                     RecogniseState::LastBlockFound);
}

CStatus CAXFRecogniser::IdentifyMedium()
{
    const CString label = m_op.m_document.GetLabel();
    const CAXFMediumIdentifierHandler* identifier = m_op.m_document.IdentifierHandler;
    if (!axf::IsLabel(label, axf::kMediumIdentifier) || !identifier)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotMediumIdentifier, m_medium.GetName(),
                                Decimal(kMediumIdentifierBlock), label);
    // Every structure and file position is counted in these blocks: they must be
    // blocks this medium holds.
    if (identifier->BlockSize == 0 || identifier->BlockSize > m_op.m_maximumBlockSize)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, m_medium.GetName());
    m_fs.m_blockSize = identifier->BlockSize;
    // An empty identity would match any catalogue.
    m_op.m_identity = axf::IdentityOf(identifier->UUID);
    if (m_op.m_identity.empty() || m_op.m_identity.size() > identity::kSlotSize)
        return CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, m_medium.GetName());
    const auto* bytes = reinterpret_cast<const BYTE*>(m_op.m_identity.data());
    DWORD number = static_cast<DWORD>(axf::FileTimeToSeconds(identifier->PreparedTime));
    if (number == 0)
        number = identity::Hash(bytes, m_op.m_identity.size());
    return identity::SearchVolumeNumber(m_volume, axf::kVolumeSetKind, number, bytes, m_op.m_identity.size(),
                                        nullptr, QZ_SITE);
}

// Analysis

// One entry of the analysis walk: the function of the operation's state.
class CAXFWalk {
public:
    // The states of the walk, numbered as its design numbers them.
    enum class WalkState : DWORD {
        Start = 0,               // first entry of every analyse operation
        IdentifierRead = 1,      // the medium identifier has been read
        ObjectHeaderRead = 2,    // the structure where an object header belongs has been read
        ObjectFooterRead = 3,    // the structure after the object's data has been read
        FragmentFooterRead = 4,  // the structure at the tape's end has been read
        ScanRead = 5,            // a block of the recovery scan has been read
        TapeEndProbed = 6,       // the mark read before the medium's end block has ended
    };

    CAXFWalk(CAXFFileSystem& fileSystem, CAXFFileSystemOperation& op, CAXFGetOperationContext& walk, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_walk(walk), m_medium(medium)
    {
    }

    Next Enter();

private:
    Next Start();
    Next TapeEndProbed();
    Next IdentifierRead();
    Next ObjectHeaderRead();
    Next ObjectFooterRead();
    Next FragmentFooterRead();
    Next ScanRead();

    // Reads the structure at `block`; the read's end enters `next`.
    Next ReadStructure(ULONGLONG block, WalkState next)
    {
        return StartStep(m_op, m_fs.StructureRead(m_op, block), next);
    }
    // Where the object footer stands, or (past the tape) the fragment footer at its end.
    Next ReadObjectEnd();
    // The code of the footer's disagreement with the header; 0 when they agree.
    DWORD FooterDisagreement(const std::vector<CAXFFileHandler>& files);
    // The files of the fragment footer's object wholly on this tape, and the part of
    // the spanned file that this tape holds.
    CStatus EnterFragmentFiles(const CAXFObjectFragmentHandler& fragmentFooter);
    CStatus EnterSpannedPart(const CAXFObjectFragmentHandler& fragmentFooter,
                             std::vector<CAXFFileHandler>::const_iterator spanned);
    Next Recover(DWORD code);
    // A file footer the search for the next object read, kept where a file's footer
    // belongs.
    void KeepFooterSeen();
    CStatus EnterRecoveredFiles();
    bool TapeBearsOut(std::size_t file, ULONGLONG end) const;
    CStatus EnterFile(CAXFFragment& fragment);
    CStatus AppendExtent(ULONGLONG start, const CString& name, ULONGLONG blocks, const RecordKeys& keys);
    void SkippedRegion(ULONGLONG start, ULONGLONG bytes);
    ULONGLONG FooterBlock(ULONGLONG objectHeaderBlock, const CAXFFileHandler& file) const
    {
        return FooterBlockOf(objectHeaderBlock, file, m_walk.m_blockSize);
    }
    CString VolumeText() const { return m_fs.GetVolumeID().ToString(); }

    CAXFFileSystem& m_fs;
    CAXFFileSystemOperation& m_op;
    CAXFGetOperationContext& m_walk;
    CMedium& m_medium;
};

CStatus CAXFFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    const auto entry = EnterAnalysis<Walk>(*this, op, kSourceUnit);
    if (!entry.context)
        return entry.status;
    // What the last step described is entered already: a step that finds nothing
    // to enter leaves the item cleared.
    if (op.GetState() == 0)
        qzfs::DescribeNothing(entry.context->GetItem());
    return EndState(op, CAXFWalk(*this, op, *entry.context, *entry.medium).Enter());
}

Next CAXFWalk::Enter()
{
    switch (static_cast<WalkState>(m_op.GetState())) {
    case WalkState::Start:
        return Start();
    case WalkState::TapeEndProbed:
        return TapeEndProbed();
    case WalkState::IdentifierRead:
        return IdentifierRead();
    case WalkState::ObjectHeaderRead:
        return ObjectHeaderRead();
    case WalkState::ObjectFooterRead:
        return ObjectFooterRead();
    case WalkState::FragmentFooterRead:
        return FragmentFooterRead();
    case WalkState::ScanRead:
        return ScanRead();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

void CAXFWalk::SkippedRegion(ULONGLONG start, ULONGLONG bytes)
{
    qzfs::DescribeSkippedRegion(m_walk.GetItem(), start, bytes, ++m_walk.m_itemCounter);
    m_walk.SetBlocksDone(start);
}

// The first step probes the tape's end; later ones hand out a file kept for its item,
// the region of a footer, or read the next object's header.
Next CAXFWalk::Start()
{
    if (m_walk.m_position == 0) {
        // What the readers found of the tape before is not known to hold any more.
        m_fs.KeepFoundObject(nullptr);
        // The first step looks at the block before the end first.
        const ULONGLONG end = *m_medium.GetEndBlockPointer();
        return StartStep(m_op,
                         m_op.GetVolume()->ReadMarkOperation(&m_op, m_op.GetReplicaIndex(), 1, end > 0 ? end - 1 : 0),
                         WalkState::TapeEndProbed);
    }
    if (!m_walk.m_fragments.empty()) {
        auto first = m_walk.m_fragments.begin();
        m_walk.SetBlocksDone(first->first);
        const CStatus status = m_walk.GetItem().CreateFromArchiveFileFragment(m_fs.m_pSystem, &first->second, &m_fs);
        m_walk.m_fragments.erase(first);
        return Complete(status);
    }
    if (m_walk.m_pendingRegionStart != 0) {
        const ULONGLONG start = m_walk.m_pendingRegionStart;
        SkippedRegion(start, SaturatingProduct(m_walk.m_blockSize, m_walk.m_position - start));
        m_walk.m_objectHeaderBlock = 0;
        m_walk.m_pendingRegionStart = 0;
        return Complete(CStatus());
    }
    return ReadStructure(m_walk.m_position, WalkState::ObjectHeaderRead);
}

// A tape mark right after the last object is not part of the walk.
Next CAXFWalk::TapeEndProbed()
{
    const ULONGLONG end = *m_medium.GetEndBlockPointer();
    m_walk.m_lastBlock = m_op.m_stepStatus.IsSuccess() && m_medium.GetAtMark() == 1 && end > 0 ? end - 1 : end;
    m_op.m_stepStatus.Reset();
    return ReadStructure(kMediumIdentifierBlock, WalkState::IdentifierRead);
}

Next CAXFWalk::IdentifierRead()
{
    const CString label = m_op.m_document.GetLabel();
    const CAXFMediumIdentifierHandler* identifier = m_op.m_document.IdentifierHandler;
    if (m_op.m_stepStatus.IsFailure() || !axf::IsLabel(label, axf::kMediumIdentifier) || !identifier)
        return Return(
            axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, &m_medium, kMediumIdentifierBlock, label));
    const std::string tapeIdentity = axf::IdentityOf(identifier->UUID);
    if (tapeIdentity.empty() || tapeIdentity.size() > identity::kSlotSize)
        return Return(CErrorGenMessage(QZ_SITE, axf::kCodeNotAnAXFTape, m_medium.GetName()));
    if (m_walk.m_blockSize == 0)
        return Return(CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize));
    if (m_op.Catalogue) {
        const CStatus status =
            identity::WriteSlot(*m_op.Catalogue, m_op.GetReplicaIndex(),
                                reinterpret_cast<const BYTE*>(tapeIdentity.data()), tapeIdentity.size(), true, QZ_SITE);
        if (status.IsFailure())
            return Return(status);
    }
    m_walk.m_position = kFirstObjectBlock;
    if (m_walk.m_position >= m_walk.GetBlocksTotal())
        return Complete(CStatus());  // a tape without objects
    return ReadStructure(m_walk.m_position, WalkState::ObjectHeaderRead);
}

Next CAXFWalk::ObjectHeaderRead()
{
    const CString label = m_op.m_document.GetLabel();
    const CAXFObjectHandler* header = m_op.m_document.ObjectHandler;
    if (m_op.m_stepStatus.IsFailure() || !axf::IsLabel(label, axf::kObjectHeader) || !header) {
        if (m_op.m_stepStatus.IsFailure() && axf::IsLabel(label, axf::kObjectHeader)) {
            // A header framed in blocks that cannot be read (none, or longer than
            // any record) is a damaged object whose files are unknown.
            if (m_op.m_stepStatus.GetInternalErrorCode() == axf::kCodeBadBlockSize) {
                m_op.m_stepStatus.Reset();
                m_walk.m_objectHeaderBlock = m_walk.m_position;
                m_walk.m_headerBlocks = 1;
                m_walk.m_files.clear();
                return Recover(axf::kCodeHeaderBlockSize);
            }
            // Any other header that was recognised but could not be read says why itself.
            return Return(m_op.m_stepStatus);
        }
        return Return(axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, &m_medium, m_walk.m_position, label));
    }
    const ULONGLONG bc = m_op.m_document.Container->GetBlockSize();
    m_walk.m_objectHeaderBlock = m_walk.m_position;
    m_walk.m_headerBlocks = m_op.m_document.GetBlocksRead() + 1;
    m_walk.m_files = header->FileTree.Files;
    if (bc == 0 || bc != m_walk.m_blockSize)
        return Recover(axf::kCodeHeaderBlockSize);
    return ReadObjectEnd();
}

// The object footer stands after the header, and each file's data followed by one
// block. A sum past what a block number holds is past the end.
Next CAXFWalk::ReadObjectEnd()
{
    ULONGLONG footer = m_walk.m_objectHeaderBlock;
    bool past = __builtin_add_overflow(footer, m_walk.m_headerBlocks, &footer);
    for (const CAXFFileHandler& file : m_walk.m_files)
        past = past || __builtin_add_overflow(footer, axf::BlocksOf(file.Size, m_walk.m_blockSize) + 1, &footer);
    const ULONGLONG last = m_walk.GetBlocksTotal();
    if (!past && footer < last) {
        m_walk.m_position = footer;
        return ReadStructure(footer, WalkState::ObjectFooterRead);
    }
    // The object goes on on another tape: its fragment footer ends this one.
    m_walk.m_position = last > 0 ? last - 1 : 0;
    return ReadStructure(m_walk.m_position, WalkState::FragmentFooterRead);
}

DWORD CAXFWalk::FooterDisagreement(const std::vector<CAXFFileHandler>& files)
{
    if (files.size() != m_walk.m_files.size())
        return axf::kCodeFooterDisagrees;
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + m_walk.m_headerBlocks;
    const ULONGLONG footerBlock = m_walk.m_position;
    const CString volumeID = VolumeText();
    bool consistent = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CAXFFileHandler& inHeader = m_walk.m_files[i];
        const CAXFFileHandler& inFooter = files[i];
        if (inHeader.Name != inFooter.Name) {
            consistent = false;
            continue;
        }
        if (inHeader.Size != inFooter.Size)
            m_fs.LogEvent(axf::kMessageSizeDiffers, {volumeID, inFooter.Name, Decimal(h + inFooter.Position),
                                                     Decimal(inHeader.Size), Decimal(inFooter.Size)});
    }
    if (!consistent)
        return axf::kCodeFooterDisagrees;
    // The footer's places must lie in the object's data, as the header laid it out.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CAXFFileHandler& file = files[i];
        const ULONGLONG blocks = axf::BlocksOf(file.Size, m_walk.m_blockSize);
        if (!LiesWithin(h + file.Position, blocks, dataStart, footerBlock) ||
            blocks != axf::BlocksOf(m_walk.m_files[i].Size, m_walk.m_blockSize)) {
            m_fs.LogEvent(axf::kMessageFooterMisplaces,
                          {volumeID, file.Name, Decimal(h + file.Position), Decimal(file.Size)});
            return axf::kCodeFooterDisagrees;
        }
    }
    return 0;
}

Next CAXFWalk::ObjectFooterRead()
{
    const CAXFObjectHandler* footer = m_op.m_document.ObjectHandler;
    if (m_op.m_stepStatus.IsFailure() || !axf::IsLabel(m_op.m_document.GetLabel(), axf::kObjectFooter) || !footer) {
        m_op.m_stepStatus.Reset();
        return Recover(axf::kCodeNoFooter);
    }
    const std::vector<CAXFFileHandler>& files = footer->FileTree.Files;
    if (const DWORD code = FooterDisagreement(files))
        return Recover(code);
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    m_walk.m_pendingRegionStart = m_walk.m_position;
    const ULONGLONG footerBlocks = m_op.m_document.GetBlocksRead();
    m_fs.m_lastObjectIndex = static_cast<DWORD>(footer->ObjectIndexPosition);
    CStatus status;
    for (const CAXFFileHandler& file : files) {
        CAXFFragment fragment(file.Name, file.Size, h + file.Position,
                              file.CreationTime != 0 ? file.CreationTime : footer->CreationTime,
                              file.LastModifiedTime);
        status = EnterFile(fragment);
        if (status.IsFailure())
            break;
    }
    m_walk.m_position += footerBlocks;
    SkippedRegion(h, SaturatingProduct(m_walk.m_blockSize, m_walk.m_headerBlocks));
    return Complete(status);
}

// Enters a file and keeps its fragment for a file item (the first of a start block).
CStatus CAXFWalk::EnterFile(CAXFFragment& fragment)
{
    const CStatus status = m_fs.AnalyseForeignFile(&fragment, m_op.Catalogue, m_fs.m_blockSize, 1, 0, nullptr, false);
    if (status.IsSuccess())
        m_walk.m_fragments.emplace(fragment.m_startBlock, fragment);
    return status;
}

CStatus CAXFWalk::AppendExtent(ULONGLONG start, const CString& name, ULONGLONG blocks, const RecordKeys& keys)
{
    if (!m_op.Catalogue)
        return CStatus();
    try {
        CCatExtent extent(start, CString(u"0/") + name,
                          static_cast<DWORD>(std::min<ULONGLONG>(blocks, std::numeric_limits<DWORD>::max())), keys.a,
                          keys.b, keys.c);
        return CErrorNumber::OsError(QZ_SITE, m_op.Catalogue->Append(extent));
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
}

Next CAXFWalk::FragmentFooterRead()
{
    const CString label = m_op.m_document.GetLabel();
    const CAXFObjectFragmentHandler* fragmentFooter = m_op.m_document.FragmentHandler;
    // A drive failure there (a damaged image that ends before the object's footer) is
    // no fragment footer: the object's files whole before it are recovered.
    if (!axf::IsStructureFailure(m_op.m_stepStatus)) {
        m_op.m_stepStatus.Reset();
        return Recover(axf::kCodeNoFooter);
    }
    if (m_op.m_stepStatus.IsFailure() || !axf::IsLabel(label, axf::kFragmentFooter) || !fragmentFooter)
        return Return(axf::StructureError(QZ_SITE, axf::kCodeUnexpectedLabel, &m_medium, m_walk.m_position, label));
    m_walk.m_pendingRegionStart = m_walk.m_position;
    m_fs.m_lastObjectIndex = static_cast<DWORD>(fragmentFooter->PreviousObjectIndexPosition);
    const CStatus status = EnterFragmentFiles(*fragmentFooter);
    m_walk.m_position += m_op.m_document.GetBlocksRead();
    const ULONGLONG bytes =
        SaturatingSum(SaturatingProduct(m_walk.m_blockSize, m_walk.m_headerBlocks), fragmentFooter->SpannedFileOffset);
    SkippedRegion(m_walk.m_objectHeaderBlock, bytes);
    return Complete(status);
}

CStatus CAXFWalk::EnterFragmentFiles(const CAXFObjectFragmentHandler& fragmentFooter)
{
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + m_walk.m_headerBlocks;
    const ULONGLONG footerBlock = m_walk.m_position;
    const std::vector<CAXFFileHandler>& files = m_walk.m_files;
    // The spanned file, by its path, else by its index.
    auto spanned = std::find_if(files.begin(), files.end(), [&](const CAXFFileHandler& file) {
        return !fragmentFooter.FilePath.IsEmpty() && file.Name == fragmentFooter.FilePath;
    });
    if (spanned == files.end())
        spanned = std::find_if(files.begin(), files.end(), [&](const CAXFFileHandler& file) {
            return file.Index == fragmentFooter.SpannedFileIndex;
        });
    // The files wholly on this tape.
    CStatus status;
    for (auto it = files.begin(); it != files.end() && status.IsSuccess(); ++it) {
        if (it == spanned ||
            !LiesWithin(h + it->Position, axf::BlocksOf(it->Size, m_walk.m_blockSize), dataStart, footerBlock))
            continue;
        CAXFFragment fragment(it->Name, it->Size, h + it->Position, it->CreationTime, it->LastModifiedTime);
        status = EnterFile(fragment);
    }
    if (status.IsFailure())
        return status;
    return EnterSpannedPart(fragmentFooter, spanned);
}

// The part of the spanned file that this tape holds: the file is entered with its
// size and an extent of that part, so that it is known to go on on another tape. A
// part that holds nothing, or all the header says the file holds, does not fit a file
// that goes on.
CStatus CAXFWalk::EnterSpannedPart(const CAXFObjectFragmentHandler& fragmentFooter,
                                   std::vector<CAXFFileHandler>::const_iterator spanned)
{
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    const ULONGLONG part = fragmentFooter.SpannedFileOffset;
    const bool known = spanned != m_walk.m_files.end();
    const ULONGLONG start = known ? h + spanned->Position : 0;
    const ULONGLONG blocks = axf::BlocksOf(part, m_walk.m_blockSize);
    if (!known || part == 0 || part >= spanned->Size ||
        !LiesWithin(start, blocks, h + m_walk.m_headerBlocks, m_walk.m_position)) {
        m_fs.LogEvent(axf::kMessageNotEntered, {VolumeText(), fragmentFooter.FilePath, Decimal(h)});
        return CStatus();
    }
    CAXFFragment fragment(spanned->Name, spanned->Size, start, 0, 0);
    fragment.m_bytesHere = part;
    CStatus status = EnterFile(fragment);
    if (status.IsSuccess()) {
        m_fs.LogEvent(axf::kMessageSpannedFile, {VolumeText(), spanned->Name, Decimal(start)});
        status = AppendExtent(start, spanned->Name, blocks, RecordKeys::Of(fragment));
    }
    return status;
}

// Recovery after a damaged object: the message names the object's header block and
// the block the walk stands at (where the footer was expected, or the header that
// could not be read); the search for the next object header starts after the header.
Next CAXFWalk::Recover(DWORD code)
{
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    m_fs.LogEvent(code, {VolumeText(), Decimal(h), Decimal(m_walk.m_position)});
    m_walk.m_footersSeen.clear();
    m_walk.m_footersElsewhere.clear();
    if (m_walk.m_blockSize != 0)
        for (const CAXFFileHandler& file : m_walk.m_files) {
            m_walk.m_footersSeen[FooterBlock(h, file)];
            m_walk.m_footersElsewhere[file.Name] = false;
        }
    m_walk.m_position = h + 1;
    if (m_walk.m_position >= m_walk.GetBlocksTotal())
        return CompleteOnSuccess(EnterRecoveredFiles());
    return ReadStructure(m_walk.m_position, WalkState::ScanRead);
}

Next CAXFWalk::ScanRead()
{
    const bool header =
        m_op.m_stepStatus.IsSuccess() && axf::IsLabel(m_op.m_document.GetLabel(), axf::kObjectHeader);
    if (!header) {
        KeepFooterSeen();
        // A drive failure stops the scan where it is.
        if (!axf::IsStructureFailure(m_op.m_stepStatus)) {
            const CStatus failure = m_op.m_stepStatus;
            const CStatus status = EnterRecoveredFiles();
            return Return(status.IsFailure() ? status : failure);
        }
        m_op.m_stepStatus.Reset();
        if (m_walk.m_position + 1 < m_walk.GetBlocksTotal()) {
            ++m_walk.m_position;
            return ReadStructure(m_walk.m_position, WalkState::ScanRead);
        }
        m_walk.m_position = m_walk.GetBlocksTotal();
    }
    // The next step reads the header found here (or finds the walk at its end).
    return CompleteOnSuccess(EnterRecoveredFiles());
}

void CAXFWalk::KeepFooterSeen()
{
    const CAXFFileFooterHandler* footer = m_op.m_document.FileFooterHandler;
    if (m_op.m_stepStatus.IsFailure() || !footer || !axf::IsLabel(m_op.m_document.GetLabel(), axf::kFileFooter))
        return;
    const auto it = m_walk.m_footersSeen.find(m_walk.m_position);
    if (it != m_walk.m_footersSeen.end()) {
        it->second = {footer->File.Name, footer->File.Size};
        return;
    }
    const auto named = m_walk.m_footersElsewhere.find(footer->File.Name);
    if (named != m_walk.m_footersElsewhere.end())
        named->second = true;
}

// True when the tape bears out the place and size that the object header gives a
// file of a damaged object: its data lie between the header and `end`, and its file
// footer, right after them, names it with that size. A file footer there of another
// file or size, or a footer of its name where no file's footer belongs, says
// otherwise. Where no file footer could be read, its neighbours must agree: its data
// begin where the file before it ends (the header's own blocks for the first), and
// the file after it begins right after its footer's block.
bool CAXFWalk::TapeBearsOut(std::size_t index, ULONGLONG end) const
{
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + m_walk.m_headerBlocks;
    const std::vector<CAXFFileHandler>& files = m_walk.m_files;
    const CAXFFileHandler& file = files[index];
    const ULONGLONG start = h + file.Position;
    if (!LiesWithin(start, axf::BlocksOf(file.Size, m_walk.m_blockSize), dataStart, end))
        return false;
    const auto seen = m_walk.m_footersSeen.find(FooterBlock(h, file));
    if (seen != m_walk.m_footersSeen.end() && !seen->second.name.IsEmpty())
        return seen->second.name == file.Name && seen->second.size == file.Size;
    const auto elsewhere = m_walk.m_footersElsewhere.find(file.Name);
    if (elsewhere != m_walk.m_footersElsewhere.end() && elsewhere->second)
        return false;
    const ULONGLONG begins = index == 0 ? dataStart : SaturatingSum(FooterBlock(h, files[index - 1]), 1);
    const bool last = index + 1 == files.size();
    return start == begins && (last || SaturatingSum(FooterBlock(h, file), 1) == h + files[index + 1].Position);
}

// The files of a damaged object whose data lies whole between its header and where
// the scan stopped, each with one extent over that region.
CStatus CAXFWalk::EnterRecoveredFiles()
{
    const ULONGLONG h = m_walk.m_objectHeaderBlock;
    const ULONGLONG dataStart = h + m_walk.m_headerBlocks;
    const ULONGLONG end = m_walk.m_position;
    const ULONGLONG regionBlocks = end > dataStart ? end - dataStart : 0;
    const CString volumeID = VolumeText();
    CStatus status;
    for (std::size_t i = 0; i < m_walk.m_files.size(); ++i) {
        const CAXFFileHandler& file = m_walk.m_files[i];
        const ULONGLONG start = h + file.Position;
        if (m_walk.m_blockSize == 0 || !TapeBearsOut(i, end)) {
            m_fs.LogEvent(axf::kMessageNotEntered, {volumeID, file.Name, Decimal(h)});
            continue;
        }
        CAXFFragment fragment(file.Name, file.Size, start, file.CreationTime, file.LastModifiedTime);
        status = m_fs.AnalyseForeignFile(&fragment, m_op.Catalogue, m_fs.m_blockSize, 1, 0, nullptr, false);
        if (status.IsFailure())
            break;
        m_fs.LogEvent(axf::kMessageRecoveredFile,
                      {volumeID, file.Name, Decimal(file.Size), Decimal(dataStart), Decimal(regionBlocks)});
        status = AppendExtent(dataStart, file.Name, regionBlocks, RecordKeys::Of(fragment));
        if (status.IsFailure())
            break;
    }
    m_walk.m_footersSeen.clear();
    m_walk.m_footersElsewhere.clear();
    SkippedRegion(h, SaturatingProduct(end > h ? end - h : 0, m_walk.m_blockSize));
    return status;
}
