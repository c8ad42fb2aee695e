// The volume-number search, the analysers' slot write and the identity hash, over
// real catalogues in a scratch folder.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "FoundationHarness.h"
#include "ScratchFolder.h"
#include "VolumeIdentity.h"
#include "qzservice/Catalogue.h"

using namespace fdn;
namespace fs = std::filesystem;

namespace {

// Id and Search share this kind, so an ID that the search gives the volume compares equal to one
// built here from the number alone.
constexpr DWORD kKind = 6;
// Slots start 128 bytes apart from offset 88 of the header, and an identity fills only the first
// 48 bytes of its slot's stretch.
constexpr std::size_t kSlot = 48;

CVolumeID Id(DWORD number)
{
    return CVolumeID(CVolumeSetID(CSystemID(), kKind), number);
}

// A 48-byte identity field: the text, zero padded.
std::string Field(const std::string& text)
{
    // The fill gives a short text its zero padding, and the min below cuts a text longer than 48
    // bytes, which then has no zero at its end.
    std::string field(kSlot, '\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), kSlot));
    return field;
}

const BYTE* Bytes(const std::string& s)
{
    // The pointer borrows the string's storage, so a temporary such as Bytes(Field(x)) is good
    // only within the full expression that makes it.
    return reinterpret_cast<const BYTE*>(s.data());
}

std::string SlotOf(const CCatalogueHeader& header, DWORD slot)
{
    // The offset is spelled out here and not taken from identity::SlotOffset, so a change of
    // layout there makes the tests fail. Slot 2 starts at 88 + 128 * 2 = 344. There is no range
    // check: the slot must be 0 to 15.
    return std::string(reinterpret_cast<const char*>(header.bytes + 88 + 128 * slot), kSlot);
}

class Catalogues : public ::testing::Test {
protected:
    // Tests that loop over cases also call TearDown and SetUp by hand, so that no catalogue or
    // open volume of one case reaches the next.
    void SetUp() override
    {
        m_folder = m_scratch.emplace("identity").Path();
        system.SetCatalogueFolder(m_folder.string());
        volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&system, nullptr));
    }
    void TearDown() override
    {
        // The volume goes before the folder, because a search can leave it holding an open
        // catalogue in there.
        volume.reset();
        m_scratch.reset();
    }

    // A throwaway volume with the same ID gives the path, so the tests need not know how a number
    // becomes a file name.
    std::string PathOf(DWORD number)
    {
        CVolume probe(&system, nullptr);
        probe.SetID(Id(number));
        return probe.GetCataloguePath();
    }

    // A catalogue for a volume number whose header holds these slots, and a few bytes
    // the plug-ins do not use.
    void MakeCatalogue(DWORD number, const std::map<DWORD, std::string>& slots)
    {
        CVolume maker(&system, nullptr);
        maker.SetID(Id(number));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(maker.CreateCatalogue().IsSuccess());
        CCatalogueHeader header;
        // These three marker bytes lie outside the slots: slot 15 ends at 88 + 128 * 15 + 48 =
        // 2056, the first offset after it. The slot-write test checks that they survive.
        header.bytes[0] = 0x11;
        header.bytes[2056] = 5;
        header.bytes[2095] = 0x77;
        // Text beyond 48 bytes is dropped, so it can't spill into the gap before the next slot.
        for (const auto& [slot, text] : slots)
            std::memcpy(header.bytes + 88 + 128 * slot, text.data(), std::min(text.size(), kSlot));
        ASSERT_EQ(maker.GetCatalogue().SetUserHeader(header.bytes, CCatalogueHeader::kSize), 0u);
        maker.CloseCatalogue();
    }

    // Reads through a list of its own, so it shows what was stored and not what another open list
    // holds. It uses EXPECT because ASSERT can't be used in a function that returns a value.
    CCatalogueHeader ReadHeader(DWORD number)
    {
        CCatalogueHeader header;
        CFileListInternal list;
        EXPECT_EQ(list.Open(PathOf(number), qz::AllocateCatalogueItem, false), 0u);
        EXPECT_EQ(list.GetUserHeader(header.bytes, CCatalogueHeader::kSize), 0u);
        list.Close();
        return header;
    }

    // The callback adds one to passes for each completed pass and nothing resets the count, so a
    // caller that checks it must start from zero.
    CStatus Search(DWORD start, const std::string& identity, std::size_t compareLength, int* passes)
    {
        return identity::SearchVolumeNumber(*volume, kKind, start, Bytes(identity), compareLength,
                                            [passes] { ++*passes; }, CSourceSite{"Surrand", 1});
    }

    std::optional<qztest::ScratchFolder> m_scratch;
    fs::path m_folder;
    CSystem system;
    CSet<CVolume, 1>::pointer volume;
};

// The search for the volume number: the first number whose catalogue is fresh or
// holds the tape's identity.
TEST_F(Catalogues, SearchEndsAtTheTapesOwnCatalogueOrAFreshNumber)
{
    const std::string ours = Field("TAPE-0001");
    struct Case {
        const char* what;
        std::map<DWORD, std::map<DWORD, std::string>> catalogues;  // number -> slots
        // The number the volume must end with, whether its catalogue exists or the number is still
        // free.
        DWORD found;
        // False where the search ends at a free number: it settles on the number without leaving a
        // catalogue open.
        bool open;
        int passes;
    };
    // Passes count the numbers tried, the last included. In the second case 1000 and 1001 hold
    // other tapes and 1002 is free, which makes three. A catalogue with no identity in its slots
    // is not free: it is passed over like another tape's.
    const Case cases[] = {
        {"identity in slot 3 of the first", {{1000, {{0, Field("OTHER")}, {3, ours}}}}, 1000, true, 1},
        {"two of other tapes, then none", {{1000, {{0, Field("OTHER")}}}, {1001, {{2, Field("MORE")}}}}, 1002, false, 3},
        {"one of another tape, then ours in slot 15", {{1000, {{3, Field("OTHER")}}}, {1001, {{15, ours}}}}, 1001, true, 2},
        {"an empty header", {{1000, {}}}, 1001, false, 2},
        {"no catalogue", {}, 1000, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const auto& [number, slots] : c.catalogues)
            MakeCatalogue(number, slots);
        int passes = 0;
        EXPECT_TRUE(Search(1000, ours, kSlot, &passes).IsEmpty());
        EXPECT_EQ(volume->GetID(), Id(c.found));
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(volume->GetCatalogue().IsOpen(), c.open);
        if (c.open) {
            EXPECT_EQ(volume->GetCatalogue().GetPath(), PathOf(c.found));
        }
    }
}

// A catalogue of the tape's identity is its own only where the fingerprint it records
// is the tape's too: one of another tape of that identity is passed over, and one that
// records none, or a tape whose fingerprint is not known, goes by the identity.
TEST_F(Catalogues, SearchTakesACatalogueOfTheIdentityOnlyWhereTheFingerprintAgrees)
{
    const std::string ours = Field("TAPE-0001");
    struct Case {
        const char* what;
        const char* recorded;  // at 1000, which holds the identity; 1001 is fresh
        const char* tape;      // the volume's fingerprint
        DWORD found;
        bool open;
    };
    // In the second case 1000 matches by identity but records AA against the tape's BB, so the
    // search moves on to 1001, which has no catalogue to open.
    const Case cases[] = {
        {"the same fingerprint", "1:4096:0:0:00000000000000AA", "1:4096:0:0:00000000000000AA", 1000, true},
        {"another fingerprint", "1:4096:0:0:00000000000000AA", "1:4096:0:0:00000000000000BB", 1001, false},
        {"none recorded", "", "1:4096:0:0:00000000000000BB", 1000, true},
        {"the tape's not known", "1:4096:0:0:00000000000000AA", "", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        MakeCatalogue(1000, {{0, ours}});
        // An empty text leaves the catalogue as MakeCatalogue made it, with no origin written.
        if (*c.recorded) {
            CFileListInternal list;
            ASSERT_EQ(list.Open(PathOf(1000), qz::AllocateCatalogueItem, false), 0u);
            qz::CCatalogueOrigin origin;
            origin.fingerprint = c.recorded;
            ASSERT_EQ(qz::WriteOrigin(list, origin), 0u);
            list.Close();
        }
        int asked = 0;
        const std::string tape = c.tape;
        // The volume keeps this source after the iteration ends, while asked is a local of that
        // iteration. No search may run on the volume after that until SetUp replaces it.
        volume->SetFingerprintSource([&asked, tape] {
            ++asked;
            return tape;
        });
        int passes = 0;
        EXPECT_TRUE(Search(1000, ours, kSlot, &passes).IsEmpty());
        EXPECT_EQ(volume->GetID(), Id(c.found));
        EXPECT_EQ(volume->GetCatalogue().IsOpen(), c.open);
        // Only a catalogue that records a fingerprint needs the tape's.
        EXPECT_EQ(asked, *c.recorded ? 1 : 0);
    }
}

TEST_F(Catalogues, SearchWrapsTheNumberAt32Bits)
{
    // With the highest number taken, the next is 0xFFFFFFFF + 1, which wraps to 0 in a DWORD.
    // Number 0 has no catalogue, so the search ends there.
    MakeCatalogue(0xFFFFFFFF, {{0, Field("OTHER")}});
    int passes = 0;
    EXPECT_TRUE(Search(0xFFFFFFFF, Field("TAPE"), kSlot, &passes).IsEmpty());
    EXPECT_EQ(volume->GetID(), Id(0));
}

// Quistor compares only as many bytes as its identity is long.
TEST_F(Catalogues, SearchPrefixComparison)
{
    // The slot holds 36 characters of identity and 10 of tail. A comparison of 36 bytes never
    // reaches the tail.
    MakeCatalogue(1000, {{4, "ABCDEFGH-0000-1111-2222-333344445555" + std::string("tail-bytes")}});
    const std::string uuid = "ABCDEFGH-0000-1111-2222-333344445555";  // 36 characters
    int passes = 0;
    EXPECT_TRUE(Search(1000, uuid, uuid.size(), &passes).IsEmpty());
    EXPECT_EQ(volume->GetID(), Id(1000));
    EXPECT_TRUE(volume->GetCatalogue().IsOpen());

    // The first search left catalogue 1000 open. The second compares all 48 bytes, so the tail
    // differs from the zero padding and 1000 is passed over. The identity must be padded here,
    // since the bare text is shorter than the length compared.
    volume->CloseCatalogue();
    EXPECT_TRUE(Search(1000, Field(uuid), kSlot, &passes).IsEmpty());
    EXPECT_EQ(volume->GetID(), Id(1001));
}

TEST_F(Catalogues, SearchStopsAtACatalogueThatCannotBeOpened)
{
    // A file is present under the number's path but is no catalogue. The search must report the
    // failure and stay at 1000, not treat the number as free or go on to 1001.
    std::ofstream(PathOf(1000), std::ios::binary) << std::string(4096, 'x');
    int passes = 0;
    const CStatus status = Search(1000, Field("TAPE"), kSlot, &passes);
    EXPECT_TRUE(status.IsFailure());
    EXPECT_EQ(volume->GetID(), Id(1000));
    EXPECT_EQ(passes, 0);  // no per-pass commit after a failed pass
    EXPECT_FALSE(volume->GetCatalogue().IsOpen());
}

// The analysers' slot write.

TEST_F(Catalogues, SlotWriteStoresTheIdentityInTheReplicasSlot)
{
    MakeCatalogue(1000, {{0, Field("OTHER")}});
    const std::string ours = Field("TAPE-0001");
    {
        CFileListInternal list;
        ASSERT_EQ(list.Open(PathOf(1000), qz::AllocateCatalogueItem, false), 0u);
        EXPECT_TRUE(identity::WriteSlot(list, 2, Bytes(ours), kSlot, false, CSourceSite{"Mortel", 1}).IsEmpty());
        list.Close();
    }
    const CCatalogueHeader header = ReadHeader(1000);
    EXPECT_EQ(SlotOf(header, 2), ours);
    // Storing slot 2 must leave the other slot and the marker bytes as they were.
    EXPECT_EQ(SlotOf(header, 0), Field("OTHER"));
    EXPECT_EQ(header.bytes[0], 0x11);
    EXPECT_EQ(header.bytes[2056], 5);
    EXPECT_EQ(header.bytes[2095], 0x77);
    EXPECT_EQ(header.bytes[88 + 128 * 2 + kSlot], 0);  // nothing after the slot
}

// An equal slot leaves the header unwritten: another writer's change to the stored
// header survives.
TEST_F(Catalogues, SlotWriteLeavesAnEqualSlotAlone)
{
    const std::string ours = Field("TAPE-0001");
    const std::string uuid = "ABCDEFGH-0000-1111-2222-333344445555";
    struct Case {
        std::string stored;
        std::string identity;
        std::size_t length;
        bool prefix;
    };
    // The second case stores a tail after the identity. Only the first 36 bytes count in the
    // prefix form, so the slot is still equal.
    const Case cases[] = {
        {ours, ours, kSlot, false},
        {uuid + "tail-bytes", uuid, uuid.size(), true},
    };
    for (const Case& c : cases) {
        MakeCatalogue(1000, {{2, c.stored}});
        CFileListInternal list;
        // This list is opened while byte 0 is still 0x11, before the other list stores 0x22. If
        // WriteSlot put back a header read at that point, the final check would find 0x11.
        ASSERT_EQ(list.Open(PathOf(1000), qz::AllocateCatalogueItem, false), 0u);
        {
            CFileListInternal other;
            ASSERT_EQ(other.Open(PathOf(1000), qz::AllocateCatalogueItem, false), 0u);
            CCatalogueHeader header;
            ASSERT_EQ(other.GetUserHeader(header.bytes, CCatalogueHeader::kSize), 0u);
            header.bytes[0] = 0x22;
            ASSERT_EQ(other.SetUserHeader(header.bytes, CCatalogueHeader::kSize), 0u);
            ASSERT_EQ(other.Close(), 0u);
        }
        EXPECT_TRUE(identity::WriteSlot(list, 2, Bytes(c.identity), c.length, c.prefix, CSourceSite{"Quistor", 1})
                        .IsEmpty());
        list.Close();
        EXPECT_EQ(ReadHeader(1000).bytes[0], 0x22) << c.identity;
    }
}

TEST_F(Catalogues, SlotWritePrefixFormClearsTheSlotFirst)
{
    const std::string uuid = "ABCDEFGH-0000-1111-2222-333344445555";
    // The slot starts full of z, so bytes 36 to 47 would still hold z if only the identity's 36
    // bytes were copied in. The check expects zeros there.
    MakeCatalogue(1000, {{1, std::string(kSlot, 'z')}});
    CFileListInternal list;
    ASSERT_EQ(list.Open(PathOf(1000), qz::AllocateCatalogueItem, false), 0u);
    EXPECT_TRUE(identity::WriteSlot(list, 1, Bytes(uuid), uuid.size(), true, CSourceSite{"Quistor", 1}).IsEmpty());
    list.Close();
    EXPECT_EQ(SlotOf(ReadHeader(1000), 1), Field(uuid));
}

TEST_F(Catalogues, SlotWriteWithoutASlotOrAHeader)
{
    const std::string ours = Field("TAPE-0001");
    CFileListInternal closed;  // any read or write of its header fails
    // Replicas from 16 up have no slot. An empty status from a closed list shows that the call
    // returns before it touches the header.
    for (const DWORD replica : {16u, 17u, 0xFFFFFFFFu})
        EXPECT_TRUE(identity::WriteSlot(closed, replica, Bytes(ours), kSlot, false, CSourceSite{"Brellin", 1}).IsEmpty())
            << replica;

    // Replica 0 does have a slot, so the header is needed and the closed list's error comes back,
    // carrying the site that the caller passed in.
    const CStatus status = identity::WriteSlot(closed, 0, Bytes(ours), kSlot, false, CSourceSite{"Brellin", 7});
    ASSERT_TRUE(status.IsFailure());
    EXPECT_EQ(status.GetError()->kind, CError::Kind::OsError);
    EXPECT_EQ(status.GetError()->osError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_STREQ(status.GetError()->site.unit, "Brellin");
}

TEST(SlotMatches, ComparesTheSlotOfAReplicaOnly)
{
    CCatalogueHeader header;
    const std::string ours = Field("TAPE");
    // Only slot 15 is filled. Slot 14 fails by its content, while 16 fails by its range, with no
    // slot to compare.
    std::memcpy(header.bytes + 88 + 128 * 15, ours.data(), kSlot);
    EXPECT_TRUE(identity::SlotMatches(header, 15, Bytes(ours), kSlot));
    EXPECT_FALSE(identity::SlotMatches(header, 14, Bytes(ours), kSlot));
    EXPECT_FALSE(identity::SlotMatches(header, 16, Bytes(ours), kSlot));
    EXPECT_EQ(identity::SlotOffset(15), 88u + 128u * 15);
    EXPECT_EQ(identity::SlotOffset(15) + kSlot, 2056u);
    // Zero means that the replica has no slot. It can't be mistaken for a real offset, as the
    // first slot starts at 88.
    EXPECT_EQ(identity::SlotOffset(16), 0u);
}

TEST(IdentityHash, Examples)
{
    struct Case {
        std::string text;
        DWORD hash;
    };
    // Up to four plain bytes pack with the first one highest, so abcd gives 0x61626364. A fifth
    // byte does more than push out the first: abcde ends in 66, not 65. A byte of 0x80 or above
    // counts as negative, and its sign fills the upper 24 bits, which hides the abc before E9.
    const Case cases[] = {
        {"", 0},
        {"abc", 0x00616263},
        {"abcde", 0x62636466},
        {std::string("abc\xE9", 4), 0xFFFFFFE9},
        {std::string("\x80", 1), 0xFFFFFF80},
        {"abcd", 0x61626364},
    };
    for (const Case& c : cases)
        EXPECT_EQ(identity::Hash(Bytes(c.text), c.text.size()), c.hash) << c.text;
}

}  // namespace
