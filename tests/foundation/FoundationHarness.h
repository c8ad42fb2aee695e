// Test doubles for the plug-in foundation: the scripted tape drive of tests/support, a
// capture of what reaches the message sink and the event log, and one small file
// system per plug-in row over CFileSystemBase.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AXFFileSystem.h"
#include "ActiveCircleFileSystem.h"
#include "DivaFileSystem.h"
#include "FakeDrive.h"
#include "FileSystemBase.h"
#include "GenericTarFileSystem.h"
#include "HandlerFrames.h"
#include "OperationBase.h"
#include "RawTapeFileSystem.h"
#include "Registration.h"
#include "qzservice/EventLogSink.h"
#include "qzservice/Volume.h"

namespace fdn {

using qztest::Fail;
using qztest::FakeDrive;

inline std::u16string Str(const CString& s)
{
    return std::u16string(s.GetString());
}

// What reaches the system's message sink and the event log while it lives.
class Capture {
public:
    struct Message {
        DWORD number;
        ULONGLONG value;
        std::u16string text;  // for the messages that carry a text
    };

    explicit Capture(CSystem& system)
    {
        system.SetMessageHandler([this](const CMessageSource&, DWORD number, ULONGLONG value) -> DWORD {
            Message m{number, value, {}};
            if (number == 0x0008025C || number == 0x00080261 || number == 0x00080268)
                m.text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(value));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(std::move(m));
            return answer;
        });
        qz::SetEventLogSinks(
            [this](const CStatus& status) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_logged.push_back(status);
            },
            nullptr);
    }
    ~Capture() { qz::SetEventLogSinks(nullptr, nullptr); }

    std::vector<Message> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<CStatus> Logged()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logged;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
        m_logged.clear();
    }

    DWORD answer = 0;  // what the sink answers

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::vector<CStatus> m_logged;
};

// The plug-in rows: what each plug-in class passes into the foundation.
enum class Plugin { Pallock, QuistorAXF, QuistorPreAXF, Brellin, Surrand, Mortel };
inline constexpr Plugin kPlugins[] = {Plugin::Pallock, Plugin::QuistorAXF, Plugin::QuistorPreAXF,
                                      Plugin::Brellin, Plugin::Surrand,    Plugin::Mortel};

// The trace names' objects: Quistor's two classes share one, each legacy plug-in has
// its own.
enum class Trace { GenericTAR, AXF, LegacyBrellin, LegacySurrand, LegacyMortel };

// What a plug-in passes into the foundation, with the names it registers.
struct PluginRow {
    const char* label;
    FileSystemRow fs;
    RecogniserRow recogniser;
    const char16_t* typeName;
    const char16_t* displayName;
    Trace trace;
    bool alertInState0;   // the recogniser sets its alert flag as it finds the medium
    DWORD neighbourCode;  // a code next to the plug-in's own that is not one of them
};

using TraceObject = CTraceName<struct TestTraceTag>::Name;

// In the order of Trace.
inline TraceObject* Traces()
{
    static TraceObject traces[] = {TraceObject("GenericTAR"), TraceObject("AXF"), TraceObject("LegacyFS"),
                                   TraceObject("LegacyFS"), TraceObject("LegacyFS")};
    return traces;
}

inline const PluginRow& Row(Plugin plugin)
{
    // In the order of Plugin.
    static const PluginRow rows[std::size(kPlugins)] = {
        {"Pallock",
         CGenericTarFileSystem::Row(),
         CGenericTarFileSystem::Recogniser(),
         CGenericTarFileSystem::TypeName().GetString(),
         CGenericTarFileSystem::DisplayName().GetString(),
         Trace::GenericTAR,
         true,
         0xC0003779},
        {"QuistorAXF",
         CAXFFileSystem::Row(),
         CAXFFileSystem::Recogniser(),
         CISO12034FileSystem::TypeName().GetString(),
         CISO12034FileSystem::DisplayName().GetString(),
         Trace::AXF,
         true,
         0xC00037DD},
        {"QuistorPreAXF",
         CAXFFileSystem::Row(),
         CAXFFileSystem::Recogniser(),
         CPreAXFFileSystem::TypeName().GetString(),
         CPreAXFFileSystem::DisplayName().GetString(),
         Trace::AXF,
         true,
         0xC00037DD},
        {"Brellin",
         CRawTapeFileSystem::Row(),
         CRawTapeFileSystem::Recogniser(),
         CRawTapeFileSystem::TypeName().GetString(),
         CRawTapeFileSystem::DisplayName().GetString(),
         Trace::LegacyBrellin,
         true,
         0xC0003716},
        {"Surrand",
         CActiveCircleFileSystem::Row(),
         CActiveCircleFileSystem::Recogniser(),
         CActiveCircleFileSystem::TypeName().GetString(),
         CActiveCircleFileSystem::DisplayName().GetString(),
         Trace::LegacySurrand,
         true,
         0xC00036B2},
        {"Mortel",
         CDivaFileSystem::Row(),
         CDivaFileSystem::Recogniser(),
         CDivaFileSystem::TypeName().GetString(),
         CDivaFileSystem::DisplayName().GetString(),
         Trace::LegacyMortel,
         false,
         0xC000384A},
    };
    return rows[static_cast<int>(plugin)];
}

inline std::string RowName(const ::testing::TestParamInfo<Plugin>& info)
{
    return Row(info.param).label;
}

// A plug-in operation: the shared members plus a resynchronising flag.
class TestOperation : public CFileSystemOperationBase {
public:
    using CFileSystemOperationBase::CFileSystemOperationBase;
    bool KeepsStepStatus() const { return m_resynchronising; }
    bool m_resynchronising = false;
};

// A walk context that tells which of the three forms built it.
class TestContext : public CWalkContextBase {
public:
    TestContext(CArchiveFileSystem* fileSystem, CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_form(FileSystemRow::ContextForm::FileSystem),
          m_fileSystem(fileSystem)
    {
    }
    TestContext(DWORD blockSize, CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_form(FileSystemRow::ContextForm::BlockSize),
          m_blockSize(blockSize)
    {
    }
    TestContext(CSet<CVolume, 1>::pointer volume, CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_form(FileSystemRow::ContextForm::HandlesOnly)
    {
    }
    ULONGLONG GetBytesDone() const override { return 0; }
    ULONGLONG GetBytesTotal() const override { return 0; }

    FileSystemRow::ContextForm m_form;
    CArchiveFileSystem* m_fileSystem = nullptr;
    DWORD m_blockSize = 0;
};

class TestReplication : public CReplicationContextBase {};

// What the tests reach of a file system beyond the service's interface.
class ITestFileSystem {
public:
    virtual ~ITestFileSystem() = default;
    virtual CBlockBuffer* MakeBlockBuffer(DWORD opcode, CMedium* medium) = 0;
    virtual std::atomic<DWORD>& BlockSize() = 0;
};

// Makes the next file-system construction throw once (after the base is built).
inline bool g_throwOnConstruct = false;

// The file system of a plug-in's row. Its recogniser is a short one in the common frame:
// state 0 finds the medium and asks for the block size, state 1 reads block 0,
// state 2 commits and asks for the last written block, state 3 updates the volume.
template <Plugin P>
class TestFS : public CFileSystemBase<TestFS<P>>, public ITestFileSystem {
    using Base = CFileSystemBase<TestFS<P>>;

public:
    using Operation = TestOperation;
    using Context = TestContext;
    using Replication = TestReplication;

    static const FileSystemRow& Row() { return fdn::Row(P).fs; }
    static TraceObject& TraceName() { return Traces()[static_cast<int>(fdn::Row(P).trace)]; }
    static const CString& TypeName()
    {
        static const CString name(fdn::Row(P).typeName);
        return name;
    }
    static const CString& DisplayName()
    {
        static const CString name(fdn::Row(P).displayName);
        return name;
    }

    explicit TestFS(CSystem* system) : Base(system, &TraceName())
    {
        if (g_throwOnConstruct) {
            g_throwOnConstruct = false;
            throw std::runtime_error("construction fails");
        }
    }

    CStatus GetOperationSpace(CMedium*, CArchiveFileSystemOperation*, ULONGLONG&, ULONGLONG&, bool&) override
    {
        return CStatus();
    }
    CStatus RecogniseVolume(CArchiveFileSystemOperation* base) override
    {
        auto& op = static_cast<TestOperation&>(*base);
        RecogniserOutcome outcome = RecogniserOutcome::Continue;
        const CStatus answer = Recognise(op, outcome);
        return EndRecognition(*this, op, answer, outcome, fdn::Row(P).recogniser);
    }
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override { return this->Refuse(op); }
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override { return this->Refuse(op); }
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override { return this->Refuse(op); }

    CBlockBuffer* MakeBlockBuffer(DWORD opcode, CMedium* medium) override
    {
        return this->CreateBlockBuffer(opcode, medium);
    }
    std::atomic<DWORD>& BlockSize() override { return this->m_blockSize; }

private:
    CStatus Recognise(TestOperation& op, RecogniserOutcome& outcome)
    {
        const DWORD replica = op.GetReplicaIndex();
        CVolume* volume = op.GetVolume();
        CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(replica) : CSet<CMedium, 1>::pointer();
        switch (op.GetState()) {
        case 0: {
            this->SetRecognised(replica, false);
            if (!medium) {
                CString text;
                text.Format(u"%d", replica);
                return CErrorGenFileSystem(CSourceSite{"TestOps", __LINE__}, qz::kCodeNoMedium, this->GetVolumeID(),
                                           text);
            }
            medium->DeallocationLock(&op);
            op.m_alert = fdn::Row(P).alertInState0;
            op.NextState(volume->GetBlockSizeOperation(&op, replica, 1), 1);
            return CStatus();
        }
        case 1:
            if (op.m_stepStatus.IsFailure())
                return CStatus();
            op.m_alert = false;
            op.NextState(volume->ReadBlocksOperation(&op, 512, replica, 1, 0, 0, 0, nullptr, 0, false, false, nullptr,
                                                     nullptr),
                         2);
            return CStatus();
        case 2:
            if (op.m_stepStatus.IsFailure())
                return CStatus();
            op.m_committed = true;
            this->SetRecognised(0, true);
            op.m_alert = true;
            op.NextState(volume->FindLastWrittenBlockOperation(&op, replica, 1), 3);
            return CStatus();
        case 3:
            if (op.m_stepStatus.IsFailure())
                return CStatus();
            outcome = RecogniserOutcome::Recognised;
            return volume->ConditionallyUpdateState(CVolume::CState::Recognised, false);
        default:
            return this->UnexpectedState(&op, __LINE__);
        }
    }
};

// A file system of a row, made through its registry entry's path (not registered).
inline std::unique_ptr<CArchiveFileSystem> MakeFileSystem(Plugin plugin, CSystem* system)
{
    switch (plugin) {
    case Plugin::Pallock:
        return std::make_unique<TestFS<Plugin::Pallock>>(system);
    case Plugin::QuistorAXF:
        return std::make_unique<TestFS<Plugin::QuistorAXF>>(system);
    case Plugin::QuistorPreAXF:
        return std::make_unique<TestFS<Plugin::QuistorPreAXF>>(system);
    case Plugin::Brellin:
        return std::make_unique<TestFS<Plugin::Brellin>>(system);
    case Plugin::Surrand:
        return std::make_unique<TestFS<Plugin::Surrand>>(system);
    case Plugin::Mortel:
        break;
    }
    return std::make_unique<TestFS<Plugin::Mortel>>(system);
}

inline ITestFileSystem& TestSide(CArchiveFileSystem& fileSystem)
{
    return dynamic_cast<ITestFileSystem&>(fileSystem);
}

// A system, a mounted volume over a fake drive and a file system of one row.
class Rig {
public:
    explicit Rig(Plugin plugin, std::shared_ptr<FakeDrive> drive = std::make_shared<FakeDrive>())
        : drive(std::move(drive)), capture(system)
    {
        volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&system, this->drive));
        volume->SetID(CVolumeID(CVolumeSetID(CSystemID(), 9), 77));
        fileSystem = MakeFileSystem(plugin, &system);
        fileSystem->SetVolume(volume);
    }

    CMedium& Medium() { return *volume->GetReplica(0); }

    // A new operation of the file system with an opcode.
    std::unique_ptr<TestOperation> NewOperation(DWORD opcode, DWORD replica = 0)
    {
        auto* op = fileSystem->CreateOperation(CPriority(), CResourceAffinity(), volume, nullptr);
        auto* test = static_cast<TestOperation*>(op);
        test->Opcode = opcode;
        test->SetReplicaIndex(replica);
        return std::unique_ptr<TestOperation>(test);
    }

    std::shared_ptr<FakeDrive> drive;
    CSystem system;
    Capture capture;
    CSet<CVolume, 1>::pointer volume;
    std::unique_ptr<CArchiveFileSystem> fileSystem;
};

}  // namespace fdn
