#include "HandlerFrames.h"

#include <algorithm>

#include "qzservice/BlockBuffer.h"

namespace {

CStatus NoMedium(CArchiveFileSystemOperation& op, const char* unit, int line)
{
    CString replica;
    replica.Format(u"%d", op.GetReplicaIndex());
    CVolume* volume = op.GetVolume();
    return CErrorGenMessage(CSourceSite{unit, line}, qz::kCodeNoMedium,
                            volume ? volume->GetIDAsString() : CString(), replica);
}

}  // namespace

CStatus EndRecognition(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const CStatus& answer,
                       RecogniserOutcome outcome, const RecogniserRow& row)
{
    const bool stepFailed = op.m_stepStatus.IsFailure();
    const bool failed = stepFailed || answer.IsFailure();
    CVolume* volume = op.GetVolume();

    if ((failed || outcome == RecogniserOutcome::Recognised) && op.m_committed && !op.m_foundTextMade) {
        op.m_foundText.Format(u"found file system %s", volume ? volume->GetIDAsString() : CString());
        op.m_foundTextMade = true;
    }
    CStatus failure = stepFailed ? op.m_stepStatus : answer;
    if (failed) {
        const DWORD code = op.m_stepStatus.GetInternalErrorCode();
        CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(op.GetReplicaIndex()) : CSet<CMedium, 1>::pointer();
        const bool formatCode = code == 0 || code == qz::kCodeEndOfData || code == qz::kCodeBadBlockLength ||
                                std::find(row.ownCodes.begin(), row.ownCodes.end(), code) != row.ownCodes.end();
        if (!row.axfForm) {
            if (op.m_alert && volume)
                volume->SetAlert(true);
            if (formatCode && !op.m_alert)
                failure.Ignored();
            else if (medium)
                medium->SetAlertStatus(failure);
        } else {
            if (row.alwaysIgnored != 0 && code == row.alwaysIgnored) {
                failure.Ignored();
            } else if ((code == 0 || code == qz::kCodeEndOfData || code == qz::kCodeBadBlockLength) && !op.m_alert) {
                failure.Ignored();
            } else {
                if (volume)
                    volume->SetAlert(true);
                if (medium)
                    medium->SetAlertStatus(failure);
            }
        }
        if (op.m_committed) {
            op.m_foundText += u" (in alert state)";
            outcome = RecogniserOutcome::Recognised;
        } else {
            outcome = RecogniserOutcome::NotRecognised;
        }
    }
    if (outcome == RecogniserOutcome::Recognised)
        fileSystem.SendMessage(qz::kMessageFoundFileSystem, reinterpret_cast<uintptr_t>(op.m_foundText.GetString()));
    if (outcome != RecogniserOutcome::Continue && answer.IsSuccess()) {
        op.Complete(answer, 0, nullptr);
        return answer;
    }
    // A failure of the handler's own is answered without completing; a state that
    // started a step or moved on just answers.
    return answer.IsFailure() ? failure : answer;
}

CStatus RecogniserNoMedium(CArchiveFileSystem& fileSystem, DWORD replica, CSourceSite site)
{
    CString text;
    text.Format(u"%d", replica);
    return CErrorGenFileSystem(site, qz::kCodeNoMedium, fileSystem.GetVolumeID(), text);
}

bool IsRecognisableMedium(CMedium& medium, RecogniserOutcome& outcome, CStatus& status, CSourceSite site)
{
    status = CStatus();
    const DWORD type = medium.GetAttribute().GetType();
    if (type == 1 || type == 2)
        return true;
    if (type == 3) {
        outcome = RecogniserOutcome::NotRecognised;
        return false;
    }
    CString text;
    text.Format(u"0x%X", type);
    status = CErrorGenMessage(site, qz::kCodeUnexpectedState, text);
    return false;
}

CMedium* BeginAnalysisStep(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, ULONGLONG position,
                           CStatus& status, const char* unit)
{
    fileSystem.SendMessage(qz::kMessageAnalysisStep, position);
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(op.GetReplicaIndex()) : CSet<CMedium, 1>::pointer();
    if (!medium) {
        status = NoMedium(op, unit, __LINE__);
        return nullptr;
    }
    medium->DeallocationLock(&op);
    status = CStatus();
    return medium.get();  // the volume keeps the medium alive while the operation runs
}

void ReportRestoreOutcome(CFragmentFile& target, DWORD osStatus)
{
    CStatus answer;
    target.ReportStatus(answer, osStatus, 0, nullptr, nullptr, false);
    CEventLog::LogStatus(answer);
}

CStatus BindRestoreTarget(CFileSystemOperationBase& op, CUserFragment& target, CBlockBuffer& buffer, ULONGLONG size,
                          ULONGLONG fileTime, std::optional<DWORD> permissions, CFragmentFile* delivery)
{
    CStatus status;
    if (op.SendResult) {
        target.ReportStatus(status, CStatus().GetOSStatus(), 0, nullptr, nullptr, true);
        if (status.IsSuccess())
            op.m_restoreTarget = true;
    }
    if (status.IsSuccess())
        target.Open(status, true, 0, op.SecondFlag ? 0x100 : 0);
    if (status.IsSuccess())
        target.SetSize(status, size);
    if (status.IsSuccess())
        target.SetModificationTime(status, fileTime);
    if (status.IsSuccess() && permissions)
        target.SetPermissions(status, *permissions);
    if (status.IsSuccess()) {
        buffer.Clear();
        status = buffer.Append(delivery ? delivery : &target, nullptr, false);
    }
    if (status.IsFailure()) {
        if (op.m_restoreTarget) {
            ReportRestoreOutcome(target, status.GetOSStatus());
            op.m_restoreTarget = false;
        }
        return status;
    }
    op.ReleaseRestoreTarget();
    if (op.SendResult)
        op.GetOperationStatus().SendResultToCaller(status, true, 0, nullptr);
    return status;
}

CMedium* BeginRead(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, const CString& archiveName,
                   bool lockMedium, CStatus& status, const char* unit)
{
    fileSystem.SendMessage(op.Opcode == qz::kOpcodeReadFilePart ? qz::kMessageReadFilePart : qz::kMessageReadFile, reinterpret_cast<uintptr_t>(archiveName.GetString()));
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(op.GetReplicaIndex()) : CSet<CMedium, 1>::pointer();
    if (!medium) {
        status = NoMedium(op, unit, __LINE__);
        return nullptr;
    }
    if (lockMedium)
        medium->DeallocationLock(&op);
    status = CStatus();
    return medium.get();
}
