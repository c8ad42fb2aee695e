/*
 * Checks how a SIMH tape image is turned into an index of runs of equal records. Most tests write
 * an image from a layout string, open it as a drive and compare the drive's index with expected
 * text, offsets and counts. The framing test also reads the records back, so index and drive must
 * agree on positions. The last test needs no file: it appends records to an index by hand, calls
 * Finish, and then checks searches against a plain list of flags.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TapeTestImages.h"
#include "qztape/TapeImageIndexing.h"

namespace {

// The records of an index in order: D<length>, B<length>, M, m for the implied mark and
// X for the place where a damaged image breaks off.
std::string Describe(const CTapeRecordIndex& index)
{
    std::string text;
    // Runs are expanded to single records, so the text is the same however records are grouped
    // into runs. Gaps are not records and never show.
    for (const TapeRecordRun& run : index.GetRuns()) {
        for (ULONGLONG i = 0; i < run.count; ++i) {
            if (!text.empty())
                text += ' ';
            switch (run.kind) {
            case TapeRecordKind::Data:
                text += "D" + std::to_string(run.length);
                break;
            case TapeRecordKind::Bad:
                text += "B" + std::to_string(run.length);
                break;
            case TapeRecordKind::Mark:
                text += run.implied ? "m" : "M";
                break;
            case TapeRecordKind::Damage:
                text += "X";
                break;
            }
        }
    }
    return text;
}

std::vector<BYTE> Framed(DWORD leading, std::size_t bytes, DWORD trailing)
{
    // The two length words are independent, so a test can make them disagree or claim more bytes
    // than follow. No padding byte is added for an odd count.
    std::vector<BYTE> out = LittleEndian(leading);
    out.resize(out.size() + bytes, 0x5A);
    const std::vector<BYTE> tail = LittleEndian(trailing);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

struct FramingCase {
    const char* what;
    const char* layout;
    std::vector<BYTE> tail;  // raw bytes after the layout
    const char* records;
    TapeEnd end;
    ULONGLONG endOffset;
};

TEST(SimhIndex, FramingOfRecordsMarksGapsAndDamage)
{
    // endOffset is where the end marker or the broken record starts, or the file size if neither
    // occurs. In the second case D4 takes 12 bytes (4 + 4 + 4), E 4, H 6, D5 14 with its padding
    // byte and M 4, so the marker starts at 40. The implied mark appears only where an undamaged
    // tape does not already end with a mark.
    const FramingCase cases[] = {
        {"odd lengths and marks, no end marker", "D1 D3 M D2", {}, "D1 D3 M D2 m", TapeEnd::EndOfFile, 36},
        {"gaps are skipped, nothing after end of medium counts", "D4 E H D5 M EOM D4", {}, "D4 D5 M",
         TapeEnd::EndOfMedium, 40},
        {"bad records keep their place", "D10 B3 B0 M", {}, "D10 B3 B0 M", TapeEnd::EndOfFile, 42},
        {"a trailing length that differs is damage", "D10", Framed(6, 6, 8), "D10 X", TapeEnd::LengthMismatch, 18},
        {"a record past the end of the file is damage", "D10", {100, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "D10 X", TapeEnd::RecordPastEnd, 18},
        {"a partial length word at the end", "D10 M", {0xFF, 0xFF}, "D10 M X", TapeEnd::RecordPastEnd, 22},
        {"a huge length word", "", Framed(0x7FFFFFF0, 8, 0x7FFFFFF0), "X", TapeEnd::RecordPastEnd, 0},
        {"an empty image holds the implied mark only", "", {}, "m", TapeEnd::EndOfFile, 0},
        {"end of medium first", "EOM D10", {}, "m", TapeEnd::EndOfMedium, 0},
    };
    CTempFolder folder;
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Path("framing.tap");
        WriteSimh(path, c.layout);
        AppendBytes(path, c.tail);

        auto drive = OpenSimh(path);
        ASSERT_TRUE(drive);
        const CTapeRecordIndex& index = drive->GetIndex();
        EXPECT_EQ(Describe(index), c.records);
        EXPECT_EQ(index.GetEnd(), c.end);
        EXPECT_EQ(index.GetEndOffset(), c.endOffset);

        // Every good record reads back whole in variable-block mode, framing,
        // padding and gaps left out; the tape ends with a mark where the data ends,
        // and with the damage where the image breaks off (nothing past it is read).
        drive->SetPhysicalBlockSize(0);
        // At least 1 in these cases, since even an empty image has its implied mark and a broken
        // one its damage record, so count - 1 cannot wrap.
        const ULONGLONG count = index.GetRecordCount();
        EXPECT_EQ(ReadTape(*drive, count - 1, 512).code, IsDamage(c.end) ? qz::kCodeImageDamaged : qz::kCodeTapeMark);
        EXPECT_EQ(ReadTape(*drive, count, 512).code, IsDamage(c.end) ? qz::kCodeImageDamaged : qz::kCodeEndOfData);
        for (ULONGLONG r = 0; r < index.GetRecordCount(); ++r) {
            TapeRecord record;
            ASSERT_TRUE(index.GetRecord(r, record));
            if (record.kind != TapeRecordKind::Data)
                continue;
            // Record numbers count marks and bad records too, as WriteSimh does when it picks the
            // bytes, so r serves as both tape position and data seed.
            const ReadOutcome read = ReadTape(*drive, r, record.length);
            EXPECT_EQ(read.code, 0u) << "record " << r;
            EXPECT_EQ(read.data, RecordData(r, record.length)) << "record " << r;
        }
    }
}

TEST(SimhIndex, GapsAreListedBeforeTheRecordTheyPrecede)
{
    CTempFolder folder;
    const std::string path = folder.Path("gaps.tap");
    WriteSimh(path, "D4 E H D6 E");

    auto drive = OpenSimh(path);
    ASSERT_TRUE(drive);
    const auto& gaps = drive->GetIndex().GetGaps();
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].beforeRecord, 1u);
    // The gap begins right after the 12 bytes of D4. The layout words E and H together count as
    // two erase gaps and one half gap, because H adds one of each.
    EXPECT_EQ(gaps[0].offset, 12u);
    EXPECT_EQ(gaps[0].eraseGaps, 2u);
    EXPECT_EQ(gaps[0].halfGaps, 1u);
    EXPECT_EQ(gaps[1].beforeRecord, 2u);  // before the implied mark
    EXPECT_EQ(Describe(drive->GetIndex()), "D4 D6 m");
}

TEST(SimhIndex, EqualRecordsShareARun)
{
    CTempFolder folder;
    const std::string path = folder.Path("runs.tap");
    WriteSimh(path, "D512x300 M D512x200 D77 EOM");

    auto drive = OpenSimh(path);
    ASSERT_TRUE(drive);
    const CTapeRecordIndex& index = drive->GetIndex();
    ASSERT_EQ(index.GetRuns().size(), 5u);  // 300 D512, M, 200 D512, D77, m
    EXPECT_EQ(index.GetRecordCount(), 503u);
    EXPECT_EQ(index.GetMaximumDataLength(), 512u);
    TapeRecord record;
    ASSERT_TRUE(index.GetRecord(450, record));
    // Records 0 to 299 are the first run and 300 is the mark, so 450 has 149 records of the second
    // run before it. Each frame takes 520 bytes (4 + 512 + 4), and the last 4 skips the leading
    // length word: offset points at the data, not at the frame.
    EXPECT_EQ(record.offset, 300 * 520 + 4 + 149 * 520 + 4);
    EXPECT_FALSE(index.GetRecord(503, record));
}

// The mark searches against a walk over every record, on an index with single and
// adjacent marks and mark runs broken by gaps.
TEST(SimhIndex, FindMarkAgreesWithAWalk)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 random(7);
    CTapeRecordIndex index;
    std::vector<bool> isMark;
    ULONGLONG offset = 0;
    for (int i = 0; i < 400; ++i) {
        const unsigned pick = random() % 6;
        if (pick < 3) {
            index.Append(TapeRecordKind::Data, offset + 4, 100, 108);
            offset += 108;
            isMark.push_back(false);
        } else {
            if (pick == 5)
                offset += 4;  // a gap: the next mark starts a run of its own
            index.Append(TapeRecordKind::Mark, offset, 0, 4);
            offset += 4;
            isMark.push_back(true);
        }
    }
    // Ending on data makes Finish add the implied mark, which the flag list below must then count
    // as well. Record 400 is this one and 401 the implied mark.
    index.Append(TapeRecordKind::Data, offset + 4, 100, 108);
    isMark.push_back(false);
    index.Finish(TapeEnd::EndOfFile, offset + 108);
    isMark.push_back(true);  // the implied mark
    ASSERT_EQ(index.GetRecordCount(), isMark.size());

    // Starts at and past the end are tried too, where no mark may be found. The mark at from
    // itself counts as the first.
    for (ULONGLONG from = 0; from < isMark.size() + 2; ++from) {
        for (ULONGLONG n = 1; n <= 5; ++n) {
            ULONGLONG seen = 0;
            ULONGLONG expected = 0;
            bool found = false;
            for (ULONGLONG r = from; r < isMark.size() && !found; ++r) {
                if (isMark[r] && ++seen == n) {
                    expected = r;
                    found = true;
                }
            }
            ULONGLONG mark = 0;
            ASSERT_EQ(index.FindMark(from, n, mark), found) << "from " << from << " n " << n;
            if (found) {
                EXPECT_EQ(mark, expected) << "from " << from << " n " << n;
            }
        }
    }
    // The implied mark counts here as well: the expected index is 401, of 402 records.
    EXPECT_EQ(index.GetLastWrittenMark(), isMark.size() - 1);
}

}  // namespace
