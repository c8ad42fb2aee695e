// Recognising a raw tape by its header and giving it its volume ID, and the analysis
// walk that enters each tape file as one archive file.
//
// Recognition (RecogniseVolume). A failed step goes to the ending before a state's
// function runs.
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 BlockSizeKnown       the medium's block size is known          2; not recognised
//    2 HeaderRead           block 0 (the header) was read             3
//    3 MarkAfterHeaderRead  the mark read after the header has ended  4
//    4 FirstBlockRead       the first tape file's first block read    5
//    5 LastBlockFound       the last written block is known           recognised
//
// The analysis walk (AnalyseVolume): one operation per tape file, each from state 0.
//   state                   what has just happened                    next
//    0 Start                each operation's first entry              1 (first walk), 3
//    1 HeaderRead           block 0 (the header) was read             2
//    2 MarkAfterHeaderRead  the mark read after the header has ended  3
//    3 FirstBlockRead       a tape file's first block was read        4; 5 at once (empty file)
//    4 MarkSpaced           spacing over the tape file's mark ended   5 (its last block read), 5 at once
//    5 FileEnded            the tape file's end is known              complete

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "CatArchive.h"
#include "CatSearch.h"
#include "DecimalText.h"
#include "ItemDescriptions.h"
#include "MXFNaming.h"
#include "RawTapeFileSystem.h"
#include "TextFields.h"
#include "VolumeIdentity.h"
#include "mfc/CodePage.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "RawTapeOps";

using qzfs::Decimal;

namespace {

constexpr std::string_view kFormatMark = "554362111000";
constexpr const char* kSpace = " \t\r\n\v\f";
// The volume-set kind of raw tapes.
constexpr DWORD kVolumeSetKind = 7;
// A block larger than this is not a raw tape's.
constexpr DWORD kMaxBlockSize = 64u << 20;

// Line 6 of the header, "%d / %m / %Y %H : %M": fields of at most two digits (the year
// four), a blank matching any white space or none, text after the minutes unread.
bool ParseDateLine(std::string_view line, struct tm& fields)
{
    using rawtape::ReadField;
    using rawtape::ReadSeparator;
    std::size_t at = 0;
    int day = 0, month = 0, year = 0, hour = 0, minute = 0;
    if (!ReadField(line, at, 2, day) || !ReadSeparator(line, at, '/') || !ReadField(line, at, 2, month) ||
        !ReadSeparator(line, at, '/') || !ReadField(line, at, 4, year))
        return false;
    rawtape::SkipSpace(line, at);
    if (!ReadField(line, at, 2, hour) || !ReadSeparator(line, at, ':') || !ReadField(line, at, 2, minute))
        return false;
    if (day < 1 || day > 31 || month < 1 || month > 12 || hour > 23 || minute > 59)
        return false;
    fields = {};
    fields.tm_mday = day;
    fields.tm_mon = month - 1;
    fields.tm_year = year - 1900;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return true;
}

CStatus NotRawTape(const CMedium& medium, int line)
{
    return CErrorGenMessage(CSourceSite{kSourceUnit, line}, rawtape::kCodeNotRawTape, medium.GetName());
}

}  // namespace

bool rawtape::ParseHeader(const BYTE* data, std::size_t size, Header& header)
{
    const char* text = reinterpret_cast<const char*>(data);
    const std::string_view whole(text, strnlen(text, size));
    const std::size_t first = whole.find_first_not_of(kSpace);
    header.trimmed = first == std::string_view::npos
                         ? std::string()
                         : std::string(whole.substr(first, whole.find_last_not_of(kSpace) - first + 1));
    header.identity.clear();
    header.time = -1;

    // Lines at LF; empty lines are dropped; a CR before an LF stays in its line.
    std::vector<std::string_view> lines;
    const std::string_view trimmed(header.trimmed);
    for (std::size_t at = 0; at <= trimmed.size() && lines.size() <= 6;) {
        const std::size_t end = std::min(trimmed.find('\n', at), trimmed.size());
        if (end > at)
            lines.push_back(trimmed.substr(at, end - at));
        at = end + 1;
    }
    struct tm fields {};
    if (lines.size() != 6 || lines[0] != kFormatMark || !ParseDateLine(lines[5], fields))
        return false;
    fields.tm_sec = 0;
    fields.tm_isdst = 0;
    const time_t seconds = std::mktime(&fields);
    header.time = seconds == static_cast<time_t>(-1) ? -1 : static_cast<LONGLONG>(seconds);
    header.identity = std::string(lines[3]) + ";" + std::string(lines[5]);
    return true;
}

CStatus CRawTapeFileSystemOperation::ParseVolumeLabel()
{
    BYTE* data = nullptr;
    DWORD length = 0;
    CStatus status = BufferedBytes(*this, data, length, QZ_SITE);
    if (status.IsFailure())
        return status;
    rawtape::Header header;
    const bool parsed = ParseHeader(data, length, header);
    GetBlockBuffer()->ReleaseData(0, length).NotPropagated();
    if (!parsed) {
        const CString text = CString(mfc::BytesToWide(header.trimmed).c_str()).Left(rawtape::kMaxHeaderInError);
        return CErrorGenMessage(QZ_SITE, rawtape::kCodeBadHeader, text);
    }
    m_headerTime = header.time;
    m_tapeIdentity.Assign(reinterpret_cast<const BYTE*>(header.identity.data()), header.identity.size());
    return CStatus();
}

// Recognition

// One entry of the recogniser: the function of the operation's state.
class CRawTapeRecogniser {
public:
    // The states of recognition, numbered as its design numbers them.
    enum class RecogniseState : DWORD {
        Start = 0,                // lock the medium, ask its block size
        BlockSizeKnown = 1,       // the medium checks; read the header
        HeaderRead = 2,           // parse the header, read the mark after it
        MarkAfterHeaderRead = 3,  // read the first tape file's first block
        FirstBlockRead = 4,       // a partition pack; the volume ID; commit
        LastBlockFound = 5,       // update the volume's state
    };

    CRawTapeRecogniser(CRawTapeFileSystem& fileSystem, CRawTapeFileSystemOperation& op, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_medium(medium), m_volume(*op.GetVolume()), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

private:
    Next Start();
    Next BlockSizeKnown();
    Next HeaderRead();
    Next MarkAfterHeaderRead();
    Next FirstBlockRead();

    // Reads the block at m_blockPosition into block 0 of the tape-backed file; the
    // read's end enters `next`.
    Next ReadBlock(DWORD blockSize, DWORD bytes, RecogniseState next);

    CRawTapeFileSystem& m_fs;
    CRawTapeFileSystemOperation& m_op;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CRawTapeFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    return RunRecogniser(*this, op, Recogniser(), QZ_SITE, [&](CMedium& medium) {
        return rawtape::Guarded(kSourceUnit, [&] { return CRawTapeRecogniser(*this, op, medium).Enter(); });
    });
}

Next CRawTapeRecogniser::Enter()
{
    switch (static_cast<RecogniseState>(m_op.GetState())) {
    case RecogniseState::Start:
        return Start();
    case RecogniseState::BlockSizeKnown:
        return BlockSizeKnown();
    case RecogniseState::HeaderRead:
        return HeaderRead();
    case RecogniseState::MarkAfterHeaderRead:
        return MarkAfterHeaderRead();
    case RecogniseState::FirstBlockRead:
        return FirstBlockRead();
    case RecogniseState::LastBlockFound:
        return Recognised(m_volume.ConditionallyUpdateState(CVolume::CState::Recognised, false));
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CRawTapeRecogniser::ReadBlock(DWORD blockSize, DWORD bytes, RecogniseState next)
{
    return StartStep(m_op,
                     m_volume.ReadBlocksOperation(&m_op, blockSize, m_replica, 1, m_op.m_blockPosition, 0, bytes,
                                                  m_op.GetBlockBuffer(), 0, false, false, nullptr, nullptr),
                     next);
}

Next CRawTapeRecogniser::Start()
{
    m_medium.DeallocationLock(&m_op);
    m_op.m_alert = true;
    return StartStep(m_op, m_volume.GetBlockSizeOperation(&m_op, m_replica, 1), RecogniseState::BlockSizeKnown);
}

// Takes the medium's block size, switches it to one position per record and mark,
// and reads block 0 into block 0 of a tape-backed file.
Next CRawTapeRecogniser::BlockSizeKnown()
{
    m_op.m_alert = false;
    if (m_medium.GetLoaded() != 1)
        return Return(NotRawTape(m_medium, __LINE__));
    if (const auto ending = UnrecognisableMedium(m_medium, QZ_SITE))
        return *ending;
    const DWORD blockSize = m_medium.GetBlockSize();
    if (blockSize == 0 || blockSize > kMaxBlockSize)
        return Return(NotRawTape(m_medium, __LINE__));
    m_fs.m_blockSize = blockSize;
    CStatus status = m_medium.SetPhysicalBlockSize(0);
    if (status.IsSuccess())
        status = m_fs.PrepareTapeFile(m_op, qz::kOpcodeRecognise, blockSize);
    if (status.IsFailure())
        return Return(status);
    m_op.m_blockPosition = 0;
    return ReadBlock(blockSize, 0, RecogniseState::HeaderRead);
}

Next CRawTapeRecogniser::HeaderRead()
{
    const CStatus status = m_op.ParseVolumeLabel();
    if (status.IsFailure())
        return Return(status);
    m_op.m_blockPosition = 1;
    return StartStep(m_op, m_volume.ReadMarkOperation(&m_op, m_replica, 1, m_op.m_blockPosition),
                     RecogniseState::MarkAfterHeaderRead);
}

// The first block of the first tape file lands where the header was.
Next CRawTapeRecogniser::MarkAfterHeaderRead()
{
    if (m_medium.GetAtMark() != 1)
        return Return(NotRawTape(m_medium, __LINE__));
    m_op.m_blockPosition = 2;
    std::memset(m_op.m_mxfFile->GetCachedBlock(0), 0, m_fs.m_blockSize);
    return ReadBlock(m_fs.m_blockSize, 0, RecogniseState::FirstBlockRead);
}

// The first tape file must begin with a partition pack, within its first block; then
// the volume ID, and the commit.
Next CRawTapeRecogniser::FirstBlockRead()
{
    const std::shared_ptr<CMXFOnTapeFile> file(m_op.m_mxfFile.release());
    if (!file)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    const CStatus status = LoadMXFDictionary(m_fs.m_pSystem);
    if (status.IsFailure()) {
        // A dictionary that cannot be loaded is the configuration's fault, not the
        // tape's: the medium is alerted and the log says why.
        m_op.m_alert = true;
        CEventLog::LogStatus(status);
        return Return(status);
    }
    file->Seek(0);
    if (!file->ReadPartition())
        return Return(NotRawTape(m_medium, __LINE__));
    const CStatus search = m_op.m_tapeIdentity.SearchVolumeNumber(
        m_volume, kVolumeSetKind, static_cast<DWORD>(m_op.m_headerTime), nullptr, QZ_SITE);
    if (search.IsFailure())
        return Return(search);
    m_op.m_committed = true;
    m_fs.SetRecognised(0, true);
    m_op.m_alert = true;
    return StartStep(m_op, m_volume.FindLastWrittenBlockOperation(&m_op, m_replica, 1),
                     RecogniseState::LastBlockFound);
}

// The operation's block buffer for its opcode, and a tape-backed file whose block 0
// is the memory the buffer's reads fill.
CStatus CRawTapeFileSystem::PrepareTapeFile(CRawTapeFileSystemOperation& op, DWORD opcode, DWORD blockSize)
{
    CBlockBuffer* buffer = CreateBlockBuffer(opcode);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    op.m_mxfFile.reset(qzfs::NewNoThrow<CMXFOnTapeFile>(op, blockSize, buffer));
    if (!op.m_mxfFile)
        return CErrorGenMemory(QZ_SITE, sizeof(CMXFOnTapeFile));
    BYTE* block = op.m_mxfFile->GetCachedBlock(0);
    if (!block)
        return CErrorGenMemory(QZ_SITE, blockSize);
    return buffer->Append(block, blockSize, nullptr);
}

// Analysis

// One entry of the analysis walk: the function of the operation's state.
class CRawTapeWalk {
public:
    // The states of the walk, numbered as its design numbers them.
    enum class WalkState : DWORD {
        Start = 0,                // first entry of every analyse operation
        HeaderRead = 1,           // the header block has been read
        MarkAfterHeaderRead = 2,  // the mark read after the header has ended
        FirstBlockRead = 3,       // a tape file's first block has been read
        MarkSpaced = 4,           // spacing over the tape file's mark has ended
        FileEnded = 5,            // the tape file's end is known: it is entered
    };

    CRawTapeWalk(CRawTapeFileSystem& fileSystem, CRawTapeFileSystemOperation& op,
                 CRawTapeGetOperationContext& context, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_context(context), m_medium(medium), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

private:
    Next Start();
    Next HeaderRead();
    Next MarkAfterHeaderRead();
    Next FirstBlockRead();
    Next MarkSpaced();
    Next FileEnded();

    // Reads the first block of the tape file at the walk's position into block 0 of
    // the tape-backed file, keeping the read's status for the next state.
    Next ReadFirstBlock();
    // A tape file of two blocks or more: its last block, read into its place in the
    // tape-backed file's cache, tells how many bytes the file ends with (dd and tar
    // write a short last block).
    Next ReadLastBlock();
    // The bytes of the tape file: its blocks' but for a short last one.
    ULONGLONG TapeFileBytes(ULONGLONG blocks) const;
    // The file's name, and the reason it is not its MXF name when it is not.
    CString NameOf(CMXFOnTapeFile& file, ULONGLONG start, ULONGLONG blocks, ULONGLONG bytes, CStatus& status);
    // True when the catalogue holds an archive item of exactly this name.
    bool IsCatalogued(const CString& name) const;
    CVolume& Volume() const { return *m_op.GetVolume(); }

    CRawTapeFileSystem& m_fs;
    CRawTapeFileSystemOperation& m_op;
    CRawTapeGetOperationContext& m_context;
    CMedium& m_medium;
    DWORD m_replica;
};

CStatus CRawTapeFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    const auto entry = EnterAnalysis<CRawTapeGetOperationContext>(*this, op, kSourceUnit);
    if (!entry.context)
        return entry.status;
    return EndState(op, rawtape::Guarded(kSourceUnit, [&] {
                        return CRawTapeWalk(*this, op, *entry.context, *entry.medium).Enter();
                    }));
}

Next CRawTapeWalk::Enter()
{
    switch (static_cast<WalkState>(m_op.GetState())) {
    case WalkState::Start:
        return Start();
    case WalkState::HeaderRead:
        return HeaderRead();
    case WalkState::MarkAfterHeaderRead:
        return MarkAfterHeaderRead();
    case WalkState::FirstBlockRead:
        return FirstBlockRead();
    case WalkState::MarkSpaced:
        return MarkSpaced();
    case WalkState::FileEnded:
        return FileEnded();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

// Every analyse operation: the block buffer and the tape file's tape-backed file, the
// first of a walk the dictionary and the transform too; then the read of the block at
// the walk's position (the header on the first operation).
Next CRawTapeWalk::Start()
{
    const DWORD blockSize = m_fs.m_blockSize;
    if (blockSize == 0)
        return Return(CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize));
    CStatus status = m_fs.PrepareTapeFile(m_op, qz::kOpcodeAnalyse, blockSize);
    if (status.IsFailure())
        return Return(status);
    if (m_context.m_position != 0)
        return ReadFirstBlock();
    status = LoadMXFDictionary(m_fs.m_pSystem);
    if (status.IsSuccess())
        status = LoadMXFTransform(m_fs.m_pSystem, m_context.m_transform);
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, blockSize, m_replica, 1, 0, 0, blockSize,
                                                  m_op.GetBlockBuffer(), 0, false, false, nullptr, nullptr),
                     WalkState::HeaderRead);
}

Next CRawTapeWalk::ReadFirstBlock()
{
    const DWORD blockSize = m_fs.m_blockSize;
    std::memset(m_op.m_mxfFile->GetCachedBlock(0), 0, blockSize);
    m_op.m_stepStatus = CStatus();
    m_op.m_keepReadStatus = true;
    m_op.m_firstBlockBytes = 0;
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, blockSize, m_replica, 1, m_context.m_position, 0, blockSize,
                                                  m_op.GetBlockBuffer(), 0, false, false, nullptr,
                                                  &m_op.m_firstBlockBytes),
                     WalkState::FirstBlockRead);
}

Next CRawTapeWalk::ReadLastBlock()
{
    const DWORD blockSize = m_fs.m_blockSize;
    const ULONGLONG blocks = m_context.m_position - m_context.m_progress - 1;
    m_op.m_lastBlockRead = false;
    if (blocks < 2 || blockSize == 0 || !m_op.m_mxfFile)
        return GoTo(WalkState::FileEnded);
    BYTE* block = m_op.m_mxfFile->GetCachedBlock(blocks - 1);
    if (!block)
        return Return(CErrorGenMemory(QZ_SITE, blockSize));
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    buffer->Clear();
    const CStatus status = buffer->Append(block, blockSize, nullptr);
    if (status.IsFailure())
        return Return(status);
    m_op.m_stepStatus = CStatus();
    m_op.m_keepReadStatus = true;
    m_op.m_lastBlockRead = true;
    m_op.m_lastBlockBytes = 0;
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, blockSize, m_replica, 1, m_context.m_position - 2, 0,
                                                  blockSize, buffer, 0, false, false, nullptr, &m_op.m_lastBlockBytes),
                     WalkState::FileEnded);
}

// A last block that could not be read leaves the block count's bytes (its restore
// then says what is wrong with it), and the tape-backed file reads it again when it
// needs it.
ULONGLONG CRawTapeWalk::TapeFileBytes(ULONGLONG blocks) const
{
    const ULONGLONG blockSize = m_fs.m_blockSize;
    ULONGLONG last = blockSize;
    if (blocks == 1) {
        last = m_op.m_firstBlockBytes;
    } else if (m_op.m_lastBlockRead) {
        m_op.m_lastBlockRead = false;
        if (m_op.m_stepStatus.IsSuccess()) {
            last = m_op.m_lastBlockBytes;
        } else {
            m_op.m_stepStatus.NotPropagated();
            if (m_op.m_mxfFile)
                m_op.m_mxfFile->ForgetBlock(blocks - 1);
        }
        m_op.m_stepStatus = CStatus();
    }
    if (blocks == 0 || last == 0 || last > blockSize)
        return blocks * blockSize;
    return (blocks - 1) * blockSize + last;
}

Next CRawTapeWalk::HeaderRead()
{
    CStatus status = m_op.ParseVolumeLabel();
    if (status.IsFailure()) {
        // Not a raw tape after all: the walk ends here rather than enter the blocks
        // after the header as files.
        m_context.m_position = *m_medium.GetEndBlockPointer();
        return Return(status);
    }
    if (m_op.Catalogue) {
        status = m_op.m_tapeIdentity.WriteSlot(*m_op.Catalogue, m_replica, QZ_SITE);
        if (status.IsFailure())
            return Return(status);
    }
    const Next next = StartStep(m_op, Volume().ReadMarkOperation(&m_op, m_replica, 1, 1),
                                WalkState::MarkAfterHeaderRead);
    m_context.m_position = 2;
    return next;
}

Next CRawTapeWalk::MarkAfterHeaderRead()
{
    if (m_medium.GetAtMark() != 1) {
        m_context.m_position = *m_medium.GetEndBlockPointer();
        return Return(NotRawTape(m_medium, __LINE__));
    }
    return ReadFirstBlock();
}

Next CRawTapeWalk::FirstBlockRead()
{
    if (m_op.m_stepStatus.IsFailure()) {
        CStatus failure = m_op.m_stepStatus;
        m_op.m_stepStatus = CStatus();
        if (failure.GetInternalErrorCode() != qz::kCodeTapeMark)
            return Return(failure);  // nothing was read: the file cannot be named or entered
        // Two tape marks in a row: an empty tape file, whose mark has been passed.
        failure.NotPropagated();
        m_context.m_progress = m_context.m_position;
        m_context.m_position += 1;
        return GoTo(WalkState::FileEnded);
    }
    m_context.m_progress = m_context.m_position;
    m_context.m_position += 1;
    return StartStep(m_op,
                     Volume().SpaceMarksOperation(&m_op, m_replica, 1, m_context.m_position, 1, &m_context.m_position),
                     WalkState::MarkSpaced);
}

Next CRawTapeWalk::MarkSpaced()
{
    if (m_context.m_position <= m_context.m_progress)
        return Return(CErrorGenFileSystem(QZ_SITE, rawtape::kCodeWalkStalled, m_fs.GetVolumeID(),
                                          Decimal(m_context.m_progress)));
    return ReadLastBlock();
}

bool CRawTapeWalk::IsCatalogued(const CString& name) const
{
    CFileListInternal* list = m_op.Catalogue;
    if (!list || !list->IsOpen())
        return false;
    const CCatSearch key(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
    for (auto it = list->lower_bound(key, 1); it != list->end(1); ++it) {
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        if (item.GetSortName() != name)
            return false;
        if (item.GetObjectType(false) == CCatArchive::kType)
            return true;
    }
    return false;
}

// A naming failure does not lose the file: it is entered with what was found, and
// the log says why. Only lack of memory is answered (in status).
CString CRawTapeWalk::NameOf(CMXFOnTapeFile& file, ULONGLONG start, ULONGLONG blocks, ULONGLONG bytes,
                             CStatus& status)
{
    std::string fallback;
    status =
        AnalyseMXFFile(file, start, blocks, bytes, m_context.m_transform.get(), m_fs.m_scanFileSizes != 0, fallback);
    CString reason = CString(mfc::BytesToWide(fallback).c_str());
    if (status.IsFailure()) {
        if (status.GetError()->kind == CError::Kind::Memory)
            return CString();
        reason = status.GetText();
        reason.AppendFormat(u" (0x%08X)", status.GetInternalErrorCode());
        status.NotPropagated();
        status = CStatus();
    }
    CString name = file.m_name;
    if (IsCatalogued(name)) {
        // Two files of one name could not both be restored: the later keeps the name
        // of its place on tape.
        reason = CString(u"an earlier tape file is catalogued as ") + name.Mid(2);
        name.Format(u"0/%8.8I64d.dat", start);
    }
    if (!reason.IsEmpty()) {
        const CString texts[] = {m_fs.GetVolumeID().ToString(), Decimal(start), name.Mid(2), reason};
        CEventLog::LogMessage(rawtape::kCodeNamedOtherwise, 4, texts);
    }
    return name;
}

// Names the tape file and hands it to the service as a file item.
Next CRawTapeWalk::FileEnded()
{
    const ULONGLONG start = m_context.m_progress;
    if (m_context.m_position <= start)
        return Return(CErrorGenFileSystem(QZ_SITE, rawtape::kCodeWalkStalled, m_fs.GetVolumeID(), Decimal(start)));
    const ULONGLONG blocks = m_context.m_position - start - 1;  // without the tape mark
    const ULONGLONG bytes = TapeFileBytes(blocks);
    const std::shared_ptr<CMXFOnTapeFile> file(m_op.m_mxfFile.release());
    if (!file)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    CStatus status;
    const CString name = NameOf(*file, start, blocks, bytes, status);
    if (status.IsFailure())
        return Return(status);
    const ULONGLONG size = file->m_size;
    const ULONGLONG fileTime = file->m_fileTime;
    auto* fragment = qzfs::NewNoThrow<CEmptyFragmentFile>(m_fs.m_pSystem, fileTime);
    if (!fragment)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CEmptyFragmentFile)));
    const CCatArchive record(start, name, size, size, fileTime);
    status = fragment->ConstructFromCatalogue(m_fs.GetFileName(), &record);
    if (status.IsFailure()) {
        fragment->Release();
        return Return(status);
    }
    qzfs::DescribeFile(m_context.GetItem(), name, fragment, start, size);
    return Complete(CStatus());
}
