// The shared slots of every file system: sizes and fits, the block-size record, the
// state check, the factory slots, the persisted block size and the completion hook.
#include <cstring>
#include <map>

#include "Allocation.h"
#include "FileTimes.h"
#include "FoundationHarness.h"
#include "qzservice/BlockBuffer.h"

using namespace fdn;

namespace {

// Fixture for the behaviour that the file-system classes share. Each TEST_P runs once per plug-in
// row, builds that row's file system and compares its answers with the row's table, so differences
// between plug-ins are stated in the table and not in the tests. Tests that need a volume and a
// medium take a Rig; the others use a bare CSystem. TestSide gives access to the block size, which
// has to be set before a call that depends on it. Statuses and messages sent to the system are
// read back through a capture.
class Skeleton : public ::testing::TestWithParam<Plugin> {
protected:
    const PluginRow& row() const { return Row(GetParam()); }
};

// The estimate is the size plus a quarter of it, rounded down: 8 gives 8 + 2 = 10, while 3 stays
// 3. The last case passes 32 bits: 0xFFFFFFFF + 0x3FFFFFFF = 0x13FFFFFFE.
TEST(SkeletonSlots, EstimateSizeAddsAQuarter)
{
    CSystem system;
    auto fileSystem = MakeFileSystem(Plugin::Pallock, &system);
    const std::pair<ULONGLONG, ULONGLONG> cases[] = {{0, 0}, {3, 3}, {8, 10}, {0xFFFFFFFFull, 0x13FFFFFFEull}};
    for (const auto& [size, estimate] : cases)
        EXPECT_EQ(fileSystem->EstimateSize(7, 9, size), estimate) << size;
}

// Seconds since 1970 become 100-nanosecond units since 1601: seconds * 10000000 +
// 116444736000000000. Zero is the exception and stays 0 instead of becoming the 1970 offset.
TEST(SkeletonSlots, TimeToFileTime)
{
    EXPECT_EQ(TimeToFileTime(0), 0u);
    EXPECT_EQ(TimeToFileTime(1), 116444736010000000ull);
    EXPECT_EQ(TimeToFileTime(-1), 116444735990000000ull);
    EXPECT_EQ(TimeToFileTime(1700000000), 133444736000000000ull);
    // Times that FILETIME cannot hold do not wrap around.
    EXPECT_EQ(TimeToFileTime(1833029933770), 18446744073700000000ull);
    // One second more than the case above would pass 64 bits, so the result stays at the largest
    // value.
    EXPECT_EQ(TimeToFileTime(1833029933771), ~0ull);
    EXPECT_EQ(TimeToFileTime(INT64_MAX), ~0ull);
    // 1970 lies 11644473600 seconds after 1601, so this is one second after the FILETIME epoch.
    // The next case lies one second before it and gives 0.
    EXPECT_EQ(TimeToFileTime(-11644473599), 10000000ull);
    EXPECT_EQ(TimeToFileTime(-11644473601), 0u);
    EXPECT_EQ(TimeToFileTime(INT64_MIN), 0u);
}

// CheckFragmentFits: start + margin + the size in whole blocks must not pass the
// medium's end block. A start of 0 never fits; the generic TAR plug-in answers true
// without looking.
TEST(SkeletonSlots, CheckFragmentFits)
{
    struct Case {
        Plugin row;
        ULONGLONG start;
        ULONGLONG size;
        DWORD blockSize;
        ULONGLONG endBlock;
        bool fits;
        DWORD logged;  // code of the status logged, or ~0 for none
    };
    // Differs from kOk because a successful size query is logged too, with code 0. kNone means
    // that the log must stay empty.
    constexpr DWORD kNone = ~0u;
    constexpr DWORD kOk = 0;
    // The margin depends on the plug-in: 2 blocks for Mortel, 3 for Brellin and Surrand, none for
    // the two Quistor classes. Sizes round up to whole blocks: 3584 bytes are 7 blocks of 512, and
    // one byte more takes 8, so 10 + 3 + 8 = 21 no longer fits an end of 20. Reaching the end
    // block exactly still fits.
    const Case cases[] = {
        {Plugin::Mortel, 10, 1, 512, 13, true, kOk},            // 10 + 2 + 1 = 13
        {Plugin::Mortel, 10, 1, 512, 12, false, kOk},
        {Plugin::Mortel, 0, 1, 512, 13, false, kNone},          // start 0: the size is not asked for
        {Plugin::Brellin, 10, 3584, 512, 20, true, kOk},        // 10 + 3 + 7 = 20
        {Plugin::Brellin, 10, 3584, 512, 19, false, kOk},
        {Plugin::Brellin, 10, 3585, 512, 20, false, kOk},       // 8 blocks
        {Plugin::Surrand, 10, 3584, 512, 20, true, kOk},        // the same margin
        {Plugin::QuistorAXF, 10, 3584, 512, 17, true, kOk},     // no margin
        {Plugin::QuistorPreAXF, 10, 3584, 512, 16, false, kOk},
        {Plugin::QuistorAXF, 10, 0, 512, 10, true, kOk},        // an empty file takes no block
        {Plugin::Pallock, 0, 1, 512, 0, true, kNone},           // true without looking
        {Plugin::Pallock, 10, 1 << 20, 0, 0, true, kNone},
        {Plugin::Mortel, 10, 1, 0, 1000, false, qz::kCodeUnknownBlockSize},  // no block size yet: no division
        {Plugin::Brellin, 10, 0, 0, 1000, false, qz::kCodeUnknownBlockSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << Row(c.row).label << " start " << c.start << " size " << c.size << " end "
                                        << c.endBlock);
        // A new system and capture per case, so that the log holds only this case's statuses.
        CSystem system;
        Capture capture(system);
        auto fileSystem = MakeFileSystem(c.row, &system);
        TestSide(*fileSystem).BlockSize() = c.blockSize;
        CMedium medium(std::make_shared<FakeDrive>());
        medium.SetEndBlock(c.endBlock);
        CUserFragment fragment(std::string(), CFileName(u"0/file"));
        fragment.m_fileSize = c.size;
        // The start block is taken from the third element; the first two are 0 here.
        const ULONGLONG third[3] = {0, 0, c.start};

        EXPECT_EQ(fileSystem->CheckFragmentFits(&medium, &fragment, third), c.fits);
        const auto logged = capture.Logged();
        if (c.logged == kNone) {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].GetInternalErrorCode(), c.logged);
        }
    }
}

// Rows that do not compare answer false for all three pairs. Those that do use a strict
// comparison, so equal values are not greater.
TEST_P(Skeleton, TheRowsOwnSlots)
{
    CSystem system;
    auto fileSystem = MakeFileSystem(GetParam(), &system);
    const bool compares = row().fs.isGreater;
    EXPECT_EQ(fileSystem->IsGreater(5, 4), compares);
    EXPECT_FALSE(fileSystem->IsGreater(4, 5));
    EXPECT_FALSE(fileSystem->IsGreater(4, 4));

    TestSide(*fileSystem).BlockSize() = 4096;
    // Asked with two different arguments, the slot gives the same stored block size.
    EXPECT_EQ(fileSystem->GetBlockSize(2), 4096u);
    EXPECT_EQ(fileSystem->GetBlockSize(11), 4096u);
}

// Three fields are written: one byte at 8, the block size as a 4-byte word at 12 and a zero word
// at 16. Bytes 9 to 11 between them keep the filler. Comparing the whole buffer also catches a
// write outside these fields.
TEST_P(Skeleton, GetBlockSizeInfoWritesOnlyItsThreeFields)
{
    CSystem system;
    auto fileSystem = MakeFileSystem(GetParam(), &system);
    TestSide(*fileSystem).BlockSize() = 0x00012345;
    BYTE record[32];
    std::memset(record, 0xAA, sizeof record);
    EXPECT_TRUE(fileSystem->GetBlockSizeInfo(nullptr, 0, record).IsEmpty());

    BYTE expected[32];
    std::memset(expected, 0xAA, sizeof expected);
    // A single byte: clearing a whole word here would wipe bytes 9 to 11 and fail the comparison.
    expected[8] = 0;
    const DWORD size = 0x00012345, zero = 0;
    std::memcpy(expected + 12, &size, 4);
    std::memcpy(expected + 16, &zero, 4);
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
}

TEST_P(Skeleton, CheckStateWantsAMediumInStateOne)
{
    CSystem system;
    auto fileSystem = MakeFileSystem(GetParam(), &system);
    CMedium medium(std::make_shared<FakeDrive>());
    // State 1 answers 0. The states on both sides of it give the same error, so the check is for
    // equality and not for a minimum.
    const std::pair<DWORD, DWORD> cases[] = {{1, 0}, {0, 0xC0001B73}, {2, 0xC0001B73}};
    for (const auto& [state, answer] : cases) {
        medium.SetState(state);
        EXPECT_EQ(fileSystem->CheckState(&medium), answer) << state;
    }
}

// Both slots work on the medium passed in: one reads its end block, the other stores the last
// written block on it.
TEST_P(Skeleton, MediumSlots)
{
    Rig rig(GetParam());
    rig.Medium().SetEndBlock(1234);
    EXPECT_EQ(rig.fileSystem->GetMediumEndBlock(&rig.Medium()), 1234u);
    EXPECT_TRUE(rig.fileSystem->MarkLastWrittenBlock(&rig.Medium(), 99).IsSuccess());
    EXPECT_EQ(rig.Medium().GetLastWrittenBlock(), 99u);
}

// The three reporting slots send their message with the base's source and answer
// as the table says.
TEST_P(Skeleton, ReportingSlots)
{
    Rig rig(GetParam());
    // What the capture answers to each message. The first two slots hand it back to their caller;
    // the third sends its message but answers 0 regardless.
    rig.capture.answer = 42;
    EXPECT_EQ(rig.fileSystem->ReportEvent258(7), 42u);
    EXPECT_EQ(rig.fileSystem->ReportEvent259(rig.volume, 8), 42u);
    EXPECT_EQ(rig.fileSystem->ReportEvent25A(), 0u);
    const auto messages = rig.capture.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].number, 0x40080258u);
    EXPECT_EQ(messages[0].value, 7u);
    EXPECT_EQ(messages[1].number, 0x40080259u);
    EXPECT_EQ(messages[1].value, 8u);
    EXPECT_EQ(messages[2].number, 0x4008025Au);
    EXPECT_EQ(messages[2].value, 0u);
}

TEST_P(Skeleton, FactorySlots)
{
    Rig rig(GetParam());
    CArchiveFileSystem& fileSystem = *rig.fileSystem;

    auto op = rig.NewOperation(2);
    ASSERT_NE(op, nullptr);
    // The file system and the volume sit in the operation's resource slots 0 and 1, in that order.
    // The cast gives the base-class address, which is what the slot holds.
    EXPECT_EQ(op->m_pResource[0], static_cast<CResource*>(&fileSystem));
    EXPECT_EQ(op->m_pResource[1], static_cast<CResource*>(rig.volume.get()));
    EXPECT_EQ(op->GetVolume(), rig.volume.get());
    EXPECT_TRUE(op->m_stepStatus.IsEmpty());
    EXPECT_FALSE(op->m_alert || op->m_committed || op->m_restoreTarget);

    // An operation may be made without a volume; its second resource slot is then null.
    std::unique_ptr<CArchiveFileSystemOperation> unbound(
        fileSystem.CreateOperation(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr));
    ASSERT_NE(unbound, nullptr);
    EXPECT_EQ(unbound->m_pResource[1], nullptr);

    // Set before the context is made, because contexts of the BlockSize form are handed the value
    // at creation.
    TestSide(fileSystem).BlockSize() = 2048;
    std::unique_ptr<CGetOperationContext> context(
        fileSystem.CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)));
    ASSERT_NE(context, nullptr);
    auto& test = static_cast<TestContext&>(*context);
    EXPECT_EQ(test.m_form, row().fs.contextForm);
    EXPECT_EQ(test.GetVolume(), rig.volume.get());
    EXPECT_EQ(test.GetMedium(), &rig.Medium());
    // The rows differ in what a context gets besides volume and medium: the file system, its block
    // size, or nothing more.
    switch (row().fs.contextForm) {
    case FileSystemRow::ContextForm::FileSystem:
        EXPECT_EQ(test.m_fileSystem, &fileSystem);
        break;
    case FileSystemRow::ContextForm::BlockSize:
        EXPECT_EQ(test.m_blockSize, 2048u);
        break;
    case FileSystemRow::ContextForm::HandlesOnly:
        break;
    }
    std::unique_ptr<CReplicationContext> replication(fileSystem.CreateReplicationContext());
    EXPECT_NE(dynamic_cast<TestReplication*>(replication.get()), nullptr);

    // Every factory slot answers null when memory runs out, and asks for memory once.
    qzfs::CFailingAllocations fail(4);
    EXPECT_EQ(fileSystem.CreateOperation(CPriority(), CResourceAffinity(), rig.volume, nullptr), nullptr);
    EXPECT_EQ(fileSystem.CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)), nullptr);
    EXPECT_EQ(fileSystem.CreateReplicationContext(), nullptr);
    EXPECT_EQ(TestSide(fileSystem).MakeBlockBuffer(2, &rig.Medium()), nullptr);
    // Four failures for four slots: a slot that allocated twice would use up a later slot's
    // failure, and one that allocated nothing would leave some over.
    EXPECT_EQ(fail.Remaining(), 0);
}

// The sizes 512, 2048 and 10240 differ, so each length shows where it came from. The TAR form has
// a fixed 512-byte record and takes the medium's block length. The other form uses the file
// system's block size as its record and leaves the medium length at 0. Both transfer in the file
// system's block size.
TEST_P(Skeleton, CreateBlockBufferInTheRowsForm)
{
    Rig rig(GetParam());
    TestSide(*rig.fileSystem).BlockSize() = 2048;
    rig.Medium().SetBlockSize(10240);
    std::unique_ptr<CBlockBuffer> buffer(TestSide(*rig.fileSystem).MakeBlockBuffer(7, &rig.Medium()));
    ASSERT_NE(buffer, nullptr);
    if (row().fs.bufferForm == FileSystemRow::BufferForm::Tar) {
        EXPECT_EQ(buffer->GetRecordLength(), 512u);
        EXPECT_EQ(buffer->GetMediumBlockLength(), 10240u);
    } else {
        EXPECT_EQ(buffer->GetRecordLength(), 2048u);
        EXPECT_EQ(buffer->GetMediumBlockLength(), 0u);
    }
    EXPECT_EQ(buffer->GetTransferLength(), 2048u);
}

// A node that keeps what is written and fails where it is told to.
class FakeNode : public CPersistanceEngine::CNode {
public:
    bool HasValue(const CString& name) const override { return dwords.count(Str(name)) || texts.count(Str(name)); }
    // Forwards to the CString overload, so failTexts and the map cover both ways of writing a
    // text.
    CStatus WriteText(CSystem*, const CString& name, const char16_t* value) override
    {
        return WriteText(nullptr, name, CString(value));
    }
    CStatus WriteText(CSystem*, const CString& name, const CString& value) override
    {
        if (failTexts)
            return Fail(0xC0001392);
        texts[Str(name)] = Str(value);
        return CStatus();
    }
    CStatus WriteDword(const CString& name, DWORD value) override
    {
        dwords[Str(name)] = value;
        return CStatus();
    }
    // Succeeds without touching the output, so the base's part of Load cannot fail on this node.
    CStatus ReadText(CSystem*, const CString&, CString&) override { return CStatus(); }
    // A missing name is an error and leaves the value as it was.
    CStatus ReadDword(const CString& name, DWORD& value) override
    {
        auto it = dwords.find(Str(name));
        if (it == dwords.end())
            return Fail(0xC0001396);
        value = it->second;
        return CStatus();
    }

    std::map<std::u16string, DWORD> dwords;
    std::map<std::u16string, std::u16string> texts;
    // Affects texts only. Writes of numbers still succeed, which lets a test tell that such a
    // write was not attempted.
    bool failTexts = false;
};

// Save writes the base's "FileSystem" text first and the "BlockSize" number after it. Loading into
// a second, new object shows that the value comes from the node and not from the object that saved
// it.
TEST_P(Skeleton, SaveAndLoadTheBlockSizeAfterTheBase)
{
    CSystem system;
    auto fileSystem = MakeFileSystem(GetParam(), &system);
    TestSide(*fileSystem).BlockSize() = 65536;
    FakeNode node;
    EXPECT_TRUE(fileSystem->Save(&system, node).IsSuccess());
    EXPECT_EQ(node.dwords[u"BlockSize"], 65536u);
    EXPECT_EQ(node.texts[u"FileSystem"], row().typeName);

    auto loaded = MakeFileSystem(GetParam(), &system);
    EXPECT_TRUE(loaded->Load(&system, node).IsSuccess());
    EXPECT_EQ(TestSide(*loaded).BlockSize(), 65536u);

    // A failed base save stops before the block size.
    FakeNode failing;
    failing.failTexts = true;
    EXPECT_EQ(fileSystem->Save(&system, failing).GetInternalErrorCode(), 0xC0001392u);
    // The node would have accepted a number, so the empty map means that Save returned before the
    // block size.
    EXPECT_TRUE(failing.dwords.empty());

    // The node's answer to the read is the answer.
    FakeNode empty;
    EXPECT_EQ(loaded->Load(&system, empty).GetInternalErrorCode(), 0xC0001396u);
}

// The completion hook.

class FakeTarget : public CFragmentFile {
public:
    // These slots do nothing; ReportStatus is the one the tests look at.
    void Open(CStatus&, bool, DWORD, DWORD) override {}
    void SetSize(CStatus&, ULONGLONG) override {}
    void SetModificationTime(CStatus&, ULONGLONG) override {}
    // Records the call, then replaces the caller's status with a code of its own. That code
    // differs from the ones the tests pass in, so the log shows whose status it holds.
    void ReportStatus(CStatus& status, DWORD osStatus, DWORD reserved, void* context, void* extra,
                      bool starting) override
    {
        reports.push_back({osStatus, reserved, context, extra, starting});
        status = Fail(0xC0001398);  // what the target answers is logged
    }
    CStatus WriteAt(ULONGLONG, const BYTE*, std::size_t) override { return CStatus(); }

    struct Report {
        DWORD osStatus;
        DWORD reserved;
        void* context;
        void* extra;
        bool starting;
    };
    std::vector<Report> reports;
};

// For opcode 2 the hook answers true and stores the given status in the operation, replacing what
// was there. The alert flag decides whether the status is also logged, and a logged success counts
// as well. The stored code equals the given one in every case.
TEST_P(Skeleton, OperationCompletedKeepsRecogniseStatuses)
{
    Rig rig(GetParam());
    struct Case {
        bool alert;
        DWORD before;  // the kept status's code (0: empty)
        DWORD given;
        bool logged;
        DWORD after;
    };
    const Case cases[] = {
        {false, 0, 0, false, 0},
        {true, 0, 0, true, 0},
        {false, 0, 0xC00007E2, false, 0xC00007E2},
        {true, 0, 0xC0001394, true, 0xC0001394},
        {false, 0xC0001394, 0, false, 0},  // a successful step replaces a kept failure
        {true, 0xC00007E2, 0xC0001798, true, 0xC0001798},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alert " << c.alert << " before " << std::hex << c.before << " given "
                                        << c.given);
        // The rig is shared by all cases, so earlier log entries have to be dropped first.
        rig.capture.Clear();
        auto op = rig.NewOperation(2);
        op->m_alert = c.alert;
        op->m_stepStatus = Fail(c.before);
        const CStatus given = Fail(c.given);
        EXPECT_TRUE(rig.fileSystem->OperationCompleted(op.get(), given));
        EXPECT_EQ(op->m_stepStatus.IsEmpty(), c.after == 0);
        EXPECT_EQ(op->m_stepStatus.GetInternalErrorCode(), c.after);
        const auto logged = rig.capture.Logged();
        ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            // Compares the error objects and not just their codes: the log received the very
            // status that was given.
            EXPECT_EQ(logged[0].GetError(), given.GetError());
        }
    }
}

// For opcode 7 the hook answers false and leaves the step status alone. If the restore-target flag
// is set, the target in the operation's block buffer is told the outcome as an operating-system
// code: success, end of file for 0xC00007E2, or a device error for the other failure. Without the
// flag the target hears nothing.
TEST_P(Skeleton, OperationCompletedFinishesTheRestoreTarget)
{
    Rig rig(GetParam());
    struct Case {
        bool restoreTarget;
        DWORD code;
        DWORD osStatus;  // what the target is told
    };
    const Case cases[] = {
        {true, 0, ERROR_SUCCESS},
        {true, 0xC00007E2, ERROR_HANDLE_EOF},
        {true, 0xC0001394, ERROR_IO_DEVICE},
        {false, 0xC0001394, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.restoreTarget << " code " << std::hex << c.code);
        rig.capture.Clear();
        auto* target = new FakeTarget;
        auto op = rig.NewOperation(7);
        auto* buffer = new CBlockBuffer(&rig.system, 512, 0, 512, nullptr);
        // The hook finds the target through the operation's buffer, so the target has to be
        // appended before the hook runs.
        ASSERT_TRUE(buffer->Append(target, &rig.Medium(), false).IsSuccess());
        op->SetBlockBuffer(buffer);
        op->m_restoreTarget = c.restoreTarget;
        // Differs from every code passed in, so any overwriting of the step status would show.
        op->m_stepStatus = Fail(0xC0001797);

        EXPECT_FALSE(rig.fileSystem->OperationCompleted(op.get(), Fail(c.code)));
        EXPECT_EQ(op->m_stepStatus.GetInternalErrorCode(), 0xC0001797u);  // not kept
        const auto logged = rig.capture.Logged();
        if (c.restoreTarget) {
            ASSERT_EQ(target->reports.size(), 1u);
            EXPECT_EQ(target->reports[0].osStatus, c.osStatus);
            EXPECT_EQ(target->reports[0].reserved, 0u);
            EXPECT_EQ(target->reports[0].context, nullptr);
            EXPECT_EQ(target->reports[0].extra, nullptr);
            EXPECT_FALSE(target->reports[0].starting);
            ASSERT_EQ(logged.size(), 1u);
            // The log holds the target's own answer and not the step's code, even when the step
            // succeeded.
            EXPECT_EQ(logged[0].GetInternalErrorCode(), 0xC0001398u);
        } else {
            EXPECT_TRUE(target->reports.empty());
            EXPECT_TRUE(logged.empty());
        }
        // The operation goes first, since its buffer was given the target; the test lets go of the
        // target after that.
        op.reset();
        target->Release();
    }
}

// For opcode 11 the row's table decides: some rows keep the status always, some only while the
// operation is resynchronising, and the rest not at all. The hook's answer and the stored status
// have to agree on this.
TEST_P(Skeleton, OperationCompletedForAnalysisAndOtherOpcodes)
{
    Rig rig(GetParam());
    const FileSystemRow::KeepAnalyse keep = row().fs.keepAnalyse;
    for (const bool resynchronising : {false, true}) {
        auto op = rig.NewOperation(11);
        op->m_resynchronising = resynchronising;
        // Opcode 2 logs when this flag is set, so setting it here makes the empty log below mean
        // something.
        op->m_alert = true;
        const CStatus given = Fail(0xC0001394);
        const bool kept = keep == FileSystemRow::KeepAnalyse::Always ||
                          (keep == FileSystemRow::KeepAnalyse::AsOperationSays && resynchronising);
        EXPECT_EQ(rig.fileSystem->OperationCompleted(op.get(), given), kept) << resynchronising;
        // A kept status is the given error object itself; otherwise the step status has no error.
        EXPECT_EQ(op->m_stepStatus.GetError(), kept ? given.GetError() : nullptr) << resynchronising;
    }
    EXPECT_TRUE(rig.capture.Logged().empty());  // analysis statuses are kept without logging

    // Opcodes other than 2, 7 and 11. All three flags are set to show that none of them matters
    // here: the hook answers false, stores nothing and logs nothing.
    for (const DWORD opcode : {1u, 3u, 8u, 10u, 12u, 20u, 22u}) {
        auto op = rig.NewOperation(opcode);
        op->m_alert = true;
        op->m_restoreTarget = true;
        op->m_resynchronising = true;
        EXPECT_FALSE(rig.fileSystem->OperationCompleted(op.get(), Fail(0xC0001394))) << opcode;
        EXPECT_TRUE(op->m_stepStatus.IsEmpty()) << opcode;
    }
    EXPECT_TRUE(rig.capture.Logged().empty());
}

// Runs each TEST_P above for every row of kPlugins, so a plug-in added to that table is covered
// without changes here.
INSTANTIATE_TEST_SUITE_P(Rows, Skeleton, ::testing::ValuesIn(kPlugins), RowName);

}  // namespace
