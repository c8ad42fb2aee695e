// Recognising a raw tape by its header and giving it its volume ID, and the analysis
// walk that enters each tape file as one archive file.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "CatArchive.h"
#include "CatSearch.h"
#include "MXFNaming.h"
#include "RawTapeFileSystem.h"
#include "TextFields.h"
#include "VolumeIdentity.h"
#include "mfc/CodePage.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "RawTapeOps";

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

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64d", value);
    return text;
}

CStatus NotRawTape(const CMedium& medium, int line)
{
    return CErrorGenMessage(CSourceSite{kSourceUnit, line}, rawtape::kCodeNotRawTape, medium.GetName());
}

CMedium* MediumOf(CArchiveFileSystemOperation& op)
{
    CVolume* volume = op.GetVolume();
    return volume ? volume->GetReplica(op.GetReplicaIndex()).get() : nullptr;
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
    CBlockBuffer* buffer = GetBlockBuffer();
    if (!buffer)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    BYTE* data = nullptr;
    DWORD length = 0;
    CStatus status = buffer->GetData(data, length);
    if (status.IsFailure())
        return status;
    rawtape::Header header;
    const bool parsed = ParseHeader(data, length, header);
    buffer->ReleaseData(0, length);
    if (!parsed) {
        const CString text = CString(mfc::BytesToWide(header.trimmed).c_str()).Left(rawtape::kMaxHeaderInError);
        return CErrorGenMessage(QZ_SITE, rawtape::kCodeBadHeader, text);
    }
    m_headerTime = header.time;
    std::memset(m_tapeIdentity, 0, sizeof m_tapeIdentity);
    std::memcpy(m_tapeIdentity, header.identity.data(), std::min(header.identity.size(), sizeof m_tapeIdentity));
    return CStatus();
}

// Recognition

CStatus CRawTapeFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    RecogniserOutcome outcome = RecogniserOutcome::Continue;
    const CStatus answer = rawtape::Guarded(kSourceUnit, [&] { return Recognise(op, outcome); });
    return EndRecognition(*this, op, answer, outcome, Recogniser());
}

CStatus CRawTapeFileSystem::Recognise(CRawTapeFileSystemOperation& op, RecogniserOutcome& outcome)
{
    const DWORD replica = op.GetReplicaIndex();
    CVolume* volume = op.GetVolume();
    CMedium* medium = MediumOf(op);
    if (op.GetState() != 0 && op.m_stepStatus.IsFailure())
        return CStatus();  // the ending judges the failed step
    switch (op.GetState()) {
    case 0: {
        SetRecognised(replica, false);
        if (!medium)
            return RecogniserNoMedium(*this, replica, QZ_SITE);
        medium->DeallocationLock(&op);
        op.m_alert = true;
        op.NextState(volume->GetBlockSizeOperation(&op, replica, 1), 1);
        return CStatus();
    }
    case 1: {
        op.m_alert = false;
        if (medium->GetLoaded() != 1)
            return NotRawTape(*medium, __LINE__);
        CStatus status;
        if (!IsRecognisableMedium(*medium, outcome, status, QZ_SITE))
            return status;
        return ReadHeaderBlock(op, *medium);
    }
    case 2: {
        CStatus status = op.ParseVolumeLabel();
        if (status.IsFailure())
            return status;
        op.m_blockPosition = 1;
        op.NextState(volume->ReadMarkOperation(&op, replica, 1, op.m_blockPosition), 3);
        return CStatus();
    }
    case 3: {
        if (medium->GetAtMark() != 1)
            return NotRawTape(*medium, __LINE__);
        // The first block of the first tape file lands where the header was.
        op.m_blockPosition = 2;
        std::memset(op.m_mxfFile->GetCachedBlock(0), 0, m_blockSize);
        op.NextState(volume->ReadBlocksOperation(&op, m_blockSize, replica, 1, op.m_blockPosition, 0, 0,
                                                 op.GetBlockBuffer(), 0, false, false, nullptr, nullptr),
                     4);
        return CStatus();
    }
    case 4:
        return CheckFirstPartition(op);
    case 5:
        outcome = RecogniserOutcome::Recognised;
        return volume->ConditionallyUpdateState(CVolume::CState::Recognised, false);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

// Takes the medium's block size, switches it to one position per record and mark,
// and reads block 0 into block 0 of a tape-backed file.
CStatus CRawTapeFileSystem::ReadHeaderBlock(CRawTapeFileSystemOperation& op, CMedium& medium)
{
    const DWORD blockSize = medium.GetBlockSize();
    if (blockSize == 0 || blockSize > kMaxBlockSize)
        return NotRawTape(medium, __LINE__);
    m_blockSize = blockSize;
    CStatus status = medium.SetPhysicalBlockSize(0);
    if (status.IsSuccess())
        status = PrepareTapeFile(op, qz::kOpcodeRecognise, blockSize);
    if (status.IsFailure())
        return status;
    op.m_blockPosition = 0;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, blockSize, op.GetReplicaIndex(), 1, op.m_blockPosition, 0,
                                                     0, op.GetBlockBuffer(), 0, false, false, nullptr, nullptr),
                 2);
    return CStatus();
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

// The first tape file must begin with a partition pack, within its first block; then
// the volume ID, and the commit.
CStatus CRawTapeFileSystem::CheckFirstPartition(CRawTapeFileSystemOperation& op)
{
    const std::shared_ptr<CMXFOnTapeFile> file(op.m_mxfFile.release());
    CMedium* medium = MediumOf(op);
    if (!file || !medium)
        return UnexpectedState(&op, __LINE__);
    CStatus status = LoadMXFDictionary(m_pSystem);
    if (status.IsFailure()) {
        // A dictionary that cannot be loaded is the configuration's fault, not the
        // tape's: the medium is alerted and the log says why.
        op.m_alert = true;
        CEventLog::LogStatus(status);
        return status;
    }
    file->Seek(0);
    if (!file->ReadPartition())
        return NotRawTape(*medium, __LINE__);
    status = identity::SearchVolumeNumber(*op.GetVolume(), kVolumeSetKind, static_cast<DWORD>(op.m_headerTime),
                                          op.m_tapeIdentity, sizeof op.m_tapeIdentity, nullptr, QZ_SITE);
    if (status.IsFailure())
        return status;
    op.m_committed = true;
    SetRecognised(0, true);
    op.m_alert = true;
    op.NextState(op.GetVolume()->FindLastWrittenBlockOperation(&op, op.GetReplicaIndex(), 1), 5);
    return CStatus();
}

// Analysis

CStatus CRawTapeFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    auto* context = static_cast<CRawTapeGetOperationContext*>(op.Context);
    if (!context)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    return rawtape::Guarded(kSourceUnit, [&]() -> CStatus {
        CStatus status;
        CMedium* medium = nullptr;
        if (op.GetState() == 0) {
            medium = BeginAnalysisStep(*this, op, context->m_position, status, kSourceUnit);
        } else {
            medium = MediumOf(op);
            if (!medium) {
                CString text;
                text.Format(u"%d", op.GetReplicaIndex());
                status = CErrorGenMessage(QZ_SITE, qz::kCodeNoMedium, op.GetVolume()->GetIDAsString(), text);
            }
        }
        if (!medium)
            return status;
        return Analyse(op, *context, *medium);
    });
}

CStatus CRawTapeFileSystem::Analyse(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context,
                                    CMedium& medium)
{
    switch (op.GetState()) {
    case 0:
        return BeginTapeFile(op, context);
    case 1:  // the header block has been read
        return AfterHeader(op, context, medium);
    case 2:  // the tape mark after the header
        if (medium.GetAtMark() != 1) {
            context.m_position = *medium.GetEndBlockPointer();
            return NotRawTape(medium, __LINE__);
        }
        return ReadFirstBlock(op, context, 3);
    case 3:  // a tape file's first block has been read
        return AfterFirstBlock(op, context);
    case 4:  // spaced over the tape file's mark
        if (context.m_position <= context.m_progress)
            return CErrorGenFileSystem(QZ_SITE, rawtape::kCodeWalkStalled, GetVolumeID(), Decimal(context.m_progress));
        return ReadLastBlock(op, context);
    case 5:
        return EnterTapeFile(op, context);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

// Every analyse operation: the block buffer and the tape file's tape-backed file, the
// first of a walk the dictionary and the transform too; then the read of the block at
// the walk's position (the header on the first operation).
CStatus CRawTapeFileSystem::BeginTapeFile(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context)
{
    const DWORD blockSize = m_blockSize;
    if (blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    CStatus status = PrepareTapeFile(op, qz::kOpcodeAnalyse, blockSize);
    if (status.IsFailure())
        return status;
    if (context.m_position != 0)
        return ReadFirstBlock(op, context, 3);

    status = LoadMXFDictionary(m_pSystem);
    if (status.IsSuccess())
        status = LoadMXFTransform(m_pSystem, context.m_transform);
    if (status.IsFailure())
        return status;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, blockSize, op.GetReplicaIndex(), 1, 0, 0, blockSize,
                                                     op.GetBlockBuffer(), 0, false, false, nullptr, nullptr),
                 1);
    return CStatus();
}

// Reads the first block of the tape file at the walk's position into block 0 of the
// tape-backed file, keeping the read's status for the next state.
CStatus CRawTapeFileSystem::ReadFirstBlock(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context,
                                           DWORD next)
{
    const DWORD blockSize = m_blockSize;
    std::memset(op.m_mxfFile->GetCachedBlock(0), 0, blockSize);
    op.m_stepStatus = CStatus();
    op.m_keepReadStatus = true;
    op.m_firstBlockBytes = 0;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, blockSize, op.GetReplicaIndex(), 1, context.m_position, 0,
                                                     blockSize, op.GetBlockBuffer(), 0, false, false, nullptr,
                                                     &op.m_firstBlockBytes),
                 next);
    return CStatus();
}

// A tape file of two blocks or more: its last block, read into its place in the
// tape-backed file's cache, tells how many bytes the file ends with (dd and tar write
// a short last block).
CStatus CRawTapeFileSystem::ReadLastBlock(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context)
{
    const DWORD blockSize = m_blockSize;
    const ULONGLONG blocks = context.m_position - context.m_progress - 1;
    op.m_lastBlockRead = false;
    if (blocks < 2 || blockSize == 0 || !op.m_mxfFile)
        return op.GotoState(5);
    BYTE* block = op.m_mxfFile->GetCachedBlock(blocks - 1);
    if (!block)
        return CErrorGenMemory(QZ_SITE, blockSize);
    CBlockBuffer* buffer = op.GetBlockBuffer();
    buffer->Clear();
    const CStatus status = buffer->Append(block, blockSize, nullptr);
    if (status.IsFailure())
        return status;
    op.m_stepStatus = CStatus();
    op.m_keepReadStatus = true;
    op.m_lastBlockRead = true;
    op.m_lastBlockBytes = 0;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, blockSize, op.GetReplicaIndex(), 1,
                                                     context.m_position - 2, 0, blockSize, buffer, 0, false, false,
                                                     nullptr, &op.m_lastBlockBytes),
                 5);
    return CStatus();
}

// The bytes of the tape file: its blocks' but for a short last one. A last block that
// could not be read leaves the block count's bytes (its restore then says what is
// wrong with it), and the tape-backed file reads it again when it needs it.
ULONGLONG CRawTapeFileSystem::TapeFileBytes(CRawTapeFileSystemOperation& op, ULONGLONG blocks) const
{
    const ULONGLONG blockSize = m_blockSize;
    ULONGLONG last = blockSize;
    if (blocks == 1) {
        last = op.m_firstBlockBytes;
    } else if (op.m_lastBlockRead) {
        op.m_lastBlockRead = false;
        if (op.m_stepStatus.IsSuccess()) {
            last = op.m_lastBlockBytes;
        } else {
            op.m_stepStatus.NotPropagated();
            if (op.m_mxfFile)
                op.m_mxfFile->ForgetBlock(blocks - 1);
        }
        op.m_stepStatus = CStatus();
    }
    if (blocks == 0 || last == 0 || last > blockSize)
        return blocks * blockSize;
    return (blocks - 1) * blockSize + last;
}

CStatus CRawTapeFileSystem::AfterHeader(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context,
                                        CMedium& medium)
{
    CStatus status = op.ParseVolumeLabel();
    if (status.IsFailure()) {
        // Not a raw tape after all: the walk ends here rather than enter the blocks
        // after the header as files.
        context.m_position = *medium.GetEndBlockPointer();
        return status;
    }
    if (op.Catalogue) {
        status = identity::WriteSlot(*op.Catalogue, op.GetReplicaIndex(), op.m_tapeIdentity, sizeof op.m_tapeIdentity,
                                     false, QZ_SITE);
        if (status.IsFailure())
            return status;
    }
    op.NextState(op.GetVolume()->ReadMarkOperation(&op, op.GetReplicaIndex(), 1, 1), 2);
    context.m_position = 2;
    return CStatus();
}

CStatus CRawTapeFileSystem::AfterFirstBlock(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context)
{
    if (op.m_stepStatus.IsFailure()) {
        CStatus failure = op.m_stepStatus;
        op.m_stepStatus = CStatus();
        if (failure.GetInternalErrorCode() != qz::kCodeTapeMark)
            return failure;  // nothing was read: the file cannot be named or entered
        // Two tape marks in a row: an empty tape file, whose mark has been passed.
        failure.NotPropagated();
        context.m_progress = context.m_position;
        context.m_position += 1;
        return op.GotoState(5);
    }
    context.m_progress = context.m_position;
    context.m_position += 1;
    op.NextState(op.GetVolume()->SpaceMarksOperation(&op, op.GetReplicaIndex(), 1, context.m_position, 1,
                                                     &context.m_position),
                 4);
    return CStatus();
}

// True when the catalogue holds an archive item of exactly this name.
bool CRawTapeFileSystem::IsCatalogued(CRawTapeFileSystemOperation& op, const CString& name) const
{
    CFileListInternal* list = op.Catalogue;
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

// Names the tape file and hands it to the service as an item of opcode 4.
CStatus CRawTapeFileSystem::EnterTapeFile(CRawTapeFileSystemOperation& op, CRawTapeGetOperationContext& context)
{
    const ULONGLONG start = context.m_progress;
    if (context.m_position <= start)
        return CErrorGenFileSystem(QZ_SITE, rawtape::kCodeWalkStalled, GetVolumeID(), Decimal(start));
    const ULONGLONG blocks = context.m_position - start - 1;  // without the tape mark
    const ULONGLONG bytes = TapeFileBytes(op, blocks);
    const std::shared_ptr<CMXFOnTapeFile> file(op.m_mxfFile.release());
    if (!file)
        return UnexpectedState(&op, __LINE__);

    std::string fallback;
    CStatus status =
        AnalyseMXFFile(*file, start, blocks, bytes, context.m_transform.get(), m_scanFileSizes != 0, fallback);
    CString reason = CString(mfc::BytesToWide(fallback).c_str());
    if (status.IsFailure()) {
        if (status.GetError()->kind == CError::Kind::Memory)
            return status;
        // A naming failure does not lose the file: it is entered with what was found.
        reason = status.GetText();
        reason.AppendFormat(u" (0x%08X)", status.GetInternalErrorCode());
        status.NotPropagated();
    }
    CString name = file->m_name;
    if (IsCatalogued(op, name)) {
        // Two files of one name could not both be restored: the later keeps the name
        // of its place on tape.
        reason = CString(u"an earlier tape file is catalogued as ") + name.Mid(2);
        name.Format(u"0/%8.8I64d.dat", start);
    }
    if (!reason.IsEmpty()) {
        const CString texts[] = {GetVolumeID().ToString(), Decimal(start), name.Mid(2), reason};
        CEventLog::LogMessage(rawtape::kCodeNamedOtherwise, 4, texts);
    }
    const ULONGLONG size = file->m_size;
    const ULONGLONG fileTime = file->m_fileTime;

    CArchiveFileSystemOperation& item = context.GetItem();
    item.Opcode = qz::kOpcodeFileItem;
    item.ClearParameters();
    item.AnchoredFileName = name;
    auto* fragment = qzfs::NewNoThrow<CEmptyFragmentFile>(m_pSystem, fileTime);
    if (!fragment)
        return CErrorGenMemory(QZ_SITE, sizeof(CEmptyFragmentFile));
    const CCatArchive record(start, name, size, size, fileTime);
    status = fragment->ConstructFromCatalogue(GetFileName(), &record);
    if (status.IsFailure()) {
        fragment->Release();
        return status;
    }
    item.ItemFragment = fragment;
    item.StartBlock = start;
    item.ByteCount = size;
    item.Size = size;
    op.Complete(CStatus(), 0, nullptr);
    return CStatus();
}
