/*
 * Drives one file-system class, or the service's own mount, over a SIMH tape image and copies the
 * outcome into plain structs that a test can compare. Recognise and AnalyseUnrecognised each open
 * the image and build a volume of their own, while Mount leaves that to the service. Both ways
 * into the analysis end in the private Analyse, which runs one operation per step and enters what
 * it hands out in the volume's catalogue. The event log sink is shared state, so walks must not
 * overlap.
 */
#include "InProcessBench.h"

#include <mutex>

#include "qzservice/AnalysisItems.h"
#include "qzservice/EventLogSink.h"
#include "qzservice/Factory.h"
#include "qzservice/OperationRunner.h"
#include "StateStore.h"
#include "qztape/TapeImage.h"

namespace axftest {

std::string Narrow(const CString& text)
{
    return mfc::WideToBytes(text.str());
}

bool Walk::Logged(DWORD code) const
{
    for (const LoggedMessage& m : messages)
        if (m.code == code)
            return true;
    return false;
}

Recognition Bench::Recognise(const std::string& image, const char16_t* type,
                             const std::function<void(CMedium&)>& prepare)
{
    // The ASSERT macros need a void function, so a failed check here is only recorded and the
    // default outcome, not recognised, goes back to the caller.
    Recognition outcome;
    CStatus status;
    std::shared_ptr<CTapeDrive> drive = OpenTapeImage(image, TapeImageKind::Simh, 0, status);
    EXPECT_TRUE(drive) << qzhost::Output::Describe(status);
    if (!drive)
        return outcome;
    CSystem& system = m_service->System();
    auto volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&system, drive));
    CSet<CMedium, 1>::pointer medium = volume->GetReplica(0);
    // The medium is changed before the operation runs, so the recogniser meets it in that state.
    if (prepare)
        prepare(*medium);
    auto* entry = CFactory<CArchiveFileSystem>::Factory->FindByName(type);
    EXPECT_NE(entry, nullptr);
    if (!entry)
        return outcome;
    std::unique_ptr<CArchiveFileSystem> fs(entry->Create(&system));
    fs->SetVolume(volume);
    std::unique_ptr<CArchiveFileSystemOperation> op(
        fs->CreateOperation(CPriority(), CResourceAffinity(), volume, nullptr));
    op->Opcode = qz::kOpcodeRecognise;
    op->SetReplicaIndex(0);
    outcome.result = qz::RunOperation(*fs, *op);
    op.reset();
    outcome.recognised = fs->IsRecognised();
    outcome.volumeAlert = volume->IsAlert();
    outcome.mediumAlert = medium->GetAlertStatus().GetInternalErrorCode();
    outcome.volumeID = Narrow(volume->GetIDAsString());
    volume->CloseCatalogue();
    return outcome;
}

qzhost::MountedTape* Bench::Mount(const std::string& image)
{
    CStatus status;
    qzhost::MountedTape* tape = m_service->Mount(image, status);
    EXPECT_TRUE(tape && status.IsSuccess()) << qzhost::Output::Describe(status);
    // A tape that comes with a failing status is withheld, so callers have to check for null.
    return status.IsSuccess() ? tape : nullptr;
}

Walk Bench::Analyse(qzhost::MountedTape& tape)
{
    return Analyse(*tape.fileSystem, tape.volume);
}

Walk Bench::AnalyseUnrecognised(const std::string& image, const char16_t* type, DWORD blockSize)
{
    CStatus status;
    std::shared_ptr<CTapeDrive> drive = OpenTapeImage(image, TapeImageKind::Simh, 0, status);
    EXPECT_TRUE(drive) << qzhost::Output::Describe(status);
    if (!drive)
        return Walk{status, {}, {}};
    CSystem& system = m_service->System();
    auto volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&system, drive));
    // Nothing has recognised this tape, so the volume ID, the medium's block size and its end
    // block are set by hand before the walk.
    volume->SetID(CVolumeID(CVolumeSetID(CSystemID(), 11), 4242));
    CSet<CMedium, 1>::pointer medium = volume->GetReplica(0);
    medium->SetPhysicalBlockSize(0).NotPropagated();
    ULONGLONG end = 0;
    drive->FindLastWrittenBlock(end).NotPropagated();
    medium->SetEndBlock(end);
    std::unique_ptr<CArchiveFileSystem> fs(CFactory<CArchiveFileSystem>::Factory->FindByName(type)->Create(&system));
    fs->SetVolume(volume);
    qzhost::StoredNode node;
    node.WriteDword(u"BlockSize", blockSize).NotPropagated();
    node.WriteDword(u"LastObjectIndex", 0).NotPropagated();
    EXPECT_TRUE(fs->Load(&system, node).IsSuccess());
    Walk walk = Analyse(*fs, volume);
    volume->CloseCatalogue();
    return walk;
}

Walk Bench::Analyse(CArchiveFileSystem& fileSystem, const CSet<CVolume, 1>::pointer& handle)
{
    Walk walk;
    std::mutex mutex;
    // The sink holds references to the locals walk and mutex, so it has to be taken out again
    // before this method returns.
    qz::SetEventLogSinks(nullptr, [&](DWORD code, const std::vector<CString>& texts) {
        std::lock_guard<std::mutex> lock(mutex);
        LoggedMessage m{code, {}};
        for (const CString& t : texts)
            m.texts.push_back(Narrow(t));
        walk.messages.push_back(std::move(m));
    });
    CVolume& volume = *handle;
    walk.result = volume.CreateCatalogue();
    CFileListInternal& list = volume.GetCatalogue();
    std::unique_ptr<CGetOperationContext> context(fileSystem.CreateGetOperationContext(handle, volume.GetReplica(0)));
    CArchiveFileSystemOperation& item = context->GetItem();
    for (int steps = 0; walk.result.IsSuccess() && !context->IsAtEnd(); ++steps) {
        // Steps 0 to 10000 may run, 10001 operations in all; the next pass fails the test but
        // leaves walk.result a success.
        if (steps > 10000) {
            ADD_FAILURE() << "the walk does not end";
            break;
        }
        std::unique_ptr<CArchiveFileSystemOperation> op(
            fileSystem.CreateOperation(CPriority(), CResourceAffinity(), handle, nullptr));
        op->Opcode = qz::kOpcodeAnalyse;
        op->SetReplicaIndex(0);
        op->Context = context.get();
        op->Catalogue = &list;
        walk.result = qz::RunOperation(fileSystem, *op);
        if (walk.result.IsFailure())
            break;
        // Copied now because the context's one item is reused: its opcode and parameters are
        // cleared below.
        WalkItem w{item.Opcode, Narrow(item.AnchoredFileName), item.StartBlock, item.ByteCount};
        if (item.Opcode != 0)
            walk.items.push_back(w);
        walk.result = qz::EnterAnalysisItem(list, item);
        // Without the reset, a step that hands out nothing would show the opcode of the step
        // before and be recorded again.
        item.Opcode = 0;
        item.ClearParameters();
    }
    // Reached after a failed step too, so the items entered up to then are still committed.
    list.Commit();
    qz::SetEventLogSinks(nullptr, nullptr);
    return walk;
}

}  // namespace axftest
