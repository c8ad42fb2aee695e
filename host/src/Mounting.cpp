// Mounting tape images and recognising them: each registered file system tries the
// tape in turn; the one that recognises it keeps it, with its saved values.

#include "ServiceHost.h"

#include <sys/stat.h>

#include <filesystem>

#include "TapeFingerprint.h"
#include "TestPause.h"
#include "VolumeContinuation.h"
#include "qztape/ImageTapeDrive.h"
#include "qztape/TapeImage.h"
#include "qzservice/Factory.h"
#include "qzservice/OperationRunner.h"

static const char kSourceUnit[] = "Mounting";

namespace qzhost {

namespace {

// The UI object of a mounted file system: saving means storing its values.
class FileSystemUI : public CUIObject {
public:
    FileSystemUI(ServiceHost& host, MountedTape& tape) : m_host(host), m_tape(tape) {}
    CStatus SaveAndUpdateUI(DWORD) override { return m_tape.saveValues ? m_host.SaveFileSystem(m_tape) : CStatus(); }

private:
    ServiceHost& m_host;
    MountedTape& m_tape;
};

// What a file that cannot be a tape image is, in words; null for a regular file or a
// block device (and when it cannot be told).
const char16_t* FileKindOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return nullptr;
    if (S_ISDIR(st.st_mode))
        return u"a folder";
    if (S_ISCHR(st.st_mode))
        return u"a character device";
    if (S_ISFIFO(st.st_mode))
        return u"a pipe";
    if (S_ISSOCK(st.st_mode))
        return u"a socket";
    return nullptr;
}

}  // namespace

void ServiceHost::LoadKnownVolumes()
{
    for (const KnownVolume& known : m_store.LoadVolumes()) {
        CVolumeID id;
        if (id.FromString(known.id).IsFailure())
            continue;
        auto volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(m_system.get(), nullptr));
        volume->SetID(id);
        volume->SetName(known.name);
        m_system->GetVolumeSet().Insert(id, volume);
        m_knownVolumes.push_back(volume);
    }
}

MountedTape* ServiceHost::Mount(const std::string& image, CStatus& status)
{
    status = CStatus();
    auto owned = std::make_unique<MountedTape>();
    MountedTape& tape = *owned;
    tape.image = image;
    const std::shared_ptr<CTapeDrive> drive = OpenImage(tape, status);
    if (!drive)
        return nullptr;
    tape.volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(m_system.get(), drive));
    // The volume-number search asks for it where a catalogue of the tape's identity
    // records a fingerprint.
    tape.volume->SetFingerprintSource([this, &tape] { return OriginOf(tape).fingerprint; });
    m_mounted.push_back(std::move(owned));
    Recognise(tape, status);
    return &tape;
}

// The drive over the tape's image (the one the volume reads, watched by the test
// pauses); null, with the reason in status, when the image cannot be opened.
std::shared_ptr<CTapeDrive> ServiceHost::OpenImage(MountedTape& tape, CStatus& status)
{
    TapeImageOptions options;
    options.kind = m_options.imageKind == ImageKind::Simh    ? TapeImageKind::Simh
                   : m_options.imageKind == ImageKind::Plain ? TapeImageKind::Plain
                                                             : TapeImageKind::Auto;
    options.plainBlockSize = m_options.plainBlockSize;
    options.blockSizeMustDivide = m_options.plainBlockSize != 0;
    options.indexFolder = m_options.catalogueFolder;
    // An image the user calls SIMH that is not gets one error, not a failed read for
    // each file system that tries it.
    options.simhMustBeFramed = true;
    tape.imageDrive = OpenTapeImage(tape.image, options, status);
    if (!tape.imageDrive) {
        if (status.IsSuccess())
            status = CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND);
        const DWORD error = status.GetError() && status.GetError()->kind == CError::Kind::OsError
                                ? status.GetOSStatus()
                                : ERROR_SUCCESS;
        if (error == ERROR_NOT_SUPPORTED || error == ERROR_DIRECTORY_NOT_SUPPORTED)
            if (const char16_t* kind = FileKindOf(tape.image))
                status = CErrorGenMessage(QZ_SITE, qz::kCodeNotAnImageFile, CString(kind));
        return nullptr;
    }
    std::shared_ptr<CTapeDrive> drive = TestPause::Get().Watch(tape.imageDrive);
    if (const auto* opened = dynamic_cast<const CImageTapeDrive*>(tape.imageDrive.get())) {
        static const char* const kSources[] = {"indexed", "indexed, the index kept",
                                               "indexed before: its kept index taken"};
        if (opened->GetMediumType() == kMediumTypeSimh)
            m_output.Message(Output::Trace,
                             tape.image + ": " + kSources[static_cast<int>(opened->GetIndexSource())] + " (" +
                                 std::to_string(opened->GetIndex().GetRecordCount()) + " records)");
        // A damaged image is read up to the damage; every command says where it is.
        if (const CStatus damage = opened->GetDamage(); damage.IsFailure())
            m_output.Warning(m_output.Explain(damage));
    }
    return drive;
}

// Each registered file system tries the tape in turn: the first that recognises it
// keeps it. Status says why none did.
void ServiceHost::Recognise(MountedTape& tape, CStatus& status)
{
    std::vector<std::string> refusals;
    for (auto* entry : CFactory<CArchiveFileSystem>::Factory->Entries()) {
        std::unique_ptr<CArchiveFileSystem> fs(entry->Create(m_system.get()));
        if (!fs)
            continue;
        CVolume& volume = *tape.volume;
        volume.CloseCatalogue();
        volume.SetID(CVolumeID());
        volume.SetAlert(false);
        volume.SetRecognisedFlag(false);
        fs->SetVolume(tape.volume);
        tape.fileSystem = std::move(fs);
        auto op = NewOperation(tape, qz::kOpcodeRecognise);
        if (!op) {
            tape.fileSystem.reset();
            status = CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
            return;
        }
        const CStatus result = RunOperation(tape, *op);
        op.reset();
        if (qz::StopRequested()) {
            // Recognition cut short says nothing about the tape.
            tape.fileSystem.reset();
            status = CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
            return;
        }
        if (result.GetInternalErrorCode() == qz::kCodeCatalogueDamaged) {
            // The file system knew the tape, but a catalogue its search met cannot be
            // read (even where the search had marked the tape recognised): that is
            // what the user must hear, not that nothing recognised the tape.
            for (const std::string& reason : refusals)
                m_output.Message(Output::Trace, reason);
            tape.fileSystem.reset();
            tape.damagedCatalogue = tape.volume->GetCataloguePath();
            tape.volume->CloseCatalogue();
            tape.volume->SetID(CVolumeID());
            status = CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueOfTapeDamaged,
                                      CString(mfc::BytesToWide(tape.damagedCatalogue).c_str()),
                                      CString(mfc::BytesToWide(tape.image).c_str()));
            return;
        }
        if (tape.fileSystem->IsRecognised()) {
            // Why the others did not take it is detail then.
            for (const std::string& reason : refusals)
                m_output.Message(Output::Trace, reason);
            tape.format = tape.fileSystem->GetFormatName();
            tape.alert = volume.IsAlert();
            tape.ui = std::make_unique<FileSystemUI>(*this, tape);
            tape.fileSystem->m_pUIObject = tape.ui.get();
            return;
        }
        if (result.IsFailure())
            refusals.push_back(Utf8(tape.fileSystem->GetFormatName()) + " did not recognise the tape: " +
                               m_output.Explain(result));
        tape.fileSystem.reset();
    }
    // When none took the tape, why each did not is worth saying with -v.
    for (const std::string& reason : refusals)
        m_output.Message(Output::Names, reason);
    tape.volume->CloseCatalogue();
    tape.volume->SetID(CVolumeID());
    status = CErrorGenMessage(QZ_SITE, qz::kCodeNotRecognised, CString(mfc::BytesToWide(tape.image).c_str()));
}

MountedTape* ServiceHost::MountToCatalogue(const std::string& image, CStatus& status)
{
    // Each damaged catalogue in the way is moved aside, and the tape recognised again;
    // a few in a row are as many as a search meets in practice.
    for (int attempt = 0;; ++attempt) {
        MountedTape* tape = Mount(image, status);
        if (!tape || tape->damagedCatalogue.empty() || attempt == 8)
            return tape;
        std::string movedTo;
        const DWORD error = qz::MoveDamagedCatalogue(tape->damagedCatalogue, movedTo);
        if (error) {
            status = CErrorGenMessage(QZ_SITE, qz::kCodeDamagedCatalogueStays,
                                      CString(mfc::BytesToWide(tape->damagedCatalogue).c_str()),
                                      CString(mfc::BytesToWide(m_output.Explain(CErrorNumber::OsError(QZ_SITE, error)))
                                                  .c_str()));
            return tape;
        }
        m_output.Warning(image + ": its catalogue file " + tape->damagedCatalogue +
                         " is damaged: moved it aside to " + movedTo + "; the tape is catalogued anew");
    }
}

MountedTape* ServiceHost::MountKnown(const std::string& image, CStatus& status)
{
    MountedTape* tape = Mount(image, status);
    if (!tape || status.IsFailure())
        return tape;
    status = OpenKnown(*tape);
    return tape;
}

CStatus ServiceHost::OpenKnown(MountedTape& tape)
{
    CStatus status = LoadFileSystem(tape);
    if (status.IsSuccess())
        status = tape.volume->OpenCatalogue(false, false);
    if (status.IsSuccess() && !tape.volume->GetCatalogue().IsOpen())
        status = CErrorGenMessage(QZ_SITE, qz::kCodeNoCatalogueYet, CString(mfc::BytesToWide(tape.image).c_str()));
    if (status.IsSuccess() && !m_store.IsReadOnly() &&
        tape.volume->GetCatalogueCompleteness().state == qz::CCatalogueCompleteness::State::Running) {
        // Its first analysis may have been killed after a commit: what it committed
        // is taken up, under the folder's lock.
        if (LockCatalogues(m_lockTimeoutMs).IsSuccess()) {
            AdoptOrphanedBuild(tape);
            UnlockCatalogues();
            status = tape.volume->OpenCatalogue(false, false);
        }
    }
    if (status.IsSuccess()) {
        // A tape of the same identity as the one catalogued shares its catalogue: the
        // fingerprint tells whether it is that tape (a catalogue that records none
        // was made before fingerprints were, and is taken as it is).
        const qz::CCatalogueOrigin recorded = qz::ReadOrigin(tape.volume->GetCatalogue());
        const qz::CCatalogueOrigin& mine = OriginOf(tape);
        if (recorded.IsOtherTapeThan(mine))
            status = CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueOfOtherTape, CString(mfc::BytesToWide(tape.image).c_str()),
                                      CString(mfc::BytesToWide(DescribeOrigin(recorded, mine)).c_str()));
    }
    return status;
}

MountedTape* ServiceHost::MountIfTape(const std::string& word, CStatus& status)
{
    status = CStatus();
    struct stat st {};
    if (::stat(word.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return nullptr;
    MountedTape* tape = Mount(word, status);
    if (status.GetInternalErrorCode() == qz::kCodeNotRecognised) {
        status = CStatus();
        return nullptr;
    }
    if (!tape || status.IsFailure())
        return nullptr;
    status = OpenKnown(*tape);
    return status.IsSuccess() ? tape : nullptr;
}

CStatus ServiceHost::ChainVolumes(const std::vector<MountedTape*>& chain)
{
    // One volume twice would be one catalogue read twice, or, for two tapes of one
    // volume ID, the catalogue of one of them read for both.
    for (std::size_t i = 0; i < chain.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (chain[i]->volume->GetID() == chain[j]->volume->GetID())
                return CErrorGenMessage(QZ_SITE, qz::kCodeSameVolumeTwice, CString(mfc::BytesToWide(chain[j]->image).c_str()),
                                        CString(mfc::BytesToWide(chain[i]->image).c_str()),
                                        chain[i]->volume->GetIDAsString());
    const CString nextVolume(u"NextVolume");
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        MountedTape& tape = *chain[i];
        CString value;
        CStatus status = GetProperty(tape, nextVolume, value);
        if (status.IsSuccess())
            continue;  // set: it counts
        if (status.GetInternalErrorCode() != qz::kCodePropertyNotSet)
            return status;
        // For this command only: the stored values stay as they are.
        tape.saveValues = false;
        status = SetProperty(tape, nextVolume, chain[i + 1]->volume->GetIDAsString());
        // A file system without volume sets has no such property.
        if (status.IsFailure() && status.GetInternalErrorCode() != qz::kCodeNoProperty)
            return status;
    }
    return CStatus();
}

bool ServiceHost::ContinuesSet(MountedTape& before, MountedTape& after)
{
    CString next;
    if (GetProperty(before, CString(u"NextVolume"), next).IsSuccess() && next == after.volume->GetIDAsString())
        return true;
    try {
        if (!ContinuedFileName(before.volume->GetCatalogue(), after.volume->GetCatalogue()).IsEmpty())
            return true;
        // Where the tape before ended between two members, only a tape of its file
        // system goes on there.
        const CSet<CMedium, 1>::pointer medium = before.volume->GetReplica(0);
        if (!medium || before.format != after.format)
            return false;
        // Its data stop one physical block (its last tape mark) before its end block.
        const ULONGLONG endBlock = medium->GetEndBlock(), markSpan = medium->AdjustToPhysicalBlockBoundary(1, true);
        const ULONGLONG dataEnd = endBlock > markSpan ? endBlock - markSpan : 0;
        return !MemberBegunAfterVolumeEnd(before.volume->GetCatalogue(), dataEnd, after.volume->GetCatalogue())
                    .IsEmpty();
    } catch (DWORD) {
        return false;  // a catalogue that cannot be read shows nothing; reading it again says why
    }
}

void ServiceHost::AdoptOrphanedBuild(MountedTape& tape)
{
    bool adopted = false;
    const CStatus status = tape.volume->AdoptOrphanedBuild(adopted);
    if (status.IsFailure())
        m_output.Warning(tape.image + ": the catalogue its killed analysis left could not be taken up: " +
                         m_output.Explain(status));
    else if (adopted)
        m_output.Message(Output::Names, tape.image + ": took up the catalogue its killed analysis left");
}

const qz::CCatalogueOrigin& ServiceHost::OriginOf(MountedTape& tape)
{
    if (!tape.origin) {
        qz::CCatalogueOrigin origin;
        std::error_code ec;
        origin.image = std::filesystem::absolute(tape.image, ec).string();
        if (tape.imageDrive)
            origin.fingerprint = FingerprintTape(*tape.imageDrive, tape.image);
        tape.origin = std::move(origin);
    }
    return *tape.origin;
}

std::string DescribeOrigin(const qz::CCatalogueOrigin& recorded, const qz::CCatalogueOrigin& mine)
{
    if (recorded.image.empty())
        return "an image file not recorded";
    if (recorded.image == mine.image)
        return "this file, which has changed since";
    return recorded.image;
}

bool AnotherRunMayGetFurther(const qz::CCatalogueCompleteness& stopped)
{
    // A failure the tape's bytes gave is recorded as its explanation, which ends with
    // the failure's code (and, told with -v, the place that raised it); an
    // interruption, a killed process and a failure of the system carry no code, or
    // the code of a memory shortage.
    std::string reason = stopped.reason;
    if (!reason.empty() && reason.back() == ']') {
        const std::size_t site = reason.rfind(" [");
        if (site != std::string::npos)
            reason.resize(site);
    }
    constexpr std::size_t kCodeLength = sizeof "(0x00000000)" - 1;
    if (reason.size() < kCodeLength || reason.compare(reason.size() - kCodeLength, 3, "(0x") != 0 ||
        reason.back() != ')')
        return true;
    const std::string digits = reason.substr(reason.size() - kCodeLength + 3, 8);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return true;
    return std::stoul(digits, nullptr, 16) == qz::kCodeOutOfMemory;
}

bool ServiceHost::CheckComplete(MountedTape& tape)
{
    const qz::CCatalogueCompleteness c = tape.volume->GetCatalogueCompleteness();
    if (c.IsComplete())
        return true;
    std::string why;
    std::string advice = "; run 'qzservice catalogue " + tape.image + "' again";
    switch (c.state) {
    case qz::CCatalogueCompleteness::State::Stopped:
        why = "its analysis stopped at block " + std::to_string(c.block) + " after " + std::to_string(c.files) +
              " files" + (c.reason.empty() ? std::string() : " (" + c.reason + ")");
        if (!AnotherRunMayGetFurther(c))
            advice = "; the files after those are not catalogued (another catalogue run stops there too)";
        break;
    case qz::CCatalogueCompleteness::State::Running:
        why = "its analysis has not ended (it is running, or it was killed)";
        break;
    default:
        why = "it does not record that its analysis ran to the end";
        break;
    }
    m_output.Warning("the catalogue of " + tape.image + " is incomplete: " + why + advice);
    return false;
}

CStatus ServiceHost::LoadFileSystem(MountedTape& tape)
{
    StoredNode node;
    CStatus status = m_store.LoadNode(tape.volume->GetIDAsString(), tape.format, node);
    if (status.IsFailure())
        return status;
    if (node.Values().empty())
        return CStatus();
    return tape.fileSystem->Load(m_system.get(), node);
}

CStatus ServiceHost::SaveFileSystem(MountedTape& tape)
{
    if (!tape.fileSystem)
        return CStatus();
    StoredNode node;
    CStatus status = tape.fileSystem->Save(m_system.get(), node);
    if (status.IsFailure())
        return status;
    return m_store.SaveNode(tape.volume->GetIDAsString(), tape.format, node);
}

CStatus ServiceHost::RememberVolume(const MountedTape& tape)
{
    KnownVolume known;
    known.id = tape.volume->GetIDAsString();
    known.name = tape.volume->GetName();
    known.format = tape.format;
    std::error_code ec;
    known.image = std::filesystem::absolute(tape.image, ec).string();
    return m_store.SaveVolume(known);
}

}  // namespace qzhost
