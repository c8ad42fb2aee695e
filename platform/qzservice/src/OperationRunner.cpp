#include "qzservice/OperationRunner.h"

#include <new>

#include "mfc/Exceptions.h"

static const char kSourceUnit[] = "OperationRunner";

namespace qz {

namespace {

CStatus CallHandler(CArchiveFileSystem& fileSystem, CArchiveFileSystem::Handler handler,
                    CArchiveFileSystemOperation& operation)
{
    try {
        return (fileSystem.*handler)(&operation);
    } catch (DWORD error) {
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
    operation.ReleaseDeallocationLocks();
    if (auto state = operation.GetOperationStatus().State())
        state->Finish(status);
    return status;
}

}  // namespace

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
                // takes no hook: its status is handed on as it is.
                const bool hooked = step->SetCompletionHook(
                    [&](const CStatus& s) { keep = fileSystem.OperationCompleted(&operation, s); });
                stepStatus = step->RunToCompletion();
                if (!hooked)
                    keep = fileSystem.OperationCompleted(&operation, stepStatus);
            }
            if (answer.IsFailure())
                return End(operation, answer);
            if (!keep && stepStatus.IsFailure())
                return End(operation, stepStatus);
            operation.SetState(operation.NextStateValue());
            continue;
        }
        case COperation::Disposition::None:
            if (answer.IsFailure())
                return End(operation, answer);
            CString state;
            state.Format(u"0x%X", operation.GetState());
            return End(operation, CErrorGenMessage(QZ_SITE, kCodeHandlerStalled, state));
        }
    }
}

}  // namespace qz
