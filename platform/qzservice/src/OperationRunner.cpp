/*
 * Drives an operation through its states until it ends. RunOperation calls the opcode's handler
 * again and again; the disposition left by a call says whether to finish, move to another state,
 * or first run a step and pass its result to OperationCompleted. Its returns go through End, which
 * publishes the final status. A stop request is a shared flag, looked at only before a step that
 * still took a hook.
 */
#include "qzservice/OperationRunner.h"

#include <atomic>
#include <new>

#include "mfc/Exceptions.h"

static const char kSourceUnit[] = "OperationRunner";

namespace qz {

namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop request");

CStatus CallHandler(CArchiveFileSystem& fileSystem, CArchiveFileSystem::Handler handler,
                    CArchiveFileSystemOperation& operation)
{
    try {
        return (fileSystem.*handler)(&operation);
    } catch (DWORD error) {
        // A thrown zero would read as no error, so it becomes ERROR_GEN_FAILURE.
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    } catch (const COleException& e) {
        return CErrorHRESULT(QZ_SITE, e.m_sc);
    } catch (const CMemoryException&) {
        return CErrorGenMemory(QZ_SITE, 0);
    } catch (const std::bad_alloc&) {
        return CErrorGenMemory(QZ_SITE, 0);
    }
}

CStatus End(CArchiveFileSystemOperation& operation, const CStatus& status)
{
    // Locks go first, so whoever Finish wakes finds them released already.
    operation.ReleaseDeallocationLocks();
    if (auto state = operation.GetOperationStatus().State())
        state->Finish(status);
    return status;
}

}  // namespace

void RequestStop()
{
    g_stopRequested.store(true, std::memory_order_relaxed);
}

bool StopRequested()
{
    return g_stopRequested.load(std::memory_order_relaxed);
}

void ClearStopRequest()
{
    g_stopRequested.store(false, std::memory_order_relaxed);
}

CStatus RunOperation(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& operation)
{
    const CArchiveFileSystem::Handler handler = CArchiveFileSystem::HandlerOf(operation.Opcode);
    if (!handler) {
        CString code;
        code.Format(u"0x%X", operation.Opcode);
        return End(operation, CErrorGenMessage(QZ_SITE, kCodeUnexpectedState, code));
    }
    for (;;) {
        const CStatus answer = CallHandler(fileSystem, handler, operation);
        switch (operation.TakeDisposition()) {
        case COperation::Disposition::Completed:
            return End(operation, operation.CompletionStatus());
        case COperation::Disposition::Goto:
            if (answer.IsFailure())
                return End(operation, answer);
            operation.SetState(operation.NextStateValue());
            continue;
        case COperation::Disposition::Step: {
            const std::shared_ptr<CAsyncStatus> step = operation.PendingStep().State();
            operation.ClearPendingStep();
            bool keep = false;
            CStatus stepStatus;
            if (!step) {
                keep = fileSystem.OperationCompleted(&operation, stepStatus);
            } else {
                // The step runs here, now that the handler has returned. One that has
                // ended already (it could not start, or the handler waited for it)
                // takes no hook: its status is handed on as it is. After a stop
                // request a step that has not begun ends at once, as aborted, and so
                // does the operation.
                const bool hooked = step->SetCompletionHook(
                    [&](const CStatus& s) { keep = fileSystem.OperationCompleted(&operation, s); });
                if (hooked && StopRequested()) {
                    stepStatus = CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
                    // Finish calls the hook, so the file system still hears of the aborted step;
                    // its answer in keep has no effect here.
                    step->Finish(stepStatus);
                    return End(operation, stepStatus);
                }
                // RunToCompletion returns only after the hook has, so keep is set by then and the
                // hook's references to these locals stay valid.
                stepStatus = step->RunToCompletion();
                // Without a hook OperationCompleted is called here, so it runs once for the step
                // either way.
                if (!hooked)
                    keep = fileSystem.OperationCompleted(&operation, stepStatus);
            }
            // Checked only after the step has run: the handler's own failure takes precedence over
            // the step's and ends the operation even when keep is true.
            if (answer.IsFailure())
                return End(operation, answer);
            // keep lets the operation go on to its next state despite a failed step.
            if (!keep && stepStatus.IsFailure())
                return End(operation, stepStatus);
            operation.SetState(operation.NextStateValue());
            continue;
        }
        case COperation::Disposition::None:
            if (answer.IsFailure())
                return End(operation, answer);
            // Success with nothing recorded would call the handler in the same state forever, so
            // it ends as an error naming the state.
            CString state;
            state.Format(u"0x%X", operation.GetState());
            return End(operation, CErrorGenMessage(QZ_SITE, kCodeHandlerStalled, state));
        }
    }
}

}  // namespace qz
