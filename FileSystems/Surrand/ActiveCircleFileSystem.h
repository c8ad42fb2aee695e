// The Active Circle file system: tapes that begin with a three-line text label and a
// tape mark, followed by ustar/pax archives in 512-byte records, each ended by two
// zero blocks and a tape mark. Positions count 512-byte blocks whatever the tape's
// block size. After a damaged header the analysis walk resynchronises: it looks for
// the next valid header among the blocks after the data of the file it entered last.
#pragma once

#include <memory>

#include "ActiveCircleLabel.h"
#include "ActiveCircleTarFile.h"
#include "FileSystemBase.h"
#include "HandlerFrames.h"
#include "OperationBase.h"
#include "Registration.h"
#include "VolumeIdentity.h"

namespace ac {

// Codes of the Active Circle file system.
inline constexpr DWORD kCodeNoLabelMark = 0xC00036B0;    // not loaded, or no tape mark after the label
inline constexpr DWORD kCodeBadLabel = 0xC00036B1;       // the first block is not an Active Circle label
inline constexpr DWORD kCodeLoneZeroBlock = 0xC00036B2;  // a zero block not followed by a second one
inline constexpr DWORD kMessageDataSkipped = 0x800036B3; // the walk passes over data after a file
inline constexpr DWORD kCodeSizePastEnd = 0xC00036B4;    // a file's data would run past the end of the tape
inline constexpr DWORD kCodeOffsetPastSize = 0xC00036B5; // a part read that starts beyond the file
inline constexpr DWORD kCodeDataOverlaps = 0xC00036B6;   // a member found in a file's data runs past their end
inline constexpr DWORD kCodeNotAFile = 0xC00036B7;       // a link, FIFO or device: nothing of its own to restore
inline constexpr DWORD kMessageHeaderInData = 0x800036B8; // a file's data hold members that end within them
inline constexpr DWORD kCodeNoHeaderFound = 0xC000271C;  // no valid header in a resynchronising scan
inline constexpr DWORD kCodeOtherFile = 0xC0002717;      // the tape holds another file than the catalogue says

// The volume-set kind of Active Circle volume IDs.
inline constexpr DWORD kVolumeSetKind = 6;

// The label's identity is what a catalogue slot holds.
static_assert(kIdentitySize == identity::kSlotSize);

// Whether a member's time on tape (FILETIME) is the catalogued one. A catalogue
// written before member times kept their fraction and times before 1970 holds the
// time in whole seconds, 1970 at the earliest.
inline bool SameMemberTime(ULONGLONG onTape, ULONGLONG catalogued)
{
    const ULONGLONG wholeSeconds = onTape < kUnixEpochFileTime
                                       ? kUnixEpochFileTime
                                       : onTape - (onTape - kUnixEpochFileTime) % kFileTimeTicksPerSecond;
    return onTape == catalogued || wholeSeconds == catalogued;
}

}  // namespace ac

class CActiveCircleFileSystem;

class CActiveCircleFileSystemOperation : public CFileSystemOperationBase {
public:
    using CFileSystemOperationBase::CFileSystemOperationBase;
    ~CActiveCircleFileSystemOperation() override = default;

    // Parses the label block that the operation's block buffer holds into the label
    // time and the tape identity (both left as they were on failure).
    CStatus ParseVolumeLabel();
    // A resynchronising read's status is the handler's, not the service's.
    bool KeepsStepStatus() const { return m_resynchronising; }

    // Recognition: where the next read starts (512-byte blocks).
    ULONGLONG m_position = 0;
    // Analysis: set while a resynchronising read is under way, so that the completion
    // hook keeps its status; the bytes that read delivered.
    bool m_resynchronising = false;
    ULONGLONG m_bytesRead = 0;
    // Analysis and the readers.
    std::unique_ptr<CActiveCircleTarFile> m_tarFile;
    LONGLONG m_labelTime = 0;
    identity::TapeIdentity m_tapeIdentity;

    // The readers: what the catalogue says of the file, the next block to read, and
    // what the member's header says.
    ULONGLONG m_cataloguedSize = 0;
    ULONGLONG m_cataloguedTime = 0;  // FILETIME
    ULONGLONG m_dataBlock = 0;
    ULONGLONG m_fileSize = 0;
    ULONGLONG m_modificationTime = 0;  // FILETIME
    CFileName m_tapeName;              // "0/" + the path the header gives
    // The readers, when members catalogued after the file start inside its data: the
    // first of them (as a message names it), and the last, whose headers are read to
    // learn where its data end.
    CString m_firstInside;
    CFileName m_insideName;  // as the catalogue names it
    ULONGLONG m_insideBlock = 0;
    ULONGLONG m_insideDataBlock = 0;
    std::unique_ptr<CActiveCircleTarFile> m_insideTarFile;
};

class CActiveCircleGetOperationContext : public CWalkContextBase {
public:
    CActiveCircleGetOperationContext(CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium))
    {
    }

    ULONGLONG GetBytesDone() const override;
    ULONGLONG GetBytesTotal() const override;

    // m_position: the next block to read; m_progress: the block of the first header
    // the current step read (the entry header block).
    ULONGLONG m_dataEnd = 0;      // the block after the headers read last
    ULONGLONG m_resyncStart = 0;  // the first data block of the member entered last; 0: none
    DWORD m_fragmentValue = 0;    // the third key of the file entered last
    DWORD m_skippedRegions = 0;   // numbers the skipped-region items
    // The file entered last, while it is the last thing entered: what a report of data
    // skipped after it names.
    bool m_lastWasFile = false;
    CFileName m_lastFileName;
    ULONGLONG m_lastFileBlock = 0;
};

class CActiveCircleReplicationContext : public CReplicationContextBase {};

class CActiveCircleFragment : public CForeignFragment {
public:
    CActiveCircleFragment(const CString& name, ULONGLONG size, ULONGLONG startBlock, ULONGLONG fileTime)
        : CForeignFragment(name, size, startBlock, fileTime, TimeRole::ModificationTime)
    {
    }
};

class CActiveCircleFileSystem : public CFileSystemBase<CActiveCircleFileSystem> {
public:
    using Operation = CActiveCircleFileSystemOperation;
    using Context = CActiveCircleGetOperationContext;
    using Replication = CActiveCircleReplicationContext;

    static const FileSystemRow& Row();
    static const RecogniserRow& Recogniser();
    static CTraceName<CActiveCircleFileSystem>::Name& TraceName();
    static const CString& TypeName();
    static const CString& DisplayName();

    explicit CActiveCircleFileSystem(CSystem* system);
    ~CActiveCircleFileSystem() override;

    CStatus GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* operation, ULONGLONG& blocks,
                              ULONGLONG& bytes, bool& flag) override;

    // The handlers.
    CStatus RecogniseVolume(CArchiveFileSystemOperation* op) override;
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override;

    // How many 512-byte blocks the headers of a member with this name and size take.
    CStatus CountHeaderBlocks(const CString& name, ULONGLONG size, ULONGLONG& blocks);

    // The blocks one resynchronising read covers: the system's block count, at least
    // one.
    ULONGLONG ResyncBlockCount() const;

private:
    friend class CActiveCircleRecogniser;
    friend class CActiveCircleWalk;
    friend class CActiveCircleReader;

    CStatus Read(CArchiveFileSystemOperation* op, bool partRead);
};
