/*
 * Describes the raw-tape file system to the shared handler code and supplies the parts that differ
 * from it: the space an operation needs, the handling of certain completed reads, and progress in
 * bytes. Progress and file space both rest on the file system's block size, which may still be 0.
 * The completion hook works together with the analyser, which sets a flag on the operation before
 * a read whose failure it wants to judge itself.
 */
#include "RawTapeFileSystem.h"

#include "OperationSpace.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "RawTapeFileSystem";

// Constructed when the library is loaded, in this order (the lock of the dictionary
// load, in MXFNaming.cpp, too).
static const CString s_typeName(u"RawTape");
static const CString s_displayName(u"RawTape");
static CTraceName<CRawTapeFileSystem>::Name s_traceName("LegacyFS");

const CString& CRawTapeFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CRawTapeFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CRawTapeFileSystem>::Name& CRawTapeFileSystem::TraceName()
{
    return s_traceName;
}

const FileSystemRow& CRawTapeFileSystem::Row()
{
    // Built on the first call, so callers do not depend on the order in which static objects are
    // constructed.
    static const FileSystemRow row{
        .mainUnit = "Brellin",
        .enabled = FileSystemRow::Enabled::FromService,
        .fitMargin = 3,
        .isGreater = false,
        .keepAnalyse = FileSystemRow::KeepAnalyse::Never,
        .contextForm = FileSystemRow::ContextForm::FileSystem,
        .bufferForm = FileSystemRow::BufferForm::Block,
    };
    return row;
}

const RecogniserRow& CRawTapeFileSystem::Recogniser()
{
    static const RecogniserRow row{.ownCodes = {rawtape::kCodeNotRawTape, rawtape::kCodeBadHeader}};
    return row;
}

CRawTapeFileSystem::CRawTapeFileSystem(CSystem* system) : CFileSystemBase<CRawTapeFileSystem>(system, &TraceName())
{
    // Read at every creation; a missing value leaves the scan off, and so does one
    // that cannot be read, which is logged.
    if (system)
        CEventLog::LogStatus(
            system->GetConfiguration().GetValue(rawtape::kSection, rawtape::kScanFileSizes, m_scanFileSizes, 0));
}

CRawTapeFileSystem::~CRawTapeFileSystem() = default;

CRawTapeFileSystemOperation::~CRawTapeFileSystemOperation() = default;

// The results are set per opcode, and the flag is cleared only on success; after a failure the
// caller must not rely on them.
CStatus CRawTapeFileSystem::GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* op, ULONGLONG& blocks,
                                              ULONGLONG& bytes, bool& flag)
{
    switch (op->Opcode) {
    case qz::kOpcodeNoItem:
    case qzfs::kOpcodeWithoutSpace12:
    case qzfs::kOpcodeWithoutSpace13:
    case qz::kOpcodeDirectoryItem:
    case qzfs::kOpcodeWithoutSpace17:
    case qzfs::kOpcodeWithoutSpace18:
    case qz::kOpcodeRegionItem:
        blocks = 0;
        bytes = 0;
        break;
    case qzfs::kOpcodeFirstRecordSpace:
        blocks = 2;
        bytes = 0;
        break;
    case qz::kOpcodeFileItem: {
        // The size known to the file system comes first, then the medium's. With neither, the
        // division below would be by zero, so the call fails instead.
        const DWORD blockSize = m_blockSize ? m_blockSize.load() : (medium ? medium->GetBlockSize() : 0);
        if (blockSize == 0)
            return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
        // Whole blocks, one more for a remainder, and one for the tape mark that ends the file.
        // For 100000 bytes in blocks of 65536 that is 1 + 1 + 1 = 3.
        blocks = op->Size / blockSize + (op->Size % blockSize ? 1 : 0) + 1;
        bytes = op->Size;
        break;
    }
    default:
        return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
    }
    flag = false;
    return CStatus();
}

bool CRawTapeFileSystem::OperationCompleted(COperation* operation, CStatus status)
{
    // The casts are not checked, so the operation must be one of this file system's own.
    auto* op = static_cast<CRawTapeFileSystemOperation*>(static_cast<CArchiveFileSystemOperation*>(operation));
    if (op->Opcode == qz::kOpcodeAnalyse && op->m_keepReadStatus) {
        // The read of a tape file's first or last block: the next state looks at its
        // status (a tape mark first is an empty tape file).
        op->m_keepReadStatus = false;
        op->m_stepStatus = status;
        return true;
    }
    return CFileSystemBase<CRawTapeFileSystem>::OperationCompleted(operation, status);
}

ULONGLONG CRawTapeGetOperationContext::GetBytesDone() const
{
    // Progress is counted in blocks, so the bytes are whole blocks even where a file ends in a
    // short one. Without a file system or a block size the answer is 0.
    return GetBlocksDone() * static_cast<ULONGLONG>(m_fileSystem ? m_fileSystem->m_blockSize.load() : 0);
}

ULONGLONG CRawTapeGetOperationContext::GetBytesTotal() const
{
    return GetBlocksTotal() * static_cast<ULONGLONG>(m_fileSystem ? m_fileSystem->m_blockSize.load() : 0);
}
