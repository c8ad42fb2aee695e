/*
 * Supplies the shared entry and exit steps for handlers that recognise, analyse and read tapes and
 * that are entered again for each state. For a recogniser, BeginRecogniserState finds the medium
 * or fills in a Next, EndRecogniserState turns the Next into an answer and an outcome, and
 * EndRecognition decides whether the operation completes. The operation carries the memory between
 * entries: m_stepStatus holds the last step's result, and CommitByIdentity sets m_committed and
 * m_alert, which change how later failures are treated. Analysers and readers get their medium
 * from BeginAnalysis or BeginRead, and a reader then ties its target to the block buffer with
 * BindRestoreTarget.
 */
#include "HandlerFrames.h"

#include <algorithm>

#include "qzservice/BlockBuffer.h"

CStatus NoMediumForReplica(CArchiveFileSystemOperation& op, CSourceSite site)
{
    CString replica;
    replica.Format(u"%d", op.GetReplicaIndex());
    // The operation may have no volume, since ReplicaMedium also gives null in that case; the ID
    // text is then empty.
    CVolume* volume = op.GetVolume();
    return CErrorGenMessage(site, qz::kCodeNoMedium, volume ? volume->GetIDAsString() : CString(), replica);
}

namespace {

CSet<CMedium, 1>::pointer ReplicaMedium(CArchiveFileSystemOperation& op)
{
    CVolume* volume = op.GetVolume();
    return volume ? volume->GetReplica(op.GetReplicaIndex()) : CSet<CMedium, 1>::pointer();
}

}  // namespace

CStatus EndRecognition(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const CStatus& answer,
                       RecogniserOutcome outcome, const RecogniserRow& row)
{
    const bool stepFailed = op.m_stepStatus.IsFailure();
    const bool failed = stepFailed || answer.IsFailure();
    CVolume* volume = op.GetVolume();

    // The text is built once and kept on the operation, and only for a committed volume; the alert
    // suffix is added to it further down.
    if ((failed || outcome == RecogniserOutcome::Recognised) && op.m_committed && !op.m_foundTextMade) {
        op.m_foundText.Format(u"found file system %s", volume ? volume->GetIDAsString() : CString());
        op.m_foundTextMade = true;
    }
    // A failed step takes precedence over the handler's own failure, both in what the medium is
    // given and in what is answered.
    CStatus failure = stepFailed ? op.m_stepStatus : answer;
    if (failed) {
        // The code comes from the step even when only the answer failed, so a code of 0 here
        // counts as a format code, and such a failure is ignored while m_alert is clear.
        const DWORD code = op.m_stepStatus.GetInternalErrorCode();
        CSet<CMedium, 1>::pointer medium = ReplicaMedium(op);
        const bool formatCode = code == 0 || code == qz::kCodeEndOfData || code == qz::kCodeBadBlockLength ||
                                std::find(row.ownCodes.begin(), row.ownCodes.end(), code) != row.ownCodes.end();
        // The test against 0 matters: without it, a row that names no such code would match a step
        // code of 0 and ignore the failure even with m_alert set.
        if ((row.alwaysIgnored != 0 && code == row.alwaysIgnored) || (formatCode && !op.m_alert)) {
            failure.Ignored();
        } else {
            // The medium is given every failure that is not ignored, the volume only some. With
            // m_alert clear, everyFailureAlertsVolume false and a code outside the format codes,
            // the medium alone goes into alert.
            if ((op.m_alert || row.everyFailureAlertsVolume) && volume)
                volume->SetAlert(true);
            if (medium)
                medium->SetAlertStatus(failure);
        }
        // A failure always replaces the outcome, even Continue. A failed step with a successful
        // answer therefore completes the operation below with success: as recognised in alert
        // state once committed, else as not recognised.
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

CMedium* BeginRecogniserState(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, CSourceSite site,
                              Next& next)
{
    if (op.GetState() != kFirstEntry && op.m_stepStatus.IsFailure()) {
        // The successful status is deliberate: EndRecognition reads the failure from m_stepStatus,
        // and it completes the operation only when the answer succeeded.
        next = Return(CStatus());  // the ending reports the failed step
        return nullptr;
    }
    if (op.GetState() == kFirstEntry)
        fileSystem.SetRecognised(op.GetReplicaIndex(), false);
    CSet<CMedium, 1>::pointer medium = ReplicaMedium(op);
    if (!medium) {
        next = Return(RecogniserNoMedium(fileSystem, op.GetReplicaIndex(), site));
        return nullptr;
    }
    return medium.get();  // the volume keeps the medium alive while the operation runs
}

CStatus EndRecogniserState(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const Next& next,
                           const RecogniserRow& row)
{
    switch (next.kind) {
    case Next::Kind::Step:
        return EndRecognition(fileSystem, op, CStatus(), RecogniserOutcome::Continue, row);
    case Next::Kind::Goto:
        // GotoState is called before the ending runs, and its status becomes the answer, so a
        // failure to move on is handled like any other failure.
        return EndRecognition(fileSystem, op, op.GotoState(next.state), RecogniserOutcome::Continue, row);
    case Next::Kind::Complete:
        // Continue must not pass through here, because EndRecognition would then leave a
        // successful operation uncompleted.
        return EndRecognition(fileSystem, op, next.status,
                              next.outcome == RecogniserOutcome::Recognised ? RecogniserOutcome::Recognised
                                                                            : RecogniserOutcome::NotRecognised,
                              row);
    case Next::Kind::Return:
        break;
    }
    return EndRecognition(fileSystem, op, next.status, RecogniserOutcome::Continue, row);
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
        // The status stays successful, so only the outcome tells this case from a failure. For an
        // unexpected type, such as 5, the outcome is left untouched and the error text is 0x5.
        outcome = RecogniserOutcome::NotRecognised;
        return false;
    }
    CString text;
    text.Format(u"0x%X", type);
    status = CErrorGenMessage(site, qz::kCodeUnexpectedState, text);
    return false;
}

std::optional<Next> UnrecognisableMedium(CMedium& medium, CSourceSite site)
{
    RecogniserOutcome outcome = RecogniserOutcome::Continue;
    CStatus status;
    if (IsRecognisableMedium(medium, outcome, status, site))
        return std::nullopt;
    return outcome == RecogniserOutcome::NotRecognised ? NotRecognised() : Return(status);
}

Next CommitByIdentity(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const identity::TapeIdentity& id,
                      DWORD kind, DWORD start, const std::function<void()>& perPass, DWORD next, CSourceSite site)
{
    // The operation must have a volume; a state run through RunRecogniser has one, since its
    // medium came from that volume.
    CVolume& volume = *op.GetVolume();
    const CStatus status = id.SearchVolumeNumber(
        volume, kind, start,
        [&] {
            // Runs before the flags are set, so on the first pass it still sees the volume as
            // uncommitted.
            if (perPass)
                perPass();
            op.m_committed = true;
            fileSystem.SetRecognised(0, true);
        },
        site);
    if (status.IsFailure())
        return Return(status);
    // From here on a format code such as end of data no longer means "not this format": unless the
    // row always ignores it, it alerts volume and medium.
    op.m_alert = true;
    op.NextState(volume.FindLastWrittenBlockOperation(&op, op.GetReplicaIndex(), 1), next);
    // Built by hand because Started accepts only an enum, while the state is a plain number here.
    return {Next::Kind::Step, next, CStatus(), RecogniserOutcome::Continue};
}

Next RecognisedVolumeState(CVolume& volume, CMedium& medium)
{
    medium.m_recognitionIndicator[1] = 1;
    medium.m_recognitionIndicator[0] = 0;
    return Recognised(volume.ConditionallyUpdateState(CVolume::CState::Recognised, false));
}

CMedium* BeginAnalysisStep(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, ULONGLONG position,
                           CStatus& status, const char* unit)
{
    fileSystem.SendMessage(qz::kMessageAnalysisStep, position);
    CSet<CMedium, 1>::pointer medium = ReplicaMedium(op);
    if (!medium) {
        status = NoMediumForReplica(op, CSourceSite{unit, __LINE__});
        return nullptr;
    }
    medium->DeallocationLock(&op);
    status = CStatus();
    return medium.get();  // the volume keeps the medium alive while the operation runs
}

bool BeginAnalysis(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, LaterStates later,
                   CMedium*& medium, CStatus& status, const char* unit)
{
    medium = nullptr;
    status = CStatus();
    auto* context = static_cast<CWalkContextBase*>(op.Context);
    if (!context) {
        status = CErrorNumber::OsError(CSourceSite{unit, __LINE__}, ERROR_INVALID_PARAMETER);
        return false;
    }
    if (op.GetState() == kFirstEntry) {
        medium = BeginAnalysisStep(fileSystem, op, context->m_position, status, unit);
        return medium != nullptr;
    }
    // Success with a null medium: a caller that passes NoMedium must not use the pointer after the
    // first state.
    if (later == LaterStates::NoMedium)
        return true;
    CSet<CMedium, 1>::pointer replica = ReplicaMedium(op);
    if (!replica) {
        status = NoMediumForReplica(op, CSourceSite{unit, __LINE__});
        return false;
    }
    medium = replica.get();
    return true;
}

void ReportRestoreOutcome(CFragmentFile& target, DWORD osStatus)
{
    // The target's answer is only logged, so a failure to report never changes the status the
    // reader answers.
    CStatus answer;
    target.ReportStatus(answer, osStatus, 0, nullptr, nullptr, false);
    CEventLog::LogStatus(answer);
}

CStatus BufferedBytes(CArchiveFileSystemOperation& op, BYTE*& data, DWORD& length, CSourceSite site, DWORD noBuffer)
{
    data = nullptr;
    length = 0;
    CBlockBuffer* buffer = op.GetBlockBuffer();
    if (!buffer)
        return CErrorNumber::OsError(site, noBuffer);
    return buffer->GetData(data, length);
}

CStatus BindRestoreTarget(CFileSystemOperationBase& op, CUserFragment& target, CBlockBuffer& buffer, ULONGLONG size,
                          ULONGLONG fileTime, std::optional<DWORD> permissions, CFragmentFile* delivery)
{
    CStatus status;
    if (op.SendResult) {
        target.ReportStatus(status, CStatus().GetOSStatus(), 0, nullptr, nullptr, true);
        // The flag records that the target knows of the start and is owed an end report. If this
        // first report fails it stays unset, and the failure path below sends none.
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
            // Cleared so that the end is not reported a second time.
            op.m_restoreTarget = false;
        }
        return status;
    }
    // Comes after the last step that can fail, because the failure path above still needs the
    // target for its report.
    op.ReleaseRestoreTarget();
    if (op.SendResult)
        op.GetOperationStatus().SendResultToCaller(status, true, 0, nullptr);
    return status;
}

CMedium* BeginRead(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, const CString& archiveName,
                   bool lockMedium, CStatus& status, const char* unit)
{
    fileSystem.SendMessage(op.Opcode == qz::kOpcodeReadFilePart ? qz::kMessageReadFilePart : qz::kMessageReadFile, reinterpret_cast<uintptr_t>(archiveName.GetString()));
    CSet<CMedium, 1>::pointer medium = ReplicaMedium(op);
    if (!medium) {
        status = NoMediumForReplica(op, CSourceSite{unit, __LINE__});
        return nullptr;
    }
    if (lockMedium)
        medium->DeallocationLock(&op);
    status = CStatus();
    return medium.get();
}
