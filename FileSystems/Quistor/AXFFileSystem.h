// The AXF file systems: tapes in the Archive eXchange Format (a VOL1 label, a medium
// identifier, then objects of a header, the files' data and a footer, each structure
// an XML document in a binary frame), in the standard's layout ("AXF") and in the
// pre-standard one ("PRE-AXF"). The two classes differ only in their names and in the
// frame reader their operations carry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ANSIHeader.h"
#include "AXFParser.h"
#include "FileSystemBase.h"
#include "HandlerFrames.h"
#include "OperationBase.h"
#include "Registration.h"

class CAXFFileSystem;

namespace axf {
inline constexpr DWORD kCodeNotAnAXFTape = 0xC00037DC;       // medium name
inline constexpr DWORD kCodeNotMediumIdentifier = 0xC00037DD;  // medium name, block, label
inline constexpr DWORD kCodeNotLoaded = 0xC0002AF8;          // medium name
// Messages of the analysis walk.
inline constexpr DWORD kMessageSpannedFile = 0x800037E1;     // volume, path, block
inline constexpr DWORD kMessageRecoveredFile = 0x800037E2;   // volume, name, size, block, blocks
inline constexpr DWORD kMessageSizeDiffers = 0x800037E3;     // volume, name, block, header size, footer size
inline constexpr DWORD kCodeFooterDisagrees = 0xC00037E4;    // volume, header block, block
inline constexpr DWORD kCodeNoFooter = 0xC00037E5;           // volume, header block, block
inline constexpr DWORD kCodeHeaderBlockSize = 0xC00037E9;    // volume, header block, block
inline constexpr DWORD kMessageFooterMisplaces = 0x800037EA; // volume, name, block, size
inline constexpr DWORD kMessageNotEntered = 0x800037EB;      // volume, name, header block
// Codes of the readers.
inline constexpr DWORD kCodeContinuesElsewhere = 0xC00037EC;     // volume, name, bytes here, size
inline constexpr DWORD kCodeNotAsCatalogued = 0xC00037ED;        // volume, name, size and block, block, found
inline constexpr DWORD kCodeChecksumMismatch = 0xC00037EE;       // volume, name, method, computed, recorded
inline constexpr DWORD kMessageChecksumNotChecked = 0x800037EF;  // volume, name, method, value
inline constexpr DWORD kMessageFooterNotChecked = 0x800037F0;    // volume, name, size and block, found, outcome

// An object's records of its files, as a reader found its header and footer while it
// checked a file whose footer cannot be read: by the block at which each file's data
// start, the footer's record before the header's.
struct ObjectRecord {
    bool inFooter = false;
    CString name;
    ULONGLONG size = 0;
    std::vector<CAXFChecksum> checksums;
};
struct FoundObject {
    ULONGLONG header = 0;  // the object header's block
    ULONGLONG footer = 0;  // where the header puts the object footer
    std::map<ULONGLONG, std::vector<ObjectRecord>> records;
    // "object header at block N" or "object footer at block N".
    CString Structure(const ObjectRecord& record) const;
};

// Failures that say what a block is not (another structure, no structure, a damaged
// one), as against the drive's own failures.
bool IsStructureFailure(const CStatus& status);
// Volume-set kind of AXF tapes.
inline constexpr DWORD kVolumeSetKind = 11;

// The tape identity of a medium identifier's UUID: the low byte of each UTF-16 unit.
std::string IdentityOf(const CString& uuid);
// A FILETIME as seconds since 1970 (0 stays 0; earlier times wrap).
ULONGLONG FileTimeToSeconds(ULONGLONG fileTime);
// ceil(bytes / blockSize) for a block size that is not 0.
inline ULONGLONG BlocksOf(ULONGLONG bytes, ULONGLONG blockSize)
{
    return bytes / blockSize + (bytes % blockSize ? 1 : 0);
}
}  // namespace axf

class CAXFFileSystemOperation : public CFileSystemOperationBase {
public:
    CAXFFileSystemOperation(CPriority priority, CResourceAffinity affinity, CSet<CVolume, 1>::pointer volume,
                            refcnt_ptr<CCachedRequestOperation> request, std::unique_ptr<CAXFContainer> container)
        : CFileSystemOperationBase(priority, affinity, std::move(volume), std::move(request)),
          m_document(std::move(container))
    {
    }
    ~CAXFFileSystemOperation() override
    {
        if (m_checkedTarget)
            m_checkedTarget->Release();
    }

    DWORD m_maximumBlockSize = 0;
    CANSIHeader m_ansiHeader;
    CAXFDocumentHandler m_document;
    std::string m_identity;  // recognition: the tape identity
    // The readers: the structure after the file's data is read first, and that read's
    // status is the reader's own.
    bool m_checkRead = false;
    ULONGLONG m_fileSize = 0;   // the catalogued file's size
    ULONGLONG m_bytesHere = 0;  // its bytes on this tape
    ULONGLONG m_dataStart = 0;  // its first block
    CFileName m_fileName;       // its catalogue name
    // When the block after the data holds no footer to check: what it holds, the
    // search for the object's header (the block read, the lowest block to read), and
    // the object found.
    CString m_afterData;
    ULONGLONG m_searchBlock = 0;
    ULONGLONG m_searchLow = 0;
    std::shared_ptr<axf::FoundObject> m_object;
    // The checksums recorded for the file, with the structure that records each.
    std::vector<std::pair<CAXFChecksum, CString>> m_recorded;
    // What the block buffer delivers to when the file carries checksums: it passes
    // the bytes on to the restore target and computes the checksums over them.
    CFragmentFile* m_checkedTarget = nullptr;
    std::vector<CAXFChecksum> m_unchecked;  // checksums of methods or values it cannot compute
};

// One file of an object for the catalogue: its path, size, first block and its
// creation and modification times. A file that goes on on another tape has one
// extent of the bytes this tape holds.
class CAXFFragment : public CForeignFragment {
public:
    CAXFFragment(const CString& name, ULONGLONG size, ULONGLONG startBlock, ULONGLONG creationTime,
                 ULONGLONG modificationTime)
        : CForeignFragment(name, size, startBlock, modificationTime, TimeRole::ModificationTime),
          m_creationTime(creationTime), m_bytesHere(size)
    {
    }

    bool GetExtent(DWORD first, ULONGLONG& offset, ULONGLONG& size, DWORD& count, ULONGLONG& start,
                   ULONGLONG& reserved) const override
    {
        const bool answer = CForeignFragment::GetExtent(first, offset, size, count, start, reserved);
        size = m_bytesHere;
        return answer;
    }

    ULONGLONG m_creationTime;
    ULONGLONG m_bytesHere;  // the file's bytes on this tape
};

class CAXFGetOperationContext : public CWalkContextBase {
public:
    CAXFGetOperationContext(DWORD blockSize, CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_blockSize(blockSize)
    {
    }

    // The walk's last block: just past the last data block (the medium's end block
    // until the first step has looked at the tape's end).
    ULONGLONG GetBlocksTotal() const override;
    ULONGLONG GetBytesDone() const override { return m_position * m_blockSize; }
    ULONGLONG GetBytesTotal() const override { return GetBlocksTotal() * m_blockSize; }
    bool IsAtEnd() const override;
    ULONGLONG GetRemainingItemCount() const override { return m_fragments.size(); }

    // m_position: the next block the walk reads; m_progress: blocks done.
    std::vector<CAXFFileHandler> m_files;          // the last object header's files
    std::map<ULONGLONG, CAXFFragment> m_fragments;  // files still to hand out, by start block
    ULONGLONG m_objectHeaderBlock = 0;
    ULONGLONG m_headerBlocks = 0;                   // the header structure's blocks, plus 1
    ULONGLONG m_pendingRegionStart = 0;             // a footer region still to report; 0: none
    DWORD m_itemCounter = 0;
    DWORD m_blockSize;
    ULONGLONG m_lastBlock = 0;                      // 0: not known yet
    // After a damaged object: the file footers that the search for the next object
    // reads where the object header puts a file's footer (by block; an empty name:
    // none read there), and the names of the object's files, true when a footer of
    // that name stands where no file's footer belongs.
    struct FooterSeen {
        CString name;
        ULONGLONG size = 0;
    };
    std::map<ULONGLONG, FooterSeen> m_footersSeen;
    std::map<CString, bool> m_footersElsewhere;
};

class CAXFReplicationContext : public CReplicationContextBase {};

class CAXFFileSystem : public CFileSystemBase<CAXFFileSystem> {
public:
    using Operation = CAXFFileSystemOperation;
    using Context = CAXFGetOperationContext;
    using Replication = CAXFReplicationContext;

    static const FileSystemRow& Row();
    static const RecogniserRow& Recogniser();
    static CTraceName<CAXFFileSystem>::Name& TraceName();
    // The standard class's names; each class answers its own through its slots.
    static const CString& TypeName();
    static const CString& DisplayName();

    explicit CAXFFileSystem(CSystem* system);
    ~CAXFFileSystem() override;

    CArchiveFileSystemOperation* CreateOperation(CPriority priority, CResourceAffinity affinity,
                                                 CSet<CVolume, 1>::pointer volume,
                                                 refcnt_ptr<CCachedRequestOperation> request) override = 0;
    const CString& GetFormatName() const override = 0;
    CStatus DescribeFileSystem(ULONGLONG argument, BYTE* record) override = 0;

    CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override;
    CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;
    CStatus GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* operation, ULONGLONG& blocks,
                              ULONGLONG& bytes, bool& flag) override;
    bool OperationCompleted(COperation* operation, CStatus status) override;

    // The handlers.
    CStatus RecogniseVolume(CArchiveFileSystemOperation* op) override;
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override;

    DWORD m_lastObjectIndex = 0;

    // The object that a reader found last; null when none covers the block.
    std::shared_ptr<const axf::FoundObject> FoundObjectAt(ULONGLONG block);
    void KeepFoundObject(std::shared_ptr<const axf::FoundObject> object);

protected:
    // An operation whose document handler reads with a new container reader of the
    // class's layout; null when memory runs out.
    template <typename Container>
    CArchiveFileSystemOperation* MakeOperation(CPriority priority, CResourceAffinity affinity,
                                               CSet<CVolume, 1>::pointer volume,
                                               refcnt_ptr<CCachedRequestOperation> request)
    {
        std::unique_ptr<CAXFContainer> container(qzfs::NewNoThrow<Container>());
        if (!container)
            return nullptr;
        auto* op = qzfs::NewNoThrow<CAXFFileSystemOperation>(priority, affinity, volume, request, std::move(container));
        if (op) {
            op->m_pResource[0] = static_cast<CResource*>(this);
            op->m_pResource[1] = volume ? static_cast<CResource*>(volume.get()) : nullptr;
        }
        return op;
    }
    CStatus Describe(BYTE* record, const CString& typeName, const CString& displayName, ULONGLONG argument);

private:
    using Op = CAXFFileSystemOperation;
    using Walk = CAXFGetOperationContext;

    friend class CAXFRecogniser;
    friend class CAXFWalk;
    friend class CAXFReader;

    // The read of the structure at `block` into the operation's document handler.
    COperationStatus StructureRead(Op& op, ULONGLONG block);
    void LogEvent(DWORD code, std::initializer_list<CString> texts);

    // Kept for the readers of the object's other files, which would find it again.
    std::mutex m_foundLock;
    std::shared_ptr<const axf::FoundObject> m_found;
};

// A concrete AXF class: its names and the frame reader of its layout.
template <typename Derived, typename Container>
class CAXFFileSystemClass : public CAXFFileSystem {
public:
    using CAXFFileSystem::CAXFFileSystem;

    CArchiveFileSystemOperation* CreateOperation(CPriority priority, CResourceAffinity affinity,
                                                 CSet<CVolume, 1>::pointer volume,
                                                 refcnt_ptr<CCachedRequestOperation> request) override
    {
        return MakeOperation<Container>(priority, affinity, volume, request);
    }
    const CString& GetFormatName() const override { return Derived::TypeName(); }
    CStatus DescribeFileSystem(ULONGLONG argument, BYTE* record) override
    {
        return Describe(record, Derived::TypeName(), Derived::DisplayName(), argument);
    }
};

// Tapes in the standard's layout (ISO 12034).
class CISO12034FileSystem final
    : public CAXFFileSystemClass<CISO12034FileSystem, CISO12034BinaryStructureContainer> {
public:
    using CAXFFileSystemClass::CAXFFileSystemClass;
    static const CString& TypeName();
    static const CString& DisplayName();
};

// Tapes written before the standard.
class CPreAXFFileSystem final : public CAXFFileSystemClass<CPreAXFFileSystem, CPreAXFContainer> {
public:
    using CAXFFileSystemClass::CAXFFileSystemClass;
    static const CString& TypeName();
    static const CString& DisplayName();
};
