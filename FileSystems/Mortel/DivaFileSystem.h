// The DIVA file system: tapes that begin with a short label block and a filemark,
// followed by one object after another. Positions count one per record or filemark
// (variable-block mode). For an object whose metadata block is at m and whose data
// is S bytes in n = ceil(S / 0x80000) data blocks:
//
//   m                 metadata block (tagged records, see DivaMetadataParser.h)
//   m + 1             filemark
//   m + 2 .. m + 1 + n  the data, 0x80000 bytes a block, the last one possibly short
//   m + 2 + n         filemark
//   m + 3 + n         filemark
//   m + 4 + n         the next object's metadata block, or the end of the tape
//
// The label (block 0, at most 48 bytes) is the tape's identity; the first object's
// metadata block is block 2.
#pragma once

#include "DivaMetadataParser.h"
#include "FileSystemBase.h"
#include "HandlerFrames.h"
#include "OperationBase.h"
#include "Registration.h"
#include "VolumeIdentity.h"

class CDivaFileSystem;

namespace diva {
// Bytes in a data block.
inline constexpr DWORD kDataBlockSize = 0x80000;
// The longest label: it is the tape's identity, which a catalogue slot holds whole.
inline constexpr std::size_t kMaxLabel = identity::kSlotSize;
// The volume-set kind of DIVA volume IDs.
inline constexpr DWORD kVolumeSetKind = 12;
}  // namespace diva

class CDivaFileSystemOperation : public CFileSystemOperationBase {
public:
    using CFileSystemOperationBase::CFileSystemOperationBase;
    ~CDivaFileSystemOperation() override = default;

    // Recognition and analysis.
    DWORD m_maximumBlockSize = 0;
    identity::TapeIdentity m_label;
    // Recognition and the readers: the next block to read.
    ULONGLONG m_blockPosition = 0;
    // Every handler: the bytes the last block read delivered.
    ULONGLONG m_bytesRead = 0;
    // The readers: the object as its metadata block on tape gives it.
    DivaObjectMetadata m_object;
};

class CDivaGetOperationContext : public CWalkContextBase {
public:
    CDivaGetOperationContext(CDivaFileSystem* fileSystem, CSet<CVolume, 1>::pointer volume,
                             CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_fileSystem(fileSystem)
    {
    }

    ULONGLONG GetBytesDone() const override;
    ULONGLONG GetBytesTotal() const override;

    // The metadata block of the object being entered (0: none). It is the walk's
    // progress value: GetBlocksDone answers it.
    ULONGLONG CurrentMetadataBlock() const { return m_progress; }
    void SetCurrentMetadataBlock(ULONGLONG block) { m_progress = block; }

    CDivaFileSystem* m_fileSystem;
    // m_position: the next block of the walk.
    ULONGLONG m_previousMetadataBlock = 0;  // of the object entered last; 0 before the first
    ULONGLONG m_size = 0;                   // the data size of the object entered last
    CString m_name;                         // its name
    ULONGLONG m_expectedPosition = 0;       // where spacing past an object or the label must end
    // A metadata block that could not be read stops the walk there: the next step
    // answers this failure again rather than guess where the object ends.
    CStatus m_metadataFailure;
};

class CDivaReplicationContext : public CReplicationContextBase {};

// One object for the catalogue: its name, data size, metadata block and time stamp.
class CDivaFragment : public CForeignFragment {
public:
    CDivaFragment(const CString& name, ULONGLONG size, ULONGLONG metadataBlock, ULONGLONG fileTime)
        : CForeignFragment(name, size, metadataBlock, fileTime, TimeRole::TimeStamp)
    {
    }
};

// The bytes the operation's last block read brought into its buffer: never more than
// the buffer's memory region holds, whatever the read reports. The caller releases
// them (CBlockBuffer::ReleaseData) once it is done with them.
CStatus BytesRead(CDivaFileSystemOperation& op, const BYTE*& data, std::size_t& length);
// Those bytes as the label (at most kMaxLabel of them, zero padded).
CStatus KeepLabel(CDivaFileSystemOperation& op);
// Those bytes as a metadata block: the object's name, size and time, as far as read.
CStatus ReadObjectFromBuffer(CDivaFileSystemOperation& op, const CVolumeID& volumeID, DivaObjectMetadata& object);

class CDivaFileSystem : public CFileSystemBase<CDivaFileSystem> {
public:
    using Operation = CDivaFileSystemOperation;
    using Context = CDivaGetOperationContext;
    using Replication = CDivaReplicationContext;

    static const FileSystemRow& Row();
    static const RecogniserRow& Recogniser();
    static CTraceName<CDivaFileSystem>::Name& TraceName();
    static const CString& TypeName();
    static const CString& DisplayName();

    explicit CDivaFileSystem(CSystem* system);
    ~CDivaFileSystem() override;

    CStatus GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* operation, ULONGLONG& blocks,
                              ULONGLONG& bytes, bool& flag) override;

    // The handlers.
    CStatus RecogniseVolume(CArchiveFileSystemOperation* op) override;
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override;

    // Data blocks of an object of `size` bytes; the block size must not be 0.
    ULONGLONG DataBlocks(ULONGLONG size) const { return size / m_blockSize + (size % m_blockSize != 0 ? 1 : 0); }
    // 0xC00007D7 while the block size is not known (before recognition or Load).
    CStatus CheckBlockSize(const char* unit, int line) const;

private:
    friend class CDivaRecogniser;
    friend class CDivaWalk;
    friend class CDivaReader;

    // The read of `bytes` of one block into the operation's buffer; the bytes that
    // arrive are counted in m_bytesRead.
    COperationStatus BlockRead(CDivaFileSystemOperation& op, ULONGLONG block, DWORD bytes);
    // The operation's buffer of one data block's memory, made (and kept in the
    // operation) when it has none yet.
    CStatus PrepareBlockBuffer(CDivaFileSystemOperation& op, CSourceSite site);
    // Reads one data block into that buffer; the read's end enters `next`.
    template <typename State>
    Next ReadBlockInto(CDivaFileSystemOperation& op, ULONGLONG block, State next, CSourceSite site)
    {
        const CStatus status = PrepareBlockBuffer(op, site);
        if (status.IsFailure())
            return Return(status);
        return StartStep(op, BlockRead(op, block, m_blockSize), next);
    }
};
