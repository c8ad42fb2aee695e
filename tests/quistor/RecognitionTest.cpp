// Which tapes the two AXF classes recognise, the volume ID they give, and which
// failures put the medium in alert.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AXFTapeWriter.h"
#include "InProcessBench.h"
#include "PallockTestSupport.h"
#include "VolumeIdentity.h"

using namespace axftest;
using pallocktest::TempDir;

namespace {

// Refusals with and without an alert both answer this code, so the tests check the alert
// separately from the code.
constexpr DWORD kNotAnAXFTape = 0xC00037DC;
constexpr DWORD kNotLoaded = 0xC0002AF8;

// One object with one file of two bytes. All else keeps the TapePlan defaults, among them the
// prepared time that the first test expects in the volume ID, so a change of those defaults shows
// up here.
TapePlan PlainTape(Layout layout = Layout::Standard)
{
    TapePlan plan;
    plan.layout = layout;
    ObjectSpec object;
    object.files = {FileSpec("a", ToBytes("a\n"))};
    plan.objects = {object};
    return plan;
}

class QuistorRecognition : public ::testing::Test {
protected:
    Recognition Recognise(const TapePlan& plan, const char16_t* type = u"AXF",
                          const std::function<void(CMedium&)>& prepare = nullptr)
    {
        // The counter gives each call an image of its own, so a test that loops over variants
        // never writes over a tape it used before.
        const std::string image = m_dir.Path("t" + std::to_string(m_count++) + ".tap");
        WriteTape(image, plan);
        return m_bench.Recognise(image, type, prepare);
    }
    // Takes the records as they are, for tapes that a TapePlan cannot describe. An empty record is
    // written as a tape mark.
    Recognition RecogniseRecords(const std::vector<Bytes>& records, const char16_t* type)
    {
        const std::string image = m_dir.Path("r" + std::to_string(m_count++) + ".tap");
        WriteSimh(image, records);
        return m_bench.Recognise(image, type);
    }

    // Declared before m_bench, whose initialiser asks it for a path; members are destroyed in
    // reverse, so the bench goes first and the folder after it.
    TempDir m_dir;
    Bench m_bench{m_dir.Path("catalogues")};
    int m_count = 0;
};

TEST_F(QuistorRecognition, TheVolumeNumberIsThePreparedTime)
{
    for (Layout layout : {Layout::Standard, Layout::PreStandard}) {
        const Recognition r = Recognise(PlainTape(layout), layout == Layout::Standard ? u"AXF" : u"PRE-AXF");
        EXPECT_TRUE(r.recognised);
        EXPECT_TRUE(r.result.IsSuccess());
        EXPECT_FALSE(r.volumeAlert);
        // The last part is the prepared time in seconds since 1970, the same for both layouts.
        EXPECT_EQ(r.volumeID, "1.11.1577836800");  // 2020-01-01T00:00:00Z
    }
}

TEST_F(QuistorRecognition, WithoutAPreparedTimeTheNumberIsTheIdentityHash)
{
    TapePlan plan = PlainTape();
    plan.preparedTime.clear();
    const Recognition r = Recognise(plan);
    ASSERT_TRUE(r.recognised);
    // The hash runs over the characters of the UUID alone, without a terminating zero. The plan
    // still holds the UUID that was written to the tape, so the expected number follows the
    // generator's default.
    const DWORD hash = identity::Hash(reinterpret_cast<const BYTE*>(plan.uuid.data()), plan.uuid.size());
    EXPECT_EQ(r.volumeID, "1.11." + std::to_string(hash));
}

struct VariantRow {
    const char* label;
    std::function<void(TapePlan&)> change;
    bool recognised;
    bool alert;
    DWORD code;  // the failure the recogniser answers (0: none)
};

TEST_F(QuistorRecognition, LabelAndLayoutVariants)
{
    // The rows follow the order of the tape. A fault in the label, or a missing mark right after
    // it, means another kind of tape and no alert; from the medium identifier on, a fault alerts
    // the medium. The UUID rows sit on both sides of the limit: 48 bytes pass, 49 do not. The
    // identifier with zero bytes needs its explicit length of 6, since a plain literal would end
    // at the first zero and test nothing new.
    const VariantRow rows[] = {
        {"identifier with spaces around it", [](TapePlan& t) { t.vol1.identifier = "  AXF"; }, true, false, 0},
        {"identifier followed by zero bytes", [](TapePlan& t) { t.vol1.identifier = std::string("AXF\0\0\0", 6); },
         true, false, 0},
        {"identifier in lower case", [](TapePlan& t) { t.vol1.identifier = "axf"; }, false, false, kNotAnAXFTape},
        {"another implementation", [](TapePlan& t) { t.vol1.identifier = "LTFS"; }, false, false, kNotAnAXFTape},
        {"restricted volume", [](TapePlan& t) { t.vol1.accessibility = 'A'; }, false, false, kNotAnAXFTape},
        {"label standard 3", [](TapePlan& t) { t.vol1.version = '3'; }, false, false, kNotAnAXFTape},
        {"no tape mark after the label", [](TapePlan& t) { t.markAfterLabel = false; }, false, false,
         kNotAnAXFTape},
        {"no tape mark after the medium identifier", [](TapePlan& t) { t.markAfterIdentifier = false; }, false,
         true, kNotAnAXFTape},
        {"UUID over 48 bytes", [](TapePlan& t) { t.uuid = std::string(49, 'u'); }, false, true, kNotAnAXFTape},
        {"UUID of 48 bytes", [](TapePlan& t) { t.uuid = std::string(48, 'u'); }, true, false, 0},
        {"empty UUID", [](TapePlan& t) { t.uuid.clear(); }, false, true, kNotAnAXFTape},
        {"block size 0",
         [](TapePlan& t) { t.identifierXml = "<MediumIdentifier><UUID>u</UUID><BlockSize>0</BlockSize></MediumIdentifier>"; },
         false, true, kNotAnAXFTape},
        {"block size over the longest record",
         [](TapePlan& t) {
             // This text replaces the whole identifier, so it repeats a UUID that would pass and
             // leaves the block size as the only fault.
             t.identifierXml = "<MediumIdentifier><UUID>u</UUID><BlockSize>131072</BlockSize></MediumIdentifier>";
         },
         false, true, kNotAnAXFTape},
        {"a structure that is not a medium identifier",
         [](TapePlan& t) { t.identifierXml = "<ObjectHeader/>"; }, false, true, 0},
    };
    for (const VariantRow& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh plan for each row keeps one row's change out of the next.
        TapePlan plan = PlainTape();
        row.change(plan);
        const Recognition r = Recognise(plan);
        EXPECT_EQ(r.recognised, row.recognised);
        EXPECT_EQ(r.volumeAlert, row.alert);
        // The volume and its medium have to agree: a code on the medium exactly when the volume is
        // in alert.
        EXPECT_EQ(r.mediumAlert != 0, row.alert);
        // A code of 0 skips this check and does not claim success: the row with the ObjectHeader
        // structure has 0 and is still refused with an alert.
        if (row.code != 0) {
            EXPECT_EQ(r.result.GetInternalErrorCode(), row.code);
        }
    }
}

// Once the label and its tape mark say AXF, a medium identifier that cannot be read
// (a tape mark or a damaged record at block 2) is a fault of this tape, not a tape
// of another kind: the medium is put in alert, whichever class reads it.
TEST_F(QuistorRecognition, AMediumIdentifierThatCannotBeReadAlertsTheMedium)
{
    for (const char16_t* type : {u"AXF", u"PRE-AXF"}) {
        // One side is made a u16string so that the text is compared; two plain pointers would
        // compare addresses.
        const TapeLayout layout = BuildTape(PlainTape(type == std::u16string(u"AXF") ? Layout::Standard
                                                                                      : Layout::PreStandard));
        std::vector<Bytes> marked = layout.records;
        // Records 0 and 1 are the label and its tape mark, so emptying record 2 puts a second mark
        // where the medium identifier stood.
        marked[2].clear();
        const std::string image = m_dir.Path("bad" + std::to_string(m_count++) + ".tap");
        // The records stay intact here and the index 2 marks the damaged one, which
        // RecogniseRecords has no way to pass on.
        WriteSimh(image, layout.records, {2});
        for (const Recognition& r : {RecogniseRecords(marked, type), m_bench.Recognise(image, type)}) {
            EXPECT_FALSE(r.recognised);
            EXPECT_TRUE(r.volumeAlert);
            EXPECT_NE(r.mediumAlert, 0u);
            EXPECT_NE(r.mediumAlert, 0xC00037DEu);
        }
    }
}

TEST_F(QuistorRecognition, AFirstBlockOtherThanAnEightyByteLabelIsNotRead)
{
    TapeLayout layout = BuildTape(PlainTape());
    // The label's own 80 bytes stay at the front and spaces follow, so the length is all that is
    // wrong. The expected code differs from the one for a label of another kind.
    layout.records[0].resize(65536, ' ');
    const Recognition r = RecogniseRecords(layout.records, u"AXF");
    EXPECT_FALSE(r.recognised);
    EXPECT_EQ(r.result.GetInternalErrorCode(), kNotLoaded);
    EXPECT_FALSE(r.volumeAlert);
}

TEST_F(QuistorRecognition, AMediumOfType3IsDeclinedWithoutReading)
{
    // The tape itself is one the class would recognise, so only the medium's type can explain the
    // refusal. The result is a success: declining is not a failure.
    const Recognition r = Recognise(PlainTape(), u"AXF", [](CMedium& m) { m.SetAttributeType(3); });
    EXPECT_FALSE(r.recognised);
    EXPECT_TRUE(r.result.IsSuccess());
    EXPECT_FALSE(r.volumeAlert);
}

// Each class meets a tape of the other layout, and a TAR tape, as a tape that is not
// its own: not recognised, and the medium is not alerted.
TEST_F(QuistorRecognition, EachClassLeavesTheOtherKindAlone)
{
    // Each layout is paired with the class for the other one.
    const struct {
        Layout layout;
        const char16_t* type;
    } rows[] = {{Layout::Standard, u"PRE-AXF"}, {Layout::PreStandard, u"AXF"}};
    for (const auto& row : rows) {
        const Recognition r = Recognise(PlainTape(row.layout), row.type);
        EXPECT_FALSE(r.recognised);
        EXPECT_FALSE(r.volumeAlert);
        EXPECT_EQ(r.mediumAlert, 0u);
    }

    pallocktest::WriteText(m_dir.Path("src/a"), "a\n");
    // Runs inside src, so the archive lands one folder up and names its member plainly as a.
    // Without the archive the rest has nothing to read, hence the ASSERT.
    ASSERT_EQ(pallocktest::Sh("tar --format=ustar -cf ../t.tar a", m_dir.Path("src")).code, 0);
    pallocktest::BuildSimh(m_dir.Path("tar.tap"), {m_dir.Path("t.tar")});
    for (const char16_t* type : {u"AXF", u"PRE-AXF"}) {
        const Recognition r = m_bench.Recognise(m_dir.Path("tar.tap"), type);
        EXPECT_FALSE(r.recognised);
        EXPECT_FALSE(r.volumeAlert);
        EXPECT_EQ(r.mediumAlert, 0u);
    }
}

}  // namespace
