// The analysis walk: object after object, positioned past each object's data or
// spacing over it, every object entered under its name with its metadata block; a
// tape whose objects are not where the layout puts them stops the walk.

#include <gtest/gtest.h>

#include <cstring>

#include "DivaRig.h"

namespace {

using divatape::Bytes;
using divatape::Metadata;
using divatape::Tape;
using divatest::Entered;
using divatest::Rig;
using divatest::TextsOf;

const std::vector<Entered> kFixtureEntries = {
    {u"0/clip/take1", 2, 0x80001},
    {u"0/empty", 8, 0},
    {u"0/notes.txt", 12, 10},
};

// The label's identity slot of replica 0.
std::string Slot(CVolume& volume)
{
    BYTE header[2096] = {};
    EXPECT_EQ(volume.GetCatalogue().GetUserHeader(header, sizeof header), 0u);
    return std::string(reinterpret_cast<const char*>(header + 88), 48);
}

TEST(DivaWalk, TheFixtureWithTheSpacingFlagClearAndSet)
{
    struct Case {
        bool spacingFlag;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        // Clear: positioned at each object's first trailing filemark, over two marks.
        {false, {"read 0", "space 1x1", "read 2", "space 6x2", "read 8", "space 10x2", "read 12", "space 15x2"}},
        // Set: from the block after the metadata block, over three marks.
        {true, {"read 0", "space 1x1", "read 2", "space 3x3", "read 8", "space 9x3", "read 12", "space 13x3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spacingFlag ? "spacing flag set" : "spacing flag clear");
        Rig rig(divatape::FixtureTape());
        bool recognised = false;
        ASSERT_TRUE(rig.Recognise(&recognised).IsSuccess());
        ASSERT_TRUE(recognised);
        rig.drive->ClearSteps();
        ASSERT_TRUE(rig.Analyse(c.spacingFlag).IsSuccess());
        EXPECT_EQ(rig.entered, kFixtureEntries);
        EXPECT_EQ(rig.drive->Steps(), c.steps);
        // Three objects and the step that finds the end.
        auto& context = static_cast<CDivaGetOperationContext&>(*rig.context);
        EXPECT_TRUE(context.IsAtEnd());
        EXPECT_EQ(context.m_position, 17u);
        EXPECT_EQ(context.GetBytesDone(), 17u * 0x80000);
        EXPECT_EQ(Slot(*rig.volume), std::string("TAPE0001") + std::string(40, '\0'));
    }
}

TEST(DivaWalk, ObjectsOutOfPlace)
{
    const std::vector<BYTE> clip = divatape::Contents(0x80001, 1);
    // The first object claims two data records and holds one: the second object's
    // metadata block stands a block early.
    Tape shortObject;
    shortObject.Label("TAPE0001")
        .Record(Metadata::Of("clip", clip.size(), "take1").Block())
        .Mark()
        .Record(Bytes(clip.begin(), clip.begin() + 0x80000))
        .Mark()
        .Mark()
        .Object(Metadata::Of("next", 0), {})
        .Object(Metadata::Of("last", 0), {});
    struct Case {
        bool spacingFlag;
        std::vector<std::u16string> texts;
    };
    const Case cases[] = {
        {false, {u"524289", u"clip/take1", u"2", u"8", u"9"}},
        {true, {u"524289", u"clip/take1", u"2", u"8", u"7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spacingFlag ? "spacing flag set" : "spacing flag clear");
        Rig rig(shortObject);
        const CStatus status = rig.Catalogue(c.spacingFlag);
        EXPECT_EQ(CodeOf(status), diva::kCodeObjectMisplaced);
        EXPECT_EQ(TextsOf(status), c.texts);
        EXPECT_EQ(rig.entered.size(), 1u);
    }
}

// Walks that do not begin with a recognition (the block size comes from Load).
class DivaWalkAfterLoad : public ::testing::Test {
protected:
    static void Prepare(Rig& rig)
    {
        rig.fileSystem->m_blockSize = diva::kDataBlockSize;
        rig.Medium().SetPhysicalBlockSize(0).NotPropagated();
        ULONGLONG end = 0;
        ASSERT_TRUE(rig.Medium().Drive().FindLastWrittenBlock(end).IsSuccess());
        rig.Medium().SetEndBlock(end);
        rig.drive->ClearSteps();
    }
};

TEST_F(DivaWalkAfterLoad, ALabelAndNoObjectWithoutACatalogue)
{
    Rig rig(Tape().Label("TAPE0001"));
    Prepare(rig);
    ASSERT_TRUE(rig.AnalyseStep().IsSuccess());
    EXPECT_TRUE(rig.context->IsAtEnd());
    EXPECT_TRUE(rig.entered.empty());
    EXPECT_EQ(rig.drive->Steps(), (std::vector<std::string>{"read 0", "space 1x1"}));
}

TEST_F(DivaWalkAfterLoad, TheLabelOrTheFirstObjectOutOfPlace)
{
    struct Case {
        const char* what;
        Tape tape;
    };
    Case cases[] = {
        {"a label of 49 bytes", Tape().Label(std::string(49, 'L')).Object(Metadata::Of("clip", 0), {})},
        {"no filemark after the label",
         Tape().Record(divatape::Text("TAPE0001")).Object(Metadata::Of("clip", 0), {}).Object(Metadata::Of("b", 0), {})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.tape);
        Prepare(rig);
        const CStatus status = rig.AnalyseStep();
        EXPECT_EQ(CodeOf(status), diva::kCodeNotDiva);
        EXPECT_TRUE(rig.entered.empty());
    }
}

// A metadata block that cannot be read leaves no size or name of the object before
// it behind, and the walk does not go on past it: the next step answers the same
// failure without moving.
TEST(DivaWalk, AnUnreadableMetadataBlockStopsTheWalkWithItsOwnCause)
{
    Tape tape;
    tape.Label("TAPE0001")
        .Object(Metadata::Of("clip", 10), divatape::Contents(10, 1))
        .Object(Metadata().Name("broken").Size(0).End(), {})
        .Object(Metadata::Of("after", 0), {});
    Rig rig(tape);
    const CStatus first = rig.Catalogue();
    EXPECT_EQ(CodeOf(first), diva::kCodeNoMarker);
    auto& context = static_cast<CDivaGetOperationContext&>(*rig.context);
    EXPECT_EQ(context.m_size, 0u);
    EXPECT_TRUE(context.m_name.IsEmpty());
    EXPECT_EQ(rig.entered.size(), 1u);

    rig.drive->ClearSteps();
    const CStatus again = rig.AnalyseStep();
    EXPECT_EQ(CodeOf(again), diva::kCodeNoMarker);
    EXPECT_TRUE(rig.drive->Steps().empty());
    EXPECT_EQ(rig.entered.size(), 1u);
}

// A replica index of 16 or more has no identity slot: nothing is read or written.
TEST(DivaWalk, AReplicaWithoutASlotWritesNoLabel)
{
    Rig rig(divatape::FixtureTape());
    ASSERT_TRUE(rig.Catalogue().IsSuccess());
    CFileListInternal& list = rig.volume->GetCatalogue();
    BYTE before[2096] = {};
    ASSERT_EQ(list.GetUserHeader(before, sizeof before), 0u);

    std::unique_ptr<CGetOperationContext> context(
        rig.fileSystem->CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)));
    auto op = rig.NewOperation(qz::kOpcodeAnalyse);
    op->SetReplicaIndex(16);
    op->Context = context.get();
    op->Catalogue = &list;
    auto* buffer = new CBlockBuffer(&rig.system, 0x80000, 0, 0x80000, nullptr);
    op->SetBlockBuffer(buffer);
    ASSERT_TRUE(buffer->AppendMemory(0x80000, nullptr).IsSuccess());
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(buffer->GetData(data, length).IsSuccess());
    std::memcpy(data, "OTHERTAPE", 9);
    op->m_bytesRead = 9;
    op->SetState(2);  // the label has been read
    EXPECT_TRUE(rig.fileSystem->AnalyseVolume(op.get()).IsSuccess());

    BYTE after[2096] = {};
    ASSERT_EQ(list.GetUserHeader(after, sizeof after), 0u);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
}

}  // namespace
