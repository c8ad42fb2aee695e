// The shapes every plug-in fills: its operation, its analysis walk context, its
// replication context and the fragment that describes one file on tape.
#pragma once

#include "RecordKeys.h"
#include "mfc/CString.h"
#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/Fragments.h"
#include "qzservice/Operation.h"
#include "qzservice/Volume.h"

// A plug-in operation: the service's operation plus the step status that the file
// system's completion hook keeps, the recogniser's alert and committed flags and the
// whole-file reader's restore-target flag. Dropping the operation drops a kept
// failure without raising it again.
class CFileSystemOperationBase : public CArchiveFileSystemOperation {
public:
    CFileSystemOperationBase(CPriority priority, CResourceAffinity affinity, CSet<CVolume, 1>::pointer volume,
                             refcnt_ptr<CCachedRequestOperation> request)
        : CArchiveFileSystemOperation(priority, affinity, std::move(volume), std::move(request))
    {
    }
    ~CFileSystemOperationBase() override { m_stepStatus.NotPropagated(); }

    CStatus m_stepStatus;
    bool m_alert = false;
    bool m_committed = false;
    bool m_restoreTarget = false;
    // The recogniser's "found file system" text, once made.
    CString m_foundText;
    bool m_foundTextMade = false;
};

// An analysis walk: the block where it stands and a progress value.
class CWalkContextBase : public CGetOperationContext {
public:
    CWalkContextBase(CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
        : CGetOperationContext(std::move(volume), std::move(medium))
    {
    }

    ULONGLONG GetBlocksDone() const override { return m_progress; }
    void SetBlocksDone(ULONGLONG blocks) override { m_progress = blocks; }
    // The last block the medium holds.
    ULONGLONG GetBlocksTotal() const override { return GetMedium() ? *GetMedium()->GetEndBlockPointer() : 0; }
    DWORD GetTransferSize() const override { return 0x100000; }
    bool IsAtEnd() const override { return m_position >= GetBlocksTotal(); }

    ULONGLONG m_position = 0;
    ULONGLONG m_progress = 0;
};

class CReplicationContextBase : public CReplicationContext {};

// One file on tape: name, size in bytes, start block and one FILETIME, which the
// fragment answers as its time stamp or as its modification time. Its archive-file
// name is "0/" followed by the name.
class CForeignFragment : public CArchiveFileFragment {
    static constexpr RecordKeys kUnentered = RecordKeys::Unentered();

public:
    enum class TimeRole { ModificationTime, TimeStamp };

    CForeignFragment(const CString& name, ULONGLONG size, ULONGLONG startBlock, ULONGLONG fileTime, TimeRole role)
        : CArchiveFileFragment(kUnentered.a, kUnentered.b, kUnentered.c), m_name(name), m_size(size), m_startBlock(startBlock),
          m_fileTime(fileTime), m_role(role)
    {
    }

    CFileName MakeArchiveFileName() const override { return CString(u"0/") + m_name; }
    ULONGLONG GetStartBlock() const override { return m_startBlock; }
    ULONGLONG GetDataSize() const override { return m_size; }
    ULONGLONG GetTimeStamp() const override { return m_role == TimeRole::TimeStamp ? m_fileTime : 0; }
    ULONGLONG GetModificationTime() const override { return m_role == TimeRole::ModificationTime ? m_fileTime : 0; }
    bool GetReserved6() const override { return false; }
    DWORD GetReserved7() const override { return 0; }
    bool GetExtent(DWORD, ULONGLONG& offset, ULONGLONG& size, DWORD& count, ULONGLONG& start,
                   ULONGLONG& reserved) const override
    {
        offset = 0;
        size = m_size;
        count = 1;
        start = m_startBlock;
        reserved = 0;
        return true;
    }

    CFileName m_name;
    ULONGLONG m_size;
    ULONGLONG m_startBlock;
    ULONGLONG m_fileTime;

private:
    TimeRole m_role;
};
