// Kept record indexes of SIMH images: taken for the image they were made from, read
// as they were built, and never for an image that changed, nor when the kept file is
// damaged or describes records the image cannot hold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "TapeTestImages.h"
#include "qztape/TapeImage.h"
#include "qztape/TapeIndexStore.h"

namespace {

// Takes the key from the image as it is on disk now, so a call after the image changes may give
// another key and so another kept path. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value.
ImageFileKey ImageKeyOf(const std::string& image)
{
    CImageFile file;
    EXPECT_EQ(file.Open(image), 0);
    return file.GetKey();
}

// Gives null both when the opening fails and when the drive is of another type, and drops the
// status, so callers test the pointer before they use it. The kind is fixed to Simh, which leaves
// nothing for the content to decide.
std::shared_ptr<CImageTapeDrive> OpenKept(const std::string& image, const std::string& folder)
{
    TapeImageOptions options;
    options.kind = TapeImageKind::Simh;
    options.indexFolder = folder;
    CStatus status;
    return std::dynamic_pointer_cast<CImageTapeDrive>(OpenTapeImage(image, options, status));
}

// Compares run by run and gap by gap, then the end values. The four-iterator std::equal returns
// false for lists of different lengths instead of reading past the shorter one.
bool SameIndex(const CTapeRecordIndex& a, const CTapeRecordIndex& b)
{
    auto sameRuns = [](const TapeRecordRun& x, const TapeRecordRun& y) {
        return x.first == y.first && x.count == y.count && x.offset == y.offset && x.stride == y.stride &&
               x.length == y.length && x.kind == y.kind && x.implied == y.implied;
    };
    auto sameGaps = [](const TapeGap& x, const TapeGap& y) {
        return x.beforeRecord == y.beforeRecord && x.offset == y.offset && x.eraseGaps == y.eraseGaps &&
               x.halfGaps == y.halfGaps;
    };
    return std::equal(a.GetRuns().begin(), a.GetRuns().end(), b.GetRuns().begin(), b.GetRuns().end(), sameRuns) &&
           std::equal(a.GetGaps().begin(), a.GetGaps().end(), b.GetGaps().begin(), b.GetGaps().end(), sameGaps) &&
           a.GetEnd() == b.GetEnd() && a.GetEndOffset() == b.GetEndOffset() &&
           a.GetLastWrittenMark() == b.GetLastWrittenMark() &&
           a.GetMaximumDataLength() == b.GetMaximumDataLength();
}

// Each layout is indexed and kept by a first opening, and a second takes the kept
// index: the same records, marks, gaps and end, damage included, read the same.
TEST(IndexStore, ASecondOpeningTakesTheKeptIndex)
{
    CTempFolder folder;
    // A little-endian length word of 100 followed by only three data bytes. Appended to a sound
    // layout, it makes the index end in a record the file cannot hold.
    const std::vector<BYTE> cut = {100, 0, 0, 0, 1, 2, 3};
    const struct {
        const char* layout;
        std::vector<BYTE> tail;
    } cases[] = {
        {"D10240x40 D3000 M D10240x2 D1 M EOM", {}},
        {"D4 E H D6 B100 M M D512x3 E", {}},
        {"D1024x3 M", cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // The name is the same for every layout, so the kept index is unlinked at the end of each
        // round. The next round's first opening must find nothing to take.
        const std::string image = folder.Path("t.tap");
        WriteSimh(image, c.layout);
        AppendBytes(image, c.tail);
        // The image's own folder serves as the index folder as well.
        const auto built = OpenKept(image, folder.Path(""));
        ASSERT_TRUE(built);
        EXPECT_EQ(built->GetIndexSource(), IndexSource::BuiltAndStored);
        const auto again = OpenKept(image, folder.Path(""));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->GetIndexSource(), IndexSource::Stored);
        EXPECT_TRUE(SameIndex(built->GetIndex(), again->GetIndex()));
        // Both drives are asked at the same positions, and the codes are compared along with the
        // data, so a read that fails must fail in the same way.
        const auto plain = OpenSimh(image);
        for (ULONGLONG r = 0; r <= plain->GetIndex().GetRecordCount(); ++r) {
            const ReadOutcome want = ReadTape(*plain, r, 16384);
            const ReadOutcome got = ReadTape(*again, r, 16384);
            EXPECT_EQ(got.code, want.code) << "record " << r;
            EXPECT_EQ(got.data, want.data) << "record " << r;
        }
        ::unlink(StoredIndexPath(folder.Path(""), ImageKeyOf(image)).c_str());
    }
}

// The image changed, or the kept file is damaged or another image's: the image is
// indexed again, and the new index kept.
TEST(IndexStore, IsNotTakenForAChangedImageOrAsADamagedFile)
{
    CTempFolder folder;
    const std::string image = folder.Path("t.tap");
    const std::string other = folder.Path("other.tap");
    WriteSimh(other, "D512x7 M EOM");
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. An ASSERT that
        // fails inside one leaves that lambda only, not the test.
        void (*change)(const std::string& image, const std::string& kept, const std::string& other);
    } cases[] = {
        {"the image's time changed",
         [](const std::string& image, const std::string&, const std::string&) {
             // Sets the access and modification times to 1000 seconds after the epoch. The bytes
             // and the size stay as they were, so the time alone must make the kept index stale.
             struct timeval times[2] = {{1000, 0}, {1000, 0}};
             ASSERT_EQ(::utimes(image.c_str(), times), 0);
         }},
        {"the image rewritten with other records",
         [](const std::string& image, const std::string&, const std::string&) { WriteSimh(image, "D512x9 M EOM"); }},
        {"the kept file cut short",
         [](const std::string&, const std::string& kept, const std::string&) {
             std::vector<BYTE> bytes = ReadWholeFile(kept);
             // Needs a kept file of at least nine bytes, since the subtraction is unsigned and
             // would wrap.
             bytes.resize(bytes.size() - 9);
             WriteFile(kept, bytes);
         }},
        {"a bit of the kept file flipped",
         [](const std::string&, const std::string& kept, const std::string&) {
             std::vector<BYTE> bytes = ReadWholeFile(kept);
             // Flips one bit in the middle byte and keeps the length, so a check of the size alone
             // would not notice it.
             bytes[bytes.size() / 2] ^= 0x10;
             WriteFile(kept, bytes);
         }},
        {"the kept file is another image's",
         [](const std::string&, const std::string& kept, const std::string& other) {
             // The other image is indexed in a folder of its own, which yields an undamaged index
             // file. Copied over the kept path, it has the right name and the wrong contents, so
             // only what is inside can give it away.
             CTempFolder elsewhere;
             ASSERT_TRUE(OpenKept(other, elsewhere.Path("")));
             WriteFile(kept, ReadWholeFile(StoredIndexPath(elsewhere.Path(""), ImageKeyOf(other))));
         }},
        {"the kept file is empty",
         [](const std::string&, const std::string& kept, const std::string&) { WriteFile(kept, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew each round because some changes alter the image itself. The opening that
        // follows makes sure there is an index to spoil.
        WriteSimh(image, "D10240x5 M D700 M EOM");
        ASSERT_TRUE(OpenKept(image, folder.Path("")));
        // The kept path is worked out before the change runs, so it belongs to the image as it was
        // first indexed, even when the change gives the image another key.
        c.change(image, StoredIndexPath(folder.Path(""), ImageKeyOf(image)), other);
        const auto drive = OpenKept(image, folder.Path(""));
        ASSERT_TRUE(drive);
        EXPECT_EQ(drive->GetIndexSource(), IndexSource::BuiltAndStored);
        EXPECT_TRUE(SameIndex(drive->GetIndex(), OpenSimh(image)->GetIndex()));
        // A third opening shows that the rebuilt index replaced the refused one and is itself
        // accepted.
        EXPECT_EQ(OpenKept(image, folder.Path(""))->GetIndexSource(), IndexSource::Stored);
    }
}

// Runs that a kept file may hold but no indexing of an image of 10,000 bytes makes
// are refused, and leave the index as it was.
TEST(IndexStore, AssignTakesOnlyRunsThatFitTheImage)
{
    using K = TapeRecordKind;
    // The stride is the data with a 4-byte length word on each side: 4 + 100 + 4 = 108. Record 2
    // starts at 4 + 2 * 108 = 220, and its trailing word ends at 324.
    const TapeRecordRun data{0, 3, 4, 108, 100, K::Data, false};  // records 0-2 at 4, 112, 220
    // Record 3 follows the three data records and starts at 324, where their framing ends. A mark
    // is a single 4-byte word, so the next offset is 328.
    const TapeRecordRun mark{3, 1, 324, 4, 0, K::Mark, false};
    // Takes a record number but no bytes, so its offset equals the end offset of 328.
    const TapeRecordRun implied{4, 1, 328, 0, 0, K::Mark, true};
    const struct {
        const char* what;
        std::vector<TapeRecordRun> runs;
        std::vector<TapeGap> gaps;
        TapeEnd end;
        ULONGLONG endOffset;
        bool taken;
    } cases[] = {
        {"as indexing makes it", {data, mark, implied}, {}, TapeEnd::EndOfFile, 328, true},
        {"a damaged end", {data, mark, {4, 1, 328, 0, 0, K::Damage, false}}, {}, TapeEnd::LengthMismatch, 328, true},
        {"no runs", {}, {}, TapeEnd::EndOfFile, 0, false},
        {"records past the end of the image", {{0, 100, 4, 108, 100, K::Data, false}, {100, 1, 10800, 0, 0, K::Mark, true}},
         {}, TapeEnd::EndOfFile, 9000, false},
        {"a run that does not follow the one before", {data, {4, 1, 324, 4, 0, K::Mark, false}, implied}, {},
         TapeEnd::EndOfFile, 328, false},
        {"runs that overlap in the image", {data, {3, 1, 200, 4, 0, K::Mark, false}, implied}, {}, TapeEnd::EndOfFile,
         328, false},
        {"a stride shorter than the framed record", {{0, 3, 4, 50, 100, K::Data, false}, mark, implied}, {},
         TapeEnd::EndOfFile, 328, false},
        {"an empty run", {data, {3, 0, 324, 4, 0, K::Mark, false}, {3, 1, 328, 0, 0, K::Mark, true}}, {},
         TapeEnd::EndOfFile, 328, false},
        {"damage that is not the last run", {{0, 1, 4, 0, 0, K::Damage, false}, data}, {}, TapeEnd::RecordPastEnd, 4,
         false},
        {"a damaged end without its damage record", {data, mark, implied}, {}, TapeEnd::RecordPastEnd, 328, false},
        {"an implied mark before the end", {data, {3, 1, 324, 0, 0, K::Mark, true}, implied}, {}, TapeEnd::EndOfFile,
         328, false},
        {"an unknown kind", {data, {3, 1, 324, 4, 0, static_cast<K>(9), false}, implied}, {}, TapeEnd::EndOfFile, 328,
         false},
        {"a gap past the records", {data, mark, implied}, {{5, 100, 1, 0}}, TapeEnd::EndOfFile, 328, false},
        {"a gap before an earlier one", {data, mark, implied}, {{2, 100, 1, 0}, {1, 50, 1, 0}}, TapeEnd::EndOfFile, 328,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTapeRecordIndex index;
        // One data record, and the implied mark after it, give the index two records before Assign
        // is tried.
        index.Append(K::Data, 4, 7, 15);
        index.Finish(TapeEnd::EndOfFile, 15);
        // The image size passed is 10000. In the row with 100 records of stride 108, the last one
        // would end at 100 * 108 = 10800, beyond the image.
        EXPECT_EQ(index.Assign(c.runs, c.gaps, c.end, c.endOffset, 10000), c.taken);
        // A refused Assign must leave the two earlier records. Both accepted rows end in a run of
        // one record numbered 4, so the count is 5. The last run is looked at only when the row is
        // accepted, which matters for the row without runs.
        EXPECT_EQ(index.GetRecordCount(), c.taken ? c.runs.back().first + 1 : 2u);
    }
}

}  // namespace
