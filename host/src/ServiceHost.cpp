#include "ServiceHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatSearch.h"
#include "ParentDirectories.h"
#include "qztape/TapeImage.h"
#include "qzservice/EventLogSink.h"
#include "qzservice/Factory.h"
#include "qzservice/Messages.h"
#include "qzservice/OperationRunner.h"

static const char kSourceUnit[] = "ServiceHost";

namespace qzhost {

namespace {

using qz::kCodeAnalysisStopped;
using qz::kCodeNoSuchFile;
using qz::kCodeNotRecognised;

std::string DefaultCatalogueFolder()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/qzservice";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/qzservice";
    return ".qzservice";
}

std::string ProgramFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// The UI object of a mounted file system: saving means storing its values.
class FileSystemUI : public CUIObject {
public:
    FileSystemUI(ServiceHost& host, MountedTape& tape) : m_host(host), m_tape(tape) {}
    CStatus SaveAndUpdateUI(DWORD) override { return m_host.SaveFileSystem(m_tape); }

private:
    ServiceHost& m_host;
    MountedTape& m_tape;
};

// A catalogue name ("0/...") for a name the user typed.
CFileName CatalogueNameOf(const std::string& name)
{
    CString wide(mfc::BytesToWide(name).c_str());
    if (wide.Left(2) == CString(u"0/"))
        return wide;
    while (!wide.IsEmpty() && wide[0] == u'/')
        wide = wide.Mid(1);
    while (wide.GetLength() > 1 && wide[wide.GetLength() - 1] == u'/')
        wide = wide.Left(wide.GetLength() - 1);
    return CString(u"0/") + wide;
}

struct ArchiveRecord {
    CFileName name;
    ULONGLONG startBlock = 0;
    ULONGLONG size = 0;
    ULONGLONG fileTime = 0;
    DWORD keyA = 0, keyB = 0, keyC = 0;
    std::unique_ptr<CCatArchive> item;
};

// True for a catalogue name that names the tape's top folder itself ("0", "0/.", "0/./").
bool IsTopFolder(const CString& name)
{
    if (name == CString(u"0"))
        return true;
    if (name.Left(2) != CString(u"0/"))
        return false;
    int start = 2;
    for (;;) {
        const CString part = name.Tokenize(u"/", start);
        if (start < 0)
            return true;
        if (part != CString(u"."))
            return false;
    }
}

// The latest version of every file of the catalogue, in path order, and the directories.
CStatus CollectRecords(CVolume& volume, std::vector<ArchiveRecord>& files, std::vector<CFileName>& dirs)
{
    CFileListInternal& list = volume.GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, 0xC0000818, volume.GetName());
    try {
        for (auto it = list.begin(1); it != list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            const BYTE type = item.GetObjectType(false);
            if (type == CCatDirectory::kType) {
                if (!IsTopFolder(item.GetItemName()))
                    dirs.push_back(item.GetItemName());
                continue;
            }
            if (type != CCatArchive::kType)
                continue;
            const auto& archive = static_cast<const CCatArchive&>(item);
            if (archive.GetPartNumber() != 0)
                continue;
            if (!files.empty() && files.back().name == CFileName(archive.GetItemName())) {
                if (archive.GetVersion() < files.back().keyC)
                    continue;
                files.pop_back();  // an earlier version of the same name
            }
            ArchiveRecord r;
            r.name = archive.GetItemName();
            r.startBlock = archive.GetStartBlock();
            r.size = archive.GetPartBytes();
            r.fileTime = archive.GetModificationTime();
            r.keyA = archive.GetTertiaryKey();
            r.keyB = archive.GetPrimaryKey();
            r.keyC = archive.GetSecondaryKey();
            r.item = std::make_unique<CCatArchive>(archive.GetStartBlock(), archive.GetItemName(), archive.GetSize(),
                                                   archive.GetSize(), archive.GetModificationTime());
            r.item->AcceptObjectType(archive.GetObjectType(true));
            std::copy_n(static_cast<const BYTE*>(const_cast<CCatArchive&>(archive).GetSaveData()),
                        archive.GetSaveDataSize(), static_cast<BYTE*>(r.item->GetSaveData()));
            files.push_back(std::move(r));
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
    }
    return CStatus();
}

std::string FormatFileTime(ULONGLONG fileTime)
{
    if (fileTime == 0)
        return "                   ";
    const long long seconds = static_cast<long long>((fileTime - 116444736000000000ULL) / 10000000ULL);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

}  // namespace

ServiceHost::ServiceHost(Output& output) : m_output(output), m_system(std::make_unique<CSystem>()) {}

ServiceHost::~ServiceHost()
{
    qz::SetEventLogSinks(nullptr, nullptr);
    m_mounted.clear();
    m_knownVolumes.clear();
    m_system.reset();
    // Plug-in libraries stay loaded: the registry keeps their entries for the life of
    // the process.
}

CStatus ServiceHost::Start(const HostOptions& options)
{
    m_options = options;
    if (m_options.catalogueFolder.empty())
        m_options.catalogueFolder = DefaultCatalogueFolder();
    if (m_options.pluginFolder.empty())
        m_options.pluginFolder = ProgramFolder();

    std::error_code ec;
    std::filesystem::create_directories(m_options.catalogueFolder, ec);
    if (ec)
        return CErrorNumber::OsError(QZ_SITE, ERROR_PATH_NOT_FOUND);
    m_system->SetCatalogueFolder(m_options.catalogueFolder);

    if (!m_options.configFile.empty()) {
        CStatus status = m_system->GetConfiguration().LoadFile(m_options.configFile, false);
        if (status.IsFailure())
            return status;
    }
    DWORD blockCount = 0;
    if (m_system->GetConfiguration().GetValue(u"SYSTEM", u"BlockCount", blockCount) && blockCount > 0)
        m_system->SetBlockCount(blockCount);

    m_system->SetMessageHandler([this](const CMessageSource& source, DWORD number, ULONGLONG value) -> DWORD {
        const qz::MessageInfo* info = qz::FindMessage(number);
        const bool text = info && info->argument == qz::MessageArgument::Text && value;
        const char16_t* argument = text ? reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(value)) : nullptr;
        // A recognition in alert state is news; the rest is detail, formatted only when shown.
        const bool alert = number == 0x0008025C && argument && CString(argument).Find(u"alert") >= 0;
        const Output::Level level = alert ? Output::Normal : Output::Verbose;
        if (m_output.GetLevel() < level)
            return 0;
        std::vector<CString> args;
        if (argument) {
            args.push_back(CString(argument));
        } else if (!info || info->argument == qz::MessageArgument::Number) {
            CString n;
            n.Format(u"%I64u", value);
            args.push_back(n);
        }
        const std::string who = source.trace ? source.trace->GetTraceName().str() : std::string("service");
        m_output.Message(level, "[" + who + "] " + Utf8(qz::FormatMessageText(number, args)));
        return 0;
    });
    m_system->SetTraceHandler([this](const CTraceLoggable& trace) {
        m_output.Message(Output::Verbose, "trace name registered: " + trace.GetTraceName().str());
        return CStatus();
    });
    m_system->SetStateSaver([this]() {
        CStatus result;
        for (const auto& tape : m_mounted)
            if (tape->fileSystem && tape->volume->IsRecognised()) {
                CStatus s = SaveFileSystem(*tape);
                if (s.IsFailure())
                    result = s;
            }
        return result;
    });
    qz::SetEventLogSinks(
        [this](const CStatus& status) {
            if (status.IsSuccess())
                return;
            if (status.IsIgnored())
                m_output.Message(Output::Verbose, "not this format: " + Output::Describe(status));
            else
                m_output.Warning(Output::Describe(status));
        },
        [this](DWORD code, const std::vector<CString>& texts) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
            m_output.Warning(Utf8(qz::FormatMessageText(code, texts)) + " (" + hex + ")");
        });

    CStatus status = m_store.Open(m_options.catalogueFolder);
    if (status.IsFailure())
        return status;
    LoadKnownVolumes();
    return LoadPlugins(m_options.pluginFolder);
}

CStatus ServiceHost::LoadPlugins(const std::string& folder)
{
    std::error_code ec;
    std::vector<std::filesystem::path> candidates;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 6 && name.rfind("lib", 0) == 0 && name.ends_with(".so") && name != "libqzservice.so")
            candidates.push_back(entry.path());
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& path : candidates) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            m_output.Message(Output::Verbose, std::string("skipped ") + path.string() + ": " + dlerror());
            continue;
        }
        using RegisterFn = DWORD (*)();
        auto reg = reinterpret_cast<RegisterFn>(dlsym(handle, "RegisterFactory0728"));
        if (!reg) {
            dlclose(handle);
            continue;
        }
        const DWORD result = reg();
        if (result != 0) {
            m_output.Warning("plug-in " + path.filename().string() + " did not register (error " +
                             std::to_string(result) + ")");
            continue;
        }
        m_libraries.push_back(handle);
        m_plugins.push_back(path.filename().string());
        m_output.Message(Output::Verbose, "loaded plug-in " + path.filename().string());
    }
    if (!CFactory<CArchiveFileSystem>::Factory || CFactory<CArchiveFileSystem>::Factory->Entries().empty())
        return CErrorGenMessage(QZ_SITE, qz::kCodeNoPlugins, CString(mfc::BytesToWide(folder).c_str()));
    return CStatus();
}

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

std::unique_ptr<CArchiveFileSystemOperation> ServiceHost::NewOperation(MountedTape& tape, DWORD opcode)
{
    std::unique_ptr<CArchiveFileSystemOperation> op(
        tape.fileSystem->CreateOperation(CPriority(), CResourceAffinity(), tape.volume, nullptr));
    if (op) {
        op->Opcode = opcode;
        op->SetReplicaIndex(0);
    }
    return op;
}

CStatus ServiceHost::RunOperation(MountedTape& tape, CArchiveFileSystemOperation& op)
{
    return qz::RunOperation(*tape.fileSystem, op);
}

MountedTape* ServiceHost::Mount(const std::string& image, CStatus& status)
{
    status = CStatus();
    auto owned = std::make_unique<MountedTape>();
    MountedTape& tape = *owned;
    tape.image = image;
    TapeImageKind kind = m_options.imageKind == ImageKind::Simh    ? TapeImageKind::Simh
                         : m_options.imageKind == ImageKind::Plain ? TapeImageKind::Plain
                                                                   : TapeImageKind::Auto;
    std::shared_ptr<CTapeDrive> drive = OpenTapeImage(image, kind, m_options.plainBlockSize, status);
    if (!drive) {
        if (status.IsSuccess())
            status = CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    tape.volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(m_system.get(), drive));
    m_mounted.push_back(std::move(owned));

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
        auto op = NewOperation(tape, 2);
        if (!op) {
            tape.fileSystem.reset();
            status = CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
            return &tape;
        }
        const CStatus result = RunOperation(tape, *op);
        op.reset();
        if (tape.fileSystem->IsRecognised()) {
            tape.format = tape.fileSystem->GetFormatName();
            tape.alert = volume.IsAlert();
            tape.ui = std::make_unique<FileSystemUI>(*this, tape);
            tape.fileSystem->m_pUIObject = tape.ui.get();
            return &tape;
        }
        if (result.IsFailure())
            m_output.Message(Output::Verbose, Utf8(tape.fileSystem->GetFormatName()) +
                                                  " did not recognise the tape: " + Output::Describe(result));
        tape.fileSystem.reset();
    }
    tape.volume->CloseCatalogue();
    tape.volume->SetID(CVolumeID());
    status = CErrorGenMessage(QZ_SITE, kCodeNotRecognised, CString(mfc::BytesToWide(image).c_str()));
    return &tape;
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

MountedTape* ServiceHost::MountKnown(const std::string& image, CStatus& status)
{
    MountedTape* tape = Mount(image, status);
    if (!tape || status.IsFailure())
        return tape;
    status = LoadFileSystem(*tape);
    if (status.IsSuccess())
        status = tape->volume->OpenCatalogue(false, false);
    if (status.IsSuccess() && !tape->volume->GetCatalogue().IsOpen())
        status = CErrorGenMessage(QZ_SITE, 0xC0000818, tape->volume->GetName());
    return tape;
}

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
        auto op = NewOperation(tape, 11);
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
            return CErrorGenMessage(QZ_SITE, kCodeAnalysisStopped, where);
        }
        try {
            switch (item.Opcode) {
            case 0:
                break;
            case 4:
                ++summary.files;
                if (item.ItemFragment && !item.ItemFragment->m_entered) {
                    // A file the file system described but did not enter itself.
                    CUserFragment& f = *item.ItemFragment;
                    CCatArchive record(f.m_startBlock, f.GetCatalogueFileName(), f.m_recordSize, f.m_recordSize,
                                       f.GetModificationFileTime());
                    record.SetKeys(f.m_keyA, f.m_keyB, f.m_keyC ? f.m_keyC : 1);
                    const DWORD error = list.Append(record);
                    if (error != ERROR_SUCCESS)
                        return CErrorNumber::OsError(QZ_SITE, error);
                }
                m_output.Message(Output::Verbose, "file " + Utf8(item.AnchoredFileName));
                break;
            case 16: {
                ++summary.directories;
                CString path = item.AnchoredFileName;
                while (!path.IsEmpty() && path[path.GetLength() - 1] == u'/')
                    path = path.Left(path.GetLength() - 1);
                if (path.IsEmpty())
                    break;
                const CString name = CString(u"0/") + path;
                const CCatSearch key(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
                bool exists = false;
                for (auto it = list.lower_bound(key, 1); it != list.end(1) && !exists; ++it) {
                    CFileListPointer p = it.Pointer();
                    const CCatalogueItem& other = CCatalogueItem::FromFile(*p.Get());
                    if (other.GetSortName() != name)
                        break;
                    exists = other.GetObjectType(false) == CCatDirectory::kType;
                }
                if (!exists) {
                    CCatDirectory directory(name, item.ByteCount, 0);
                    const DWORD error = list.Append(directory);
                    if (error != ERROR_SUCCESS)
                        return CErrorNumber::OsError(QZ_SITE, error);
                    for (auto it = list.lower_bound(key, 1); it != list.end(1); ++it) {
                        CFileListPointer p = it.Pointer();
                        const CCatalogueItem& other = CCatalogueItem::FromFile(*p.Get());
                        if (other.GetObjectType(false) == CCatDirectory::kType) {
                            InsertParentDirectories(list, name, item.ByteCount, it, false);
                            break;
                        }
                    }
                }
                m_output.Message(Output::Verbose, "directory " + Utf8(path));
                break;
            }
            case 20:
                ++summary.skipped;
                break;
            default:
                m_output.Warning("the analysis produced an item of opcode " + std::to_string(item.Opcode));
                break;
            }
        } catch (DWORD error) {
            return CErrorNumber::OsError(QZ_SITE, error);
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
            return CErrorGenMessage(QZ_SITE, kCodeAnalysisStopped, where);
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

CStatus ServiceHost::List(MountedTape& tape, bool everything, std::FILE* out)
{
    CFileListInternal& list = tape.volume->GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, 0xC0000818, tape.volume->GetName());
    try {
        for (auto it = list.begin(1); it != list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            std::string name = Utf8(item.GetItemName());
            if (name.rfind("0/", 0) == 0)
                name = name.substr(2);
            switch (item.GetObjectType(false)) {
            case CCatArchive::kType: {
                const auto& a = static_cast<const CCatArchive&>(item);
                std::fprintf(out, "%12llu  %s  %s", static_cast<unsigned long long>(a.GetPartBytes()),
                             FormatFileTime(a.GetModificationTime()).c_str(), name.c_str());
                if (everything)
                    std::fprintf(out, "  @%llu v%u", static_cast<unsigned long long>(a.GetStartBlock()),
                                 static_cast<unsigned>(a.GetVersion()));
                std::fputc('\n', out);
                break;
            }
            case CCatDirectory::kType: {
                const auto& d = static_cast<const CCatDirectory&>(item);
                if (item.GetItemName() == CString(u"0"))
                    break;  // the catalogue's top folder
                std::fprintf(out, "%12s  %s  %s/\n", "-", FormatFileTime(d.GetFileTime()).c_str(), name.c_str());
                break;
            }
            default:
                if (everything) {
                    std::fprintf(out, "%12s  type %u  %s  @%llu\n", "", static_cast<unsigned>(item.GetObjectType(true)),
                                 name.c_str(), static_cast<unsigned long long>(item.GetStartBlock()));
                }
                break;
            }
        }
        if (everything) {
            for (auto it = list.begin(0); it != list.end(0); ++it) {
                CFileListPointer pointer = it.Pointer();
                const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
                if (!const_cast<CCatalogueItem&>(item).QueryInsert(1))
                    std::fprintf(out, "%12s  type %u  %s  @%llu\n", "", static_cast<unsigned>(item.GetObjectType(true)),
                                 Utf8(item.GetItemName()).c_str(), static_cast<unsigned long long>(item.GetStartBlock()));
            }
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
    }
    return CStatus();
}

CStatus ServiceHost::GetProperty(MountedTape& tape, const CString& name, CString& value)
{
    _QZ_PROPERTY property{};
    SetPropertyName(property.name, name);
    auto record = std::make_unique<_QZ_PROPERTY_VALUE>();
    *record = _QZ_PROPERTY_VALUE{};
    // A property may be one of the values saved for the volume (such as "NextVolume").
    CStatus status = LoadFileSystem(tape);
    if (status.IsSuccess())
        status = tape.fileSystem->GetProperty(&property, record.get());
    if (status.IsFailure())
        return status;
    value = record->hasText ? CString(record->text) : CString();
    return CStatus();
}

CStatus ServiceHost::SetProperty(MountedTape& tape, const CString& name, const CString& value)
{
    // The change is saved with the volume's other values, so they are loaded first:
    // saving only what recognition knows would drop them.
    CStatus status = LoadFileSystem(tape);
    if (status.IsFailure())
        return status;
    auto record = std::make_unique<_QZ_PROPERTY_VALUE>();
    *record = _QZ_PROPERTY_VALUE{};
    SetPropertyName(record->name, name);
    if (!value.IsEmpty()) {
        status = CPropertySet::GetPropertyValue(value, record.get());
        if (status.IsFailure())
            return status;
    }
    return tape.fileSystem->UpdateProperty(record.get(), false);
}

CStatus ServiceHost::Restore(MountedTape& tape, const std::vector<std::string>& names, const std::string& folder,
                             RestoreSummary& summary)
{
    std::vector<ArchiveRecord> files;
    std::vector<CFileName> dirs;
    CStatus status = CollectRecords(*tape.volume, files, dirs);
    if (status.IsFailure())
        return status;

    // Which files: all, or those named (a directory name selects what lies under it).
    std::vector<const ArchiveRecord*> chosen;
    std::vector<CFileName> chosenDirs;
    if (names.empty()) {
        for (const auto& f : files)
            chosen.push_back(&f);
        chosenDirs = dirs;
    } else {
        for (const std::string& n : names) {
            const CFileName wanted = CatalogueNameOf(n);
            const CString prefix = wanted + u"/";
            bool found = false;
            for (const auto& f : files)
                if (f.name == wanted || f.name.Left(prefix.GetLength()) == prefix) {
                    chosen.push_back(&f);
                    found = true;
                }
            for (const auto& d : dirs)
                if (d == wanted || d.Left(prefix.GetLength()) == prefix) {
                    chosenDirs.push_back(d);
                    found = true;
                }
            if (!found)
                return CErrorGenMessage(QZ_SITE, kCodeNoSuchFile, CString(mfc::BytesToWide(n).c_str()));
        }
    }

    CStatus result;
    for (const CFileName& d : chosenDirs) {
        status = CUserFragment::MakeDirectory(folder, d);
        if (status.IsFailure()) {
            m_output.Error(Output::Describe(status));
            ++summary.failed;
            result = status;
        } else {
            ++summary.directories;
        }
    }
    const std::string label = "restoring";
    for (const ArchiveRecord* f : chosen) {
        CUserFragment* target = new CUserFragment(folder, f->name);
        status = target->ConstructFromCatalogue(tape.fileSystem->GetFileName(), f->item.get());
        if (status.IsSuccess()) {
            CCorvaneFragmentImpl fragment(f->name, f->keyA, f->keyB, f->keyC, 0, f->size, nullptr);
            auto op = NewOperation(tape, 7);
            if (!op) {
                target->Release();
                return CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
            }
            target->AddRef();
            op->RestoreTarget = target;
            op->ServiceFragment = &fragment;
            op->SendResult = true;
            op->StartBlockParam = f->startBlock;
            status = RunOperation(tape, *op);
            op.reset();
        }
        status = target->Finish(status);
        if (status.IsFailure()) {
            m_output.Error(Utf8(f->name.Mid(2)) + ": " + Output::Describe(status));
            ++summary.failed;
            result = status;
        } else {
            ++summary.files;
            summary.bytes += f->size;
            m_output.Message(Output::Verbose, "restored " + Utf8(f->name.Mid(2)));
        }
        target->Release();
        m_output.Progress(label, summary.files + summary.failed, chosen.size());
    }
    m_output.ProgressDone();
    return result;
}

CStatus ServiceHost::ReadPart(MountedTape& tape, const std::string& name, ULONGLONG offset, ULONGLONG length,
                              std::FILE* out)
{
    std::vector<ArchiveRecord> files;
    std::vector<CFileName> dirs;
    CStatus status = CollectRecords(*tape.volume, files, dirs);
    if (status.IsFailure())
        return status;
    const CFileName wanted = CatalogueNameOf(name);
    auto it = std::find_if(files.begin(), files.end(), [&](const ArchiveRecord& r) { return r.name == wanted; });
    if (it == files.end())
        return CErrorGenMessage(QZ_SITE, kCodeNoSuchFile, CString(mfc::BytesToWide(name).c_str()));
    if (offset >= it->size || length == 0)
        return CStatus();
    CCorvaneFragmentImpl fragment(it->name, it->keyA, it->keyB, it->keyC, offset, length, out);
    fragment.SetSize(it->size);
    auto op = NewOperation(tape, 8);
    if (!op)
        return CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
    op->ServiceFragment = &fragment;
    op->ByteOffset = offset;
    status = RunOperation(tape, *op);
    op.reset();
    std::fflush(out);
    return status;
}

}  // namespace qzhost
