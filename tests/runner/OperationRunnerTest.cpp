// The rules by which the service runs a file system's operations: steps run after the
// handler returns, their out values arrive at completion, a failed step that the file
// system does not keep ends the operation, and no operation ends while a step is
// pending. Two tapes mounted at once each have their own drive.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "FileSystemBase.h"
#include "HandlerFrames.h"
#include "mfc/Exceptions.h"
#include "OperationBase.h"
#include "qztape/SimhImageWriter.h"
#include "qztape/TapeImage.h"
#include "qzservice/OperationRunner.h"

namespace {

class CScriptedFileSystem;

class CScriptedOperation : public CFileSystemOperationBase {
public:
    using CFileSystemOperationBase::CFileSystemOperationBase;
    ULONGLONG m_position = 0;
    std::vector<DWORD> m_entries;  // the states the handler was entered in
};

class CScriptedContext : public CWalkContextBase {
public:
    CScriptedContext(CScriptedFileSystem*, CSet<CVolume, 1>::pointer v, CSet<CMedium, 1>::pointer m)
        : CWalkContextBase(std::move(v), std::move(m))
    {
    }
    ULONGLONG GetBytesDone() const override { return 0; }
    ULONGLONG GetBytesTotal() const override { return 0; }
};

CTraceName<CScriptedFileSystem>::Name g_trace("Scripted");

// A file system whose analyse and recognise handlers run a script given by the test.
class CScriptedFileSystem : public CFileSystemBase<CScriptedFileSystem> {
public:
    using Operation = CScriptedOperation;
    using Context = CScriptedContext;
    using Replication = CReplicationContextBase;
    using Script = std::function<CStatus(CScriptedOperation&)>;

    static const FileSystemRow& Row()
    {
        static const FileSystemRow row{"Scripted", FileSystemRow::Enabled::One, 0, false,
                                       FileSystemRow::KeepAnalyse::Never, FileSystemRow::ContextForm::FileSystem,
                                       FileSystemRow::BufferForm::Block};
        return row;
    }
    static CTraceName<CScriptedFileSystem>::Name& TraceName() { return g_trace; }
    static const CString& TypeName()
    {
        static const CString name(u"Scripted");
        return name;
    }
    static const CString& DisplayName() { return TypeName(); }

    explicit CScriptedFileSystem(CSystem* system) : CFileSystemBase(system, &g_trace) {}

    CStatus GetOperationSpace(CMedium*, CArchiveFileSystemOperation*, ULONGLONG&, ULONGLONG&, bool&) override
    {
        return CStatus();
    }
    CStatus RecogniseVolume(CArchiveFileSystemOperation* op) override { return Run(op); }
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override { return Run(op); }
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override { return Run(op); }
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override { return Run(op); }

    Script m_script;

private:
    CStatus Run(CArchiveFileSystemOperation* base)
    {
        auto& op = static_cast<CScriptedOperation&>(*base);
        op.m_entries.push_back(op.GetState());
        return m_script(op);
    }
};

class OperationRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = std::filesystem::temp_directory_path() / ("qz-runner-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        m_system.SetCatalogueFolder(m_folder.string());
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // A SIMH image: 3 records of 1024 bytes, a mark, 1 record, a mark.
    CSet<CVolume, 1>::pointer Mount(const std::string& name)
    {
        const std::string path = (m_folder / name).string();
        CSimhImageWriter writer;
        EXPECT_TRUE(writer.Create(path));
        std::vector<BYTE> record(1024, 0x5A);
        for (int i = 0; i < 3; ++i)
            writer.WriteRecord(record.data(), record.size());
        writer.WriteTapeMark();
        writer.WriteRecord(record.data(), record.size());
        writer.WriteTapeMark();
        writer.WriteEndOfMedium();
        writer.Close();
        CStatus status;
        auto drive = OpenTapeImage(path, TapeImageKind::Simh, 0, status);
        EXPECT_TRUE(status.IsSuccess());
        return CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&m_system, drive));
    }

    std::unique_ptr<CScriptedOperation> NewOp(CScriptedFileSystem& fs, CSet<CVolume, 1>::pointer volume, DWORD opcode)
    {
        std::unique_ptr<CScriptedOperation> op(
            static_cast<CScriptedOperation*>(fs.CreateOperation(CPriority(), CResourceAffinity(), volume, nullptr)));
        op->Opcode = opcode;
        return op;
    }

    std::filesystem::path m_folder;
    CSystem m_system;
};

TEST_F(OperationRunnerTest, StepRunsAfterTheHandlerAndWritesItsOutValueAtCompletion)
{
    auto volume = Mount("a.tap");
    CScriptedFileSystem fs(&m_system);
    fs.SetVolume(volume);
    auto op = NewOp(fs, volume, 11);
    fs.m_script = [&](CScriptedOperation& o) -> CStatus {
        if (o.GetState() == 0) {
            o.m_position = 0;
            o.NextState(volume->SpaceMarksOperation(&o, 0, 1, 0, 1, &o.m_position), 1);
            // Nothing has run yet: the out value is untouched until completion.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(o.m_position, 0u);
            return CStatus();
        }
        EXPECT_EQ(o.m_position, 4u);  // just past the first tape mark (variable-length records)
        o.Complete(CStatus(), 0, nullptr);
        return CStatus();
    };
    volume->GetReplica(0)->SetPhysicalBlockSize(0);
    EXPECT_TRUE(qz::RunOperation(fs, *op).IsSuccess());
    EXPECT_EQ(op->m_entries, (std::vector<DWORD>{0, 1}));
}

TEST_F(OperationRunnerTest, FailedStepNotKeptEndsTheOperationWithoutReentry)
{
    auto volume = Mount("a.tap");
    CScriptedFileSystem fs(&m_system);
    fs.SetVolume(volume);
    auto op = NewOp(fs, volume, 11);  // analyse: this file system keeps no analyse statuses
    CBlockBuffer buffer(&m_system, 1024, 0, 1024, nullptr);
    BYTE memory[1024];
    buffer.Append(memory, sizeof memory, nullptr);
    fs.m_script = [&](CScriptedOperation& o) -> CStatus {
        if (o.GetState() == 0) {
            // Position 3 holds the tape mark: the read fails.
            o.NextState(volume->ReadBlocksOperation(&o, 1024, 0, 1, 3, 0, 0, &buffer, 0, false, false, nullptr, nullptr),
                        1);
            return CStatus();
        }
        ADD_FAILURE() << "entered again after a failed step";
        return CStatus();
    };
    volume->GetReplica(0)->SetPhysicalBlockSize(0);
    const CStatus result = qz::RunOperation(fs, *op);
    EXPECT_EQ(result.GetInternalErrorCode(), qz::kCodeTapeMark);
    EXPECT_EQ(op->m_entries, (std::vector<DWORD>{0}));
}

TEST_F(OperationRunnerTest, KeptFailedStepReachesTheNextState)
{
    auto volume = Mount("a.tap");
    CScriptedFileSystem fs(&m_system);
    fs.SetVolume(volume);
    auto op = NewOp(fs, volume, 2);  // recognise: the step status is kept
    CBlockBuffer buffer(&m_system, 1024, 0, 1024, nullptr);
    fs.m_script = [&](CScriptedOperation& o) -> CStatus {
        if (o.GetState() == 0) {
            o.NextState(volume->ReadBlocksOperation(&o, 1024, 0, 1, 99, 0, 0, &buffer, 0, false, false, nullptr, nullptr),
                        1);
            return CStatus();
        }
        EXPECT_EQ(o.m_stepStatus.GetInternalErrorCode(), qz::kCodeEndOfData);
        o.Complete(CStatus(), 0, nullptr);
        return CStatus();
    };
    volume->GetReplica(0)->SetPhysicalBlockSize(0);
    EXPECT_TRUE(qz::RunOperation(fs, *op).IsSuccess());
    EXPECT_EQ(op->m_entries, (std::vector<DWORD>{0, 1}));
}

TEST_F(OperationRunnerTest, FailureAnsweredAfterStartingAStepWaitsForTheStep)
{
    auto volume = Mount("a.tap");
    CScriptedFileSystem fs(&m_system);
    fs.SetVolume(volume);
    auto op = NewOp(fs, volume, 11);
    ULONGLONG reached = 0;
    fs.m_script = [&](CScriptedOperation& o) -> CStatus {
        o.NextState(volume->SpaceMarksOperation(&o, 0, 1, 0, 1, &reached), 1);
        return CErrorGenMessage(CSourceSite{"test", __LINE__}, 0xC0003778);
    };
    volume->GetReplica(0)->SetPhysicalBlockSize(0);
    const CStatus result = qz::RunOperation(fs, *op);
    EXPECT_EQ(result.GetInternalErrorCode(), 0xC0003778u);
    EXPECT_EQ(reached, 4u);  // the step ran to its end before the operation ended
}

TEST_F(OperationRunnerTest, HandlerEndingsWithoutProgressAndExceptionsAreFailures)
{
    auto volume = Mount("a.tap");
    CScriptedFileSystem fs(&m_system);
    fs.SetVolume(volume);
    struct Case {
        const char* name;
        CScriptedFileSystem::Script script;
        DWORD code;
    } cases[] = {
        {"stalls", [](CScriptedOperation&) { return CStatus(); }, qz::kCodeHandlerStalled},
        {"throws an error number", [](CScriptedOperation&) -> CStatus { throw DWORD(ERROR_FILE_CORRUPT); },
         qz::kCodeOsError},
        {"throws an OLE exception", [](CScriptedOperation&) -> CStatus { AfxThrowOleException(E_INVALIDARG); },
         qz::kCodeHResult},
        {"goes on after a failure", [](CScriptedOperation& o) -> CStatus {
             o.GotoState(1);
             return CErrorGenMessage(CSourceSite{"test", __LINE__}, 0xC000377E);
         },
         0xC000377E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto op = NewOp(fs, volume, 11);
        fs.m_script = c.script;
        EXPECT_EQ(qz::RunOperation(fs, *op).GetInternalErrorCode(), c.code);
    }
}

TEST_F(OperationRunnerTest, TwoTapesMountedAtOnceReadOnTheirOwnDrives)
{
    auto first = Mount("a.tap");
    auto second = Mount("b.tap");
    first->GetReplica(0)->SetPhysicalBlockSize(0);
    second->GetReplica(0)->SetPhysicalBlockSize(0);

    // Each operation reads a record of the first tape, then one of the second.
    struct Reader {
        CScriptedFileSystem fs;
        CBlockBuffer buffer;
        BYTE memory[1024] = {};
        std::unique_ptr<CScriptedOperation> op;
        CStatus result;
        Reader(CSystem* system) : fs(system), buffer(system, 1024, 0, 1024, nullptr) {}
    };
    auto makeReader = [&]() {
        auto r = std::make_unique<Reader>(&m_system);
        r->fs.SetVolume(first);
        r->buffer.Append(r->memory, sizeof r->memory, nullptr);
        r->op = NewOp(r->fs, first, 11);
        Reader* self = r.get();
        r->fs.m_script = [self, &first, &second](CScriptedOperation& o) -> CStatus {
            switch (o.GetState()) {
            case 0:
                o.NextState(first->ReadBlocksOperation(&o, 1024, 0, 1, 0, 0, 0, &self->buffer, 0, false, false,
                                                       nullptr, nullptr),
                            1);
                return CStatus();
            case 1:
                EXPECT_EQ(self->memory[0], 0x5A);
                self->memory[0] = 0;
                o.NextState(second->ReadBlocksOperation(&o, 1024, 0, 1, 4, 0, 0, &self->buffer, 0, false, false,
                                                        nullptr, nullptr),
                            2);
                return CStatus();
            default:
                EXPECT_EQ(self->memory[0], 0x5A);
                o.Complete(CStatus(), 0, nullptr);
                return CStatus();
            }
        };
        return r;
    };
    auto a = makeReader();
    auto b = makeReader();
    std::thread t([&] { b->result = qz::RunOperation(b->fs, *b->op); });
    a->result = qz::RunOperation(a->fs, *a->op);
    t.join();
    EXPECT_TRUE(a->result.IsSuccess());
    EXPECT_TRUE(b->result.IsSuccess());
    EXPECT_EQ(a->op->m_entries, (std::vector<DWORD>{0, 1, 2}));
}

}  // namespace
