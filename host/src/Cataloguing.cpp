// Cataloguing a tape: the analysis walk of its file system, one analyse operation
// after another, each step's item entered into a fresh catalogue of the volume.

#include "ServiceHost.h"

#include "qzservice/AnalysisItems.h"

static const char kSourceUnit[] = "Cataloguing";

namespace qzhost {

CStatus ServiceHost::Catalogue(MountedTape& tape, CatalogueSummary& summary)
{
    CVolume& volume = *tape.volume;
    CStatus status = LoadFileSystem(tape);
    if (status.IsFailure())
        return status;
    status = volume.CreateCatalogue();
    if (status.IsFailure())
        return status;
    CFileListInternal& list = volume.GetCatalogue();

    std::unique_ptr<CGetOperationContext> context(
        tape.fileSystem->CreateGetOperationContext(tape.volume, volume.GetReplica(0)));
    if (!context)
        return CErrorGenMemory(QZ_SITE, sizeof(CGetOperationContext));
    CArchiveFileSystemOperation& item = context->GetItem();
    const std::string label = "cataloguing " + Utf8(volume.GetName());
    ULONGLONG idleSteps = 0;
    ULONGLONG lastBytes = 0;
    while (!context->IsAtEnd()) {
        auto op = NewOperation(tape, qz::kOpcodeAnalyse);
        if (!op)
            return CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
        op->Context = context.get();
        op->Catalogue = &list;
        const ULONGLONG position = context->GetBlocksDone();
        status = RunOperation(tape, *op);
        op.reset();
        ++summary.operations;
        if (status.IsFailure()) {
            m_output.ProgressDone();
            CString where;
            where.Format(u"%I64u", position);
            m_output.Error("analysis stopped at block " + Utf8(where) + ": " + Output::Describe(status));
            list.Commit();
            return CErrorGenMessage(QZ_SITE, qz::kCodeAnalysisStopped, where);
        }
        status = qz::EnterAnalysisItem(list, item);
        if (status.IsFailure())
            return status;
        switch (item.Opcode) {
        case qz::kOpcodeFileItem:
            ++summary.files;
            m_output.Message(Output::Verbose, "file " + Utf8(item.AnchoredFileName));
            break;
        case qz::kOpcodeDirectoryItem:
            ++summary.directories;
            m_output.Message(Output::Verbose, "directory " + Utf8(item.AnchoredFileName));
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

        // A walk that neither moves nor enters anything would never end.
        const ULONGLONG bytes = context->GetBytesDone();
        idleSteps = (madeItem || bytes != lastBytes || context->GetBlocksDone() != position) ? 0 : idleSteps + 1;
        lastBytes = bytes;
        if (idleSteps > 1000) {
            CString where;
            where.Format(u"%I64u", position);
            return CErrorGenMessage(QZ_SITE, qz::kCodeAnalysisStopped, where);
        }
        m_output.Progress(label, context->GetBytesDone(), context->GetBytesTotal());
    }
    m_output.ProgressDone();
    const DWORD error = list.Commit();
    if (error != ERROR_SUCCESS)
        return CErrorNumber::OsError(QZ_SITE, error);
    status = SaveFileSystem(tape);
    if (status.IsFailure())
        return status;
    return RememberVolume(tape);
}

}  // namespace qzhost
