// The analysis walk over generated tapes, step by step: the items it hands out, the
// catalogue it fills, and what it does with damaged and continued objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "AXFTapeWriter.h"
#include "CatExtent.h"
#include "InProcessBench.h"
#include "PallockTestSupport.h"
#include "VolumeIdentity.h"

using namespace axftest;
using pallocktest::TempDir;

namespace {

constexpr ULONGLONG kB = 65536;
constexpr DWORD kRegion = 20;
constexpr DWORD kFile = 4;

// The catalogue's archive records as "name size @start" and extents as "name +count @start".
std::vector<std::string> Catalogue(qzhost::MountedTape& tape)
{
    std::vector<std::string> out;
    CFileListInternal& list = tape.volume->GetCatalogue();
    for (auto it = list.begin(1); it != list.end(1); ++it) {
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        const std::string name = Narrow(item.GetItemName());
        if (item.GetObjectType(false) == 0)
            out.push_back(name + " @" + std::to_string(item.GetStartBlock()));
        else if (item.GetObjectType(false) == CCatExtent::kType)
            out.push_back(name + " +" + std::to_string(static_cast<const CCatExtent&>(item).GetBlockCount()) + " @" +
                          std::to_string(item.GetStartBlock()));
    }
    return out;
}

// A damaged object (x of two blocks and y of one at 6 and 9) and the object after
// it (z), whose header stands at block 12.
TapePlan DamagedThenNext(const std::function<void(ObjectSpec&)>& damage)
{
    TapePlan plan;
    ObjectSpec damaged, next;
    damaged.files = {FileSpec("x", Pattern(70000, 3)), FileSpec("y", ToBytes("y"))};
    damage(damaged);
    next.files = {FileSpec("z", ToBytes("z"))};
    plan.objects = {damaged, next};
    return plan;
}

class QuistorAnalysis : public ::testing::Test {
protected:
    qzhost::MountedTape* Mount(const TapePlan& plan)
    {
        const std::string image = m_dir.Path("t" + std::to_string(m_count++) + ".tap");
        m_layout = WriteTape(image, plan);
        return m_bench.Mount(image);
    }

    TempDir m_dir;
    Bench m_bench{m_dir.Path("catalogues")};
    TapeLayout m_layout;
    int m_count = 0;
};

TEST_F(QuistorAnalysis, HandsOutHeaderRegionFilesInBlockOrderThenFooterRegion)
{
    TapePlan plan;
    ObjectSpec object;
    object.files = {FileSpec("b", Pattern(100000, 1)), FileSpec("a", {})};
    plan.objects = {object, object};
    qzhost::MountedTape* tape = Mount(plan);
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    ASSERT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);

    // Object 1 at block 4: header 1 block + 1, "b" at 6 (2 blocks + 1), "a" at 9
    // (0 + 1): the footer at H + 2 + 3 + 1 = 10; object 2 follows at 11.
    ASSERT_EQ(m_layout.objectHeaders, (std::vector<std::size_t>{4, 11}));
    const std::vector<WalkItem> expected = {
        {kRegion, "", 4, 2 * kB},    {kFile, "0/b", 6, 100000},  {kFile, "0/a", 9, 0},   {kRegion, "", 10, kB},
        {kRegion, "", 11, 2 * kB},   {kFile, "0/b", 13, 100000}, {kFile, "0/a", 16, 0},  {kRegion, "", 17, kB},
    };
    EXPECT_EQ(walk.items, expected);
    EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{"0/a @9", "0/a @16", "0/b @6", "0/b @13"}));
}

TEST_F(QuistorAnalysis, KeepsTheIdentityInTheReplicasSlot)
{
    TapePlan plan;
    plan.objects = {ObjectSpec{}};
    plan.objects[0].files = {FileSpec("a", ToBytes("a"))};
    qzhost::MountedTape* tape = Mount(plan);
    ASSERT_NE(tape, nullptr);
    ASSERT_TRUE(m_bench.Analyse(*tape).result.IsSuccess());
    EXPECT_EQ(m_bench.Service().Identity(*tape), plan.uuid);

    // The analysers' slot of replica 3 is bytes 472 to 519; a slot that begins with
    // the identity is left as it is.
    CFileListInternal& list = tape->volume->GetCatalogue();
    const auto* id = reinterpret_cast<const BYTE*>(plan.uuid.data());
    ASSERT_TRUE(identity::WriteSlot(list, 3, id, plan.uuid.size(), true, CSourceSite{"Test", 1}).IsSuccess());
    BYTE header[2096] = {};
    ASSERT_EQ(list.GetUserHeader(header, sizeof header), 0u);
    EXPECT_EQ(std::memcmp(header + 472, plan.uuid.data(), plan.uuid.size()), 0);
    header[472 + plan.uuid.size()] = 'X';
    ASSERT_EQ(list.SetUserHeader(header, sizeof header), 0u);
    ASSERT_TRUE(identity::WriteSlot(list, 3, id, plan.uuid.size(), true, CSourceSite{"Test", 2}).IsSuccess());
    ASSERT_EQ(list.GetUserHeader(header, sizeof header), 0u);
    EXPECT_EQ(header[472 + plan.uuid.size()], 'X');
}

TEST_F(QuistorAnalysis, AFooterSizeThatDiffersIsLoggedAndUsed)
{
    TapePlan plan;
    ObjectSpec object;
    object.files = {FileSpec("a", Pattern(1000, 1)), FileSpec("b", Pattern(10, 2))};
    object.footerSizeDelta = -100;
    plan.objects = {object};
    qzhost::MountedTape* tape = Mount(plan);
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    ASSERT_TRUE(walk.result.IsSuccess());
    EXPECT_TRUE(walk.Logged(0x800037E3));
    EXPECT_NE(std::find(walk.items.begin(), walk.items.end(), WalkItem{kFile, "0/a", 6, 900}), walk.items.end());
}

struct DamageRow {
    const char* label;
    std::function<void(ObjectSpec&)> damage;
    DWORD logged;
    const char* block;  // the message's third value: where the walk stood
};

// A damaged object: the walk searches for the next object header and enters the
// damaged object's files with one extent each up to it; the next object is read as
// usual. The message names the header's block and the block where the footer was
// expected (11), or the header's that could not be read.
TEST_F(QuistorAnalysis, RecoversTheFilesOfADamagedObject)
{
    const DamageRow rows[] = {
        {"no footer", [](ObjectSpec& o) { o.dropFooter = true; }, 0xC00037E5, "11"},
        {"files in another order", [](ObjectSpec& o) { o.reorderFooter = true; }, 0xC00037E4, "11"},
        {"a footer that places a file outside the data", [](ObjectSpec& o) { o.footerPositionDelta = 40; },
         0xC00037E4, "11"},
        {"a header framed in other blocks", [](ObjectSpec& o) { o.headerBlockSize = 32768; }, 0xC00037E9, "4"},
    };
    for (const DamageRow& row : rows) {
        SCOPED_TRACE(row.label);
        qzhost::MountedTape* tape = Mount(DamagedThenNext(row.damage));
        ASSERT_NE(tape, nullptr);
        const Walk walk = m_bench.Analyse(*tape);
        ASSERT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);
        const auto message = std::find_if(walk.messages.begin(), walk.messages.end(),
                                          [&](const LoggedMessage& m) { return m.code == row.logged; });
        ASSERT_NE(message, walk.messages.end());
        EXPECT_EQ(message->texts, (std::vector<std::string>{message->texts[0], "4", row.block}));
        // Object 2's header at 4 + 2 + 3 + 2 + 1 = 12: the damaged files' extents run
        // from 6 (after the header) to it.
        ASSERT_EQ(m_layout.objectHeaders[1], 12u);
        EXPECT_EQ(Catalogue(*tape),
                  (std::vector<std::string>{"0/x @6", "0/x +6 @6", "0/y @9", "0/y +6 @6", "0/z @14"}));
        EXPECT_NE(std::find(walk.items.begin(), walk.items.end(), WalkItem{kRegion, "", 4, 8 * kB}), walk.items.end());
    }
}

// A header framed in no blocks, or in blocks longer than any record of the tape,
// cannot be read: its object is damaged with no files known, and the walk goes on
// to the next object, whose file reads back.
TEST_F(QuistorAnalysis, AHeaderFramedInBlocksItCannotBeReadInIsADamagedObject)
{
    for (ULONGLONG blockSize : {ULONGLONG{0}, 2 * kB}) {
        SCOPED_TRACE(blockSize);
        qzhost::MountedTape* tape = Mount(DamagedThenNext([&](ObjectSpec& o) { o.headerBlockSize = blockSize; }));
        ASSERT_NE(tape, nullptr);
        const Walk walk = m_bench.Analyse(*tape);
        ASSERT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);
        EXPECT_TRUE(walk.Logged(0xC00037E9));
        // The damaged object is one region up to the next header; z follows that
        // header's two blocks.
        const ULONGLONG next = m_layout.objectHeaders[1];
        EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{"0/z @" + std::to_string(next + 2)}));
        EXPECT_NE(std::find(walk.items.begin(), walk.items.end(), WalkItem{kRegion, "", 4, (next - 4) * kB}),
                  walk.items.end());
        CStatus status;
        EXPECT_EQ(m_bench.Service().ReadPart(*tape, "z", 0, 10, status), ToBytes("z"));
        EXPECT_TRUE(status.IsSuccess()) << qzhost::Output::Describe(status);
    }
}

// A damaged object with nothing to enter reports its region once; the item of the
// step before is not handed out again.
TEST_F(QuistorAnalysis, ADamagedObjectWithoutFilesIsOneRegion)
{
    TapePlan plan;
    ObjectSpec first, empty, last;
    first.files = {FileSpec("a", ToBytes("a"))};
    empty.dropFooter = true;
    last.files = {FileSpec("z", ToBytes("z"))};
    plan.objects = {first, empty, last};
    qzhost::MountedTape* tape = Mount(plan);
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    ASSERT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);
    // Object 2 at 9 (header 2 blocks, footer 1), object 3 at 12.
    ASSERT_EQ(m_layout.objectHeaders, (std::vector<std::size_t>{4, 9, 12}));
    EXPECT_EQ(std::count(walk.items.begin(), walk.items.end(), WalkItem{kRegion, "", 9, 3 * kB}), 1);
    EXPECT_EQ(std::count_if(walk.items.begin(), walk.items.end(), [](const WalkItem& i) { return i.opcode == kFile; }),
              2);
    EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{"0/a @6", "0/z @14"}));
}

// Of a damaged object, a file is entered only where the tape bears out the place and
// size that the header gives it: its file footer right after its data names it with
// that size. A wrong size leaves out that file alone (0x800037EB), never the intact
// files beside it. Where no file footer can be read, the files around it must agree
// with it; a wrong size then leaves its neighbour out too, as either could be wrong.
TEST_F(QuistorAnalysis, RecoveryEntersEveryFileTheTapeBearsOut)
{
    const std::vector<std::string> both = {"0/x @6", "0/x +6 @6", "0/y @9", "0/y +6 @6", "0/z @14"};
    const std::vector<std::string> onlyY = {"0/y @9", "0/y +6 @6", "0/z @14"};
    const std::vector<std::string> onlyX = {"0/x @6", "0/x +6 @6", "0/z @14"};
    constexpr ULONGLONG k1000Bytes = ~0ULL - 68999;  // x's 70,000 bytes said to be 1,000
    const struct {
        const char* label;
        bool objectFooter;
        bool fileFooters;
        std::size_t wrongFile;  // whose size the header gives wrong by sizeDelta
        ULONGLONG sizeDelta;
        std::vector<std::string> catalogue;
        std::vector<std::string> notEntered;
    } rows[] = {
        {"x too large, no object footer", false, true, 0, 200000, onlyY, {"x"}},
        {"x too large, the object footer not where the header puts it", true, true, 0, 200000, onlyY, {"x"}},
        {"x too small", false, true, 0, k1000Bytes, onlyY, {"x"}},
        {"y, the last file, too large", false, true, 1, 70000, onlyX, {"y"}},
        {"a consistent header", false, true, 0, 0, both, {}},
        {"no file footers, a consistent header", false, false, 0, 0, both, {}},
        {"no file footers, x too large", false, false, 0, 200000, {"0/z @14"}, {"x", "y"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        qzhost::MountedTape* tape = Mount(DamagedThenNext([&](ObjectSpec& o) {
            o.dropFooter = !row.objectFooter;
            o.headerSizeFile = row.wrongFile;
            o.headerSizeDelta = row.sizeDelta;
            for (FileSpec& f : o.files)
                f.footer = row.fileFooters ? FooterForm::Written : FooterForm::Zeros;
        }));
        ASSERT_NE(tape, nullptr);
        const Walk walk = m_bench.Analyse(*tape);
        ASSERT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);
        EXPECT_EQ(Catalogue(*tape), row.catalogue);
        std::vector<std::string> notEntered;
        for (const LoggedMessage& m : walk.messages)
            if (m.code == 0x800037EB)
                notEntered.push_back(m.texts.at(1));
        EXPECT_EQ(notEntered, row.notEntered);
    }
}

// The search for the next object stops at a failure of the drive rather than
// reading on to the end of the tape.
TEST_F(QuistorAnalysis, RecoveryStopsAtADamagedRecord)
{
    const TapeLayout layout = BuildTape(DamagedThenNext([](ObjectSpec& o) { o.dropFooter = true; }));
    const std::string image = m_dir.Path("bad.tap");
    WriteSimh(image, layout.records, {7});  // x's second block
    qzhost::MountedTape* tape = m_bench.Mount(image);
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    EXPECT_EQ(walk.result.GetInternalErrorCode(), qz::kCodeMediumError);
    EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{}));
}

TEST_F(QuistorAnalysis, AnIdentityTheCatalogueCannotKeepStopsTheWalk)
{
    for (const std::string& uuid : {std::string(49, 'u'), std::string()}) {
        TapePlan plan;
        plan.uuid = uuid;
        plan.objects = {ObjectSpec{}};
        const std::string image = m_dir.Path("id" + std::to_string(uuid.size()) + ".tap");
        WriteTape(image, plan);
        const Walk walk = m_bench.AnalyseUnrecognised(image, u"AXF", 65536);
        EXPECT_EQ(walk.result.GetInternalErrorCode(), 0xC00037DCu) << uuid.size();
    }
}

TEST_F(QuistorAnalysis, SizesPastWhatABlockNumberHoldsAreTakenAsPastTheEnd)
{
    // A header whose one-byte file claims the largest 64-bit size.
    TapePlan plan;
    ObjectSpec object;
    object.files = {FileSpec("a", ToBytes("a"))};
    object.headerSizeDelta = ~0ULL - 1;
    plan.objects = {object};
    qzhost::MountedTape* tape = Mount(plan);
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    EXPECT_EQ(walk.result.GetInternalErrorCode(), 0xC00037DEu);
}

TEST_F(QuistorAnalysis, EntersTheFilesOfAnObjectThatGoesOnOnAnotherTape)
{
    TapePlan plan;
    ObjectSpec first;
    first.files = {FileSpec("one", ToBytes("1"))};
    ObjectSpec spanned;
    spanned.files = {FileSpec("before", Pattern(5000, 1)), FileSpec("big", Pattern(300000, 2)),
                     FileSpec("after", ToBytes("after"))};
    spanned.spannedFile = 1;
    spanned.spannedBytes = 2 * kB;
    plan.objects = {first, spanned};
    qzhost::MountedTape* tape = Mount(plan);
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    ASSERT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);
    EXPECT_TRUE(walk.Logged(0x800037E1));
    // Object 2 at 9: "before" at 11, "big" at 13 (two blocks here), the fragment
    // footer at 15; "after" lies on the next tape.
    EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{"0/before @11", "0/big @13", "0/big +2 @13", "0/one @6"}));
    EXPECT_NE(std::find(walk.items.begin(), walk.items.end(), WalkItem{kFile, "0/big", 13, 300000}),
              walk.items.end());
}

TEST_F(QuistorAnalysis, ATapeWithoutObjectsHasAnEmptyCatalogue)
{
    qzhost::MountedTape* tape = Mount(TapePlan{});
    ASSERT_NE(tape, nullptr);
    const Walk walk = m_bench.Analyse(*tape);
    EXPECT_TRUE(walk.result.IsSuccess()) << qzhost::Output::Describe(walk.result);
    EXPECT_TRUE(walk.items.empty());
    EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{}));
}

TEST_F(QuistorAnalysis, ATrailingTapeMarkOrNoneEndsTheWalkAlike)
{
    for (bool mark : {true, false}) {
        TapePlan plan;
        plan.markAtEnd = mark;
        plan.objects = {ObjectSpec{}};
        plan.objects[0].files = {FileSpec("a", ToBytes("a"))};
        qzhost::MountedTape* tape = Mount(plan);
        ASSERT_NE(tape, nullptr);
        const Walk walk = m_bench.Analyse(*tape);
        EXPECT_TRUE(walk.result.IsSuccess()) << mark;
        EXPECT_EQ(Catalogue(*tape), (std::vector<std::string>{"0/a @6"}));
    }
}

}  // namespace
