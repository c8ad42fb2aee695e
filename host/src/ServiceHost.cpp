// The host's start: the system, its message sink and event log, the known volumes and
// the plug-ins; and running one operation of a mounted tape's file system.

#include "ServiceHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "qzservice/EventLogSink.h"
#include "qzservice/Messages.h"
#include "qzservice/OperationRunner.h"

static const char kSourceUnit[] = "ServiceHost";

namespace qzhost {

namespace {

// The XDG data folder; "" when the environment names no home to put it in.
std::string DefaultCatalogueFolder()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/qzservice";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/qzservice";
    return "";
}

// The plug-ins sit beside the service library: in the build tree both are beside the
// program, installed both are in the program's plug-in folder (lib/qzservice).
std::string DefaultPluginFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&qz::RunOperation), &info) && info.dli_fname && *info.dli_fname) {
        std::error_code ec;
        const auto library = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec)
            return library.parent_path().string();
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : (exe.parent_path() / QZ_PLUGINDIR_FROM_BINDIR).string();
}

// The folder and the files of it that a catalogue run writes: the first that cannot
// be written is named in path.
CStatus CheckWritable(const std::string& folder, std::string& path)
{
    path = folder;
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return CErrorNumber::OsError(QZ_SITE, qz::WindowsErrorOfErrno(errno));
    for (const char* name : {"service.db", "service.db-wal", "service.db-shm", "catalogues.lock"}) {
        path = folder + "/" + name;
        if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0)
            return CErrorNumber::OsError(QZ_SITE, qz::WindowsErrorOfErrno(errno));
    }
    return CStatus();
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
    if (m_options.catalogueFolder.empty()) {
        const CStatus status = CErrorGenMessage(QZ_SITE, qz::kCodeNoCatalogueFolder);
        m_output.Error(m_output.Explain(status));
        return status;
    }
    if (m_options.pluginFolder.empty())
        m_options.pluginFolder = DefaultPluginFolder();
    CStatus status = PrepareCatalogueFolder();
    if (status.IsSuccess())
        status = LoadConfiguration();
    if (status.IsFailure())
        return status;
    HandleSystemMessages();
    HandleEventLog();
    status = OpenStateStore();
    if (status.IsFailure())
        return status;
    LoadKnownVolumes();
    status = LoadPlugins(m_options.pluginFolder);
    if (status.IsFailure())
        m_output.Error(m_output.Explain(status));
    return status;
}

// The catalogue folder, made when it is not there, and checked writable when the
// command writes it.
CStatus ServiceHost::PrepareCatalogueFolder()
{
    std::error_code ec;
    std::filesystem::create_directories(m_options.catalogueFolder, ec);
    if (ec || !std::filesystem::is_directory(m_options.catalogueFolder, ec)) {
        const CStatus status = CErrorNumber::OsError(QZ_SITE, ec ? qz::WindowsErrorOfErrno(ec.value()) : ERROR_DIRECTORY);
        m_output.Error(m_options.catalogueFolder + ": " + m_output.Explain(status));
        return status;
    }
    if (m_options.writesCatalogues) {
        // A run that writes the folder fails here, before it changes anything, when
        // it could not write all it must.
        std::string path;
        const CStatus status = CheckWritable(m_options.catalogueFolder, path);
        if (status.IsFailure()) {
            m_output.Error("cannot write " + path + ": " + m_output.Explain(status));
            return status;
        }
    }
    m_system->SetCatalogueFolder(m_options.catalogueFolder);
    return CStatus();
}

// The configuration file, if any, and the system's block count from it.
CStatus ServiceHost::LoadConfiguration()
{
    if (!m_options.configFile.empty()) {
        CStatus status = m_system->GetConfiguration().LoadFile(m_options.configFile, false);
        if (status.IsFailure()) {
            m_output.Error(m_options.configFile + ": " + m_output.Explain(status));
            return status;
        }
    }
    DWORD blockCount = 0;
    if (m_system->GetConfiguration().GetValue(u"SYSTEM", u"BlockCount", blockCount) && blockCount > 0)
        m_system->SetBlockCount(blockCount);
    return CStatus();
}

// The system's messages and trace names to the output; its requests to save what the
// file systems know to the state store.
void ServiceHost::HandleSystemMessages()
{
    m_system->SetMessageHandler([this](const CMessageSource& source, DWORD number, ULONGLONG value) -> DWORD {
        const qz::MessageInfo* info = qz::FindMessage(number);
        const bool text = info && info->argument == qz::MessageArgument::Text && value;
        const char16_t* argument = text ? reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(value)) : nullptr;
        // A recognition in alert state is news; the rest is detail, formatted only when shown.
        const bool alert = number == qz::kMessageFoundFileSystem && argument && CString(argument).Find(u"alert") >= 0;
        const Output::Level level = alert ? Output::Normal : Output::Trace;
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
        m_output.Message(Output::Trace, "trace name registered: " + trace.GetTraceName().str());
        return CStatus();
    });
    m_system->SetStateSaver([this]() {
        // A folder that is only read keeps what a file system learns from its tape
        // until a run that writes it (a recognition learns it again meanwhile).
        CStatus result;
        if (m_store.IsReadOnly())
            return result;
        for (const auto& tape : m_mounted)
            if (tape->fileSystem && tape->volume->IsRecognised()) {
                CStatus s = SaveFileSystem(*tape);
                if (s.IsFailure())
                    result = s;
            }
        return result;
    });
}

void ServiceHost::HandleEventLog()
{
    // Once a stop is requested, what the file systems log is about reads the stop cut
    // short: the program says once what it did instead.
    qz::SetEventLogSinks(
        [this](const CStatus& status) {
            if (status.IsSuccess() || qz::StopRequested())
                return;
            if (status.IsIgnored())
                m_output.Message(Output::Names, "not this format: " + m_output.Explain(status));
            else
                m_output.Warning(m_output.Explain(status));
        },
        [this](DWORD code, const std::vector<CString>& texts) {
            if (qz::StopRequested())
                return;
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
            m_output.Warning(Utf8(qz::FormatMessageText(code, texts)) + " (" + hex + ")");
        });
}

// The state store of the catalogue folder (opened to write when the command writes).
CStatus ServiceHost::OpenStateStore()
{
    const CStatus status = m_store.Open(m_options.catalogueFolder, m_options.writesCatalogues);
    if (status.IsFailure()) {
        // The damaged database's message names it.
        m_output.Error((status.GetInternalErrorCode() == qz::kCodeStateStoreDamaged
                            ? std::string()
                            : (m_options.writesCatalogues ? "cannot write " : "") + m_options.catalogueFolder +
                                  "/service.db: ") +
                       m_output.Explain(status));
    }
    return status;
}

CStatus ServiceHost::LockCatalogues(int timeoutMs)
{
    m_lockTimeoutMs = timeoutMs;
    const CStatus status = m_folderLock.Acquire(m_options.catalogueFolder, timeoutMs, [this] {
        m_output.Message(Output::Normal, "waiting for another qzservice that is cataloguing into " +
                                             m_options.catalogueFolder + " ...");
    });
    if (status.GetOSStatus() == ERROR_BUSY)
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueInUse,
                                CString(mfc::BytesToWide(m_options.catalogueFolder).c_str()));
    return status;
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

}  // namespace qzhost
