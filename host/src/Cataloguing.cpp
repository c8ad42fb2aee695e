// Cataloguing a tape: the analysis walk of its file system, one analyse operation
// after another, each step's item entered into a new catalogue of the volume that is
// built aside and put in place when the walk ends (see CVolume::BeginCatalogueBuild).
//
// A walk gives one item per step, so the catalogue is committed between steps only:
// what one member brings is committed together. A stop request (Ctrl-C, SIGTERM)
// ends the walk between two steps, or cuts the reads of a step short, whose item is
// then dropped; the catalogue records where it stopped.

#include "ServiceHost.h"

#include <algorithm>
#include <filesystem>

#include "TestPause.h"
#include "qzservice/AnalysisItems.h"
#include "qzservice/OperationRunner.h"

static const char kSourceUnit[] = "Cataloguing";

namespace qzhost {

namespace {

// A failure that says a TAR header is damaged: a field that is not an octal number
// (or a pax size that is not a decimal one), or a wrong checksum.
bool IsDamagedHeader(const CStatus& failure)
{
    constexpr DWORD kBadField = 0xC0002710, kBadChecksum = 0xC0002712, kBadPaxSize = 0xC000271A;
    const DWORD code = failure.GetInternalErrorCode();
    return code == kBadField || code == kBadChecksum || code == kBadPaxSize;
}

}  // namespace

// One catalogue run, duty by duty: the new catalogue begun, the walk of analyse steps
// into it, its summary, and the catalogue put in place (or the one there kept).
class CatalogueRun {
public:
    CatalogueRun(ServiceHost& host, MountedTape& tape, CatalogueSummary& summary)
        : m_host(host), m_output(host.m_output), m_tape(tape), m_volume(*tape.volume), m_summary(summary)
    {
    }

    CStatus Begin();
    void Walk();
    void Summarise();
    CStatus Place();
    CStatus Outcome();

private:
    enum class Next { Step, End };

    Next Step();
    CStatus EnterItem();
    Next AfterItem();
    void Claim();
    void ShowProgress(ULONGLONG bytes);
    CArchiveFileSystemOperation& Item() { return m_context->GetItem(); }

    ServiceHost& m_host;
    Output& m_output;
    MountedTape& m_tape;
    CVolume& m_volume;
    CatalogueSummary& m_summary;
    const TestPause& m_pause = TestPause::Get();
    // The catalogue the volume-number search found, if any, and where it came from:
    // another tape of the same identity may have made it.
    const qz::CCatalogueOrigin* m_origin = nullptr;
    qz::CCatalogueOrigin m_before;
    CFileListInternal* m_list = nullptr;  // the new catalogue
    std::unique_ptr<CGetOperationContext> m_context;
    bool m_claimed = false;
    ULONGLONG m_idleSteps = 0;
    ULONGLONG m_lastBytes = 0;
    ULONGLONG m_position = 0;  // the block the last step began at
    CStatus m_failure;
    bool m_interrupted = false;
};

// The file system loaded, the folder lock taken and the new catalogue begun. A failure
// lets the lock go.
CStatus CatalogueRun::Begin()
{
    CStatus status = m_host.LockCatalogues(m_host.m_lockTimeoutMs);
    // A catalogue in place whose builder was killed is taken up first: the new
    // analysis replaces it only when it gets further.
    if (status.IsSuccess())
        m_host.AdoptOrphanedBuild(m_tape);
    m_origin = &m_host.OriginOf(m_tape);
    const bool inPlace = m_volume.GetCatalogue().IsOpen();
    if (inPlace)
        m_before = qz::ReadOrigin(m_volume.GetCatalogue());
    // The values the file system keeps for the volume (its block size, say) are those
    // of the tape its catalogue was made from: they are taken up where that is this
    // tape, or where no catalogue is in place. A tape that takes the place of a
    // catalogue not known to be its own (one that records no fingerprint) is analysed
    // with what it gives itself, and its values replace the others with the catalogue.
    if (status.IsSuccess() && (!inPlace || m_before.IsSameTapeAs(*m_origin)))
        status = m_host.LoadFileSystem(m_tape);
    if (status.IsSuccess())
        status = m_volume.BeginCatalogueBuild(*m_origin);
    if (status.IsFailure()) {
        m_host.UnlockCatalogues();
        return status;
    }
    m_list = &m_volume.GetCatalogue();
    m_context.reset(m_tape.fileSystem->CreateGetOperationContext(m_tape.volume, m_volume.GetReplica(0)));
    if (!m_context) {
        m_host.UnlockCatalogues();
        return CErrorGenMemory(QZ_SITE, sizeof(CGetOperationContext));
    }
    return CStatus();
}

// Analyse steps until the walk is at its end, fails or is stopped.
void CatalogueRun::Walk()
{
    while (!m_context->IsAtEnd() && Step() == Next::Step) {
    }
    m_output.ProgressDone();
}

// One analyse step, and the item it gives entered into the catalogue.
CatalogueRun::Next CatalogueRun::Step()
{
    if (qz::StopRequested()) {
        m_interrupted = true;
        return Next::End;
    }
    auto op = m_host.NewOperation(m_tape, qz::kOpcodeAnalyse);
    if (!op) {
        m_failure = CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
        return Next::End;
    }
    op->Context = m_context.get();
    op->Catalogue = m_list;
    m_position = m_context->GetBlocksDone();
    CStatus status = m_host.RunOperation(m_tape, *op);
    op.reset();
    ++m_summary.operations;
    if (qz::StopRequested()) {
        // A step that a stop request met enters nothing: its reads were cut
        // short, and what it made of them (a member named from half its header,
        // say) is not what the tape holds. The walk ends before that member.
        m_interrupted = true;
        Item().Opcode = 0;
        Item().ClearParameters();
        return Next::End;
    }
    if (status.IsSuccess())
        status = EnterItem();
    if (status.IsFailure()) {
        m_failure = status;
        return Next::End;
    }
    return AfterItem();
}

// The step's item into the catalogue, committed when a commit is due.
CStatus CatalogueRun::EnterItem()
{
    CStatus status = qz::EnterAnalysisItem(*m_list, Item());
    if (status.IsSuccess() && m_list->IsCommitDue()) {
        // Where the walk stands goes in with the commit: a build whose process is
        // killed is taken up from there (see CVolume::AdoptOrphanedBuild).
        qz::CCatalogueCompleteness running;
        running.state = qz::CCatalogueCompleteness::State::Running;
        running.block = m_context->GetBlocksDone();
        running.files = m_summary.files + (Item().Opcode == qz::kOpcodeFileItem ? 1 : 0);
        DWORD error = qz::WriteCompleteness(*m_list, running);
        if (!error)
            error = m_list->CommitIfDue();
        status = CErrorNumber::OsError(QZ_SITE, error);
    }
    return status;
}

// The entered item counted and shown, then cleared for the next step. A walk that
// neither moves nor enters anything would never end: it is stopped.
CatalogueRun::Next CatalogueRun::AfterItem()
{
    CArchiveFileSystemOperation& item = Item();
    switch (item.Opcode) {
    case qz::kOpcodeFileItem:
        ++m_summary.files;
        if (m_output.ShowsNames())
            m_output.Name(ShownName(item.AnchoredFileName));
        break;
    case qz::kOpcodeDirectoryItem:
        if (m_output.ShowsNames())
            m_output.Name(FolderName(item.AnchoredFileName));
        break;
    case qz::kOpcodeRegionItem:
        ++m_summary.skipped;
        break;
    default:
        break;
    }
    const bool madeItem = item.Opcode != 0;
    item.Opcode = 0;
    item.ClearParameters();
    Claim();
    m_pause.AfterStep(m_summary.operations);

    const ULONGLONG bytes = m_context->GetBytesDone();
    m_idleSteps =
        (madeItem || bytes != m_lastBytes || m_context->GetBlocksDone() != m_position) ? 0 : m_idleSteps + 1;
    m_lastBytes = bytes;
    if (m_idleSteps > 1000) {
        CString where;
        where.Format(u"%I64u", m_position);
        m_failure = CErrorGenMessage(QZ_SITE, qz::kCodeAnalysisStopped, where);
        return Next::End;
    }
    ShowProgress(bytes);
    return Next::Step;
}

// Once the walk has written the volume's identity into the new catalogue, another
// process's search can find the volume: the folder lock may go.
void CatalogueRun::Claim()
{
    if (m_claimed)
        return;
    const CStatus s = m_volume.ClaimCatalogue(m_claimed);
    if (s.IsFailure()) {
        m_claimed = true;
        m_output.Warning(m_tape.image + ": the catalogue could not be claimed: " + m_output.Explain(s));
    }
    if (m_claimed)
        m_host.UnlockCatalogues();
}

void CatalogueRun::ShowProgress(ULONGLONG bytes)
{
    if (!m_output.ProgressDue())
        return;
    const ULONGLONG total = m_context->GetBytesTotal();
    std::string line = "cataloguing " + m_tape.image + ": " + std::to_string(m_summary.files) + " files, " +
                       Mebibytes(bytes);
    if (total > 0)
        line += " of " + Mebibytes(total) + " (" + std::to_string(bytes * 100 / total) + "%)";
    m_output.Progress(line);
}

// What the new catalogue holds and how its analysis ended. The walk's count of files
// is its progress; the summary counts what the catalogue holds.
void CatalogueRun::Summarise()
{
    if (!m_interrupted && m_failure.IsSuccess() && !m_context->IsAtEnd())
        m_interrupted = true;  // a stop request between the last step and the test
    m_summary.items = m_list->GetCount();
    try {
        ULONGLONG files = 0, folders = 0;
        catalogue::CountFilesAndFolders(*m_list, files, folders);
        m_summary.files = files;
        m_summary.directories = folders;
    } catch (DWORD) {
        // The catalogue's own failure is reported when it is ended.
    }
    m_summary.end = qz::CCatalogueCompleteness();
    if (m_interrupted || m_failure.IsFailure()) {
        m_summary.end.state = qz::CCatalogueCompleteness::State::Stopped;
        m_summary.end.block = m_position;
        m_summary.end.files = m_summary.files;
        m_summary.end.reason = m_interrupted ? "interrupted" : m_output.Explain(m_failure);
        // The step that failed began where the last one ended; the walk stands where
        // it met the failure (the damaged header, say).
        m_summary.failedAt = std::max(m_position, m_context->GetBlocksDone());
        m_summary.damagedHeader = IsDamagedHeader(m_failure);
    } else {
        m_summary.end.state = qz::CCatalogueCompleteness::State::Complete;
    }
}

// Putting the new catalogue in place takes the folder lock again (a stop request
// does not cut that short: the catalogue is left whole either way).
CStatus CatalogueRun::Place()
{
    m_pause.BeforePlacing();
    const bool stopRequested = qz::StopRequested();
    qz::ClearStopRequest();
    CStatus status = m_host.LockCatalogues(-1);
    if (stopRequested)
        qz::RequestStop();
    if (status.IsSuccess())
        status = m_volume.EndCatalogueBuild(m_summary.end, m_summary.placed, [this] { m_pause.AfterSealing(); });
    std::error_code ec;
    m_summary.inPlace = m_summary.placed || std::filesystem::exists(m_volume.GetCataloguePath(), ec);
    m_host.UnlockCatalogues();
    return status;
}

// The file system's values and the volume remembered with a catalogue put in place;
// then how the walk ended.
CStatus CatalogueRun::Outcome()
{
    if (m_summary.placed && m_before.IsOtherTapeThan(*m_origin))
        m_output.Warning(m_tape.image +
                         ": replaces the catalogue of another tape with the same identity (catalogued from " +
                         DescribeOrigin(m_before, *m_origin) + ")");
    if (m_summary.placed) {
        CStatus status = m_host.SaveFileSystem(m_tape);
        if (status.IsSuccess())
            status = m_host.RememberVolume(m_tape);
        if (status.IsFailure())
            return status;
    }
    if (m_failure.IsFailure()) {
        CString where;
        where.Format(u"%I64u", m_position);
        m_output.Error(m_tape.image + ": the analysis stopped at block " + Utf8(where) + ": " +
                       m_output.Explain(m_failure));
        return CErrorGenMessage(QZ_SITE, qz::kCodeAnalysisStopped, where);
    }
    if (m_interrupted)
        return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
    return CStatus();
}

CStatus ServiceHost::Catalogue(MountedTape& tape, CatalogueSummary& summary)
{
    CatalogueRun run(*this, tape, summary);
    CStatus status = run.Begin();
    if (status.IsFailure())
        return status;
    run.Walk();
    run.Summarise();
    status = run.Place();
    if (status.IsFailure())
        return status;
    return run.Outcome();
}

}  // namespace qzhost
