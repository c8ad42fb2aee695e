// The metadata block of a DIVA object: records read into the tag map, the failures
// of a block that does not hold together, and the name, size and time read from it.

#include <gtest/gtest.h>

#include "DivaMetadataParser.h"
#include "DivaRig.h"
#include "DivaTapeWriter.h"
#include "FileTimes.h"
#include "mfc/CodePage.h"

namespace {

using divatape::Bytes;
using divatape::Metadata;
using divatest::TextsOf;

// Passed to every parser call in these tests; a failure has to carry it back as its volume ID,
// which is why the expected texts leave it out.
const CVolumeID kVolume(CVolumeSetID(CSystemID(), 12), 622929233);

CStatus Parse(CDivaMetadataParser& parser, const Bytes& block)
{
    return parser.Parse(kVolume, block.data(), block.size());
}

// Runs each block through a new parser, since a tag kept from an earlier case could count as a
// repeat. A code of 0 stands for success.
TEST(DivaMetadata, ParseFailures)
{
    // A complete marker record as raw bytes, so that cases can place one behind the end byte,
    // where the parser must not see it.
    const Bytes marker = Metadata().Marker().Block();
    struct Case {
        const char* what;
        Bytes block;
        DWORD code;
        std::vector<std::u16string> texts;  // after the volume ID
    };
    // A record is a tag byte, a four-byte length with the low byte first, and the value. In the
    // bytes 40 09 00 00 00 'a' 'b' the length says 9 but 2 bytes remain, hence the texts 40, 9 and
    // 2: the tag in hex, the length claimed and the bytes left. Tag 51 has only three bytes behind
    // it, too few for a length. In zero padding, five zero bytes make a record of tag 00 and
    // length 0, so 64 of them repeat that tag.
    const Case cases[] = {
        {"a block of the records and nothing else", Metadata::Of("clip", 10).Block(), 0, {}},
        {"no end byte: the records run to the end", Metadata().Marker().Size(10).Block(), 0, {}},
        {"a marker after other records", Metadata().Size(10).Marker().Block(), 0, {}},
        {"an empty block", Bytes(), diva::kCodeNoMarker, {}},
        {"the end byte first", Metadata().End().Raw(marker).Block(), diva::kCodeNoMarker, {}},
        {"a marker after the end byte does not count", Metadata().Size(1).End().Raw(marker).Block(),
         diva::kCodeNoMarker, {}},
        {"malformed records after the end byte are not read", Metadata().Marker().End().Raw({0x53, 0xFF}).Block(), 0,
         {}},
        {"a marker whose last byte is not zero is an ordinary record",
         Metadata().Record(0x00, divatape::Text("DIVA_METADATAX")).Block(), diva::kCodeNoMarker, {}},
        {"S twice", Metadata().Marker().Size(1).Size(2).Block(), diva::kCodeTagTwice, {u"53"}},
        {"a length past the end", Metadata().Marker().Raw({0x40, 9, 0, 0, 0, 'a', 'b'}).Block(),
         diva::kCodeValueTooLong, {u"40", u"9", u"2"}},
        {"a huge length", Metadata().Marker().Raw({0x40, 0xFF, 0xFF, 0xFF, 0xFF}).Block(), diva::kCodeValueTooLong,
         {u"40", u"4294967295", u"0"}},
        {"three bytes after a tag", Metadata().Marker().Raw({0x51, 1, 0, 0}).Block(), diva::kCodeRecordCutShort,
         {u"51"}},
        {"zero padding without the end byte", Metadata().Marker().Size(3).Raw(Bytes(64, 0)).Block(),
         diva::kCodeTagTwice, {u"00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDivaMetadataParser parser;
        const CStatus status = Parse(parser, c.block);
        EXPECT_EQ(CodeOf(status), c.code);
        // Only a failure has an error whose volume ID and texts can be compared.
        if (c.code != 0) {
            EXPECT_EQ(status.GetError()->volumeID, kVolume);
            EXPECT_EQ(TextsOf(status), c.texts);
        }
    }
}

// The third record repeats S and fails the parse. The value 1 from the first S must survive, not
// the 2, and the name read in between stays in the map, so a failed parse does not empty it.
TEST(DivaMetadata, TheFirstValueStaysAndTheMapHoldsWhatWasReadBeforeAFailure)
{
    CDivaMetadataParser parser;
    EXPECT_EQ(CodeOf(Parse(parser, Metadata().Marker().Size(1).Name("a").Size(2).Block())), diva::kCodeTagTwice);
    ULONGLONG size = 0;
    EXPECT_TRUE(parser.GetValue64(kVolume, 'S', size).IsSuccess());
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(parser.Values().size(), 2u);  // "S" and "@"; the marker is not kept
}

// The error must report the size of the value that could not be stored: "twelve bytes" is 12
// characters long. The block itself is built while fail is already in force, so the failure has to
// strike the parser's allocation and not the test's own.
TEST(DivaMetadata, NoMemoryForAValue)
{
    CDivaMetadataParser parser;
    qzfs::CFailingAllocations fail(1);
    const CStatus status = Parse(parser, Metadata().Marker().Name("twelve bytes").Block());
    ASSERT_TRUE(status.IsFailure());
    EXPECT_EQ(status.GetError()->kind, CError::Kind::Memory);
    EXPECT_EQ(status.GetError()->bytes, 12u);
}

// The bytes of each number all differ, so a wrong byte order or a dropped byte would change the
// result. X is a four-byte value that serves only for the length check.
TEST(DivaMetadata, Numbers)
{
    CDivaMetadataParser parser;
    ASSERT_TRUE(Parse(parser, Metadata().Marker().Size(0x0102030405060708).Time32(0x11223344)
                                  .Record('X', Bytes(4)).Block())
                    .IsSuccess());
    ULONGLONG wide = 0;
    DWORD narrow = 0;
    EXPECT_TRUE(parser.GetValue64(kVolume, 'S', wide).IsSuccess());
    EXPECT_EQ(wide, 0x0102030405060708u);
    EXPECT_TRUE(parser.GetValue32(kVolume, 'C', narrow).IsSuccess());
    EXPECT_EQ(narrow, 0x11223344u);

    // The texts give the tag in hex, the length wanted and the length found: X is 58, read as 8
    // bytes but holding 4. Reading S as 32 bits turns the numbers round, 4 wanted and 8 found. A
    // missing tag gives its hex code alone.
    CStatus status = parser.GetValue64(kVolume, 'X', wide);
    EXPECT_EQ(CodeOf(status), diva::kCodeValueLength);
    EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{u"58", u"8", u"4"}));
    status = parser.GetValue32(kVolume, 'S', narrow);
    EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{u"53", u"4", u"8"}));
    status = parser.GetValue64(kVolume, 'P', wide);
    EXPECT_EQ(CodeOf(status), diva::kCodeTagMissing);
    EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{u"50"}));
}

// P holds a 64-bit time and C a 32-bit one. P takes precedence, and a P of the wrong length is an
// error even when a good C is there to fall back on. Having neither is a success.
TEST(DivaMetadata, Times)
{
    struct Case {
        const char* what;
        Metadata metadata;
        DWORD code;
        ULONGLONG seconds;  // the time expected, 0 for none
    };
    const Case cases[] = {
        {"P", Metadata().Marker().Time64(1700000000), 0, 1700000000},
        {"C", Metadata().Marker().Time32(1600000000), 0, 1600000000},
        {"P and C: P is used", Metadata().Marker().Time32(1600000000).Time64(1700000000), 0, 1700000000},
        {"a bad P with a good C fails", Metadata().Marker().Record('P', Bytes(4)).Time32(1600000000),
         diva::kCodeValueLength, 0},
        {"neither", Metadata().Marker(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDivaMetadataParser parser;
        // The parse succeeds even for the P of 4 bytes: a value's length is checked against its
        // type only when the value is read.
        ASSERT_TRUE(Parse(parser, c.metadata.Block()).IsSuccess());
        // Starts at 1, which no case expects, so a success that leaves the time unwritten is
        // caught.
        ULONGLONG fileTime = 1;
        EXPECT_EQ(CodeOf(parser.GetFileTime(kVolume, fileTime)), c.code);
        if (c.code == 0) {
            EXPECT_EQ(fileTime, TimeToFileTime(static_cast<LONGLONG>(c.seconds)));
        }
    }
}

// The name is @, followed by a slash and Q when Q adds something. A Q that is absent, empty, equal
// to @ or cut to nothing by a leading zero byte adds neither text nor slash. Without @ there is no
// name, even if Q is present.
TEST(DivaMetadata, ObjectNames)
{
    struct Case {
        const char* what;
        Metadata metadata;
        DWORD code;
        std::u16string name;
    };
    const Case cases[] = {
        {"@ and Q", Metadata().Marker().Name("clip").SecondName("take1"), 0, u"clip/take1"},
        {"Q equal to @", Metadata().Marker().Name("clip").SecondName("clip"), 0, u"clip"},
        {"Q empty", Metadata().Marker().Name("clip").SecondName(""), 0, u"clip"},
        {"Q that is only a zero byte", Metadata().Marker().Name("clip").Record('Q', Bytes(1, 0)), 0, u"clip"},
        {"no Q", Metadata().Marker().Name("clip"), 0, u"clip"},
        {"a name ends at its first zero byte", Metadata().Marker().Record('@', Bytes{'a', 'b', 0, 'c'}), 0, u"ab"},
        {"UTF-8", Metadata().Marker().Name("caf\xC3\xA9"), 0, u"caf\u00E9"},
        {"no @", Metadata().Marker().SecondName("take1"), diva::kCodeTagMissing, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDivaMetadataParser parser;
        ASSERT_TRUE(Parse(parser, c.metadata.Block()).IsSuccess());
        CString name;
        const CStatus status = parser.GetObjectName(kVolume, name);
        EXPECT_EQ(CodeOf(status), c.code);
        if (c.code == 0) {
            EXPECT_EQ(name.str(), c.name);
        } else {
            // The one failing case lacks @, whose code is 40 in hex.
            EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{u"40"}));
        }
    }

    // Bytes that are not UTF-8 come back as they were.
    CDivaMetadataParser parser;
    // E9 opens a three-byte sequence in UTF-8, and here nothing follows it, so the name is not
    // valid UTF-8. Converting it back with WideToBytes must give the same four bytes.
    ASSERT_TRUE(Parse(parser, Metadata().Marker().Name("caf\xE9").Block()).IsSuccess());
    CString name;
    ASSERT_TRUE(parser.GetObjectName(kVolume, name).IsSuccess());
    EXPECT_EQ(mfc::WideToBytes(name.str()), "caf\xE9");
}

// Reads name, size and time from one block in a single call, and then shows what is left in the
// result when a later value is missing.
TEST(DivaMetadata, ObjectMetadataIsReadInOrderAndKeptAsFarAsRead)
{
    DivaObjectMetadata object;
    const Bytes block = Metadata::Of("clip", 0x80001, "take1", 1700000000).Block();
    ASSERT_TRUE(ReadDivaObjectMetadata(kVolume, block.data(), block.size(), object).IsSuccess());
    EXPECT_EQ(object.name.str(), u"clip/take1");
    EXPECT_EQ(object.size, 0x80001u);
    EXPECT_EQ(object.fileTime, TimeToFileTime(1700000000));

    // S is missing, so the call fails with tag 53. The name was stored before the size was looked
    // for and must still be there, so a caller can name the object despite the failure.
    DivaObjectMetadata partial;
    const Bytes noSize = Metadata().Marker().Name("clip").Block();
    const CStatus status = ReadDivaObjectMetadata(kVolume, noSize.data(), noSize.size(), partial);
    EXPECT_EQ(CodeOf(status), diva::kCodeTagMissing);
    EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{u"53"}));
    EXPECT_EQ(partial.name.str(), u"clip");
}

}  // namespace
