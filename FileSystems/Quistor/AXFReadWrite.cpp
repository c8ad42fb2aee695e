// Reading files back from an AXF tape. A file's data lies unframed in consecutive
// blocks from its start block, followed by the file's footer, which names the file
// again with its size and may carry its checksums. Before a byte reaches the restore
// target or the part-read stream, each reader reads the structure after the data and
// checks that it is the footer of the catalogued file (or, for a file that goes on on
// another tape, the object fragment footer that names it): a tape rewritten since it
// was catalogued, or another tape with the same medium UUID, never hands back another
// file's bytes. A whole-file restore computes the checksums the footer carries over
// the bytes it reads and fails on a mismatch.
//
// States of both readers:
//   0  Start          the file's record; read the structure after its data -> 2
//   2  FooterRead     check it; read the data -> 1
//   1  DataRead       (whole file: compare the checksums) complete

#include <utility>

#include "AXFChecksum.h"
#include "AXFFileSystem.h"
#include "CatArchive.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "AXFReadWrite";

namespace {

enum ReadState : DWORD {
    kStart = 0,
    kDataRead = 1,
    kFooterRead = 2,
};

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

CString Quoted(const CString& text)
{
    return CString(u"\"") + text + u"\"";
}

// The file's name on tape: its catalogue name without the leading "0/".
CString TapeName(const CFileName& name)
{
    return name.Left(2) == CString(u"0/") ? name.Mid(2) : CString(name);
}

// The restore target as the block buffer sees it when the file carries checksums:
// everything passes on to the target, and the file's bytes (not the padding of its
// last block) go through the checksums on the way.
class CChecksummedTarget final : public CFragmentFile {
public:
    struct Expected {
        axf::CChecksum sum;
        std::vector<BYTE> recorded;
    };

    CChecksummedTarget(CFragmentFile& target, ULONGLONG size, std::vector<Expected> expected)
        : m_expected(std::move(expected)), m_target(target), m_size(size)
    {
        m_target.AddRef();
    }
    ~CChecksummedTarget() override { m_target.Release(); }

    void Open(CStatus& status, bool create, DWORD reserved, DWORD flags) override
    {
        m_target.Open(status, create, reserved, flags);
    }
    void SetSize(CStatus& status, ULONGLONG bytes) override { m_target.SetSize(status, bytes); }
    void SetModificationTime(CStatus& status, ULONGLONG fileTime) override
    {
        m_target.SetModificationTime(status, fileTime);
    }
    void ReportStatus(CStatus& status, DWORD osStatus, DWORD reserved, void* context, void* extra,
                      bool starting) override
    {
        m_target.ReportStatus(status, osStatus, reserved, context, extra, starting);
    }
    ULONGLONG GetExpectedSize() const override { return m_target.GetExpectedSize(); }

    CStatus WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count) override
    {
        // The bytes arrive in order; any that do not leave the checksums unfinished.
        if (offset > m_summed) {
            m_gap = true;
        } else if (offset + count > m_summed && m_summed < m_size) {
            const ULONGLONG end = std::min<ULONGLONG>(offset + count, m_size);
            const auto skip = static_cast<std::size_t>(m_summed - offset);
            const auto take = static_cast<std::size_t>(end - m_summed);
            for (Expected& e : m_expected)
                e.sum.Update(data + skip, take);
            m_summed = end;
        }
        return m_target.WriteAt(offset, data, count);
    }

    // True when every byte of the file went through the checksums.
    bool SummedWhole() const { return !m_gap && m_summed == m_size; }

    std::vector<Expected> m_expected;

private:
    CFragmentFile& m_target;
    ULONGLONG m_size;
    ULONGLONG m_summed = 0;
    bool m_gap = false;
};

}  // namespace

bool CAXFFileSystem::OperationCompleted(COperation* operation, CStatus status)
{
    auto* op = static_cast<Op*>(static_cast<CArchiveFileSystemOperation*>(operation));
    if (!op->m_checkRead)
        return CFileSystemBase<CAXFFileSystem>::OperationCompleted(operation, status);
    // The read of the structure after a file's data: the reader judges its failure.
    TouchMedium(op);
    op->m_checkRead = false;
    op->m_stepStatus = status;
    return true;
}

// The first steps of both readers: the message with the file's name, the medium and
// its lock, and the operation's block buffer for its opcode.
CStatus CAXFFileSystem::StartReader(Op& op, const CString& archiveName, CBlockBuffer*& buffer)
{
    CStatus status;
    if (!BeginRead(*this, op, archiveName, true, status, kSourceUnit))
        return status;
    if (m_blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    buffer = CreateBlockBuffer(op.Opcode);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    return CStatus();
}

// The catalogue's record of the file: its size and the bytes this tape holds of it
// (fewer when the file goes on on another tape).
CStatus CAXFFileSystem::LocateRecord(Op& op, const CFileName& name, DWORD keyA, DWORD keyB, DWORD keyC)
{
    bool found = false;
    const CStatus status =
        ProcessCatalogueRecords(op.GetVolumeHandle(), name, keyA, keyB, keyC, [&](CCatalogueItem* item) {
            if (item->GetObjectType(false) == CCatArchive::kType) {
                const auto* archive = static_cast<const CCatArchive*>(item);
                found = true;
                op.m_fileSize = archive->GetSize();
                op.m_bytesHere = archive->GetPartBytes();
            }
            return CStatus();
        });
    if (status.IsFailure())
        return status;
    if (!found)
        return CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, GetVolumeID(), name);
    return CStatus();
}

// Reads the structure that follows the file's data on this tape.
void CAXFFileSystem::StartCheckRead(Op& op, DWORD nextState)
{
    op.m_stepStatus.Reset();
    op.m_checkRead = true;
    ReadStructure(op, op.m_dataStart + axf::BlocksOf(op.m_bytesHere, m_blockSize), nextState);
}

CStatus CAXFFileSystem::NotAsCatalogued(const Op& op, const CFileName& name, const CString& found) const
{
    CString file;
    file.Format(u"%I64u bytes at block %I64u", op.m_bytesHere, op.m_dataStart);
    return CErrorGenFileSystem(QZ_SITE, axf::kCodeNotAsCatalogued, GetVolumeID(), TapeName(name), file,
                               Decimal(op.m_dataStart + axf::BlocksOf(op.m_bytesHere, m_blockSize)), found);
}

namespace {

// What a failed read of the block after a file's data found there; empty for a
// failure of the drive, which is answered as it is.
CString FoundByFailure(const CStatus& step, const CString& label)
{
    const DWORD code = step.GetInternalErrorCode();
    if (code == qz::kCodeTapeMark)
        return u"a tape mark";
    if (code == qz::kCodeEndOfData)
        return u"nothing: the tape's data end before it";
    if (!axf::IsStructureFailure(step))
        return CString();
    if (axf::IsKnownLabel(label))
        return CString(u"a structure ") + Quoted(label) + u" that cannot be read";
    return u"no AXF structure";
}

}  // namespace

// The file footer after a whole file's data: it must name the catalogued file with
// its size. Hands out the checksums it carries.
CStatus CAXFFileSystem::CheckFileFooter(Op& op, const CFileName& name, std::vector<CAXFChecksum>* checksums)
{
    const CStatus step = op.m_stepStatus;
    op.m_stepStatus.Reset();
    const CString label = op.m_document.GetLabel();
    const auto* footer = dynamic_cast<const CAXFFileFooterHandler*>(op.m_document.CurrentHandler.get());
    CString found;
    if (step.IsFailure()) {
        found = FoundByFailure(step, label);
        if (found.IsEmpty())
            return step;
    } else if (!axf::IsLabel(label, axf::kFileFooter) || !footer) {
        found = label.IsEmpty() ? CString(u"no AXF structure") : CString(u"the structure ") + Quoted(label);
    } else if (footer->File.Name != TapeName(name) || footer->File.Size != op.m_fileSize) {
        found = CString(u"the file footer of ") + Quoted(footer->File.Name) + u" (" + Decimal(footer->File.Size) +
                u" bytes)";
    }
    if (!found.IsEmpty())
        return NotAsCatalogued(op, name, found);
    if (checksums)
        *checksums = footer->File.Checksums;
    return CStatus();
}

// The object fragment footer after the part of a file that goes on on another tape:
// it must name the file (by its path, when it gives one) with the bytes here.
CStatus CAXFFileSystem::CheckFragmentFooter(Op& op, const CFileName& name)
{
    const CStatus step = op.m_stepStatus;
    op.m_stepStatus.Reset();
    const CString label = op.m_document.GetLabel();
    const CAXFObjectFragmentHandler* footer = op.m_document.FragmentHandler;
    CString found;
    if (step.IsFailure()) {
        found = FoundByFailure(step, label);
        if (found.IsEmpty())
            return step;
    } else if (!axf::IsLabel(label, axf::kFragmentFooter) || !footer) {
        found = label.IsEmpty() ? CString(u"no AXF structure") : CString(u"the structure ") + Quoted(label);
    } else if ((!footer->FilePath.IsEmpty() && footer->FilePath != TapeName(name)) ||
               footer->SpannedFileOffset != op.m_bytesHere) {
        found = CString(u"the object fragment footer of ") + Quoted(footer->FilePath) + u" (" +
                Decimal(footer->SpannedFileOffset) + u" bytes on this tape)";
    }
    if (!found.IsEmpty())
        return NotAsCatalogued(op, name, found);
    return CStatus();
}

// After a whole file was read: every checksum that was computed must match the one
// recorded. When none could be (methods this reader does not compute, values it
// cannot read), each is reported and the file stands unverified.
CStatus CAXFFileSystem::ChecksumsAgree(Op& op, const CFileName& name)
{
    auto* target = static_cast<CChecksummedTarget*>(op.m_checkedTarget);
    if (!target || !target->SummedWhole())
        return CStatus();  // the target itself fails a file that did not arrive whole
    for (const CChecksummedTarget::Expected& e : target->m_expected) {
        const std::vector<BYTE> computed = e.sum.Digest();
        if (computed != e.recorded)
            return CErrorGenFileSystem(QZ_SITE, axf::kCodeChecksumMismatch, GetVolumeID(), TapeName(name),
                                       axf::ChecksumMethodName(e.sum.Method()), axf::ChecksumText(computed),
                                       axf::ChecksumText(e.recorded));
    }
    return CStatus();
}

CStatus CAXFFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    switch (op.GetState()) {
    case kStart: {
        CUserFragment* target = op.RestoreTarget;
        if (!target)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        CBlockBuffer* buffer = nullptr;
        CStatus status = StartReader(op, target->GetArchiveFileName(true), buffer);
        if (status.IsFailure())
            return status;
        // A file that goes on on another tape cannot be restored whole from this one.
        const CFileName name = target->GetCatalogueFileName();
        op.m_fileName = name;
        status = LocateRecord(op, name, target->GetKeyA(), target->GetKeyB(), target->GetKeyC());
        if (status.IsSuccess() && op.m_fileSize > op.m_bytesHere)
            status = CErrorGenFileSystem(QZ_SITE, axf::kCodeContinuesElsewhere, GetVolumeID(), TapeName(name),
                                         Decimal(op.m_bytesHere), Decimal(op.m_fileSize));
        if (status.IsFailure())
            return status;
        op.m_dataStart = op.StartBlockParam != 0 ? op.StartBlockParam : target->GetStartBlock();
        StartCheckRead(op, kFooterRead);
        return CStatus();
    }
    case kFooterRead: {
        CUserFragment* target = op.RestoreTarget;
        CBlockBuffer* buffer = op.GetBlockBuffer();
        if (!target || !buffer)
            return UnexpectedState(&op, __LINE__);
        const CFileName name = op.m_fileName;
        std::vector<CAXFChecksum> recorded;
        CStatus status = CheckFileFooter(op, name, &recorded);
        ULONGLONG size = 0;
        if (status.IsSuccess())
            status = target->ComputeFragmentFileSize(size);
        if (status.IsFailure())
            return status;
        // The checksums this reader computes, over the bytes it delivers; when it
        // computes none, the others are reported once the file is restored.
        std::vector<CChecksummedTarget::Expected> expected;
        op.m_unchecked.clear();
        for (CAXFChecksum& checksum : recorded) {
            const axf::ChecksumMethod method = axf::ChecksumMethodOf(checksum.Method);
            std::vector<BYTE> digest;
            if (method != axf::ChecksumMethod::Unknown && axf::ReadChecksumValue(method, checksum.Value, digest))
                expected.push_back({axf::CChecksum(method), std::move(digest)});
            else
                op.m_unchecked.push_back(std::move(checksum));
        }
        if (!expected.empty()) {
            op.m_checkedTarget = new (std::nothrow) CChecksummedTarget(*target, size, std::move(expected));
            if (!op.m_checkedTarget)
                return CErrorGenMemory(QZ_SITE, sizeof(CChecksummedTarget));
        }
        status = BindRestoreTarget(op, *target, *buffer, size, target->GetModificationFileTime(), std::nullopt,
                                   op.m_checkedTarget);
        if (status.IsFailure())
            return status;
        // The file's blocks are whole records; the target keeps the file's bytes of them.
        const ULONGLONG records = axf::BlocksOf(size, m_blockSize) * m_blockSize;
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, op.m_dataStart, 0, records,
                                                         buffer, op.SendResult ? 2 : 0, false, op.SecondFlag,
                                                         op.ServiceFragment, nullptr),
                     kDataRead);
        return CStatus();
    }
    case kDataRead: {
        CBlockBuffer* buffer = op.GetBlockBuffer();
        if (!buffer)
            return UnexpectedState(&op, __LINE__);
        const CStatus status = ChecksumsAgree(op, op.m_fileName);
        if (!op.m_checkedTarget)
            for (const CAXFChecksum& checksum : op.m_unchecked)
                LogEvent(axf::kMessageChecksumNotChecked, {GetVolumeID().ToString(), TapeName(op.m_fileName),
                                                           Quoted(checksum.Method), Quoted(checksum.Value)});
        // A mismatch fails the restore: the target hears it, and the file is removed.
        if (status.IsFailure() && op.m_restoreTarget) {
            if (CFragmentFile* target = buffer->GetFragmentFile())
                ReportRestoreOutcome(*target, status.GetOSStatus());
        }
        buffer->Clear();
        op.Complete(status, 0, nullptr);
        return status;
    }
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

CStatus CAXFFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    CCorvaneFragmentImpl* fragment = op.ServiceFragment;
    if (!fragment)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    switch (op.GetState()) {
    case kStart: {
        CBlockBuffer* buffer = nullptr;
        CStatus status = StartReader(op, fragment->GetArchiveFileName(), buffer);
        if (status.IsSuccess())
            status = LocateRecord(op, fragment->GetFileName(), fragment->GetKeyA(), fragment->GetKeyB(),
                                  fragment->GetKeyC());
        if (status.IsFailure())
            return status;
        op.m_dataStart = op.StartBlockParam;
        StartCheckRead(op, kFooterRead);
        return CStatus();
    }
    case kFooterRead: {
        CBlockBuffer* buffer = op.GetBlockBuffer();
        if (!buffer)
            return UnexpectedState(&op, __LINE__);
        CStatus status = op.m_fileSize > op.m_bytesHere ? CheckFragmentFooter(op, fragment->GetFileName())
                                                        : CheckFileFooter(op, fragment->GetFileName(), nullptr);
        if (status.IsSuccess()) {
            buffer->Clear();
            status = buffer->Append(static_cast<CStream*>(fragment));
        }
        if (status.IsFailure())
            return status;
        // The read starts at the block that holds the offset; the stream is told
        // where in the file that block's bytes stand, and takes what it wants of them.
        const ULONGLONG skipped = op.ByteOffset / m_blockSize;
        const ULONGLONG fileOffset = skipped * m_blockSize;
        const ULONGLONG end = fragment->GetWantedEnd();
        if (end <= fileOffset)
            return op.GotoState(kDataRead);
        op.NextState(op.GetVolume()->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1,
                                                         op.m_dataStart + skipped, fileOffset, end - fileOffset,
                                                         buffer, 0, false, false, nullptr, nullptr),
                     kDataRead);
        return CStatus();
    }
    case kDataRead:
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}
