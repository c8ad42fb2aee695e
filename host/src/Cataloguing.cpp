// Cataloguing a tape: the analysis walk of its file system, one analyse operation
// after another, each step's item entered into a new catalogue of the volume that is
// built aside and put in place when the walk ends (see CVolume::BeginCatalogueBuild).
//
// A walk gives one item per step, so the catalogue is committed between steps only:
// what one member brings is committed together. A stop request (Ctrl-C, SIGTERM)
// ends the walk between two steps, or cuts the reads of a step short, whose item is
// then dropped; the catalogue records where it stopped.

#include "ServiceHost.h"

#include <filesystem>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "TestPause.h"
#include "qzservice/AnalysisItems.h"
#include "qzservice/OperationRunner.h"

static const char kSourceUnit[] = "Cataloguing";

namespace qzhost {

namespace {

// What a catalogue holds, counted as list shows it: its files (every archive record,
// whether the walk handed it out or the file system entered it itself) and its
// folders (as a restore of everything makes them). Only the type byte of each record
// is read; items are built for the folders alone.
void CountItems(CFileListInternal& list, unsigned long long& files, unsigned long long& folders)
{
    for (auto it = list.begin(1); it != list.end(1); ++it) {
        CFileListPage* page = nullptr;
        CFileListHashedOffset at;
        BYTE type = 0;
        if (!StoredTypeAt(list, it, page, at, type))
            continue;
        if (type == CCatArchive::kType) {
            ++files;
        } else if (type == CCatDirectory::kType) {
            CFileListPointer pointer(list, page, at.offset);
            if (!IsTopFolderName(CCatalogueItem::FromFile(*pointer.Get()).GetItemName()))
                ++folders;
        }
    }
}

}  // namespace

bool StoredTypeAt(CFileListInternal& list, const CFileListInternal::iterator& it, CFileListPage*& page,
                  CFileListHashedOffset& at, BYTE& type)
{
    at = it.CheckOffset();
    page = list.GetPage(at.page);
    if (!page)
        return false;
    CSingleLock data(&page->DataLock(), true);
    const BYTE* stored = page->GetData(at.offset);
    if (!stored)
        return false;
    type = stored[0] & 0x0F;
    return true;
}

CStatus ServiceHost::Catalogue(MountedTape& tape, CatalogueSummary& summary)
{
    const TestPause& pause = TestPause::Get();
    CVolume& volume = *tape.volume;
    CStatus status = LoadFileSystem(tape);
    if (status.IsSuccess())
        status = LockCatalogues(m_lockTimeoutMs);
    // A catalogue in place whose builder was killed is taken up first: the new
    // analysis replaces it only when it gets further.
    if (status.IsSuccess())
        AdoptOrphanedBuild(tape);
    // The catalogue the volume-number search found, if any: another tape of the same
    // identity may have made it.
    const qz::CCatalogueOrigin& origin = OriginOf(tape);
    const qz::CCatalogueOrigin before =
        volume.GetCatalogue().IsOpen() ? qz::ReadOrigin(volume.GetCatalogue()) : qz::CCatalogueOrigin();
    if (status.IsSuccess())
        status = volume.BeginCatalogueBuild(origin);
    if (status.IsFailure()) {
        UnlockCatalogues();
        return status;
    }
    CFileListInternal& list = volume.GetCatalogue();

    // Once the walk has written the volume's identity into the new catalogue, another
    // process's search can find the volume: the folder lock may go.
    bool claimed = false;
    const auto claim = [&] {
        if (claimed)
            return;
        const CStatus s = volume.ClaimCatalogue(claimed);
        if (s.IsFailure()) {
            claimed = true;
            m_output.Warning(tape.image + ": the catalogue could not be claimed: " + m_output.Explain(s));
        }
        if (claimed)
            UnlockCatalogues();
    };

    std::unique_ptr<CGetOperationContext> context(
        tape.fileSystem->CreateGetOperationContext(tape.volume, volume.GetReplica(0)));
    if (!context) {
        UnlockCatalogues();
        return CErrorGenMemory(QZ_SITE, sizeof(CGetOperationContext));
    }
    CArchiveFileSystemOperation& item = context->GetItem();
    ULONGLONG idleSteps = 0;
    ULONGLONG lastBytes = 0;
    ULONGLONG position = 0;
    CStatus failure;
    bool interrupted = false;
    while (!context->IsAtEnd()) {
        if (qz::StopRequested()) {
            interrupted = true;
            break;
        }
        auto op = NewOperation(tape, qz::kOpcodeAnalyse);
        if (!op) {
            failure = CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
            break;
        }
        op->Context = context.get();
        op->Catalogue = &list;
        position = context->GetBlocksDone();
        status = RunOperation(tape, *op);
        op.reset();
        ++summary.operations;
        if (qz::StopRequested()) {
            // A step that a stop request met enters nothing: its reads were cut
            // short, and what it made of them (a member named from half its header,
            // say) is not what the tape holds. The walk ends before that member.
            interrupted = true;
            item.Opcode = 0;
            item.ClearParameters();
            break;
        }
        if (status.IsFailure()) {
            failure = status;
            break;
        }
        status = qz::EnterAnalysisItem(list, item);
        if (status.IsSuccess() && list.IsCommitDue()) {
            // Where the walk stands goes in with the commit: a build whose process is
            // killed is taken up from there (see CVolume::AdoptOrphanedBuild).
            qz::CCatalogueCompleteness running;
            running.state = qz::CCatalogueCompleteness::State::Running;
            running.block = context->GetBlocksDone();
            running.files = summary.files + (item.Opcode == qz::kOpcodeFileItem ? 1 : 0);
            DWORD error = qz::WriteCompleteness(list, running);
            if (!error)
                error = list.CommitIfDue();
            status = CErrorNumber::OsError(QZ_SITE, error);
        }
        if (status.IsFailure()) {
            failure = status;
            break;
        }
        switch (item.Opcode) {
        case qz::kOpcodeFileItem:
            ++summary.files;
            if (m_output.ShowsNames())
                m_output.Name(ShownName(item.AnchoredFileName));
            break;
        case qz::kOpcodeDirectoryItem:
            if (m_output.ShowsNames())
                m_output.Name(FolderName(item.AnchoredFileName));
            break;
        case qz::kOpcodeRegionItem:
            ++summary.skipped;
            break;
        default:
            break;
        }
        const bool madeItem = item.Opcode != 0;
        item.Opcode = 0;
        item.ClearParameters();
        claim();
        pause.AfterStep(summary.operations);

        // A walk that neither moves nor enters anything would never end.
        const ULONGLONG bytes = context->GetBytesDone();
        idleSteps = (madeItem || bytes != lastBytes || context->GetBlocksDone() != position) ? 0 : idleSteps + 1;
        lastBytes = bytes;
        if (idleSteps > 1000) {
            CString where;
            where.Format(u"%I64u", position);
            failure = CErrorGenMessage(QZ_SITE, qz::kCodeAnalysisStopped, where);
            break;
        }
        if (m_output.ProgressDue()) {
            const ULONGLONG total = context->GetBytesTotal();
            std::string line = "cataloguing " + tape.image + ": " + std::to_string(summary.files) + " files, " +
                               Mebibytes(bytes);
            if (total > 0)
                line += " of " + Mebibytes(total) + " (" + std::to_string(bytes * 100 / total) + "%)";
            m_output.Progress(line);
        }
    }
    m_output.ProgressDone();

    if (!interrupted && failure.IsSuccess() && !context->IsAtEnd())
        interrupted = true;  // a stop request between the last step and the test
    // The walk's count of files is its progress; the summary counts what the
    // catalogue holds.
    summary.items = list.GetCount();
    try {
        unsigned long long files = 0, folders = 0;
        CountItems(list, files, folders);
        summary.files = files;
        summary.directories = folders;
    } catch (DWORD) {
        // The catalogue's own failure is reported when it is ended.
    }
    summary.end = qz::CCatalogueCompleteness();
    if (interrupted || failure.IsFailure()) {
        summary.end.state = qz::CCatalogueCompleteness::State::Stopped;
        summary.end.block = position;
        summary.end.files = summary.files;
        summary.end.reason = interrupted ? "interrupted" : m_output.Explain(failure);
    } else {
        summary.end.state = qz::CCatalogueCompleteness::State::Complete;
    }

    // Putting the new catalogue in place takes the folder lock again (a stop request
    // does not cut that short: the catalogue is left whole either way).
    pause.BeforePlacing();
    const bool stopRequested = qz::StopRequested();
    qz::ClearStopRequest();
    status = LockCatalogues(-1);
    if (stopRequested)
        qz::RequestStop();
    if (status.IsSuccess())
        status = volume.EndCatalogueBuild(summary.end, summary.placed);
    std::error_code ec;
    summary.inPlace = summary.placed || std::filesystem::exists(volume.GetCataloguePath(), ec);
    UnlockCatalogues();
    if (status.IsFailure())
        return status;

    if (summary.placed && before.IsOtherTapeThan(origin))
        m_output.Warning(tape.image + ": replaces the catalogue of another tape with the same identity (catalogued from " +
                         DescribeOrigin(before, origin) + ")");
    if (summary.placed) {
        status = SaveFileSystem(tape);
        if (status.IsSuccess())
            status = RememberVolume(tape);
        if (status.IsFailure())
            return status;
    }
    if (failure.IsFailure()) {
        CString where;
        where.Format(u"%I64u", position);
        m_output.Error(tape.image + ": the analysis stopped at block " + Utf8(where) + ": " +
                       m_output.Explain(failure));
        return CErrorGenMessage(QZ_SITE, qz::kCodeAnalysisStopped, where);
    }
    if (interrupted)
        return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
    return CStatus();
}

}  // namespace qzhost
