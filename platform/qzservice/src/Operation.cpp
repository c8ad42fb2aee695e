/*
 * Holds the state of one operation and of the asynchronous steps it waits for. A handler records
 * what comes next through NextState, GotoState or Complete, and TakeDisposition hands that choice
 * out once. A CAsyncStatus starts at most once; Finish runs its hook, then stores the status and
 * wakes whoever is in Wait. Its flags, hook and status share one mutex. An archive operation owns
 * its block buffer and gives back its deallocation locks and references when destroyed.
 */
#include "qzservice/Operation.h"

#include "qzservice/BlockBuffer.h"
#include "qzservice/Volume.h"

// CAsyncStatus

bool CAsyncStatus::TryStart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once Finish has begun, a step that never started can no longer start.
    if (m_started || m_finishing)
        return false;
    m_started = true;
    return true;
}

bool CAsyncStatus::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

CStatus CAsyncStatus::RunToCompletion()
{
    // Only the caller that wins TryStart runs the step. Others, and callers who come after it has
    // finished, just collect its status.
    if (TryStart())
        Run();
    return Wait();
}

bool CAsyncStatus::SetCompletionHook(CompletionHook hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // False tells the caller that Finish has already taken the hook, so it must handle the status
    // itself.
    if (m_finishing)
        return false;
    m_hook = std::move(hook);
    return true;
}

void CAsyncStatus::Finish(const CStatus& status)
{
    CompletionHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
        // The hook is taken out under the lock but called without it, so it may query this object.
        // m_done is still false meanwhile: a waiter wakes only after the hook has returned, and a
        // hook that called Wait would block forever.
        hook = std::move(m_hook);
        m_hook = nullptr;
    }
    if (hook)
        hook(status);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_done = true;
    }
    m_cv.notify_all();
}

bool CAsyncStatus::IsDone() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

CStatus CAsyncStatus::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_done; });
    return m_status;
}

CStatus CAsyncStatus::GetStatus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

void CAsyncStatus::SetEarlyResult(const CStatus& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_early = true;
    m_earlyStatus = status;
}

bool CAsyncStatus::HasEarlyResult() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_early;
}

// COperationStatus

void COperationStatus::SendResultToCaller(const CStatus& status, bool, DWORD, void*)
{
    if (m_state)
        m_state->SetEarlyResult(status);
}

CStatus COperationStatus::AwaitCompletion(DWORD, void*)
{
    return m_state ? m_state->RunToCompletion() : CStatus();
}

// COperation

COperation::COperation() : m_operationStatus(std::make_shared<CAsyncStatus>()) {}

COperation::~COperation()
{
    ReleaseDeallocationLocks();
}

void COperation::NextState(const COperationStatus& step, DWORD nextState)
{
    m_disposition = Disposition::Step;
    m_pendingStep = step;
    m_nextState = nextState;
}

CStatus COperation::GotoState(DWORD nextState)
{
    m_disposition = Disposition::Goto;
    m_nextState = nextState;
    return CStatus();
}

void COperation::Complete(const CStatus& status, DWORD, void*)
{
    m_disposition = Disposition::Completed;
    m_completion = status;
    m_completed = true;
}

COperation::Disposition COperation::TakeDisposition()
{
    const Disposition d = m_disposition;
    // Reset so that a handler which records nothing is seen as None, not as repeating its previous
    // choice.
    m_disposition = Disposition::None;
    return d;
}

void COperation::ReleaseDeallocationLocks()
{
    for (CResource* r : m_locks)
        r->DeallocationUnlock(this);
    // An empty list makes later calls harmless; the derived destructor and the base one both come
    // here.
    m_locks.clear();
}

// CArchiveFileSystemOperation

CArchiveFileSystemOperation::CArchiveFileSystemOperation(CPriority, CResourceAffinity, CSet<CVolume, 1>::pointer volume,
                                                         refcnt_ptr<CCachedRequestOperation> request)
    : m_volume(std::move(volume)), m_request(std::move(request))
{
}

CArchiveFileSystemOperation::~CArchiveFileSystemOperation()
{
    ReleaseDeallocationLocks();
    delete m_pBlockBuffer;
    ReleaseRestoreTarget();
    if (ItemFragment)
        ItemFragment->Release();
}

void CArchiveFileSystemOperation::SetBlockBuffer(CBlockBuffer* buffer)
{
    // The operation owns the buffer. Setting the same pointer again must not delete what is being
    // kept.
    if (buffer != m_pBlockBuffer)
        delete m_pBlockBuffer;
    m_pBlockBuffer = buffer;
}

void CArchiveFileSystemOperation::ReleaseRestoreTarget()
{
    if (RestoreTarget) {
        RestoreTarget->Release();
        RestoreTarget = nullptr;
    }
}

void CArchiveFileSystemOperation::ClearParameters()
{
    // The block buffer, volume and request stay. RestoreTarget and ItemFragment are released; the
    // other pointers are only cleared.
    SubCode = 0;
    AnchoredFileName.Empty();
    Context = nullptr;
    Catalogue = nullptr;
    ServiceFragment = nullptr;
    ReleaseRestoreTarget();
    SendResult = false;
    SecondFlag = false;
    SpacingFlag = false;
    PassThrough = nullptr;
    StartBlockParam = 0;
    ByteOffset = 0;
    StartBlock = 0;
    ByteCount = 0;
    SequenceNumber = 0;
    Size = 0;
    UserFile = nullptr;
    if (ItemFragment)
        ItemFragment->Release();
    ItemFragment = nullptr;
}

// CGetOperationContext

CGetOperationContext::CGetOperationContext(CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
    : m_volume(std::move(volume)), m_medium(std::move(medium)),
      m_item(std::make_unique<CArchiveFileSystemOperation>(CPriority(), CResourceAffinity(), m_volume, nullptr))
{
}

CGetOperationContext::~CGetOperationContext() = default;
