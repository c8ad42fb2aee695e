// The rules by which the service runs a file system's operations: steps run after the
// handler returns, their out values arrive at completion, a failed step that the file
// system does not keep ends the operation, and no operation ends while a step is
// pending. A handler may wait for a step itself. Two tapes mounted at once are read
// side by side, and a drive is used by one step at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "FileSystemBase.h"
#include "HandlerFrames.h"
#include "mfc/Exceptions.h"
#include "OperationBase.h"
#include "qzservice/OperationRunner.h"
#include "TapeTestImages.h"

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
        static const FileSystemRow row{.mainUnit = "Scripted", .enabled = FileSystemRow::Enabled::One, .fitMargin = 0, .isGreater = false, .keepAnalyse = FileSystemRow::KeepAnalyse::Never, .contextForm = FileSystemRow::ContextForm::FileSystem, .bufferForm = FileSystemRow::BufferForm::Block};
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

// The tape most tests read: 3 records of 1024 bytes, a mark, 1 record, a mark.
constexpr char kTape[] = "D1024x3 M D1024 M EOM";

class OperationRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { m_system.SetCatalogueFolder(m_folder.Path("catalogues")); }

    // A SIMH image of the layout (as WriteSimh reads it) mounted in variable-block mode.
    CSet<CVolume, 1>::pointer Mount(const std::string& name, const std::string& layout = kTape)
    {
        const std::string path = m_folder.Path(name);
        WriteSimh(path, layout);
        return MountDrive(OpenSimh(path));
    }
    CSet<CVolume, 1>::pointer MountDrive(std::shared_ptr<CTapeDrive> drive)
    {
        auto volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&m_system, std::move(drive)));
        volume->GetReplica(0)->SetPhysicalBlockSize(0).NotPropagated();
        return volume;
    }

    std::unique_ptr<CScriptedOperation> NewOp(CScriptedFileSystem& fs, CSet<CVolume, 1>::pointer volume, DWORD opcode)
    {
        std::unique_ptr<CScriptedOperation> op(
            static_cast<CScriptedOperation*>(fs.CreateOperation(CPriority(), CResourceAffinity(), volume, nullptr)));
        op->Opcode = opcode;
        return op;
    }

    CTempFolder m_folder;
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
    buffer.Append(memory, sizeof memory, nullptr).NotPropagated();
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
             o.GotoState(1).NotPropagated();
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
        r->buffer.Append(r->memory, sizeof r->memory, nullptr).NotPropagated();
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
                EXPECT_EQ(self->memory[0], RecordData(0, 1)[0]);
                o.NextState(second->ReadBlocksOperation(&o, 1024, 0, 1, 4, 0, 0, &self->buffer, 0, false, false,
                                                        nullptr, nullptr),
                            2);
                return CStatus();
            default:
                EXPECT_EQ(self->memory[0], RecordData(4, 1)[0]);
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

// A step that nobody started is performed by AwaitCompletion on the caller's thread;
// one that has ended answers its status at once without running again.
TEST_F(OperationRunnerTest, AwaitCompletionPerformsAStepOnceAndAnswersItsStatus)
{
    auto volume = Mount("a.tap");
    CMedium& medium = *volume->GetReplica(0);

    ULONGLONG reached = 0;
    COperationStatus space = volume->SpaceMarksOperation(nullptr, 0, 1, 0, 1, &reached);
    EXPECT_FALSE(space.State()->IsStarted());
    EXPECT_TRUE(space.AwaitCompletion(0, nullptr).IsSuccess());
    EXPECT_EQ(reached, 4u);
    reached = 0;
    EXPECT_TRUE(space.AwaitCompletion(0, nullptr).IsSuccess());
    EXPECT_EQ(reached, 0u);  // not performed a second time

    CBlockBuffer buffer(&m_system, 1024, 0, 1024, nullptr);
    BYTE memory[1024] = {};
    ASSERT_TRUE(buffer.Append(memory, sizeof memory, nullptr).IsSuccess());
    ULONGLONG bytesRead = 99;
    COperationStatus atMark =
        volume->ReadBlocksOperation(nullptr, 1024, 0, 1, 3, 0, 0, &buffer, 0, false, false, nullptr, &bytesRead);
    EXPECT_EQ(atMark.AwaitCompletion(0, nullptr).GetInternalErrorCode(), qz::kCodeTapeMark);
    EXPECT_EQ(bytesRead, 0u);
    EXPECT_EQ(medium.GetAtMark(), 1);
    EXPECT_EQ(atMark.AwaitCompletion(0, nullptr).GetInternalErrorCode(), qz::kCodeTapeMark);

    // A step that could not start (no such replica) has its status from the outset.
    COperationStatus refused = volume->ReadMarkOperation(nullptr, 1, 1, 0);
    EXPECT_EQ(refused.AwaitCompletion(0, nullptr).GetInternalErrorCode(), qz::kCodeNoMedium);
}

// A handler that waits for its step sees the out values before it returns; handed on to
// NextState afterwards, the step's status still reaches OperationCompleted, and a step
// awaited without being handed on stays the handler's own.
TEST_F(OperationRunnerTest, HandlerThatAwaitsItsStepReadsTheOutValuesAndHandsTheStatusOn)
{
    auto volume = Mount("a.tap");
    CScriptedFileSystem fs(&m_system);
    fs.SetVolume(volume);
    auto op = NewOp(fs, volume, 2);  // recognise: the step status is kept
    CBlockBuffer buffer(&m_system, 1024, 0, 1024, nullptr);
    BYTE memory[1024] = {};
    ASSERT_TRUE(buffer.Append(memory, sizeof memory, nullptr).IsSuccess());
    ULONGLONG bytesRead = 0;
    fs.m_script = [&](CScriptedOperation& o) -> CStatus {
        switch (o.GetState()) {
        case 0: {
            COperationStatus read =
                volume->ReadBlocksOperation(&o, 1024, 0, 1, 0, 0, 0, &buffer, 0, false, false, nullptr, &bytesRead);
            EXPECT_TRUE(read.AwaitCompletion(0, nullptr).IsSuccess());
            EXPECT_EQ(bytesRead, 1024u);
            EXPECT_EQ(std::vector<BYTE>(memory, memory + 1024), RecordData(0, 1024));
            o.NextState(read, 1);
            return CStatus();
        }
        case 1: {
            EXPECT_TRUE(o.m_stepStatus.IsSuccess());
            // Waited for and dropped, as a reader that needs a block at once does.
            COperationStatus mark = volume->ReadMarkOperation(&o, 0, 1, 3);
            EXPECT_TRUE(mark.AwaitCompletion(0, nullptr).IsSuccess());
            EXPECT_EQ(volume->GetReplica(0)->GetAtMark(), 1);
            COperationStatus read =
                volume->ReadBlocksOperation(&o, 1024, 0, 1, 3, 0, 0, &buffer, 0, false, false, nullptr, nullptr);
            EXPECT_EQ(read.AwaitCompletion(0, nullptr).GetInternalErrorCode(), qz::kCodeTapeMark);
            o.NextState(read, 2);
            return CStatus();
        }
        default:
            EXPECT_EQ(o.m_stepStatus.GetInternalErrorCode(), qz::kCodeTapeMark);
            o.Complete(CStatus(), 0, nullptr);
            return CStatus();
        }
    };
    EXPECT_TRUE(qz::RunOperation(fs, *op).IsSuccess());
    EXPECT_EQ(op->m_entries, (std::vector<DWORD>{0, 1, 2}));
}

// ReadMarkOperation: the medium's at-mark byte tells whether the position holds a tape
// mark; a position past the recorded data and a damaged record fail with the drive's
// codes and clear the byte.
TEST_F(OperationRunnerTest, ReadMarkTellsTapeMarksFromDataRecords)
{
    struct Case {
        const char* layout;
        DWORD physical;  // 0: variable-block mode, else the block size that positions count in
        ULONGLONG position;
        DWORD code;
        BYTE atMark;
    } cases[] = {
        {kTape, 0, 0, 0, 0},
        {kTape, 0, 3, 0, 1},
        {kTape, 0, 4, 0, 0},
        {kTape, 0, 5, 0, 1},
        {kTape, 0, 6, qz::kCodeEndOfData, 0},
        {kTape, 1024, 6, 0, 1},  // positions count 512-byte units: the mark spans 6 and 7
        {kTape, 1024, 7, 0, 1},
        {kTape, 1024, 8, 0, 0},
        {kTape, 1024, 12, qz::kCodeEndOfData, 0},
        {"D512x2", 0, 2, 0, 1},  // no mark written: one is implied after the last record
        {"D512x2", 0, 3, qz::kCodeEndOfData, 0},
        {"D512 M B512 M", 0, 1, 0, 1},
        {"D512 M B512 M", 0, 2, qz::kCodeMediumError, 0},
    };
    int image = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.layout << " P=" << c.physical << " at " << c.position);
        auto volume = Mount("mark" + std::to_string(image++) + ".tap", c.layout);
        CMedium& medium = *volume->GetReplica(0);
        medium.SetPhysicalBlockSize(c.physical).NotPropagated();
        medium.SetAtMark(1 - c.atMark);  // the step must write the byte either way
        CScriptedFileSystem fs(&m_system);
        fs.SetVolume(volume);
        auto op = NewOp(fs, volume, 2);
        fs.m_script = [&](CScriptedOperation& o) -> CStatus {
            if (o.GetState() == 0) {
                o.NextState(volume->ReadMarkOperation(&o, 0, 1, c.position), 1);
                return CStatus();
            }
            EXPECT_EQ(o.m_stepStatus.GetInternalErrorCode(), c.code);
            EXPECT_EQ(medium.GetAtMark(), c.atMark);
            o.Complete(CStatus(), 0, nullptr);
            return CStatus();
        };
        EXPECT_TRUE(qz::RunOperation(fs, *op).IsSuccess());
        EXPECT_EQ(op->m_entries, (std::vector<DWORD>{0, 1}));
    }
}

// What a read into a destination delivers, and where: a restore target of a size or
// a stream that wants a range of the file.
class CCollectingTarget : public CFragmentFile {
public:
    explicit CCollectingTarget(ULONGLONG size) : m_size(size) {}
    void Open(CStatus& status, bool, DWORD, DWORD) override { status.Reset(); }
    void SetSize(CStatus& status, ULONGLONG) override { status.Reset(); }
    void SetModificationTime(CStatus& status, ULONGLONG) override { status.Reset(); }
    void ReportStatus(CStatus& status, DWORD, DWORD, void*, void*, bool) override { status.Reset(); }
    CStatus WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count) override
    {
        if (bytes.size() < offset + count)
            bytes.resize(offset + count);
        std::copy(data, data + count, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return CStatus();
    }
    ULONGLONG GetExpectedSize() const override { return m_size; }
    std::vector<BYTE> bytes;

private:
    ULONGLONG m_size;
};

class CCollectingStream : public CStream {
public:
    CCollectingStream(ULONGLONG from, ULONGLONG to) : m_from(from), m_to(to) {}
    CStatus WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i)
            if (offset + i >= m_from && offset + i < m_to)
                bytes.push_back(data[i]);
        return CStatus();
    }
    ULONGLONG GetWantedEnd() const override { return m_to; }
    std::vector<BYTE> bytes;

private:
    ULONGLONG m_from, m_to;
};

// In variable-block mode a read into a target or a stream goes on record after record
// as the destination asks, each record at most the buffer's record length; a read
// into memory takes one record.
TEST_F(OperationRunnerTest, VariableBlockReadsIntoADestinationGoOnRecordAfterRecord)
{
    auto concat = [](std::vector<std::pair<ULONGLONG, std::size_t>> records) {
        std::vector<BYTE> bytes;
        for (const auto& [record, length] : records) {
            const std::vector<BYTE> data = RecordData(record, length);
            bytes.insert(bytes.end(), data.begin(), data.end());
        }
        return bytes;
    };
    auto slice = [](const std::vector<BYTE>& bytes, std::size_t from, std::size_t to) {
        return std::vector<BYTE>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
    };
    struct Case {
        const char* what;
        const char* layout;
        ULONGLONG start;
        ULONGLONG size;      // the target's size; 0: a stream
        ULONGLONG from, to;  // the stream's range, from file offset `from` on
        DWORD code;
        BYTE atMark;
        std::vector<BYTE> bytes;
    };
    const Case cases[] = {
        {"full records and a short last one", "D1024x2 D100 M", 0, 2148, 0, 0, 0, 0,
         concat({{0, 1024}, {1, 1024}, {2, 100}})},
        {"a short record is data: the read goes on", "D1024 D100 D1024 M", 0, 2148, 0, 0, 0, 0,
         concat({{0, 1024}, {1, 100}, {2, 1024}})},
        {"a short record, then the mark before the target is whole", "D1024 D100 M D1024", 0, 3000, 0, 0, 0, 1,
         concat({{0, 1024}, {1, 100}})},
        {"a tape mark after some data ends it", "D1024x2 M D1024", 0, 3000, 0, 0, 0, 1,
         concat({{0, 1024}, {1, 1024}})},
        {"a tape mark first", "D1024 M D1024", 1, 1024, 0, 0, qz::kCodeTapeMark, 1, {}},
        {"a record longer than the record length", "D2048 M", 0, 2048, 0, 0, qz::kCodeBadBlockLength, 0, {}},
        {"a last record longer than the target wants", "D1024 D100 M", 0, 1034, 0, 0, qz::kCodeBadBlockLength, 0,
         concat({{0, 1024}})},
        {"a stream keeps its part of whole records", "D1024x2 D100 M", 1, 0, 1024 + 1000, 1024 + 1030, 0, 0,
         slice(concat({{1, 1024}, {2, 100}}), 1000, 1030)},
    };
    int image = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto volume = Mount("dest" + std::to_string(image++) + ".tap", c.layout);
        CBlockBuffer buffer(&m_system, 1024, 0, 1024, nullptr);
        CCollectingTarget target(c.size);
        CCollectingStream stream(c.from, c.to);
        ULONGLONG fileOffset = 0;
        if (c.size != 0) {
            ASSERT_TRUE(buffer.Append(&target, nullptr, false).IsSuccess());
        } else {
            ASSERT_TRUE(buffer.Append(&stream).IsSuccess());
            fileOffset = c.from / 1024 * 1024;
        }
        ULONGLONG bytesRead = 0;
        COperationStatus read = volume->ReadBlocksOperation(nullptr, 0, 0, 1, c.start, fileOffset, 0, &buffer, 0, false,
                                                            false, nullptr, &bytesRead);
        EXPECT_EQ(read.AwaitCompletion(0, nullptr).GetInternalErrorCode(), c.code);
        EXPECT_EQ(volume->GetReplica(0)->GetAtMark(), c.atMark);
        EXPECT_EQ(c.size != 0 ? target.bytes : stream.bytes, c.bytes);
        buffer.Clear();
    }

    // Memory takes one record, whatever it could hold.
    auto volume = Mount("memory.tap", "D1024x2 M");
    CBlockBuffer buffer(&m_system, 1024, 0, 2048, nullptr);
    ASSERT_TRUE(buffer.AppendMemory(2048, nullptr).IsSuccess());
    ULONGLONG bytesRead = 0;
    COperationStatus read =
        volume->ReadBlocksOperation(nullptr, 2048, 0, 1, 0, 0, 0, &buffer, 0, false, false, nullptr, &bytesRead);
    EXPECT_TRUE(read.AwaitCompletion(0, nullptr).IsSuccess());
    EXPECT_EQ(bytesRead, 1024u);
}

// A drive that tells how many of its reads ever ran at once.
class COverlapCountingDrive : public CForwardingTapeDrive {
public:
    using CForwardingTapeDrive::CForwardingTapeDrive;
    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override
    {
        const int inside = ++m_inside;
        int most = m_most.load();
        while (inside > most && !m_most.compare_exchange_weak(most, inside)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const CStatus status = CForwardingTapeDrive::Read(position, count, sink, delivered);
        --m_inside;
        return status;
    }

    int MostAtOnce() const { return m_most.load(); }

private:
    std::atomic<int> m_inside{0};
    std::atomic<int> m_most{0};
};

// Operations on several threads may share a volume: its drive serves their steps one
// at a time, and each read brings its own record.
TEST_F(OperationRunnerTest, OperationsSharingAVolumeUseItsDriveOneStepAtATime)
{
    WriteSimh(m_folder.Path("shared.tap"), kTape);
    auto drive = std::make_shared<COverlapCountingDrive>(OpenSimh(m_folder.Path("shared.tap")));
    auto volume = MountDrive(drive);

    constexpr int kThreads = 4;
    constexpr DWORD kReads = 25;
    struct Reader {
        CScriptedFileSystem fs;
        CBlockBuffer buffer;
        BYTE memory[1024] = {};
        std::unique_ptr<CScriptedOperation> op;
        CStatus result;
        Reader(CSystem* system) : fs(system), buffer(system, 1024, 0, 1024, nullptr) {}
    };
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kThreads; ++i) {
        auto r = std::make_unique<Reader>(&m_system);
        r->fs.SetVolume(volume);
        ASSERT_TRUE(r->buffer.Append(r->memory, sizeof r->memory, nullptr).IsSuccess());
        r->op = NewOp(r->fs, volume, 11);
        Reader* self = r.get();
        r->fs.m_script = [self, &volume](CScriptedOperation& o) -> CStatus {
            const DWORD state = o.GetState();
            if (state > 0) {
                const ULONGLONG record = (state - 1) % 3;
                EXPECT_EQ(std::vector<BYTE>(self->memory, self->memory + 1024), RecordData(record, 1024));
            }
            if (state == kReads) {
                o.Complete(CStatus(), 0, nullptr);
                return CStatus();
            }
            o.NextState(volume->ReadBlocksOperation(&o, 1024, 0, 1, state % 3, 0, 0, &self->buffer, 0, false, false,
                                                    nullptr, nullptr),
                        state + 1);
            return CStatus();
        };
        readers.push_back(std::move(r));
    }
    std::vector<std::thread> threads;
    for (auto& r : readers)
        threads.emplace_back([&r] { r->result = qz::RunOperation(r->fs, *r->op); });
    for (auto& t : threads)
        t.join();
    for (auto& r : readers) {
        EXPECT_TRUE(r->result.IsSuccess());
        EXPECT_EQ(r->op->m_entries.size(), kReads + 1);
    }
    EXPECT_EQ(drive->MostAtOnce(), 1);
}

}  // namespace
