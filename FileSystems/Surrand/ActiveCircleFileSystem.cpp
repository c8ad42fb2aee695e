/*
 * Reports the file system's fixed names and settings, works out how much tape an operation needs,
 * parses the volume label and turns block progress into bytes. Space is chosen by opcode; for
 * files and directories it starts from a tar header that is built only to be measured. Label
 * parsing works on bytes already in the operation's block buffer, so the block must have been read
 * first, and its results stay in the operation.
 */
#include "ActiveCircleFileSystem.h"

#include <algorithm>
#include <cstring>

#include "OperationSpace.h"
#include "mfc/CodePage.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "ActiveCircleFileSystem";

// Constructed when the library is loaded, in this order.
static const CString s_typeName(u"ActiveCircle");
static const CString s_displayName(u"Active Circle");
static CTraceName<CActiveCircleFileSystem>::Name s_traceName("LegacyFS");

namespace {

// A resynchronising read never holds more than this many blocks (4 MiB), whatever
// the system's block count asks.
constexpr ULONGLONG kMostResyncBlocks = 8192;

}  // namespace

const CString& CActiveCircleFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CActiveCircleFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CActiveCircleFileSystem>::Name& CActiveCircleFileSystem::TraceName()
{
    return s_traceName;
}

const FileSystemRow& CActiveCircleFileSystem::Row()
{
    static const FileSystemRow row{
        .mainUnit = "Surrand",
        .enabled = FileSystemRow::Enabled::FromService,
        .fitMargin = 3,
        .isGreater = false,
        .keepAnalyse = FileSystemRow::KeepAnalyse::AsOperationSays,
        .contextForm = FileSystemRow::ContextForm::HandlesOnly,
        .bufferForm = FileSystemRow::BufferForm::Tar,
    };
    return row;
}

const RecogniserRow& CActiveCircleFileSystem::Recogniser()
{
    static const RecogniserRow row{.ownCodes = {ac::kCodeNoLabelMark, ac::kCodeBadLabel}};
    return row;
}

CActiveCircleFileSystem::CActiveCircleFileSystem(CSystem* system)
    : CFileSystemBase<CActiveCircleFileSystem>(system, &TraceName())
{
}

CActiveCircleFileSystem::~CActiveCircleFileSystem() = default;

ULONGLONG CActiveCircleFileSystem::ResyncBlockCount() const
{
    // Without a system the count is 1. The clamp also turns a reported 0 into 1 and 10000 into
    // 8192, so a scan covers at least one block.
    const ULONGLONG count = m_pSystem ? m_pSystem->GetBlockCount() : 1;
    return std::clamp<ULONGLONG>(count, 1, kMostResyncBlocks);
}

CStatus CActiveCircleFileSystem::CountHeaderBlocks(const CString& name, ULONGLONG size, ULONGLONG& blocks)
{
    // Cleared first, so a name or size that the header rejects leaves 0 here beside the failed
    // status.
    blocks = 0;
    CActiveCircleTarFile header;
    CStatus status = header.InitialiseHeader(GetVolumeID(), name);
    if (status.IsSuccess())
        status = header.StoreSize(GetVolumeID(), size);
    if (status.IsSuccess())
        blocks = header.CountHeaderBlocks();
    return status;
}

CStatus CActiveCircleFileSystem::GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* op,
                                                   ULONGLONG& blocks, ULONGLONG& bytes, bool& flag)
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
    case qzfs::kOpcodeFirstRecordSpace:
        // Only this case uses the medium; the others accept a null one. This return and the
        // default one leave bytes and flag unset.
        if (!medium)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        blocks = 2 * medium->AdjustToPhysicalBlockBoundary(1, true);
        break;
    case qz::kOpcodeFileItem:
        // The first two characters of a file's name are dropped before its header is measured,
        // while a directory's name is passed whole with size 0.
        status = CountHeaderBlocks(op->AnchoredFileName.Mid(2), op->Size, blocks);
        if (status.IsSuccess())
            blocks += tar::Blocks(op->Size);
        break;
    case qz::kOpcodeDirectoryItem:
        status = CountHeaderBlocks(op->AnchoredFileName, 0, blocks);
        break;
    case qz::kOpcodeRegionItem:
        // Integer division drops a partial block: 1300 bytes count as 2 blocks.
        blocks = op->ByteCount / 512;
        break;
    default:
        return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
    }
    // Derived from blocks, so the two always agree: 3 blocks give 1536 bytes. If measuring the
    // header failed, both are 0.
    bytes = blocks * 512;
    flag = false;
    return status;
}

CStatus CActiveCircleFileSystemOperation::ParseVolumeLabel()
{
    BYTE* data = nullptr;
    DWORD length = 0;
    CStatus status = BufferedBytes(*this, data, length, QZ_SITE);
    if (status.IsFailure())
        return status;
    ac::Label label;
    if (ac::ParseLabel(data, length, label)) {
        m_labelTime = label.seconds;
        m_tapeIdentity.Assign(reinterpret_cast<const BYTE*>(label.identity.data()), label.identity.size());
    } else {
        // ParseLabel fills label.text before its checks, so the message can quote a rejected
        // label.
        status = CErrorGenMessage(QZ_SITE, ac::kCodeBadLabel, CString(mfc::BytesToWide(label.text, CP_ACP)));
    }
    // Reached after a good or a bad label, so the buffer is given back either way. The release's
    // own status does not replace the parsing result.
    GetBlockBuffer()->ReleaseData(0, length).NotPropagated();
    return status;
}

ULONGLONG CActiveCircleGetOperationContext::GetBytesDone() const
{
    // With no medium a block counts as 512 bytes, so 10 blocks give 5120.
    return GetBlocksDone() * (GetMedium() ? GetMedium()->GetLogicalBlockSize() : 512);
}

ULONGLONG CActiveCircleGetOperationContext::GetBytesTotal() const
{
    // Must use the same block size as GetBytesDone, or done and total could not be compared.
    return GetBlocksTotal() * (GetMedium() ? GetMedium()->GetLogicalBlockSize() : 512);
}
