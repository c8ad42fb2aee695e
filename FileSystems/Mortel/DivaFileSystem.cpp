/*
 * Supplies the fixed descriptions of the DIVA format, its space estimate, and the block reads its
 * handlers share. A read of one data block goes through PrepareBlockBuffer and BlockRead, which
 * has the arriving bytes counted in the operation's m_bytesRead. Once the read has ended,
 * BytesRead uses that count to find the usable bytes, and KeepLabel and ReadObjectFromBuffer turn
 * them into a label or an object's metadata and release the buffer.
 */
#include "DivaFileSystem.h"

#include <algorithm>
#include <cstring>

#include "OperationSpace.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "DivaFileSystem";

// Constructed when the library is loaded, in this order.
static const CString s_typeName(u"Diva");
static const CString s_displayName(u"Diva");
static CTraceName<CDivaFileSystem>::Name s_traceName("LegacyFS");

const CString& CDivaFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CDivaFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CDivaFileSystem>::Name& CDivaFileSystem::TraceName()
{
    return s_traceName;
}

const FileSystemRow& CDivaFileSystem::Row()
{
    static const FileSystemRow row{
        .mainUnit = "Mortel",
        .enabled = FileSystemRow::Enabled::One,
        .fitMargin = 2,
        .isGreater = true,
        .keepAnalyse = FileSystemRow::KeepAnalyse::Never,
        .contextForm = FileSystemRow::ContextForm::FileSystem,
        .bufferForm = FileSystemRow::BufferForm::Block,
    };
    return row;
}

const RecogniserRow& CDivaFileSystem::Recogniser()
{
    // RunRecogniser receives this row. It lists the label, layout and parser codes, but not
    // kCodeNotTheCatalogued, which is about a mismatch with the catalogue.
    static const RecogniserRow row{
        .ownCodes = {diva::kCodeNotDiva, diva::kCodeNoMarkAfterMetadata, diva::kCodeObjectMisplaced,
                     diva::kCodeRecordCutShort, diva::kCodeValueTooLong, diva::kCodeTagTwice, diva::kCodeNoMarker,
                     diva::kCodeTagMissing, diva::kCodeValueLength},
    };
    return row;
}

CDivaFileSystem::CDivaFileSystem(CSystem* system) : CFileSystemBase<CDivaFileSystem>(system, &TraceName()) {}

CDivaFileSystem::~CDivaFileSystem() = default;

// The caller passes its own unit and line, so the error names the place that needed the block
// size. DataBlocks divides by that size, hence the check before it.
CStatus CDivaFileSystem::CheckBlockSize(const char* unit, int line) const
{
    if (m_blockSize != 0)
        return CStatus();
    return CErrorGenMessage(CSourceSite{unit, line}, qz::kCodeUnexpectedState, CString(u"0x0"));
}

CStatus CDivaFileSystem::GetOperationSpace(CMedium*, CArchiveFileSystemOperation* op, ULONGLONG& blocks,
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
    // A file of 0x80001 bytes takes 2 data blocks, so blocks becomes 6; an empty file still takes
    // 4.
    case qz::kOpcodeFileItem: {
        CStatus status = CheckBlockSize(kSourceUnit, __LINE__);
        if (status.IsFailure())
            return status;
        // The metadata block, its filemark, the data and the two filemarks after it.
        blocks = DataBlocks(op->Size) + 4;
        // Only the data counts here; the metadata block and the filemarks show up in blocks alone.
        bytes = op->Size;
        break;
    }
    default:
        return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
    }
    // Failing paths return earlier and leave all three outputs untouched.
    flag = false;
    return CStatus();
}

CStatus CDivaFileSystem::PrepareBlockBuffer(CDivaFileSystemOperation& op, CSourceSite site)
{
    if (op.GetBlockBuffer())
        return CStatus();
    CBlockBuffer* buffer = CreateBlockBuffer(op.Opcode);
    if (!buffer)
        return CErrorGenMemory(site, sizeof(CBlockBuffer));
    // The operation gets the buffer before memory is added, so it still holds the buffer when
    // AppendMemory fails.
    op.SetBlockBuffer(buffer);
    return buffer->AppendMemory(m_blockSize, nullptr);
}

COperationStatus CDivaFileSystem::BlockRead(CDivaFileSystemOperation& op, ULONGLONG block, DWORD bytes)
{
    // Cleared first, so that the count of an earlier read cannot pass for this one's. It lives in
    // the operation because the read may end after this call returns.
    op.m_bytesRead = 0;
    return op.GetVolume()->ReadBlocksOperation(&op, bytes, op.GetReplicaIndex(), 1, block, 0, bytes,
                                               op.GetBlockBuffer(), 0, false, false, nullptr, &op.m_bytesRead);
}

CStatus BytesRead(CDivaFileSystemOperation& op, const BYTE*& data, std::size_t& length)
{
    data = nullptr;
    length = 0;
    BYTE* memory = nullptr;
    DWORD held = 0;
    CStatus status = BufferedBytes(op, memory, held, QZ_SITE, ERROR_INVALID_HANDLE);
    if (status.IsFailure())
        return status;
    data = memory;
    // The comparison is made in 64 bits, before narrowing: a count of 0x90000 with 0x80000 bytes
    // held gives 0x80000.
    length = static_cast<std::size_t>(std::min<ULONGLONG>(op.m_bytesRead, held));
    return CStatus();
}

CStatus KeepLabel(CDivaFileSystemOperation& op)
{
    const BYTE* data = nullptr;
    std::size_t length = 0;
    CStatus status = BytesRead(op, data, length);
    if (status.IsFailure())
        return status;
    // The bytes point into the buffer, so the label is taken before the release. Both callers
    // compare m_bytesRead with kMaxLabel first.
    op.m_label.Assign(data, length);
    op.GetBlockBuffer()->ReleaseData();
    return CStatus();
}

CStatus ReadObjectFromBuffer(CDivaFileSystemOperation& op, const CVolumeID& volumeID, DivaObjectMetadata& object)
{
    const BYTE* data = nullptr;
    std::size_t length = 0;
    CStatus status = BytesRead(op, data, length);
    if (status.IsSuccess()) {
        status = ReadDivaObjectMetadata(volumeID, data, length, object);
        // Released whether or not the parse succeeded, but not when BytesRead itself failed.
        op.GetBlockBuffer()->ReleaseData();
    }
    return status;
}

ULONGLONG CDivaGetOperationContext::GetBytesDone() const
{
    // Positions count filemarks and short blocks as full ones, so this measures progress along the
    // tape, not data delivered: position 10 gives 0x500000.
    return m_position * m_fileSystem->m_blockSize;
}

ULONGLONG CDivaGetOperationContext::GetBytesTotal() const
{
    // Uses the same scale as GetBytesDone, so that the two can be compared.
    return GetBlocksTotal() * m_fileSystem->m_blockSize;
}
