/*
 * Works out how much tape an operation needs, keeps the TAR dialect and next volume across saves,
 * and hands the completion of header-check reads back to the reader. Space counting runs from
 * GetOperationSpace through CountFileSpace, which takes a name from the catalogue or the user
 * file, to CountHeaderBlocks, and then adds the blocks of the file's extents. The dialect in
 * m_standard links the parts: RaiseStandard or Load sets it, Save writes it, and it decides how
 * headers are counted. Space is counted in 512-byte blocks and turned into bytes at the end.
 */
#include "GenericTarCodes.h"
#include "GenericTarFileSystem.h"
#include "OperationSpace.h"

#include "CatExtent.h"
#include "CatSync.h"
#include "DecimalText.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "GenericTarFileSystem";

namespace {

// These texts go into the saved state and Load compares against the same spellings, so change both
// places together. Null, the answer for None, makes Save leave the value out.
const char16_t* StandardText(TarStandard standard)
{
    switch (standard) {
    case TarStandard::Posix:
        return u"Posix";
    case TarStandard::Gnu:
        return u"GNU";
    case TarStandard::Ada:
        return u"Ada";
    default:
        return nullptr;
    }
}

}  // namespace

const FileSystemRow& CGenericTarFileSystem::Row()
{
    static const FileSystemRow row{
        .mainUnit = "Pallock",
        .enabled = FileSystemRow::Enabled::FromService,
        .fitMargin = -1,
        .isGreater = false,
        .keepAnalyse = FileSystemRow::KeepAnalyse::Never,
        .contextForm = FileSystemRow::ContextForm::FileSystem,
        .bufferForm = FileSystemRow::BufferForm::Tar,
    };
    return row;
}

const RecogniserRow& CGenericTarFileSystem::Recogniser()
{
    static const RecogniserRow row{.ownCodes = {pallock::kCodeZeroBlockThenHeader}};
    return row;
}

CGenericTarFileSystem::CGenericTarFileSystem(CSystem* system)
    : CFileSystemBase<CGenericTarFileSystem>(system, &TraceName())
{
}

CGenericTarFileSystem::~CGenericTarFileSystem() = default;

void CGenericTarFileSystem::RaiseStandard(TarStandard standard)
{
    if (m_standard != TarStandard::None)
        return;
    m_standard = standard;
    // The method returns nothing, so the outcome of the save goes to the event log and the new
    // dialect stays in force whatever that outcome is.
    CEventLog::LogStatus(m_pSystem->SaveState());
}

CStatus CGenericTarFileSystem::Save(CSystem* system, CPersistanceEngine::CNode& node)
{
    CStatus status = CArchiveFileSystem::Save(system, node);
    if (status.IsFailure())
        return status;
    if (const char16_t* text = StandardText(m_standard))
        status = node.WriteText(system, u"Standard", text);
    if (status.IsSuccess() && IsNextVolumeSet())
        status = node.WriteText(system, u"NextVolume", m_nextVolume.ToString());
    return status;
}

// A missing value is no error and leaves its member as it was, matching what Save omits. An
// unknown dialect text fails the load, and NextVolume is then not read.
CStatus CGenericTarFileSystem::Load(CSystem* system, CPersistanceEngine::CNode& node)
{
    CStatus status = CArchiveFileSystem::Load(system, node);
    if (status.IsFailure())
        return status;
    if (node.HasValue(u"Standard")) {
        CString text;
        status = node.ReadText(system, u"Standard", text);
        if (status.IsSuccess()) {
            if (text.CompareNoCase(u"Posix") == 0)
                m_standard = TarStandard::Posix;
            else if (text.CompareNoCase(u"GNU") == 0)
                m_standard = TarStandard::Gnu;
            else if (text.CompareNoCase(u"Ada") == 0)
                m_standard = TarStandard::Ada;
            else
                status = CErrorGenFileSystem(QZ_SITE, pallock::kCodeBadStandard, GetVolumeID(), text);
        }
    }
    if (status.IsSuccess() && node.HasValue(u"NextVolume")) {
        CString text;
        status = node.ReadText(system, u"NextVolume", text);
        if (status.IsSuccess())
            status = m_nextVolume.FromString(text);
    }
    return status;
}

// With no volume at hand the size comes from the system's block count in 512-byte units: a count
// of 20 gives 10240 bytes.
DWORD CGenericTarFileSystem::GetBlockSize(DWORD)
{
    if (CVolume* volume = GetVolume().get())
        return volume->GetPhysicalBlockSize();
    return 512 * m_pSystem->GetBlockCount();
}

bool CGenericTarFileSystem::OperationCompleted(COperation* operation, CStatus status)
{
    auto* op = static_cast<CGenericTarFileSystemOperation*>(static_cast<CArchiveFileSystemOperation*>(operation));
    if (!op->m_checkRead)
        return CFileSystemBase<CGenericTarFileSystem>::OperationCompleted(operation, status);
    // A reader's read of the headers it checks: the reader answers a failure itself,
    // as a tape that does not hold what the catalogue says.
    TouchMedium(op);
    // The flag serves one read. Left set, it would divert the operation's next completion from the
    // base class too.
    op->m_checkRead = false;
    op->m_stepStatus = status;
    return true;
}

// Without a volume the record gets 0, unlike GetBlockSize, which falls back to the system's block
// count.
CStatus CGenericTarFileSystem::GetBlockSizeInfo(CVolume* volume, ULONGLONG, BYTE* record)
{
    return WriteBlockSizeInfo(record, volume ? volume->GetPhysicalBlockSize() : 0);
}

// The GNU and Ada counts depend on the dialect and name alone. For Posix, and while the dialect is
// still None, a trial header is built from name and size and asked for its count. On failure
// blocks stays 0.
CStatus CGenericTarFileSystem::CountHeaderBlocks(const CString& name, ULONGLONG size, ULONGLONG& blocks)
{
    blocks = 0;
    switch (m_standard) {
    case TarStandard::Gnu:
        // A name over 100 characters adds a header and the name's own blocks before the member's
        // header. Adding 512 before the shift leaves room for a terminating null: 511 characters
        // give 1 + 2 = 3 blocks, 512 give 2 + 2 = 4.
        blocks = name.GetLength() <= 100 ? 1 : ((static_cast<ULONGLONG>(name.GetLength()) + 512) >> 9) + 2;
        return CStatus();
    case TarStandard::Ada:
        blocks = 1;
        return CStatus();
    default:
        break;
    }
    CGenericTarFile header;
    CStatus status = header.InitialiseHeader(GetVolumeID(), name);
    if (status.IsFailure())
        return status;
    status = header.StoreSize(GetVolumeID(), size);
    if (status.IsFailure())
        return status;
    blocks = header.CountHeaderBlocks();
    return CStatus();
}

// The early error returns leave bytes and flag untouched. A failure while counting still sets
// both, so check the status before using them.
CStatus CGenericTarFileSystem::GetOperationSpace(CMedium*, CArchiveFileSystemOperation* op, ULONGLONG& blocks,
                                                 ULONGLONG& bytes, bool& flag)
{
    CStatus status;
    blocks = 0;
    switch (op->Opcode) {
    case qz::kOpcodeNoItem:
    case qzfs::kOpcodeWithoutSpace12:
    case qzfs::kOpcodeWithoutSpace13:
    case qzfs::kOpcodeWithoutSpace17:
    case qzfs::kOpcodeWithoutSpace18:
        break;
    case qz::kOpcodeDirectoryItem:
        status = CountHeaderBlocks(op->AnchoredFileName, 0, blocks);
        break;
    case qz::kOpcodeRegionItem:
        // The division drops a partial block: 1023 bytes count as 1.
        blocks = op->ByteCount / 512;
        break;
    case qzfs::kOpcodeFirstRecordSpace:
    case qz::kOpcodeFileItem: {
        CVolume* volume = op->GetVolume();
        CFileListInternal* list = volume ? &volume->GetCatalogue() : nullptr;
        if (!list || !list->IsOpen())
            return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, volume ? volume->GetName() : CString());
        status = CountFileSpace(*op, *list, blocks);
        break;
    }
    default:
        return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
    }
    bytes = blocks * 512;
    flag = false;
    return status;
}

// Opcodes 3 and 4: the header blocks of the file that the first catalogue record
// (opcode 3) or the operation's user file (opcode 4) names, and the blocks of its
// extents.
CStatus CGenericTarFileSystem::CountFileSpace(CArchiveFileSystemOperation& op, CFileListInternal& list,
                                              ULONGLONG& blocks)
{
    CStatus status;
    CFileName name;
    // These keys stay in use for opcode 3; a user file replaces them with its own.
    RecordKeys keys{0, 0, 1};
    if (op.Opcode == 3) {
        status = FirstRecordSpace(op, list, name, blocks);
    } else if (op.UserFile) {
        name = op.UserFile->GetCatalogueFileName();
        keys = RecordKeys::Of(*op.UserFile);
    }
    // An empty name is not an error: either FirstRecordSpace has already put the full count in
    // blocks, or there is nothing to count.
    if (status.IsFailure() || name.IsEmpty())
        return status;
    // Mid(2) drops the two-character "0/" that catalogue names carry and tape headers do not. This
    // call assigns blocks and the callback below adds to it, so it must come first: 1 header block
    // and extents of 10 and 5 give 16 blocks, or 8192 bytes.
    status = CountHeaderBlocks(name.Mid(2), op.Size, blocks);
    if (status.IsSuccess())
        status = ProcessCatalogueRecords(op.GetVolumeHandle(), name, keys.a, keys.b, keys.c,
                                         [&blocks](CCatalogueItem* item) {
                                             if (item->GetObjectType(false) == CCatExtent::kType)
                                                 blocks += static_cast<CCatExtent*>(item)->GetBlockCount();
                                             return CStatus();
                                         });
    // Ends the query whether or not the counting succeeded.
    list.EndQuery(1);
    return status;
}

// Opcode 3: the first record of the catalogue gives the name of a file (an archive
// or extent record), or the blocks themselves (a sync record, a record of type 6).
CStatus CGenericTarFileSystem::FirstRecordSpace(CArchiveFileSystemOperation& op, CFileListInternal& list,
                                                CFileName& name, ULONGLONG& blocks)
{
    CStatus status;
    try {
        auto it = list.begin();
        // An empty catalogue succeeds with no name, so the caller reports 0 blocks.
        if (it == list.end())
            return status;
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        switch (item.GetObjectType(false)) {
        case 0:
        case CCatExtent::kType:
            name = item.GetItemName();
            break;
        case CCatSync::kType: {
            const auto& sync = static_cast<const CCatSync&>(item);
            // Bytes count only when flag bit 0x20 is set; otherwise the sync record takes no
            // space.
            blocks = (sync.GetFlags() & 0x20) ? sync.GetByteCount() / 512 : 0;
            break;
        }
        case 6:
            // Counts headers alone and leaves name empty, so that the caller stops here and adds
            // no extents.
            status = CountHeaderBlocks(item.GetItemName().Mid(2), op.Size, blocks);
            break;
        default:
            break;
        }
    } catch (DWORD error) {
        // A thrown 0 counts as success. Clearing the name makes the caller return in both cases.
        if (error != 0)
            status = CErrorGenMessage(QZ_SITE, qz::kCodeOsErrorNumber, qzfs::Decimal(error),
                                      op.GetVolume()->GetIDAsString());
        name.Empty();
    }
    return status;
}

ULONGLONG CGenericTarGetOperationContext::GetBytesDone() const
{
    // Without a medium a block counts as 512 bytes, so 100 blocks done give 51200. GetBytesTotal
    // uses the same factor, which keeps the two comparable.
    return GetBlocksDone() * (GetMedium() ? GetMedium()->GetLogicalBlockSize() : 512);
}

ULONGLONG CGenericTarGetOperationContext::GetBytesTotal() const
{
    return GetBlocksTotal() * (GetMedium() ? GetMedium()->GetLogicalBlockSize() : 512);
}
