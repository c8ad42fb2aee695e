// Reading objects back: whole objects into a restore target, parts from a byte
// offset into a stream; the object on tape must be the one the catalogue lists.

#include <gtest/gtest.h>

#include <filesystem>

#include "DivaRig.h"

namespace {

using divatape::Bytes;
using divatape::Metadata;
using divatape::Tape;
using divatest::Rig;
using divatest::TextsOf;

// A rig over a tape, recognised (so that the block size is known).
struct Recognised : Rig {
    explicit Recognised(const Tape& tape) : Rig(tape)
    {
        bool recognised = false;
        EXPECT_TRUE(Recognise(&recognised).IsSuccess());
        EXPECT_TRUE(recognised);
        drive->ClearSteps();
    }
};

bool RestoreFolderIsEmpty(const Rig& rig)
{
    return std::filesystem::is_empty(rig.RestoreFolder());
}

TEST(DivaRestore, WholeObjects)
{
    const auto objects = divatape::FixtureObjects();
    struct Case {
        std::u16string name;
        ULONGLONG start;
        const Bytes& data;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        // The metadata block, the filemark after it, then the data from its first block on.
        {u"0/clip/take1", 2, objects[0].data, {"read 2", "mark 3", "read 4", "read 5"}},
        {u"0/empty", 8, objects[1].data, {"read 8", "mark 9"}},
        {u"0/notes.txt", 12, objects[2].data, {"read 12", "mark 13", "read 14"}},
    };
    Recognised rig(divatape::FixtureTape());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        rig.drive->ClearSteps();
        Bytes restored;
        const CStatus status = rig.Restore(c.name, c.start, c.data.size(), &restored);
        ASSERT_TRUE(status.IsSuccess()) << CodeOf(status);
        EXPECT_TRUE(restored == c.data);
        EXPECT_EQ(rig.drive->Steps(), c.steps);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(rig.RestoreFolder() + "/empty"));
    EXPECT_EQ(std::count(rig.messages.begin(), rig.messages.end(), qz::kMessageReadFile), 3);
}

TEST(DivaRestore, PartsFromAByteOffset)
{
    const Bytes clip = divatape::FixtureObjects()[0].data;
    struct Case {
        ULONGLONG offset;
        ULONGLONG length;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {0x80000, 100, {"read 2", "read 5"}},  // the data block that holds the offset
        {0x7FFFF, 2, {"read 2", "read 4", "read 5"}},
        {0, 0x80001, {"read 2", "read 4", "read 5"}},
        {0x80001, 10, {"read 2"}},  // past the end: nothing to read
    };
    Recognised rig(divatape::FixtureTape());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset);
        rig.drive->ClearSteps();
        Bytes part;
        const CStatus status = rig.ReadPart(u"0/clip/take1", 2, clip.size(), c.offset, c.length, part);
        ASSERT_TRUE(status.IsSuccess()) << CodeOf(status);
        const std::size_t from = std::min<std::size_t>(c.offset, clip.size());
        const std::size_t to = std::min<std::size_t>(c.offset + c.length, clip.size());
        EXPECT_EQ(part.size(), to - from);
        EXPECT_TRUE(part == Bytes(clip.begin() + from, clip.begin() + to));
        EXPECT_EQ(rig.drive->Steps(), c.steps);
    }
}

// The catalogue was made from another tape with the same label (or this one before
// it was rewritten): the object at the catalogued block is not the one asked for.
TEST(DivaRestore, AnotherObjectAtTheCataloguedBlockIsRefused)
{
    struct Case {
        const char* what;
        std::u16string name;
        ULONGLONG size;
        std::u16string found;
        std::u16string listed;
    };
    const Case cases[] = {
        {"another name", u"0/other", 0x80001, u"\"clip/take1\" (524289 bytes)", u"\"other\" (524289 bytes)"},
        {"the name without its second part", u"0/clip", 0x80001, u"\"clip/take1\" (524289 bytes)",
         u"\"clip\" (524289 bytes)"},
        {"another size", u"0/clip/take1", 12, u"\"clip/take1\" (524289 bytes)", u"\"clip/take1\" (12 bytes)"},
    };
    Recognised rig(divatape::FixtureTape());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.drive->ClearSteps();
        Bytes restored;
        CStatus status = rig.Restore(c.name, 2, c.size, &restored);
        EXPECT_EQ(CodeOf(status), diva::kCodeNotTheCatalogued);
        EXPECT_EQ(TextsOf(status), (std::vector<std::u16string>{u"2", c.found, c.listed}));
        EXPECT_EQ(rig.drive->Steps(), std::vector<std::string>{"read 2"}) << "no data was read";
        EXPECT_TRUE(RestoreFolderIsEmpty(rig));

        Bytes part;
        status = rig.ReadPart(c.name, 2, c.size, 0, 10, part);
        EXPECT_EQ(CodeOf(status), diva::kCodeNotTheCatalogued);
        EXPECT_TRUE(part.empty());
    }
}

TEST(DivaRestore, MetadataAndLayoutFailures)
{
    struct Case {
        const char* what;
        Metadata metadata;
        bool markAfter;
        DWORD code;
        std::vector<std::u16string> texts;
    };
    const Case cases[] = {
        {"no S", Metadata().Marker().Name("clip").End(), true, diva::kCodeTagMissing, {u"53"}},
        {"no marker", Metadata().Name("clip").Size(10).End(), true, diva::kCodeNoMarker, {}},
        {"a bad P with a good C", Metadata().Marker().Name("clip").Size(10).Record('P', Bytes(4)).Time32(1).End(),
         true, diva::kCodeValueLength, {u"50", u"8", u"4"}},
        {"no filemark after the metadata block", Metadata::Of("clip", 10), false, diva::kCodeNoMarkAfterMetadata, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tape tape;
        tape.Label("TAPE0001").Object(Metadata::Of("first", 0), {}).Record(c.metadata.Block());
        if (c.markAfter)
            tape.Mark();
        tape.Data(divatape::Contents(10, 1)).Mark().Mark();
        Recognised rig(tape);
        const CStatus status = rig.Restore(u"0/clip", 6, 10);
        EXPECT_EQ(CodeOf(status), c.code);
        EXPECT_EQ(TextsOf(status), c.texts);
        EXPECT_TRUE(RestoreFolderIsEmpty(rig)) << "nothing is written";
    }
}

// However many bytes a read reports, the metadata parse reads only what the buffer
// holds: a block of exactly one data block without the end byte parses.
TEST(DivaRestore, TheParseReadsNoMoreThanTheBuffer)
{
    Metadata full;
    full.Marker().Name("full").Size(10);
    const std::size_t filler = divatape::kDataRecord - full.Block().size() - 5;
    full.Record('X', Bytes(filler, 'x'));
    ASSERT_EQ(full.Block().size(), divatape::kDataRecord);
    const Bytes data = divatape::Contents(10, 7);
    Recognised rig(Tape().Label("TAPE0001").Object(full, data));
    rig.drive->extraReported = 4096;
    Bytes restored;
    const CStatus status = rig.Restore(u"0/full", 2, 10, &restored);
    // The data read reports extra bytes too; the target counts what it was given.
    ASSERT_TRUE(status.IsSuccess()) << CodeOf(status);
    EXPECT_TRUE(restored == data);
}

}  // namespace
