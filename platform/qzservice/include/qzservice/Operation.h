// Operations and their asynchronous steps.
//
// An operation is run by its file system's handler for its opcode, as a resumable
// state machine: the handler is entered with the operation's state word (0 at
// first) and ends each entry in one of four ways:
//   - it starts one drive step and hands the step's COperationStatus with the next
//     state to NextState; the runner performs the step on its own thread after the
//     handler has returned, the file system's OperationCompleted sees its status,
//     and the handler is entered again in the next state;
//   - it moves on without I/O through GotoState;
//   - it ends the operation with Complete;
//   - it answers a failure without completing.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mfc/CString.h"
#include "qzservice/Fragments.h"
#include "qzservice/Persistence.h"
#include "qzservice/Resource.h"
#include "qzservice/Set.h"
#include "qzservice/Status.h"

class CBlockBuffer;
class CFileListInternal;
class CGetOperationContext;
class CSystem;
class CVolume;
class CArchiveFileSystem;

namespace qz {

// Opcodes of a file system's operations (the handler of opcode n is its n-th) and of
// the items that an analysis step fills.
inline constexpr DWORD kOpcodeNoItem = 0;        // an item: nothing to enter
inline constexpr DWORD kOpcodeMarkRecognised = 1;
inline constexpr DWORD kOpcodeRecognise = 2;
inline constexpr DWORD kOpcodeFileItem = 4;       // an item: a file, described by its fragment
inline constexpr DWORD kOpcodeReadFile = 7;       // a whole file into a restore target
inline constexpr DWORD kOpcodeReadFilePart = 8;   // part of a file into a stream
inline constexpr DWORD kOpcodeAnalyse = 11;
inline constexpr DWORD kOpcodeDirectoryItem = 16; // an item: a directory
inline constexpr DWORD kOpcodeRegionItem = 20;    // an item: a region (sub-code 9: skipped)
inline constexpr DWORD kSubCodeSkippedRegion = 9;
inline constexpr DWORD kSubCodeDirectory = 0;     // a directory item's sub-code

// Message numbers that file systems send to the system's message sink.
inline constexpr DWORD kMessageEvent258 = 0x40080258;
inline constexpr DWORD kMessageEvent259 = 0x40080259;
inline constexpr DWORD kMessageEvent25A = 0x4008025A;
inline constexpr DWORD kMessageFoundFileSystem = 0x0008025C;  // text: "found file system %s"
inline constexpr DWORD kMessageReadFile = 0x00080261;         // text: the archive-file name
inline constexpr DWORD kMessageAnalysisStep = 0x40080263;     // number: the walk position
inline constexpr DWORD kMessageReadFilePart = 0x00080268;     // text: the archive-file name

}  // namespace qz

class CPriority {
public:
    explicit CPriority(DWORD value = 0) : m_value(value) {}
    DWORD GetValue() const { return m_value; }

private:
    DWORD m_value;
};

class CResourceAffinity {
public:
    explicit CResourceAffinity(DWORD value = 0) : m_value(value) {}
    DWORD GetValue() const { return m_value; }

private:
    DWORD m_value;
};

// The caller's request that an operation serves.
class CCachedRequestOperation {
public:
    virtual ~CCachedRequestOperation() = default;
};

// Something that completes later with a status: a drive step, or an operation as
// its caller sees it.
//
// A drive step is performed on the thread that starts it: the operation runner, after
// the handler that made the step has returned, or a handler that waits for it with
// COperationStatus::AwaitCompletion. Only the first caller starts the work; any other
// waits until it has finished.
class CAsyncStatus {
public:
    using CompletionHook = std::function<void(const CStatus&)>;

    virtual ~CAsyncStatus() = default;

    // Performs the work on the calling thread unless it was started already, and
    // answers the status once the work has finished.
    CStatus RunToCompletion();
    bool IsStarted() const;

    // Runs the hook (when set) with the status, then marks the work done and wakes
    // those who wait.
    void Finish(const CStatus& status);
    // Sets the hook that Finish runs; answers false (and keeps no hook) when the work
    // has finished, or is finishing, already.
    bool SetCompletionHook(CompletionHook hook);
    bool IsDone() const;
    // Waits until the work has finished; answers its status.
    CStatus Wait();
    CStatus GetStatus() const;

    // An early result for the caller, before the operation completes.
    void SetEarlyResult(const CStatus& status);
    bool HasEarlyResult() const;

protected:
    // The work, performed once by whoever starts it; it ends with Finish. None here:
    // what has no work of its own is finished by its owner (an operation by its
    // runner).
    virtual void Run() {}

private:
    // Claims the start: true for the one caller that is to perform the work.
    bool TryStart();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_started = false;
    bool m_finishing = false;
    bool m_done = false;
    bool m_early = false;
    CompletionHook m_hook;
    CStatus m_status;
    CStatus m_earlyStatus;
};

class COperationStatus {
public:
    COperationStatus() = default;
    explicit COperationStatus(std::shared_ptr<CAsyncStatus> state) : m_state(std::move(state)) {}

    // Tells the caller a result now, before the operation ends.
    void SendResultToCaller(const CStatus& status, bool final, DWORD reserved, void* context);
    // Performs the step on the calling thread when nobody has started it, and answers
    // its status once it has ended; a step that has ended answers at once. Its out
    // values are written and its completion hook has run when this returns.
    CStatus AwaitCompletion(DWORD timeout, void* context);

    bool IsEmpty() const { return !m_state; }
    const std::shared_ptr<CAsyncStatus>& State() const { return m_state; }

private:
    std::shared_ptr<CAsyncStatus> m_state;
};

class COperation {
public:
    enum class Disposition { None, Step, Goto, Completed };

    COperation();
    COperation(const COperation&) = delete;
    COperation& operator=(const COperation&) = delete;

    virtual ~COperation();                                 // 0
    virtual void CompletionCallback() {}                   // 1
    virtual void AsyncNotification() {}                    // 2
    virtual bool MoreProcessingRequired() const { return false; }  // 3
    virtual bool HasCancelHandler() const { return false; }       // 4
    virtual DWORD HoldTime() const { return 0; }           // 5
    virtual bool PerformBefore(const COperation&) const { return false; }  // 6

    DWORD GetState() const { return m_state; }
    void SetState(DWORD state) { m_state = state; }

    // The four endings of a handler's entry.
    void NextState(const COperationStatus& step, DWORD nextState);
    CStatus GotoState(DWORD nextState);
    void Complete(const CStatus& status, DWORD reserved, void* context);

    // The operation as its caller sees it (early results, the final status).
    COperationStatus& GetOperationStatus() { return m_operationStatus; }

    // For the runner.
    Disposition TakeDisposition();
    const COperationStatus& PendingStep() const { return m_pendingStep; }
    DWORD NextStateValue() const { return m_nextState; }
    const CStatus& CompletionStatus() const { return m_completion; }
    bool IsCompleted() const { return m_completed; }
    void ClearPendingStep() { m_pendingStep = COperationStatus(); }

    // Resources whose deallocation lock the operation holds (released at its end).
    void AddDeallocationLock(CResource* resource) { m_locks.push_back(resource); }
    void ReleaseDeallocationLocks();

    CResource* m_pResource[2] = {nullptr, nullptr};

private:
    DWORD m_state = 0;
    Disposition m_disposition = Disposition::None;
    COperationStatus m_pendingStep;
    DWORD m_nextState = 0;
    CStatus m_completion;
    bool m_completed = false;
    COperationStatus m_operationStatus;
    std::vector<CResource*> m_locks;
};

class CUserFragment;
class CCorvaneFragmentImpl;

// An operation of a file system. Its parameters depend on the opcode:
//   11 (analyse): Context (the walk context), Catalogue (the volume's list; may be null),
//      SpacingFlag (space forward over a file's data rather than position past it).
//   7 (read a file): ServiceFragment, RestoreTarget, SendResult, SecondFlag,
//      PassThrough, StartBlockParam (the file's first block, from the catalogue).
//   8 (read part of a file): ServiceFragment (also the stream), ByteOffset.
//   items that an analysis step fills: 4 (a file: ItemFragment), 16 (a directory:
//      AnchoredFileName, StartBlock, ByteCount holding a FILETIME), 20 (a skipped
//      region: SubCode 9, StartBlock, ByteCount, SequenceNumber).
//   space questions (3, 4, 16, 20): Size, UserFile, ByteCount.
class CArchiveFileSystemOperation : public COperation, public CPersistable {
public:
    CArchiveFileSystemOperation(CPriority priority, CResourceAffinity affinity, CSet<CVolume, 1>::pointer volume,
                                refcnt_ptr<CCachedRequestOperation> request);
    ~CArchiveFileSystemOperation() override;

    CString GetTypeName() const override { return u"Operation"; }

    DWORD GetReplicaIndex() const { return m_replicaIndex; }
    void SetReplicaIndex(DWORD index) { m_replicaIndex = index; }
    CVolume* GetVolume() const { return m_volume.get(); }
    const CSet<CVolume, 1>::pointer& GetVolumeHandle() const { return m_volume; }

    // The operation owns its block buffer once stored here.
    CBlockBuffer* GetBlockBuffer() const { return m_pBlockBuffer; }
    void SetBlockBuffer(CBlockBuffer* buffer);

    // Clears every parameter (the opcode stays).
    void ClearParameters();
    // Describes a file entered from a fragment: opcode 4, its name and values.
    CStatus CreateFromArchiveFileFragment(CSystem* system, CArchiveFileFragment* fragment,
                                          CArchiveFileSystem* fileSystem);

    DWORD Opcode = 0;
    DWORD SubCode = 0;
    CFileName AnchoredFileName;

    CGetOperationContext* Context = nullptr;
    CFileListInternal* Catalogue = nullptr;
    CCorvaneFragmentImpl* ServiceFragment = nullptr;
    CUserFragment* RestoreTarget = nullptr;  // the operation's reference to the target
    bool SendResult = false;
    bool SecondFlag = false;
    bool SpacingFlag = false;
    void* PassThrough = nullptr;
    ULONGLONG StartBlockParam = 0;
    ULONGLONG ByteOffset = 0;
    ULONGLONG StartBlock = 0;
    ULONGLONG ByteCount = 0;
    ULONGLONG SequenceNumber = 0;
    ULONGLONG Size = 0;
    CUserFile* UserFile = nullptr;
    CUserFragment* ItemFragment = nullptr;  // a file item's fragment (the operation holds a reference)

    // Drops the operation's reference to the restore target.
    void ReleaseRestoreTarget();

private:
    DWORD m_replicaIndex = 0;
    CSet<CVolume, 1>::pointer m_volume;
    refcnt_ptr<CCachedRequestOperation> m_request;
    CBlockBuffer* m_pBlockBuffer = nullptr;
};

// One analysis walk. The service repeats analyse operations with it until IsAtEnd.
class CGetOperationContext {
public:
    CGetOperationContext(CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium);
    virtual ~CGetOperationContext();                               // 0
    virtual ULONGLONG GetBlocksDone() const = 0;                   // 1
    virtual void SetBlocksDone(ULONGLONG blocks) = 0;              // 2
    virtual ULONGLONG GetBlocksTotal() const = 0;                  // 3
    virtual ULONGLONG GetBytesDone() const = 0;                    // 4
    virtual ULONGLONG GetBytesTotal() const = 0;                   // 5
    virtual DWORD GetTransferSize() const = 0;                     // 6
    virtual bool IsAtEnd() const = 0;                              // 7
    virtual void Cancel() { m_cancelled = true; }                  // 8
    virtual ULONGLONG GetRemainingItemCount() const { return 0; }  // 9

    CVolume* GetVolume() const { return m_volume.get(); }
    CMedium* GetMedium() const { return m_medium.get(); }
    // The operation that each analysis step fills with the next thing to enter.
    CArchiveFileSystemOperation& GetItem() { return *m_item; }
    bool IsCancelled() const { return m_cancelled; }

protected:
    CSet<CVolume, 1>::pointer m_volume;
    CSet<CMedium, 1>::pointer m_medium;

private:
    std::unique_ptr<CArchiveFileSystemOperation> m_item;
    bool m_cancelled = false;
};

class CReplicationContext {
public:
    virtual ~CReplicationContext() = default;  // 0
};
