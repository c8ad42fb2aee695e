/*
 * Builds a DIVA tape image in a scratch folder, mounts it behind a drive that records its steps,
 * and runs the file system's operations against it. Every step is noted under a mutex before it is
 * forwarded, so a failing step is recorded too. Recognition, analysis and reads each make a new
 * operation and hand it to qz::RunOperation. Analysis alone keeps state between operations: the
 * context made by its first step carries the walk on. Catalogue runs recognition before the walk.
 */
#include "DivaRig.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "qzservice/AnalysisItems.h"
#include "qzservice/OperationRunner.h"
#include "qztape/TapeImage.h"

namespace fs = std::filesystem;

namespace divatest {

std::vector<std::u16string> TextsOf(const CStatus& status)
{
    std::vector<std::u16string> texts;
    if (status.GetError())
        for (const CString& text : status.GetError()->texts)
            texts.push_back(text.str());
    return texts;
}

// The sink gets only what the inner drive read; extraReported changes just the count that the
// caller sees afterwards.
CStatus RecordingDrive::Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered)
{
    Note("read " + std::to_string(position));
    CStatus status = CForwardingTapeDrive::Read(position, count, sink, delivered);
    delivered += extraReported;
    return status;
}

CStatus RecordingDrive::ReadMark(ULONGLONG position, bool& atMark)
{
    Note("mark " + std::to_string(position));
    return CForwardingTapeDrive::ReadMark(position, atMark);
}

CStatus RecordingDrive::SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached)
{
    Note("space " + std::to_string(position) + "x" + std::to_string(marks));
    return CForwardingTapeDrive::SpaceMarks(position, marks, reached);
}

CStatus RecordingDrive::FindLastWrittenBlock(ULONGLONG& endBlock)
{
    Note("end");
    return CForwardingTapeDrive::FindLastWrittenBlock(endBlock);
}

// Answers a copy taken under the lock, so the caller's list does not change with later steps.
std::vector<std::string> RecordingDrive::Steps()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps;
}

void RecordingDrive::ClearSteps()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.clear();
}

void RecordingDrive::Note(std::string step)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(std::move(step));
}

// The order matters: the image must exist before it is opened, and the volume needs the recording
// drive, not the inner one, or its steps would go unnoted.
Rig::Rig(const divatape::Tape& tape)
{
    const std::string image = m_folder.Path("tape.tap");
    EXPECT_TRUE(tape.Write(image));
    fs::create_directories(RestoreFolder());
    system.SetCatalogueFolder(m_folder.Path("catalogues"));
    system.SetMessageHandler([this](const CMessageSource&, DWORD number, ULONGLONG) -> DWORD {
        messages.push_back(number);
        return 0;
    });
    CStatus status;
    std::shared_ptr<CTapeDrive> inner = OpenTapeImage(image, TapeImageKind::Simh, kDefaultPlainBlockSize, status);
    EXPECT_TRUE(inner) << "cannot open " << image;
    drive = std::make_shared<RecordingDrive>(inner);
    volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&system, drive));
    fileSystem = std::make_unique<CDivaFileSystem>(&system);
    fileSystem->SetVolume(volume);
}

// This body runs before the members are destroyed, and m_folder, declared last, is the first of
// them to go. The resets drop the context, the file system and the rig's volume pointer while the
// folder is still there.
Rig::~Rig()
{
    context.reset();
    fileSystem.reset();
    volume.reset();
}

std::unique_ptr<CDivaFileSystemOperation> Rig::NewOperation(DWORD opcode)
{
    std::unique_ptr<CDivaFileSystemOperation> op(static_cast<CDivaFileSystemOperation*>(
        fileSystem->CreateOperation(CPriority(), CResourceAffinity(), volume, nullptr)));
    op->Opcode = opcode;
    op->SetReplicaIndex(0);
    return op;
}

CStatus Rig::Recognise(bool* recognised)
{
    auto op = NewOperation(qz::kOpcodeRecognise);
    const CStatus status = qz::RunOperation(*fileSystem, *op);
    // Written even when the operation failed; both the volume's flag and its state must agree.
    if (recognised)
        *recognised = volume->IsRecognised() && volume->GetState() == CVolume::CState::Recognised;
    return status;
}

// Runs one step and enters the file it found, if any, into the open catalogue. Without an open
// catalogue the step still runs, with a null Catalogue.
CStatus Rig::AnalyseStep(bool spacingFlag)
{
    if (!context) {
        context.reset(fileSystem->CreateGetOperationContext(volume, volume->GetReplica(0)));
        EXPECT_TRUE(context);
    }
    auto op = NewOperation(qz::kOpcodeAnalyse);
    op->Context = context.get();
    op->Catalogue = volume->GetCatalogue().IsOpen() ? &volume->GetCatalogue() : nullptr;
    op->SpacingFlag = spacingFlag;
    CStatus status = qz::RunOperation(*fileSystem, *op);
    CArchiveFileSystemOperation& item = context->GetItem();
    // Noted before the catalogue takes the item, so the list also holds an item whose entry then
    // fails.
    if (status.IsSuccess() && item.Opcode == qz::kOpcodeFileItem)
        entered.push_back(Entered{item.AnchoredFileName.str(), item.StartBlock, item.ByteCount});
    if (status.IsSuccess() && op->Catalogue)
        status = qz::EnterAnalysisItem(*op->Catalogue, item);
    // The item belongs to the context and outlives this operation; uncleared, its file could be
    // entered again by the next step.
    item.Opcode = 0;
    item.ClearParameters();
    return status;
}

CStatus Rig::Catalogue(bool spacingFlag)
{
    bool recognised = false;
    CStatus status = Recognise(&recognised);
    // A run that succeeds without recognising the volume becomes a failure here, so no walk starts
    // on it.
    if (status.IsFailure() || !recognised)
        return status.IsFailure() ? status : CErrorGenMessage(CSourceSite{"DivaRig", __LINE__}, qz::kCodeNotRecognised);
    return Analyse(spacingFlag);
}

CStatus Rig::Analyse(bool spacingFlag)
{
    CStatus status = volume->CreateCatalogue();
    // The cap ends a walk that never reaches its end; the last step's status is then answered.
    for (int steps = 0; status.IsSuccess() && steps < 1000; ++steps) {
        if (context && context->IsAtEnd())
            break;
        status = AnalyseStep(spacingFlag);
    }
    return status;
}

CStatus Rig::Restore(const std::u16string& archiveName, ULONGLONG start, ULONGLONG catalogueSize,
                     std::vector<BYTE>* bytes)
{
    auto* target = new CUserFragment(RestoreFolder(), CFileName(archiveName.c_str()));
    target->m_catalogueName = archiveName.c_str();
    target->m_fileSize = catalogueSize;
    target->m_recordSize = catalogueSize;
    target->m_startBlock = start;
    CCorvaneFragmentImpl fragment(archiveName.c_str(), 0, 0, 1, 0, catalogueSize, nullptr);
    CStatus status;
    {
        auto op = NewOperation(qz::kOpcodeReadFile);
        // This reference is for the operation; the rig's own is given up by Release below.
        target->AddRef();
        op->RestoreTarget = target;
        op->ServiceFragment = &fragment;
        op->SendResult = true;
        op->StartBlockParam = start;
        status = qz::RunOperation(*fileSystem, *op);
    }
    status = target->Finish(status);
    // Taken before Release, after which the target may be gone.
    const std::string path = target->GetPath();
    target->Release();
    if (bytes) {
        bytes->clear();
        if (std::FILE* in = path.empty() ? nullptr : std::fopen(path.c_str(), "rb")) {
            // c is an int so that a byte 0xFF is not mistaken for EOF.
            for (int c; (c = std::fgetc(in)) != EOF;)
                bytes->push_back(static_cast<BYTE>(c));
            std::fclose(in);
        }
    }
    return status;
}

CStatus Rig::ReadPart(const std::u16string& archiveName, ULONGLONG start, ULONGLONG catalogueSize, ULONGLONG offset,
                      ULONGLONG length, std::vector<BYTE>& bytes)
{
    std::FILE* out = std::tmpfile();
    CCorvaneFragmentImpl fragment(archiveName.c_str(), 0, 0, 1, offset, length, out);
    // The size is that of the whole object, while the fragment's length covers only the part.
    fragment.SetSize(catalogueSize);
    CStatus status;
    {
        auto op = NewOperation(qz::kOpcodeReadFilePart);
        op->ServiceFragment = &fragment;
        op->ByteOffset = offset;
        op->StartBlockParam = start;
        status = qz::RunOperation(*fileSystem, *op);
    }
    bytes.clear();
    // The stream was written to, so it must be flushed and repositioned before it is read. What
    // arrived before a failure is returned too.
    std::fflush(out);
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        bytes.push_back(static_cast<BYTE>(c));
    std::fclose(out);
    return status;
}

}  // namespace divatest
