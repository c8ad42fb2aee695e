/*
 * Supplies what the two AXF layouts share: their names, their traits for the common file system
 * code, their saved state, the tape space an operation needs and the end test of the catalogue
 * walk. The standard class answers with the same names as the base, the pre-standard one with its
 * own. Space for files and regions is counted in blocks of m_blockSize, so the block size must be
 * known before they can be placed.
 */
#include "AXFFileSystem.h"

#include "OperationSpace.h"

static const char kSourceUnit[] = "AXFFileSystem";

// Constructed when the library is loaded, in this order.
static const CString s_typeName(u"AXF");
static const CString s_displayName(u"AXF (ISO 12034)");
static CTraceName<CAXFFileSystem>::Name s_traceName("AXF");
static const CString s_preTypeName(u"PRE-AXF");
static const CString s_preDisplayName(u"Legacy AXF");

const CString& CAXFFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CAXFFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CAXFFileSystem>::Name& CAXFFileSystem::TraceName()
{
    return s_traceName;
}

const CString& CISO12034FileSystem::TypeName()
{
    return s_typeName;
}

const CString& CISO12034FileSystem::DisplayName()
{
    return s_displayName;
}

const CString& CPreAXFFileSystem::TypeName()
{
    return s_preTypeName;
}

const CString& CPreAXFFileSystem::DisplayName()
{
    return s_preDisplayName;
}

namespace axf {

std::string IdentityOf(const CString& uuid)
{
    std::string identity;
    identity.reserve(static_cast<std::size_t>(uuid.GetLength()));
    // One character results per UTF-16 unit, so the length stays the same; units above 0xFF lose
    // their high byte, and U+0141 becomes 0x41.
    for (char16_t unit : uuid.view())
        identity += static_cast<char>(unit & 0xFF);
    return identity;
}

ULONGLONG FileTimeToSeconds(ULONGLONG fileTime)
{
    // A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between 1601
    // and 1970: 116444736010000000 gives 1.
    return fileTime == 0 ? 0 : fileTime / 10000000ULL - 11644473600ULL;
}

}  // namespace axf

const FileSystemRow& CAXFFileSystem::Row()
{
    static const FileSystemRow row{
        .mainUnit = "Quistor",
        .enabled = FileSystemRow::Enabled::One,
        .fitMargin = 0,
        .isGreater = true,
        .keepAnalyse = FileSystemRow::KeepAnalyse::Always,
        .contextForm = FileSystemRow::ContextForm::BlockSize,
        .bufferForm = FileSystemRow::BufferForm::Block,
    };
    return row;
}

// 0xC00037DE (another kind of structure where the medium identifier stands) never
// alerts the medium: it is how a tape of the other AXF layout looks.
const RecogniserRow& CAXFFileSystem::Recogniser()
{
    static const RecogniserRow row{
        .ownCodes = {}, .alwaysIgnored = axf::kCodeUnexpectedLabel, .everyFailureAlertsVolume = true};
    return row;
}

CAXFFileSystem::CAXFFileSystem(CSystem* system) : CFileSystemBase<CAXFFileSystem>(system, &TraceName()) {}

CAXFFileSystem::~CAXFFileSystem() = default;

CStatus CAXFFileSystem::Save(CSystem* system, CPersistanceEngine::CNode& node)
{
    CStatus status = CFileSystemBase<CAXFFileSystem>::Save(system, node);
    if (status.IsFailure())
        return status;
    // Written after the base class's data, and skipped if that fails. Load reads the value back
    // under this same key.
    return node.WriteDword(u"LastObjectIndex", m_lastObjectIndex);
}

CStatus CAXFFileSystem::Load(CSystem* system, CPersistanceEngine::CNode& node)
{
    CStatus status = CFileSystemBase<CAXFFileSystem>::Load(system, node);
    if (status.IsFailure())
        return status;
    return node.ReadDword(u"LastObjectIndex", m_lastObjectIndex);
}

CStatus CAXFFileSystem::GetOperationSpace(CMedium*, CArchiveFileSystemOperation* op, ULONGLONG& blocks,
                                          ULONGLONG& bytes, bool& flag)
{
    // Cleared first, so the outputs are defined on every return, failures included.
    blocks = 0;
    bytes = 0;
    flag = false;
    switch (op->Opcode) {
    case qz::kOpcodeNoItem:
    case qzfs::kOpcodeWithoutSpace12:
    case qzfs::kOpcodeWithoutSpace13:
    case qz::kOpcodeDirectoryItem:
    case qzfs::kOpcodeWithoutSpace17:
    case qzfs::kOpcodeWithoutSpace18:
        return CStatus();
    case qzfs::kOpcodeFirstRecordSpace:
        // Answered ahead of the block size check below, so this case does not need a known block
        // size.
        blocks = 4;
        bytes = static_cast<ULONGLONG>(m_blockSize) + 80;
        return CStatus();
    case qz::kOpcodeFileItem:
    case qz::kOpcodeRegionItem:
        break;
    default:
        return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
    }
    // Nothing can be placed before the block size is known.
    if (m_blockSize == 0)
        return CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize);
    if (op->Opcode == qz::kOpcodeFileItem) {
        // One block more than the data fill, and the bytes count whole blocks: 1000000 bytes in
        // blocks of 262144 give 4 + 1 = 5 blocks and 1310720 bytes.
        blocks = axf::BlocksOf(op->Size, m_blockSize) + 1;
        bytes = blocks * m_blockSize;
        flag = true;
    } else {
        // A region has no extra block and reports its exact byte count: the same 1000000 bytes
        // give 4 blocks and 1000000 bytes.
        blocks = axf::BlocksOf(op->ByteCount, m_blockSize);
        bytes = op->ByteCount;
    }
    return CStatus();
}

// The names come from the caller, since TypeName and DisplayName called here would give the
// standard class's names for both layouts.
CStatus CAXFFileSystem::Describe(BYTE* record, const CString& typeName, const CString& displayName,
                                 ULONGLONG argument)
{
    return qzfs::DescribeFileSystem(record, typeName, displayName, CTapeMedium::Type().GetValue(), 1,
                                    GetDescriptionWord(argument), Row().mainUnit);
}

// The walk context

ULONGLONG CAXFGetOperationContext::GetBlocksTotal() const
{
    // Until m_lastBlock is known it is 0, and the base class's total stands in; the total can
    // therefore change during a walk.
    return m_lastBlock != 0 ? m_lastBlock : CWalkContextBase::GetBlocksTotal();
}

bool CAXFGetOperationContext::IsAtEnd() const
{
    // Reaching the last block is not enough: files still to hand out or a footer region still to
    // report keep the walk going.
    return m_position >= GetBlocksTotal() && m_fragments.empty() && m_pendingRegionStart == 0;
}
