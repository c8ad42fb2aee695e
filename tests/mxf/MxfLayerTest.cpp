// The MXF reading layer over byte buffers: BER lengths, the dictionary, partition packs,
// header metadata from files ffmpeg wrote and from hand-made ones no writer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "MxfWriter.h"
#include "mxflib/Dictionary.h"
#include "mxflib/HeaderMetadata.h"
#include "mxflib/KLV.h"
#include "mxflib/MXFFile.h"

using namespace mxflib;
using namespace mxftest;

namespace {

// Runs the MXF readers over bytes held in memory, either fixture files or structures assembled by
// the writer helpers, and checks both the values read and the reasons given for refusal. FileOf
// wraps a buffer and attaches the one shared dictionary; ReadHeader then goes to the start, reads
// the partition pack and after it the metadata, in that order. Most refusals are tables of inputs
// with one thing wrong each. A file that cannot be opened is read here as an empty string, so it
// shows up only in the checks of the callers.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both paths start from the source directory set by the build, so the tests do not depend on the
// working directory, and the dictionary parsed is the one in the file system's own resources.
const std::string kDictionaryPath = std::string(QZ_SOURCE_DIR) + "/FileSystems/Brellin/Resources/MXFDictionary.xml";
const std::string kFixtures = std::string(QZ_SOURCE_DIR) + "/tests/brellin/fixtures/";

std::shared_ptr<const Dictionary> TheDictionary()
{
    // Parsed once per process, on first use. If that fails, the null pointer is kept and the
    // reason is reported only in the test that came first; later tests just get the null.
    static const std::shared_ptr<const Dictionary> dictionary = [] {
        const std::string text = ReadText(kDictionaryPath);
        std::string error;
        auto parsed = Dictionary::Parse(text.data(), text.size(), error);
        EXPECT_TRUE(parsed) << error;
        return parsed;
    }();
    return dictionary;
}

std::unique_ptr<MemoryFile> FileOf(const Bytes& bytes)
{
    auto file = std::make_unique<MemoryFile>(bytes.data(), bytes.size());
    file->SetDictionary(TheDictionary());
    return file;
}

Bytes FixtureBytes(const std::string& name)
{
    const std::string text = ReadText(kFixtures + name);
    return Bytes(text.begin(), text.end());
}

// The header partition of a file, its metadata read: the partition, or null with the
// reason in error.
PartitionPtr ReadHeader(MXFFile& file, std::string& error)
{
    file.Seek(0);
    PartitionPtr partition = file.ReadPartition();
    // The reason can be empty even though the result is null: ReadPartition also returns null,
    // without an error, when the object it finds is not a partition pack.
    if (!partition) {
        error = file.LastError();
        return nullptr;
    }
    // A result of zero counts as failure, and the reason is then held by the partition, not by the
    // file.
    if (partition->ReadMetadata() == 0) {
        error = partition->Error();
        return nullptr;
    }
    return partition;
}

// A first byte below 0x80 is the length itself; otherwise its low seven bits say how many length
// bytes follow. So 83 01 00 00 has three of them, giving 0x010000 = 65536 with 4 bytes used. At
// most eight may follow and the value must not exceed 2^63 - 1: the form with nine is invalid
// although its value is only 1, while 83 01 is truncated because two of its three bytes are
// absent.
TEST(Ber, ShortAndLongFormsAndTheirLimits)
{
    struct Case {
        const char* bytes;
        BERStatus status;
        std::uint64_t length;
        std::size_t used;
    };
    const Case cases[] = {
        {"00", BERStatus::Ok, 0, 1},
        {"7f", BERStatus::Ok, 127, 1},
        {"8180", BERStatus::Ok, 128, 2},
        {"83010000", BERStatus::Ok, 65536, 4},
        {"880000000000000001", BERStatus::Ok, 1, 9},
        {"887fffffffffffffff", BERStatus::Ok, 0x7fffffffffffffffULL, 9},
        {"888000000000000000", BERStatus::Invalid, 0, 0},  // beyond 2^63
        {"80", BERStatus::Invalid, 0, 0},                  // indefinite
        {"89000000000000000001", BERStatus::Invalid, 0, 0},
        {"8301", BERStatus::Truncated, 0, 0},
        {"", BERStatus::Truncated, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes bytes = Hex(c.bytes);
        std::uint64_t length = 0;
        std::size_t used = 0;
        ASSERT_EQ(ReadBERLength(bytes.data(), bytes.size(), length, used), c.status);
        // Length and bytes used are compared only on success; nothing is required of them after a
        // failure.
        if (c.status == BERStatus::Ok) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(used, c.used);
        }
    }
}

TEST(Labels, TextFormsAndMatchingWithoutVersionBytes)
{
    // Dots and spaces between the digits may fall anywhere, but the text must give exactly 16
    // bytes: the 4-byte and 17-byte texts further down are refused.
    UL a, b;
    ASSERT_TRUE(UL::Parse("06.0e.2b.34.02.53.01.01.0d.01.01.01.01.01.2f.00", a));
    ASSERT_TRUE(UL::Parse("060e2b34 027f0105 0d010101 01012f00", b));
    // Counting from one, byte 6 is 53 against 7f and byte 8 is 01 against 05. Matches passes over
    // both, while equality compares them.
    EXPECT_TRUE(a.Matches(b));  // bytes 6 and 8 differ
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.ToString(), "urn:smpte:ul:060e2b34.02530101.0d010101.01012f00");
    EXPECT_FALSE(UL::Parse("060e2b34", a));
    EXPECT_FALSE(UL::Parse("060e2b34.02530101.0d010101.01012f00ff", a));
    const Bytes id = Hex("adab4424 2f254dc7 92ff000d 00000000");
    EXPECT_EQ(UUIDText(id.data()), "adab4424-2f25-4dc7-92ff-000d00000000");
}

TEST(DictionaryText, TheEmbeddedOneLoadsAndBadOnesAreRefusedWithAReason)
{
    ASSERT_TRUE(TheDictionary());
    UL preface;
    UL::Parse("060e2b34.02530101.0d010101.01012f00", preface);
    ASSERT_NE(TheDictionary()->FindClass(preface), nullptr);
    EXPECT_EQ(TheDictionary()->FindClass(preface)->name, "Preface");
    EXPECT_TRUE(IsFooterKey(*TheDictionary(), UL(keys::CompleteFooter.data())));
    EXPECT_FALSE(IsFooterKey(*TheDictionary(), UL(keys::ClosedCompleteHeader.data())));

    // In order: an unclosed root, a wrong root, a base that is not defined, two classes based on
    // each other, a key of one byte, a property without a type, one with an unknown type, and two
    // properties whose keys differ only in byte 8. The last pair is refused because keys are
    // matched without that byte, so a lookup could not tell the two apart.
    const char* bad[] = {
        "<MXFDictionary>",
        "<Other/>",
        "<MXFDictionary><Class name='A' base='B'/></MXFDictionary>",
        "<MXFDictionary><Class name='A' base='B'/><Class name='B' base='A'/></MXFDictionary>",
        "<MXFDictionary><Class name='A' key='01'/></MXFDictionary>",
        "<MXFDictionary><Property name='P' key='060e2b34.01010101.01011502.00000000'/></MXFDictionary>",
        "<MXFDictionary><Property name='P' key='060e2b34.01010101.01011502.00000000' type='Float'/></MXFDictionary>",
        "<MXFDictionary><Property name='P' key='060e2b34.01010101.01011502.00000000' type='UUID'/>"
        "<Property name='Q' key='060e2b34.01010102.01011502.00000000' type='UUID'/></MXFDictionary>",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(Dictionary::Parse(text, std::strlen(text), error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // Unlike Parse, which returns null on failure, this returns a nonzero number, and its message
    // has to name the path.
    EXPECT_NE(LoadDictionary("/nonexistent/dictionary.xml", &error), 0);
    EXPECT_NE(error.find("/nonexistent/dictionary.xml"), std::string::npos) << error;
}

// What ffmpeg's muxers write: a header partition whose metadata has one top-level
// set, the Preface, naming its ContentStorage and carrying its time stamp.
TEST(FfmpegFiles, ThePrefaceLeadsToTheContentStorage)
{
    // The dates are compared down to the milliseconds, and the undated file must come out as all
    // zeros rather than as an error. The file written to a pipe is the one whose header never
    // received the footer's offset.
    const struct {
        const char* name;
        const char* date;
        bool footerInHeader;  // the header partition was rewritten with the footer's offset
    } files[] = {
        {"op1a.mxf", "2021-03-04 05:06:07.888", true},
        {"op1a-undated.mxf", "0000-00-00 00:00:00.000", true},
        {"op1a-pipe.mxf", "2022-11-12 13:14:15.000", false},
        {"d10.mxf", "2019-07-08 09:10:11.000", true},
        {"opatom.mxf", "2020-05-06 07:08:09.000", true},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const Bytes bytes = FixtureBytes(f.name);
        ASSERT_FALSE(bytes.empty());
        auto file = FileOf(bytes);
        std::string error;
        const PartitionPtr header = ReadHeader(*file, error);
        ASSERT_TRUE(header) << error;
        ASSERT_EQ(header->TopLevelMetadata().size(), 1u);
        const MDObjectPtr preface = header->TopLevelMetadata()[0];
        EXPECT_EQ(preface->Name(), "Preface");
        ASSERT_TRUE(preface->Child("LastModifiedDate"));
        EXPECT_EQ(preface->Child("LastModifiedDate")->GetString(), f.date);
        const MDObjectPtr storage = preface->Child("ContentStorageObject");
        ASSERT_TRUE(storage);
        // The property is a strong reference: its text is the identifier of the set it names, and
        // GetLink gives that set itself once the metadata has been resolved.
        EXPECT_EQ(storage->GetRefType(), ClassRefStrong);
        EXPECT_EQ(storage->GetString(), "adab4424-2f25-4dc7-92ff-000d00000000");
        ASSERT_TRUE(storage->GetLink());
        EXPECT_EQ(storage->GetLink()->Name(), "ContentStorage");

        // The footer's position is obtained in two ways, from the header's field and by looking in
        // the file. They must agree where the field was filled in; where it is still 0, the search
        // must find the footer all the same.
        const std::uint64_t footer = header->Object()->GetUInt64(PackLabel::FooterPartition);
        const std::uint64_t found = file->FindFooterPartition(bytes.size());
        EXPECT_NE(found, 0u);
        EXPECT_EQ(footer, f.footerInHeader ? found : 0u);
        // Zero stands for no footer found, here because 19 is passed in place of the file's size.
        EXPECT_EQ(file->FindFooterPartition(19), 0u);
    }
}

TEST(PartitionPacks, OnlyTheStandardLengthsAreRead)
{
    const Bytes good = mxftest::PartitionPack(keys::ClosedCompleteHeader, 0, 0, 0);
    EXPECT_TRUE(FileOf(good)->ReadPartition());
    // Not a partition pack at all: no partition, and no complaint.
    auto fill = FileOf(Klv(keys::Fill, Bytes(100)));
    // A null partition has two meanings, told apart by LastError: empty for an object of another
    // kind, filled for a damaged pack.
    EXPECT_FALSE(fill->ReadPartition());
    EXPECT_TRUE(fill->LastError().empty());

    // Skips the 16-byte key and the 5 bytes of its length, leaving the 88-byte value of a pack
    // without batch items. The cases wrap this value again with a wrong length. Sixteen added
    // bytes make 104, which would fit one more batch item, but the batch header copied along is
    // unchanged, so the two disagree. The oversized value is 88 + 65536 = 65624 bytes.
    const Bytes value(good.begin() + 21, good.end());
    const struct {
        const char* label;
        Bytes bytes;
    } bad[] = {
        {"87 bytes", Klv(keys::ClosedCompleteHeader, Bytes(value.begin(), value.begin() + 87))},
        {"89 bytes", Klv(keys::ClosedCompleteHeader, Concat({value, Bytes(1)}))},
        {"batch longer than the pack", Klv(keys::ClosedCompleteHeader, Concat({value, Bytes(16)}))},
        {"over 64 KiB", Klv(keys::ClosedCompleteHeader, Bytes(88 + 16 * 4096))},
        {"a length of 2^62", Klv(keys::ClosedCompleteHeader, value, 8, 1ULL << 62)},
        {"an indefinite length", Concat({keys::ClosedCompleteHeader, Bytes{0x80}, value})},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        auto file = FileOf(b.bytes);
        EXPECT_FALSE(file->ReadPartition());
        EXPECT_FALSE(file->LastError().empty());
        // A refused pack leaves the read position where it was, at the start of the object.
        EXPECT_EQ(file->Tell(), 0u);
    }
}

TEST(HeaderMetadata, DamagedMetadataIsRefusedWithAReason)
{
    const Bytes storage = Uuid(7);
    // Sound sets, so that the first two cases fail only through the byte count they claim. In the
    // case of the overlong property, the length after tag 3c0a is 0x0400 = 1024, while only 16
    // bytes follow.
    const std::vector<Bytes> named = NamedSets(storage, Timestamp(2020, 1, 2, 3, 4, 5));
    const struct {
        const char* label;
        File file;
        const char* reason;  // a part of the reason given
    } cases[] = {
        {"a byte count beyond the file", File{named, 0, true, std::nullopt, 1u << 30, {}}, "claims"},
        {"a byte count beyond 64 MiB", File{named, 0, true, std::nullopt, 1ULL << 40, {}}, "64 MiB"},
        {"a set whose BER length is huge",
         File{{Klv(keys::Preface, Bytes(40), 8, 1ULL << 50)}, 0, true, std::nullopt, std::nullopt, {}},
         "claims"},
        {"a property longer than its set",
         File{{Klv(keys::Preface, Concat({Hex("3c0a 0400"), Uuid(1)}))}, 0, true, std::nullopt, std::nullopt, {}},
         "claims"},
        {"no primer", File{{}, 0, true, std::nullopt, std::nullopt, {}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = c.file.Build();
        if (std::string(c.label) == "no primer") {
            // The primer's key becomes a set's.
            const Bytes primer = keys::Primer;
            // The key is overwritten in place by another of the same length, so nothing else in
            // the built file moves.
            const auto at = std::search(bytes.begin(), bytes.end(), primer.begin(), primer.end());
            ASSERT_NE(at, bytes.end());
            std::copy(keys::Preface.begin(), keys::Preface.end(), at);
        }
        auto file = FileOf(bytes);
        std::string error;
        EXPECT_FALSE(ReadHeader(*file, error));
        // The empty reason of the last case is found in any text, so that case checks only that
        // the metadata is refused.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(HeaderMetadata, ReferencesThatLoopOrRepeatAreResolvedOnce)
{
    // Preface -> ContentStorage -> Package -> Track -> Sequence, and the Sequence's own
    // reference back to the Package; the Package lists one Track twice.
    using namespace tags;
    // The numbers are the sets' identifiers: 1 names 2, 2 names 3, 3 lists 4 twice, and 4 holds 3
    // again, which closes the loop. Top-level means named by no other set; 5 and 6 name each
    // other, so set 1 alone is left.
    const std::vector<Bytes> sets = {
        LocalSet(keys::Preface, {{InstanceUID, Uuid(1)}, {ContentStorageObject, Uuid(2)}}),
        LocalSet(keys::ContentStorage, {{InstanceUID, Uuid(2)}, {Packages, Batch({Uuid(3)})}}),
        LocalSet(keys::MaterialPackage, {{InstanceUID, Uuid(3)}, {Tracks, Batch({Uuid(4), Uuid(4)})}}),
        LocalSet(keys::Track, {{InstanceUID, Uuid(4)}, {Sequence, Uuid(3)}}),
        // An island of two sets that name each other: neither is top-level.
        LocalSet(keys::Identification, {{InstanceUID, Uuid(5)}, {Sequence, Uuid(6)}}),
        LocalSet(keys::Identification, {{InstanceUID, Uuid(6)}, {Sequence, Uuid(5)}}),
    };
    File f;
    f.sets = sets;
    auto file = FileOf(f.Build());
    std::string error;
    const PartitionPtr header = ReadHeader(*file, error);
    ASSERT_TRUE(header) << error;
    ASSERT_EQ(header->TopLevelMetadata().size(), 1u);
    const MDObjectPtr package =
        header->TopLevelMetadata()[0]->Child("ContentStorageObject")->GetLink()->Child("Packages")->Children()[0]->GetLink();
    ASSERT_TRUE(package);
    const auto& tracks = package->Child("Tracks")->Children();
    ASSERT_EQ(tracks.size(), 2u);
    // Pointers are compared, not contents: both list entries must lead to the same track object,
    // and the track's reference back to the very package the walk came through.
    EXPECT_EQ(tracks[0]->GetLink(), tracks[1]->GetLink());
    EXPECT_EQ(tracks[0]->GetLink()->Child("Sequence")->GetLink(), package);
}

TEST(HeaderMetadata, ObjectsBeyondTheLimitAreRefused)
{
    // Sets of one property each, a few more than the reader makes.
    File f;
    const Bytes set = LocalSet(keys::Identification, {{tags::InstanceUID, Uuid(9)}});
    // Each set makes two objects, itself and its one property, so half the limit plus one set goes
    // just over it: a limit of 10 would give 6 sets and 12 objects.
    f.sets.assign(kMaxMetadataObjects / 2 + 1, set);
    f.footer = false;
    auto file = FileOf(f.Build());
    std::string error;
    EXPECT_FALSE(ReadHeader(*file, error));
    // The sets also share one identifier, so the reason is checked to make sure that it was the
    // limit that stopped the reader.
    EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

TEST(KlvObjects, AnObjectWhoseValueRunsPastTheEndIsNotRead)
{
    const Bytes whole = Klv(keys::Fill, Bytes(100));
    EXPECT_TRUE(FileOf(whole)->ReadObject());
    // One byte less than the object that was just read whole, so the check is made at the exact
    // boundary. The position must stay at the object's start afterwards.
    auto file = FileOf(Bytes(whole.begin(), whole.end() - 1));
    EXPECT_FALSE(file->ReadObject());
    EXPECT_EQ(file->Tell(), 0u);
}

}  // namespace
