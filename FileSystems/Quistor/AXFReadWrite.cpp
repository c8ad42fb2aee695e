// Reading files back from an AXF tape. A file's data lies unframed in consecutive
// blocks from its start block, followed by the file's footer, which names the file
// again with its size and may carry its checksums. Before a byte reaches the restore
// target or the part-read stream, each reader reads the structure after the data. A
// file footer there (or, for a file that goes on on another tape, an object fragment
// footer) must name the catalogued file with its size (the bytes this tape holds): a
// footer that names another file or size means the tape was rewritten since it was
// catalogued, or is another tape with the same medium UUID, and the read fails before
// anything is written. Where no footer can be read there (a writer that leaves it
// out, a damaged block), the reader looks for the object's header and footer and
// their record of the file at its block: a record of another file or size fails the
// read likewise; otherwise the file is read as catalogued, with a warning that its
// footer could not be checked. A whole-file restore computes the checksums that the
// footer, or the object's header and footer, record for the file over the bytes it
// reads, and fails on a mismatch.
//
// The whole-file reader (ReadFileData) and the part reader (ReadFileDataPart):
//   state                   what has just happened                    next
//    0 Start                first entry                               2
//    2 FooterRead           the structure after the data was read     1, 3; part: 1 at once
//    3 HeaderSearchRead     a block before the object's files read    3, 4; 1
//    4 ObjectFooterRead     the structure where the object ends read  1
//    1 DataRead             the data were read                        complete
// The whole-file reader compares the checksums once the data were read.

#include <algorithm>
#include <utility>

#include "AXFChecksum.h"
#include "AXFFileSystem.h"
#include "CatArchive.h"
#include "DecimalText.h"
#include "RecordKeys.h"
#include "StartBlockSearch.h"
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
        CString source;  // the structure that records it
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
    // A read of a structure that the reader checks: the reader judges its failure.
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

CString FileText(const CString& name, ULONGLONG size)
{
    return Quoted(name) + u" (" + Decimal(size) + u" bytes)";
}

// What the structure after a file's data says of the file.
struct AfterData {
    enum class Kind {
        Agrees,       // its footer names it with its size
        Contradicts,  // a footer there names another file or size
        Unreadable,   // no footer of a file can be read there
        DriveFailure,  // the drive failed: the read fails with it
    };
    Kind kind = Kind::Unreadable;
    CString found;  // Contradicts, Unreadable: what the block holds
    CStatus failure;
    std::vector<CAXFChecksum> checksums;  // Agrees: what the file footer records
};

// How many blocks the search for an object's header reads at most.
constexpr ULONGLONG kMaxHeaderSearch = 4096;
// The first block an object header can stand at.
constexpr ULONGLONG kFirstObjectBlock = 4;

// The blocks in which the header of the object whose file starts at `dataStart` can
// stand, from the catalogue: the catalogued files just before it that follow each
// other (each one's data, its footer's block, then the next) are taken to be the
// object's files; its header ends two blocks before the first of them and begins
// after the file catalogued before that (the last of the object before). False
// when there is no such block, or the catalogue cannot be read.
bool HeaderSearchRange(CFileListInternal& list, ULONGLONG dataStart, ULONGLONG blockSize, ULONGLONG& low,
                       ULONGLONG& high)
{
    if (!list.IsOpen() || blockSize == 0)
        return false;
    ULONGLONG first = dataStart;
    low = kFirstObjectBlock;
    try {
        for (auto it = startblock::FirstFrom(list, dataStart); it != list.begin(0);) {
            --it;
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            if (item.GetObjectType(false) != CCatArchive::kType || item.GetStartBlock() >= first)
                continue;
            const ULONGLONG start = item.GetStartBlock();
            const ULONGLONG bytes = static_cast<const CCatArchive&>(item).GetPartBytes();
            ULONGLONG next = 0;
            if (__builtin_add_overflow(start, axf::BlocksOf(bytes, blockSize) + 1, &next) || next != first) {
                low = std::max(low, next);
                break;
            }
            first = start;
        }
    } catch (DWORD) {
        return false;
    }
    if (first < low + 2)
        return false;
    high = first - 2;
    low = std::max(low, high >= kMaxHeaderSearch ? high - kMaxHeaderSearch + 1 : 0);
    return true;
}

}  // namespace

// One entry of a reader: the function of the operation's state.
class CAXFReader {
public:
    // The states of both readers, numbered as their design numbers them.
    enum class ReadState : DWORD {
        Start = 0,             // the file's record; read the structure after its data
        DataRead = 1,          // the read of the data has ended
        FooterRead = 2,        // check the structure after the data; read the data
        HeaderSearchRead = 3,  // no footer to check: a block before the object's files
        ObjectFooterRead = 4,  // the object header was found: the structure where the object ends
    };

    CAXFReader(CAXFFileSystem& fileSystem, CAXFFileSystemOperation& op) : m_fs(fileSystem), m_op(op) {}

    Next EnterWhole();
    Next EnterPart();

private:
    Next WholeStart();
    Next WholeDataRead();
    Next PartStart(CCorvaneFragmentImpl& fragment);

    // The first steps of both readers: the message with the file's name, the medium
    // and its lock, and the operation's block buffer for its opcode.
    CStatus StartReader(const CString& archiveName);
    // The catalogue's record of the file: its size and the bytes this tape holds of
    // it (fewer when the file goes on on another tape).
    CStatus LocateRecord(const CFileName& name, const RecordKeys& keys);
    // Reads a structure whose read's status the reader keeps.
    Next ReadChecked(ULONGLONG block, ReadState next);

    // The checks of the structures about the file: the one after its data, then, when
    // that holds no footer, the object's header and footer.
    Next FooterRead();
    Next HeaderSearchRead();
    Next ObjectFooterRead();
    Next ObjectFound(bool whole);
    AfterData JudgeAfterData();
    AfterData JudgeFileFooter(const CString& label);
    AfterData JudgeFragmentFooter(const CString& label);
    static void KeepRecords(axf::FoundObject& object, const std::vector<CAXFFileHandler>& files, bool inFooter);
    Next ObjectRecordsDecide(const axf::FoundObject& object);
    Next ReadFile();
    CStatus NotAsCatalogued(const CString& found) const;

    // The read of the data: the whole file into the restore target, or the part asked
    // for into the stream.
    Next ReadWhole();
    Next ReadPart(CCorvaneFragmentImpl& fragment);
    // The target that computes the checksums the reader can compute over the bytes
    // it delivers, when there are any; the others are kept to be reported.
    CStatus MakeCheckedTarget(CUserFragment& target, ULONGLONG size);
    CStatus ChecksumsAgree();

    CString Volume() const { return m_fs.GetVolumeID().ToString(); }
    CString Name() const { return TapeName(m_op.m_fileName); }
    // The file's bytes on this tape and its first block, as the messages give them.
    CString Place() const;
    ULONGLONG AfterDataBlock() const
    {
        return m_op.m_dataStart + axf::BlocksOf(m_op.m_bytesHere, m_fs.m_blockSize);
    }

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
    m_op.m_fileName = name;
    m_op.m_afterData.Empty();
    m_op.m_object = nullptr;
    m_op.m_recorded.clear();
    return CStatus();
}

Next CAXFReader::ReadChecked(ULONGLONG block, ReadState next)
{
    m_op.m_stepStatus.Reset();
    m_op.m_checkRead = true;
    return StartStep(m_op, m_fs.StructureRead(m_op, block), next);
}

CString CAXFReader::Place() const
{
    CString file;
    file.Format(u"%I64u bytes at block %I64u", m_op.m_bytesHere, m_op.m_dataStart);
    return file;
}

CStatus CAXFReader::NotAsCatalogued(const CString& found) const
{
    return CErrorGenFileSystem(QZ_SITE, axf::kCodeNotAsCatalogued, m_fs.GetVolumeID(), Name(), Place(),
                               Decimal(AfterDataBlock()), found);
}

AfterData CAXFReader::JudgeAfterData()
{
    const CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    const CString label = m_op.m_document.GetLabel();
    AfterData after;
    if (step.IsFailure()) {
        after.found = FoundByFailure(step, label);
        if (after.found.IsEmpty()) {
            after.kind = AfterData::Kind::DriveFailure;
            after.failure = step;
        }
        return after;
    }
    return m_op.m_fileSize > m_op.m_bytesHere ? JudgeFragmentFooter(label) : JudgeFileFooter(label);
}

// After a whole file's data: its file footer, naming it with its size; it hands out
// the checksums it carries.
AfterData CAXFReader::JudgeFileFooter(const CString& label)
{
    const CAXFFileFooterHandler* footer = m_op.m_document.FileFooterHandler;
    AfterData after;
    if (!axf::IsLabel(label, axf::kFileFooter) || !footer) {
        after.found = label.IsEmpty() ? CString(u"no AXF structure") : CString(u"the structure ") + Quoted(label);
    } else if (footer->File.Name.IsEmpty()) {
        after.found = u"a file footer that names no file";
    } else if (footer->File.Name != Name() || footer->File.Size != m_op.m_fileSize) {
        after.kind = AfterData::Kind::Contradicts;
        after.found = CString(u"the file footer of ") + FileText(footer->File.Name, footer->File.Size);
    } else {
        after.kind = AfterData::Kind::Agrees;
        after.checksums = footer->File.Checksums;
    }
    return after;
}

// After the part of a file that goes on on another tape: the object fragment footer,
// naming the file (by its path, when it gives one) with the bytes here. A file
// footer there says that a file ends there.
AfterData CAXFReader::JudgeFragmentFooter(const CString& label)
{
    const CAXFObjectFragmentHandler* footer = m_op.m_document.FragmentHandler;
    const CAXFFileFooterHandler* fileFooter = m_op.m_document.FileFooterHandler;
    AfterData after;
    if (axf::IsLabel(label, axf::kFragmentFooter) && footer) {
        after.kind = AfterData::Kind::Agrees;
        if ((!footer->FilePath.IsEmpty() && footer->FilePath != Name()) ||
            footer->SpannedFileOffset != m_op.m_bytesHere) {
            after.kind = AfterData::Kind::Contradicts;
            after.found = CString(u"the object fragment footer of ") + Quoted(footer->FilePath) + u" (" +
                          Decimal(footer->SpannedFileOffset) + u" bytes on this tape)";
        }
    } else if (axf::IsLabel(label, axf::kFileFooter) && fileFooter && !fileFooter->File.Name.IsEmpty()) {
        after.kind = AfterData::Kind::Contradicts;
        after.found = CString(u"the file footer of ") + FileText(fileFooter->File.Name, fileFooter->File.Size);
    } else {
        after.found = label.IsEmpty() ? CString(u"no AXF structure") : CString(u"the structure ") + Quoted(label);
    }
    return after;
}

// The structure after the data: a footer that names the file lets the data be read;
// one that names another file or size fails the read; where there is none, the
// search for the object's header begins.
Next CAXFReader::FooterRead()
{
    AfterData after = JudgeAfterData();
    switch (after.kind) {
    case AfterData::Kind::DriveFailure:
        return Return(after.failure);
    case AfterData::Kind::Contradicts:
        return Return(NotAsCatalogued(after.found));
    case AfterData::Kind::Agrees:
        for (CAXFChecksum& checksum : after.checksums)
            m_op.m_recorded.push_back({std::move(checksum), u"file footer"});
        return ReadFile();
    case AfterData::Kind::Unreadable:
        break;
    }
    m_op.m_afterData = after.found;
    m_op.m_object = nullptr;
    if (auto object = m_fs.FoundObjectAt(m_op.m_dataStart))
        return ObjectRecordsDecide(*object);
    ULONGLONG low = 0, high = 0;
    CVolume* volume = m_op.GetVolumeHandle().get();
    if (!volume || !HeaderSearchRange(volume->GetCatalogue(), m_op.m_dataStart, m_fs.m_blockSize, low, high))
        return ObjectRecordsDecide(axf::FoundObject());
    m_op.m_searchBlock = high;
    m_op.m_searchLow = low;
    return ReadChecked(high, ReadState::HeaderSearchRead);
}

// The search goes back block by block to the object's header; the drive's failure
// ends it without one. The header leads to where the object footer stands.
Next CAXFReader::HeaderSearchRead()
{
    const CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    const CAXFObjectHandler* header = m_op.m_document.ObjectHandler;
    if (step.IsSuccess() && axf::IsLabel(m_op.m_document.GetLabel(), axf::kObjectHeader) && header) {
        auto object = std::make_shared<axf::FoundObject>();
        object->header = m_op.m_searchBlock;
        const std::vector<CAXFFileHandler>& files = header->FileTree.Files;
        KeepRecords(*object, files, false);
        // Where the walk looks for the object footer: after the header's blocks, one
        // more, and each file's data with the block after it.
        ULONGLONG footer = object->header;
        bool past = __builtin_add_overflow(footer, m_op.m_document.GetBlocksRead() + 1, &footer);
        for (const CAXFFileHandler& file : files)
            past = past || __builtin_add_overflow(footer, axf::BlocksOf(file.Size, m_fs.m_blockSize) + 1, &footer);
        object->footer = footer;
        m_op.m_object = std::move(object);
        if (past)
            return ObjectFound(false);
        return ReadChecked(footer, ReadState::ObjectFooterRead);
    }
    if (!axf::IsStructureFailure(step) || m_op.m_searchBlock <= m_op.m_searchLow)
        return ObjectRecordsDecide(axf::FoundObject());
    --m_op.m_searchBlock;
    return ReadChecked(m_op.m_searchBlock, ReadState::HeaderSearchRead);
}

Next CAXFReader::ObjectFooterRead()
{
    const CStatus step = m_op.m_stepStatus;
    m_op.m_stepStatus.Reset();
    const CAXFObjectHandler* footer = m_op.m_document.ObjectHandler;
    if (!m_op.m_object)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    const bool found = step.IsSuccess() && axf::IsLabel(m_op.m_document.GetLabel(), axf::kObjectFooter) && footer;
    if (found)
        KeepRecords(*m_op.m_object, footer->FileTree.Files, true);
    return ObjectFound(found);
}

// An object whose footer stands where its header puts it is kept for its other files.
Next CAXFReader::ObjectFound(bool whole)
{
    std::shared_ptr<const axf::FoundObject> object = std::move(m_op.m_object);
    if (whole)
        m_fs.KeepFoundObject(object);
    return ObjectRecordsDecide(*object);
}

// Each file's record, by the block where its data start; a footer's record goes
// before the header's.
void CAXFReader::KeepRecords(axf::FoundObject& object, const std::vector<CAXFFileHandler>& files, bool inFooter)
{
    for (const CAXFFileHandler& file : files) {
        std::vector<axf::ObjectRecord>& records = object.records[object.header + file.Position];
        axf::ObjectRecord record{inFooter, file.Name, file.Size, file.Checksums};
        records.insert(inFooter ? records.begin() : records.end(), std::move(record));
    }
}

// The object's records of the file at its block decide, the footer's (when there is
// one) before the header's, as the walk took the footer's values: one of another file
// or size fails the read. Otherwise the file is read on, as catalogued, with the
// checksums of every record that agrees, and a warning that says what was checked.
Next CAXFReader::ObjectRecordsDecide(const axf::FoundObject& object)
{
    static const std::vector<axf::ObjectRecord> none;
    const auto at = object.records.find(m_op.m_dataStart);
    const std::vector<axf::ObjectRecord>& records = at != object.records.end() ? at->second : none;
    if (!records.empty() && (records.front().name != Name() || records.front().size != m_op.m_fileSize))
        return Return(NotAsCatalogued(m_op.m_afterData + u", and the " + object.Structure(records.front()) +
                                      u" puts " + FileText(records.front().name, records.front().size) + u" there"));
    CString agreeing;
    int agree = 0;
    bool checksums = false;
    for (const axf::ObjectRecord& record : records) {
        if (record.name != Name() || record.size != m_op.m_fileSize)
            continue;
        agreeing += CString(agree++ == 0 ? u"the " : u" and the ") + object.Structure(record);
        for (const CAXFChecksum& checksum : record.checksums) {
            m_op.m_recorded.push_back({checksum, object.Structure(record)});
            checksums = true;
        }
    }
    const bool whole = m_op.Opcode == qz::kOpcodeReadFile;
    const CString lists = agree == 1 ? u" lists" : u" list";
    CString outcome;
    if (agreeing.IsEmpty())
        outcome = CString(u"no object header or footer that lists it was found; ") +
                  (whole ? u"the file is restored unverified" : u"its bytes are read unverified");
    else if (!whole)
        outcome = agreeing + lists + u" it as catalogued; its bytes are read";
    else if (checksums)
        outcome = CString(u"the file is restored and checked against the checksums that ") + agreeing +
                  u" record for it";
    else
        outcome = agreeing + lists + u" it as catalogued, without a checksum; the file is restored unverified";
    m_fs.LogEvent(axf::kMessageFooterNotChecked,
                  {Volume(), Name(), Place(),
                   CString(u"block ") + Decimal(AfterDataBlock()) + u", after its data, holds " + m_op.m_afterData,
                   outcome});
    return ReadFile();
}

Next CAXFReader::ReadFile()
{
    if (m_op.Opcode == qz::kOpcodeReadFile)
        return ReadWhole();
    CCorvaneFragmentImpl* fragment = m_op.ServiceFragment;
    if (!fragment)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    return ReadPart(*fragment);
}

CStatus CAXFReader::MakeCheckedTarget(CUserFragment& target, ULONGLONG size)
{
    std::vector<CChecksummedTarget::Expected> expected;
    m_op.m_unchecked.clear();
    for (auto& [checksum, source] : m_op.m_recorded) {
        const axf::ChecksumMethod method = axf::ChecksumMethodOf(checksum.Method);
        std::vector<BYTE> digest;
        if (method != axf::ChecksumMethod::Unknown && axf::ReadChecksumValue(method, checksum.Value, digest))
            expected.push_back({axf::CChecksum(method), std::move(digest), source});
        else
            m_op.m_unchecked.push_back(std::move(checksum));
    }
    m_op.m_recorded.clear();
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
CStatus CAXFReader::ChecksumsAgree()
{
    auto* target = static_cast<CChecksummedTarget*>(m_op.m_checkedTarget);
    if (!target || !target->SummedWhole())
        return CStatus();  // the target itself fails a file that did not arrive whole
    for (const CChecksummedTarget::Expected& e : target->m_expected) {
        const std::vector<BYTE> computed = e.sum.Digest();
        if (computed != e.recorded)
            return CErrorGenFileSystem(QZ_SITE, axf::kCodeChecksumMismatch, m_fs.GetVolumeID(), Name(),
                                       axf::ChecksumMethodName(e.sum.Method()), axf::ChecksumText(computed),
                                       CString(u"its ") + e.source + u" records " + axf::ChecksumText(e.recorded));
    }
    return CStatus();
}

CString axf::FoundObject::Structure(const ObjectRecord& record) const
{
    return CString(record.inFooter ? u"object footer at block " : u"object header at block ") +
           Decimal(record.inFooter ? footer : header);
}

std::shared_ptr<const axf::FoundObject> CAXFFileSystem::FoundObjectAt(ULONGLONG block)
{
    std::lock_guard<std::mutex> guard(m_foundLock);
    if (m_found && m_found->header < block && block < m_found->footer)
        return m_found;
    return nullptr;
}

void CAXFFileSystem::KeepFoundObject(std::shared_ptr<const axf::FoundObject> object)
{
    std::lock_guard<std::mutex> guard(m_foundLock);
    m_found = std::move(object);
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
        return FooterRead();
    case ReadState::HeaderSearchRead:
        return HeaderSearchRead();
    case ReadState::ObjectFooterRead:
        return ObjectFooterRead();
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
    status = LocateRecord(name, RecordKeys::Of(static_cast<const CUserFile&>(*target)));
    if (status.IsSuccess() && m_op.m_fileSize > m_op.m_bytesHere)
        status = CErrorGenFileSystem(QZ_SITE, axf::kCodeContinuesElsewhere, m_fs.GetVolumeID(), TapeName(name),
                                     Decimal(m_op.m_bytesHere), Decimal(m_op.m_fileSize));
    if (status.IsFailure())
        return Return(status);
    m_op.m_dataStart = m_op.StartBlockParam != 0 ? m_op.StartBlockParam : target->GetStartBlock();
    return ReadChecked(AfterDataBlock(), ReadState::FooterRead);
}

// The file checks: the target is bound (behind the checksums, when there are any the
// reader computes) and the file's blocks are read into it.
Next CAXFReader::ReadWhole()
{
    CUserFragment* target = m_op.RestoreTarget;
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    if (!target || !buffer)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    ULONGLONG size = 0;
    CStatus status = target->ComputeFragmentFileSize(size);
    if (status.IsSuccess())
        status = MakeCheckedTarget(*target, size);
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
    const CStatus status = ChecksumsAgree();
    if (!m_op.m_checkedTarget)
        for (const CAXFChecksum& checksum : m_op.m_unchecked)
            m_fs.LogEvent(axf::kMessageChecksumNotChecked,
                          {Volume(), Name(), Quoted(checksum.Method), Quoted(checksum.Value)});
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
        return FooterRead();
    case ReadState::HeaderSearchRead:
        return HeaderSearchRead();
    case ReadState::ObjectFooterRead:
        return ObjectFooterRead();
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
    return ReadChecked(AfterDataBlock(), ReadState::FooterRead);
}

// The file checks: the read starts at the block that holds the offset; the stream is
// told where in the file that block's bytes stand, and takes what it wants of them.
Next CAXFReader::ReadPart(CCorvaneFragmentImpl& fragment)
{
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    if (!buffer)
        return Return(m_fs.UnexpectedState(&m_op, __LINE__));
    buffer->Clear();
    const CStatus status = buffer->Append(static_cast<CStream*>(&fragment));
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
