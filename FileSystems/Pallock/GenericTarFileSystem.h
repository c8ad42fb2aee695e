// The generic TAR file system: tapes holding TAR archives (POSIX ustar, GNU, pax) in
// 512-byte records, each archive followed by a tape mark, and archives that run off
// the end of one volume and continue on the next.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "FileSystemBase.h"
#include "TarFile.h"
#include "HandlerFrames.h"
#include "OperationBase.h"
#include "RecordKeys.h"
#include "Registration.h"
#include "VolumeIdentity.h"

class CGenericTarFileSystem;

namespace pallock {
// The volume-set kind of generic TAR volume IDs.
inline constexpr DWORD kVolumeSetKind = 9;
// The record keys of the extent that holds the part of a member continued from the
// previous volume (of no blocks where that volume ended between two members).
inline constexpr RecordKeys kContinuationKeys{1, 0xFFFFFFFFu, 0xFFFFFFFFu};
}  // namespace pallock

// The TAR dialect seen on the tape.
enum class TarStandard : DWORD { None = 0, Posix = 1, Gnu = 2, Ada = 3 };

// One run of a file's data blocks to read, on the volume whose catalogue held it.
struct CTarExtent {
    DWORD blockCount = 0;
    ULONGLONG startBlock = 0;
    CSet<CVolume, 1>::pointer volume;
};

class CGenericTarFileSystemOperation : public CFileSystemOperationBase {
public:
    using CFileSystemOperationBase::CFileSystemOperationBase;
    ~CGenericTarFileSystemOperation() override = default;

    // Recognition and analysis.
    ULONGLONG m_headerReadPosition = 0;  // the 512-byte block of the header being read
    std::unique_ptr<CGenericTarFile> m_tarFile;
    ULONGLONG m_tapeNumber = 0;
    identity::TapeIdentity m_tapeIdentity;

    // The readers.
    ULONGLONG m_fileSize = 0;
    ULONGLONG m_fileTime = 0;     // FILETIME
    std::optional<DWORD> m_permissions;  // the mode of the member's header, once checked
    ULONGLONG m_headerBlock = 0;  // the start block of the file's record: its first header
    bool m_found = false;         // the file's archive record was found
    ULONGLONG m_bytesRead = 0;
    std::deque<CTarExtent> m_extents;
    ULONGLONG m_extentFileOffset = 0;  // part reads: the file offset where the next extent starts
    std::size_t m_checkedExtents = 0;  // the extents whose headers on tape have been checked
    bool m_checkRead = false;          // a read of headers to check: the reader answers its status
    // A part read: why the file's data past the extents found cannot be read (a
    // failure only when they fall short of the file).
    CStatus m_restUnreached;
    ULONGLONG m_bytesReachable = 0;  // then: the bytes of the file that the extents found hold
};

class CGenericTarGetOperationContext : public CWalkContextBase {
public:
    CGenericTarGetOperationContext(CGenericTarFileSystem* fileSystem, CSet<CVolume, 1>::pointer volume,
                                   CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_fileSystem(fileSystem)
    {
    }

    ULONGLONG GetBytesDone() const override;
    ULONGLONG GetBytesTotal() const override;

    CGenericTarFileSystem* m_fileSystem;
    // m_position: the next 512-byte block the walk reads; m_progress: the block of the
    // current member's first header.
    ULONGLONG m_savedPosition = 0;  // where the data of a member that ran off the volume ended
    DWORD m_phase = 0;              // 1: a "GlobalHead.1" was handled in this archive; 2: after it
    DWORD m_itemCounter = 0;        // numbers skipped regions and sync items
    // A continuation of offset 0 while the block after it is read: its member's path
    // and the size of the part it announces.
    CString m_continuedPath;
    ULONGLONG m_continuedSize = 0;
};

class CGenericTarReplicationContext : public CReplicationContextBase {};

class CGenericTarFragment : public CForeignFragment {
public:
    CGenericTarFragment(const CString& name, ULONGLONG size, ULONGLONG startBlock, ULONGLONG fileTime)
        : CForeignFragment(name, size, startBlock, fileTime, TimeRole::ModificationTime)
    {
    }
};

class CGenericTarFileSystem : public CFileSystemBase<CGenericTarFileSystem> {
public:
    using Operation = CGenericTarFileSystemOperation;
    using Context = CGenericTarGetOperationContext;
    using Replication = CGenericTarReplicationContext;

    static const FileSystemRow& Row();
    static const RecogniserRow& Recogniser();
    static CTraceName<CGenericTarFileSystem>::Name& TraceName();
    static const CString& TypeName();
    static const CString& DisplayName();

    explicit CGenericTarFileSystem(CSystem* system);
    ~CGenericTarFileSystem() override;

    CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override;
    CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;
    CStatus GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* operation, ULONGLONG& blocks,
                              ULONGLONG& bytes, bool& flag) override;
    DWORD GetBlockSize(DWORD opcode) override;
    CStatus GetBlockSizeInfo(CVolume* volume, ULONGLONG ignored, BYTE* record) override;
    bool OperationCompleted(COperation* operation, CStatus status) override;

    // The handlers.
    CStatus RecogniseVolume(CArchiveFileSystemOperation* op) override;
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override;

    // The "NextVolume" property.
    CStatus CountProperties(_QZ_COUNT_PROPERTIES* count) override;
    CStatus EnumerateProperties(_QZ_PROPERTY* records, DWORD& freeBytes, _QZ_PROPERTY*& cursor) override;
    CStatus GetProperty(_QZ_PROPERTY* property, _QZ_PROPERTY_VALUE* value) override;
    CStatus UpdateProperty(_QZ_PROPERTY_VALUE* value, bool flag) override;

    // How many 512-byte blocks the headers of a member with this name and size take.
    CStatus CountHeaderBlocks(const CString& name, ULONGLONG size, ULONGLONG& blocks);

    // Raises the dialect from None (and saves the system state); a known dialect stays.
    void RaiseStandard(TarStandard standard);
    bool IsNextVolumeSet() const { return m_nextVolume.IsSet(); }

    const char16_t* m_globalHeaderName = u"GlobalHead.1";
    TarStandard m_standard = TarStandard::None;
    CVolumeID m_nextVolume;

    // Identity helpers shared by recognition and analysis.
    CStatus IdentifyFromFirstMember(CGenericTarFileSystemOperation& op, CGenericTarFile& header);
    CStatus IdentifyFromGlobalHeader(CGenericTarFileSystemOperation& op);
    CStatus ReadMemberData(CGenericTarFileSystemOperation& op, DWORD nextState);
    bool MatchesIdentity(const CGenericTarFileSystemOperation& op, const CCatalogueHeader& header, unsigned slot) const;

private:
    friend class CGenericTarRecogniser;
    friend class CGenericTarWalk;
    friend class CGenericTarReader;

    // The operation's block buffer and TAR header object, the header's first block
    // the target of the next read.
    CStatus PrepareFirstHeaderRead(CGenericTarFileSystemOperation& op, CBlockBuffer* buffer, tar::ReadSize& read);
    CStatus AddContinuedExtent(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context,
                               const CString& path, ULONGLONG bytes, const RecordKeys& keys);
    CStatus AddFoldersOfContinuedMember(CGenericTarFileSystemOperation& op, const CString& path);
    CStatus SkipMember(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context);
    void SkippedRegion(CGenericTarGetOperationContext& context, ULONGLONG start, ULONGLONG bytes);
    CStatus AddSync(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context, ULONGLONG block,
                    ULONGLONG bytes);
    CStatus LocateFile(CGenericTarFileSystemOperation& op, const CFileName& name, RecordKeys keys);
    CStatus CountFileSpace(CArchiveFileSystemOperation& op, CFileListInternal& list, ULONGLONG& blocks);
    CStatus FirstRecordSpace(CArchiveFileSystemOperation& op, CFileListInternal& list, CFileName& name,
                             ULONGLONG& blocks);
};

namespace pallock {

// The identity hash of the generic TAR file system: 64-bit FNV-1a.
ULONGLONG Fnv1a64(const BYTE* bytes, std::size_t count, ULONGLONG hash = 0xcbf29ce484222325ULL);
// The FILETIME of seconds since 1970 as GetModificationTime gives them, 0 kept as
// 1970: the time that catalogues written before members took their own time hold.
ULONGLONG MemberFileTime(ULONGLONG seconds);
// A time in UTC as "%F %T"; false when the time cannot be broken down.
bool FormatUtcTime(ULONGLONG seconds, CStringA& text);

}  // namespace pallock
