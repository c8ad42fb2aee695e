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
// The whole-file reader (ReadFileData) and the part reader (ReadFileDataPart):
//   state                   what has just happened                    next
//    0 Start                first entry                               2
//    2 FooterRead           the structure after the data was read     1; part: 1 at once
//    1 DataRead             the data were read                        complete
// The whole-file reader compares the checksums once the data were read.

#include <utility>

#include "AXFChecksum.h"
#include "AXFFileSystem.h"
#include "CatArchive.h"
#include "DecimalText.h"
#include "RecordKeys.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "AXFReadWrite";

using qzfs::Decimal;

namespace {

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

// One entry of a reader: the function of the operation's state.
class CAXFReader {
public:
    // The states of both readers, numbered as their design numbers them.
    enum class ReadState : DWORD {
        Start = 0,       // the file's record; read the structure after its data
        DataRead = 1,    // the read of the data has ended
        FooterRead = 2,  // check the structure after the data; read the data
    };

    CAXFReader(CAXFFileSystem& fileSystem, CAXFFileSystemOperation& op) : m_fs(fileSystem), m_op(op) {}

    Next EnterWhole();
    Next EnterPart();

private:
    Next WholeStart();
    Next WholeFooterRead();
    Next WholeDataRead();
    Next PartStart(CCorvaneFragmentImpl& fragment);
    Next PartFooterRead(CCorvaneFragmentImpl& fragment);

    // The first steps of both readers: the message with the file's name, the medium
    // and its lock, and the operation's block buffer for its opcode.
    CStatus StartReader(const CString& archiveName);
    // The catalogue's record of the file: its size and the bytes this tape holds of
    // it (fewer when the file goes on on another tape).
    CStatus LocateRecord(const CFileName& name, const RecordKeys& keys);
    // Reads the structure that follows the file's data on this tape.
    Next StartCheckRead();
    CStatus CheckFileFooter(const CFileName& name, std::vector<CAXFChecksum>* checksums);
    CStatus CheckFragmentFooter(const CFileName& name);
    CStatus NotAsCatalogued(const CFileName& name, const CString& found) const;
    // The target that computes the checksums the reader can compute over the bytes
    // it delivers, when there are any; the others are kept to be reported.
    CStatus MakeCheckedTarget(CUserFragment& target, ULONGLONG size, std::vector<CAXFChecksum> recorded);
    CStatus ChecksumsAgree(const CFileName& name);

    CAXFFileSystem& m_fs;
    CAXFFileSystemOperation& m_op;
};

CStatus CAXFReader::StartReader(const CString& archiveName)
{
    CStatus status;
    if (!BeginRead(m_fs, m_op, archiveName, true, status, kSourceUnit))
        return status;
    if (m_fs.m_blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(m_op.Opcode);
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    m_op.SetBlockBuffer(buffer);
    return CStatus();
}

CStatus CAXFReader::LocateRecord(const CFileName& name, const RecordKeys& keys)
{
    bool found = false;
    const CStatus status = m_fs.ProcessCatalogueRecords(
        m_op.GetVolumeHandle(), name, keys.a, keys.b, keys.c, [&](CCatalogueItem* item) {
            if (item->GetObjectType(false) == CCatArchive::kType) {
                const auto* archive = static_cast<const CCatArchive*>(item);
                found = true;
                m_op.m_fileSize = archive->GetSize();
                m_op.m_bytesHere = archive->GetPartBytes();
            }
            return CStatus();
        });
    if (status.IsFailure())
        return status;
    if (!found)
        return CErrorGenFileSystem(QZ_SITE, qz::kCodeFileNotInCatalogue, m_fs.GetVolumeID(), name);
    return CStatus();
}

Next CAXFReader::StartCheckRead()
{
    m_op.m_stepStatus.Reset();
    m_op.m_checkRead = true;
    const ULONGLONG block = m_op.m_dataStart + axf::BlocksOf(m_op.m_bytesHere, m_fs.m_blockSize);
    return StartStep(m_op, m_fs.StructureRead(m_op, block), ReadState::FooterRead);
}

CStatus CAXFReader::NotAsCatalogued(const CFileName& name, const CString& found) const
{
    CString file;
    file.Format(u"%I64u bytes at block %I64u", m_op.m_bytesHere, m_op.m_dataStart);
    return CErrorGenFileSystem(QZ_SITE, axf::kCodeNotAsCatalogued, m_fs.GetVolumeID(), TapeName(name), file,
                               Decimal(m_op.m_dataStart + axf::BlocksOf(m_op.m_bytesHere, m_fs.m_blockSize)), found);
}

// The file footer after a whole file's data: it must name the catalogued file with
// its size. Hands out the checksums it carries.
CStatus CAXFReader::CheckFileFooter(const CFileName& name, std::vector<CAXFChecksum>* checksums)
{
    const CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    const CString label = m_op.m_document.GetLabel();
    const auto* footer = dynamic_cast<const CAXFFileFooterHandler*>(m_op.m_document.CurrentHandler.get());
    CString found;
    if (step.IsFailure()) {
        found = FoundByFailure(step, label);
        if (found.IsEmpty())
            return step;
    } else if (!axf::IsLabel(label, axf::kFileFooter) || !footer) {
        found = label.IsEmpty() ? CString(u"no AXF structure") : CString(u"the structure ") + Quoted(label);
    } else if (footer->File.Name != TapeName(name) || footer->File.Size != m_op.m_fileSize) {
        found = CString(u"the file footer of ") + Quoted(footer->File.Name) + u" (" + Decimal(footer->File.Size) +
                u" bytes)";
    }
    if (!found.IsEmpty())
        return NotAsCatalogued(name, found);
    if (checksums)
        *checksums = footer->File.Checksums;
    return CStatus();
}

// The object fragment footer after the part of a file that goes on on another tape:
// it must name the file (by its path, when it gives one) with the bytes here.
CStatus CAXFReader::CheckFragmentFooter(const CFileName& name)
{
    const CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    const CString label = m_op.m_document.GetLabel();
    const CAXFObjectFragmentHandler* footer = m_op.m_document.FragmentHandler;
    CString found;
    if (step.IsFailure()) {
        found = FoundByFailure(step, label);
        if (found.IsEmpty())
            return step;
    } else if (!axf::IsLabel(label, axf::kFragmentFooter) || !footer) {
        found = label.IsEmpty() ? CString(u"no AXF structure") : CString(u"the structure ") + Quoted(label);
    } else if ((!footer->FilePath.IsEmpty() && footer->FilePath != TapeName(name)) ||
               footer->SpannedFileOffset != m_op.m_bytesHere) {
        found = CString(u"the object fragment footer of ") + Quoted(footer->FilePath) + u" (" +
                Decimal(footer->SpannedFileOffset) + u" bytes on this tape)";
    }
    if (!found.IsEmpty())
        return NotAsCatalogued(name, found);
    return CStatus();
}

CStatus CAXFReader::MakeCheckedTarget(CUserFragment& target, ULONGLONG size, std::vector<CAXFChecksum> recorded)
{
    std::vector<CChecksummedTarget::Expected> expected;
    m_op.m_unchecked.clear();
    for (CAXFChecksum& checksum : recorded) {
        const axf::ChecksumMethod method = axf::ChecksumMethodOf(checksum.Method);
        std::vector<BYTE> digest;
        if (method != axf::ChecksumMethod::Unknown && axf::ReadChecksumValue(method, checksum.Value, digest))
            expected.push_back({axf::CChecksum(method), std::move(digest)});
        else
            m_op.m_unchecked.push_back(std::move(checksum));
    }
    if (expected.empty())
        return CStatus();
    m_op.m_checkedTarget = new (std::nothrow) CChecksummedTarget(target, size, std::move(expected));
    if (!m_op.m_checkedTarget)
        return CErrorGenMemory(QZ_SITE, sizeof(CChecksummedTarget));
    return CStatus();
}

// After a whole file was read: every checksum that was computed must match the one
// recorded. When none could be (methods this reader does not compute, values it
// cannot read), each is reported and the file stands unverified.
CStatus CAXFReader::ChecksumsAgree(const CFileName& name)
{
    auto* target = static_cast<CChecksummedTarget*>(m_op.m_checkedTarget);
    if (!target || !target->SummedWhole())
        return CStatus();  // the target itself fails a file that did not arrive whole
    for (const CChecksummedTarget::Expected& e : target->m_expected) {
        const std::vector<BYTE> computed = e.sum.Digest();
        if (computed != e.recorded)
            return CErrorGenFileSystem(QZ_SITE, axf::kCodeChecksumMismatch, m_fs.GetVolumeID(), TapeName(name),
                                       axf::ChecksumMethodName(e.sum.Method()), axf::ChecksumText(computed),
                                       axf::ChecksumText(e.recorded));
    }
    return CStatus();
}

CStatus CAXFFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    return EndState(op, CAXFReader(*this, op).EnterWhole());
}

CStatus CAXFFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<Op&>(*base);
    return EndState(op, CAXFReader(*this, op).EnterPart());
}

Next CAXFReader::EnterWhole()
{
    switch (static_cast<ReadState>(m_op.GetState())) {
    case ReadState::Start:
        return WholeStart();
    case ReadState::FooterRead:
        return WholeFooterRead();
    case ReadState::DataRead:
        return WholeDataRead();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CAXFReader::WholeStart()
{
    CUserFragment* target = m_op.RestoreTarget;
    if (!target)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    CStatus status = StartReader(target->GetArchiveFileName(true));
    if (status.IsFailure())
        return Return(status);
    // A file that goes on on another tape cannot be restored whole from this one.
    const CFileName name = target->GetCatalogueFileName();
    m_op.m_fileName = name;
    status = LocateRecord(name, RecordKeys::Of(static_cast<const CUserFile&>(*target)));
    if (status.IsSuccess() && m_op.m_fileSize > m_op.m_bytesHere)
        status = CErrorGenFileSystem(QZ_SITE, axf::kCodeContinuesElsewhere, m_fs.GetVolumeID(), TapeName(name),
                                     Decimal(m_op.m_bytesHere), Decimal(m_op.m_fileSize));
    if (status.IsFailure())
        return Return(status);
    m_op.m_dataStart = m_op.StartBlockParam != 0 ? m_op.StartBlockParam : target->GetStartBlock();
    return StartCheckRead();
}

// The footer names the file: the target is bound (behind the checksums, when the
// footer carries any the reader computes) and the file's blocks are read into it.
Next CAXFReader::WholeFooterRead()
{
    CUserFragment* target = m_op.RestoreTarget;
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    if (!target || !buffer)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    std::vector<CAXFChecksum> recorded;
    CStatus status = CheckFileFooter(m_op.m_fileName, &recorded);
    ULONGLONG size = 0;
    if (status.IsSuccess())
        status = target->ComputeFragmentFileSize(size);
    if (status.IsSuccess())
        status = MakeCheckedTarget(*target, size, std::move(recorded));
    if (status.IsSuccess())
        status = BindRestoreTarget(m_op, *target, *buffer, size, target->GetModificationFileTime(),
                                   std::nullopt, m_op.m_checkedTarget);
    if (status.IsFailure())
        return Return(status);
    // The file's blocks are whole records; the target keeps the file's bytes of them.
    const ULONGLONG records = axf::BlocksOf(size, m_fs.m_blockSize) * m_fs.m_blockSize;
    return StartStep(m_op,
                     m_op.GetVolume()->ReadBlocksOperation(&m_op, 0, m_op.GetReplicaIndex(), 1, m_op.m_dataStart, 0,
                                                           records, buffer, m_op.SendResult ? 2 : 0, false,
                                                           m_op.SecondFlag, m_op.ServiceFragment, nullptr),
                     ReadState::DataRead);
}

Next CAXFReader::WholeDataRead()
{
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    if (!buffer)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    const CStatus status = ChecksumsAgree(m_op.m_fileName);
    if (!m_op.m_checkedTarget)
        for (const CAXFChecksum& checksum : m_op.m_unchecked)
            m_fs.LogEvent(axf::kMessageChecksumNotChecked, {m_fs.GetVolumeID().ToString(), TapeName(m_op.m_fileName),
                                                            Quoted(checksum.Method), Quoted(checksum.Value)});
    // A mismatch fails the restore: the target hears it, and the file is removed.
    if (status.IsFailure() && m_op.m_restoreTarget) {
        if (CFragmentFile* target = buffer->GetFragmentFile())
            ReportRestoreOutcome(*target, status.GetOSStatus());
    }
    buffer->Clear();
    return Complete(status);
}

Next CAXFReader::EnterPart()
{
    CCorvaneFragmentImpl* fragment = m_op.ServiceFragment;
    if (!fragment)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    switch (static_cast<ReadState>(m_op.GetState())) {
    case ReadState::Start:
        return PartStart(*fragment);
    case ReadState::FooterRead:
        return PartFooterRead(*fragment);
    case ReadState::DataRead:
        return Complete(CStatus());
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CAXFReader::PartStart(CCorvaneFragmentImpl& fragment)
{
    CStatus status = StartReader(fragment.GetArchiveFileName());
    if (status.IsSuccess())
        status = LocateRecord(fragment.GetFileName(), RecordKeys::Of(fragment));
    if (status.IsFailure())
        return Return(status);
    m_op.m_dataStart = m_op.StartBlockParam;
    return StartCheckRead();
}

// The structure after the data names the file: the read starts at the block that
// holds the offset; the stream is told where in the file that block's bytes stand,
// and takes what it wants of them.
Next CAXFReader::PartFooterRead(CCorvaneFragmentImpl& fragment)
{
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    if (!buffer)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    CStatus status = m_op.m_fileSize > m_op.m_bytesHere ? CheckFragmentFooter(fragment.GetFileName())
                                                        : CheckFileFooter(fragment.GetFileName(), nullptr);
    if (status.IsSuccess()) {
        buffer->Clear();
        status = buffer->Append(static_cast<CStream*>(&fragment));
    }
    if (status.IsFailure())
        return Return(status);
    const ULONGLONG skipped = m_op.ByteOffset / m_fs.m_blockSize;
    const ULONGLONG fileOffset = skipped * m_fs.m_blockSize;
    const ULONGLONG end = fragment.GetWantedEnd();
    if (end <= fileOffset)
        return GoTo(ReadState::DataRead);
    return StartStep(m_op,
                     m_op.GetVolume()->ReadBlocksOperation(&m_op, 0, m_op.GetReplicaIndex(), 1,
                                                           m_op.m_dataStart + skipped, fileOffset, end - fileOffset,
                                                           buffer, 0, false, false, nullptr, nullptr),
                     ReadState::DataRead);
}
