#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "TapeTestImages.h"
#include "mfc/CodePage.h"

namespace {

constexpr DWORD kTapeMark = qz::kCodeTapeMark;
constexpr DWORD kEndOfData = qz::kCodeEndOfData;
constexpr DWORD kBadLength = qz::kCodeBadBlockLength;
constexpr DWORD kMediumError = qz::kCodeMediumError;

// Two tape files of 1024-byte records, the second followed by two marks: records
// 0-4 data, 5 mark, 6-8 data, 9 and 10 marks. With P = 1024 record r starts at
// position 2r and the tape ends at 22.
constexpr const char* kTwoFiles = "D1024x5 M D1024x3 M M EOM";

// The bytes a fixed-block read brings from data records of `length` that follow one
// another from record `first` on, starting `skip` bytes in.
std::vector<BYTE> Expected(ULONGLONG first, std::size_t skip, std::size_t count, std::size_t length)
{
    std::vector<BYTE> out;
    for (ULONGLONG r = first; out.size() < count; ++r) {
        const std::vector<BYTE> data = RecordData(r, length);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(skip), data.end());
        skip = 0;
    }
    out.resize(count);
    return out;
}

class SimhDrive : public ::testing::Test {
protected:
    std::shared_ptr<CImageTapeDrive> Open(const std::string& layout)
    {
        const std::string path = m_folder.Path("image.tap");
        WriteSimh(path, layout);
        return OpenSimh(path);
    }

    CTempFolder m_folder;
};

TEST_F(SimhDrive, ProbeSetsTheAddressing)
{
    struct Case {
        const char* layout;
        DWORD code;
        DWORD bytes;
        DWORD physical;
        DWORD logical;
    };
    const Case cases[] = {
        {kTwoFiles, 0, 1024, 1024, 512},
        {"M M D80 D512", 0, 80, 0, 80},  // marks before the first record are passed
        {"D1000 M", 0, 1000, 0, 1000},
        {"M M EOM", kEndOfData, 0, 0, 0},
        {"B512 D512", kMediumError, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        auto drive = Open(c.layout);
        ASSERT_TRUE(drive);
        drive->SetPhysicalBlockSize(0);
        DWORD bytes = 0;
        EXPECT_EQ(CodeOf(drive->ProbeBlockSize(bytes)), c.code);
        if (c.code == 0) {
            EXPECT_EQ(bytes, c.bytes);
            EXPECT_EQ(drive->GetPhysicalBlockSize(), c.physical);
            EXPECT_EQ(drive->GetLogicalBlockSize(), c.logical);
        }
    }

    auto drive = Open(kTwoFiles);
    EXPECT_EQ(drive->GetMediumType(), 1u);
    EXPECT_EQ(drive->GetPhysicalBlockSize(), 1024u);  // a fresh drive is addressed as probed
    drive->SetPhysicalBlockSize(0);
    EXPECT_EQ(drive->GetLogicalBlockSize(), 1024u);
    drive->SetPhysicalBlockSize(1000);  // not whole 512-byte units: variable-block mode
    EXPECT_EQ(drive->GetPhysicalBlockSize(), 0u);
    drive->SetPhysicalBlockSize(2048);
    EXPECT_EQ(drive->GetLogicalBlockSize(), 512u);
}

struct ReadCase {
    const char* what;
    ULONGLONG position;
    ULONGLONG count;
    DWORD code;
    ULONGLONG delivered;
};

TEST_F(SimhDrive, FixedBlockReads)
{
    const ReadCase cases[] = {
        {"a whole tape file", 0, 5120, 0, 5120},
        {"from inside a block", 1, 1024, 0, 1024},
        {"the second half of a block", 3, 512, 0, 512},
        {"into the tape mark", 8, 4096, kTapeMark, 1024},
        {"at a tape mark", 10, 512, kTapeMark, 0},
        {"inside a tape mark", 11, 512, kTapeMark, 0},
        {"the second tape file", 12, 3072, 0, 3072},
        {"the second of two final marks", 20, 512, kTapeMark, 0},
        {"at the end", 22, 512, kEndOfData, 0},
        {"far past the end", 1000000, 512, kEndOfData, 0},
        {"nothing", 4, 0, 0, 0},
    };
    auto drive = Open(kTwoFiles);
    ASSERT_TRUE(drive);
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadOutcome read = ReadTape(*drive, c.position, c.count);
        EXPECT_EQ(read.code, c.code);
        EXPECT_EQ(read.delivered, c.delivered);
        EXPECT_EQ(read.data, Expected(c.position / 2, c.position % 2 * 512, c.delivered, 1024));
    }
}

// With P = 1024 a shorter record of whole units is data and spans the units its bytes
// fill: records of 1024, 1024, 512 and 1024 bytes, a mark, 512 bytes, a mark, 700 and
// 1024 bytes and the implied mark lie at positions 0, 2, 4, 5, 7, 9, 10, 12, 14 and
// 16; the tape ends at 18. A record that ends inside a unit (a tar archive cut short)
// suits no read.
TEST_F(SimhDrive, FixedBlockShortRecordsAreData)
{
    const ReadCase cases[] = {
        {"over a short record in the middle", 3, 2048, 0, 2048},
        {"a short last record, then its mark", 9, 1024, kTapeMark, 512},
        {"a record that ends inside a unit", 12, 512, kBadLength, 0},
        {"up to a record that ends inside a unit", 9, 512, 0, 512},
    };
    auto drive = Open("D1024x2 D512 D1024 M D512 M D700 D1024 EOM");
    ASSERT_TRUE(drive);
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadOutcome read = ReadTape(*drive, c.position, c.count);
        EXPECT_EQ(read.code, c.code);
        EXPECT_EQ(read.delivered, c.delivered);
    }
    const std::vector<BYTE> middle = ReadTape(*drive, 3, 2048).data;
    std::vector<BYTE> expected = Expected(1, 512, 512, 1024);
    const std::vector<BYTE> shortOne = RecordData(2, 512);
    expected.insert(expected.end(), shortOne.begin(), shortOne.end());
    const std::vector<BYTE> after = RecordData(3, 1024);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(middle, expected);

    ULONGLONG end = 0;
    EXPECT_TRUE(drive->FindLastWrittenBlock(end).IsSuccess());
    EXPECT_EQ(end, 18u);
    ULONGLONG reached = 0;
    EXPECT_TRUE(drive->SpaceMarks(4, 1, reached).IsSuccess());
    EXPECT_EQ(reached, 9u);
    EXPECT_TRUE(drive->SpaceMarks(9, 1, reached).IsSuccess());
    EXPECT_EQ(reached, 12u);
    bool atMark = false;
    EXPECT_TRUE(drive->ReadMark(11, atMark).IsSuccess());
    EXPECT_TRUE(atMark);
    EXPECT_TRUE(drive->ReadMark(13, atMark).IsSuccess());
    EXPECT_FALSE(atMark);
}

// An image cut inside its fourth record (records 0 and 1 of 1024 bytes, 1032 bytes
// apart, a mark at 2064, then at 2068 a record whose 1024 bytes are not all there),
// and one whose fourth record's trailing length differs: every read, mark test and spacing
// that reaches the break or lies past it fails there, naming the image, the byte and
// what is wrong, in both addressing modes; what lies before it reads as before.
TEST_F(SimhDrive, ADamagedImageFailsWhereItBreaksOff)
{
    const std::string cut = m_folder.Path("cut.tap");
    WriteSimh(cut, "D1024x2 M D1024");
    std::vector<BYTE> bytes = ReadWholeFile(cut);
    bytes.resize(2068 + 4 + 600);
    WriteFile(cut, bytes);
    const std::string changed = m_folder.Path("changed.tap");
    WriteSimh(changed, "D1024x2 M D1024 M");
    bytes = ReadWholeFile(changed);
    bytes[2072 + 1024] ^= 0x01;
    WriteFile(changed, bytes);

    const struct {
        std::string path;
        const char* what;
    } images[] = {{cut, "record runs past the end of the file"}, {changed, "record length words differ"}};
    for (const auto& image : images) {
        SCOPED_TRACE(image.path);
        auto drive = OpenSimh(image.path);
        ASSERT_TRUE(drive);
        for (const DWORD physical : {0u, 1024u}) {
            SCOPED_TRACE(physical);
            drive->SetPhysicalBlockSize(physical);
            const ULONGLONG units = physical ? 2 : 1;  // positions per record and mark
            const ULONGLONG damage = 3 * units;
            EXPECT_EQ(ReadTape(*drive, 0, 1024).delivered, 1024u);

            const ReadOutcome read = ReadTape(*drive, damage, 1024);
            EXPECT_EQ(read.code, qz::kCodeImageDamaged);
            ULONGLONG delivered = 0;
            const CStatus status = drive->Read(damage, 1024, nullptr, delivered);
            const std::string text = mfc::WideToBytes(status.GetText().str());
            EXPECT_NE(text.find(image.path), std::string::npos) << text;
            EXPECT_NE(text.find("at byte 2068"), std::string::npos) << text;
            EXPECT_NE(text.find(image.what), std::string::npos) << text;

            bool atMark = false;
            EXPECT_EQ(CodeOf(drive->ReadMark(damage, atMark)), qz::kCodeImageDamaged);
            ULONGLONG reached = 0;
            EXPECT_TRUE(drive->SpaceMarks(0, 1, reached).IsSuccess());
            EXPECT_EQ(reached, damage);
            EXPECT_EQ(CodeOf(drive->SpaceMarks(reached, 1, reached)), qz::kCodeImageDamaged);
            EXPECT_EQ(reached, damage);
            EXPECT_EQ(CodeOf(drive->SpaceMarks(damage + 1, 1, reached)), qz::kCodeImageDamaged);
            EXPECT_EQ(ReadTape(*drive, damage + 5, 512).code, qz::kCodeImageDamaged);
            EXPECT_EQ(CodeOf(drive->ReadMark(damage + 5, atMark)), qz::kCodeImageDamaged);
            ULONGLONG end = 0;
            EXPECT_TRUE(drive->FindLastWrittenBlock(end).IsSuccess());
            EXPECT_EQ(end, damage + 1);
        }
    }
}

// Records 0-2 data of odd and even lengths, 3 a mark, 4 data, 5 bad, 6 data and the
// implied mark at 7.
TEST_F(SimhDrive, VariableBlockReads)
{
    const ReadCase cases[] = {
        {"a record", 0, 100, 0, 100},
        {"a record shorter than asked ends the read", 0, 512, 0, 100},
        {"a record longer than asked", 0, 99, kBadLength, 0},
        {"one byte, padded in the image", 1, 1, 0, 1},
        {"odd length", 2, 1000, 0, 333},
        {"a tape mark", 3, 100, kTapeMark, 0},
        {"a long record", 4, 4096, 0, 4096},
        {"a bad record", 5, 100, kMediumError, 0},
        {"after the bad record", 6, 80, 0, 80},
        {"the implied mark", 7, 80, kTapeMark, 0},
        {"past the end", 8, 80, kEndOfData, 0},
    };
    auto drive = Open("D100 D1 D333 M D4096 B50 D80");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->GetPhysicalBlockSize(), 0u);
    EXPECT_EQ(drive->GetMaximumBlockSize(), 4096u);
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadOutcome read = ReadTape(*drive, c.position, c.count);
        EXPECT_EQ(read.code, c.code);
        EXPECT_EQ(read.delivered, c.delivered);
        EXPECT_EQ(read.data, RecordData(c.position, c.delivered));
    }

    // With P set every record must be exactly P bytes.
    drive->SetPhysicalBlockSize(512);
    EXPECT_EQ(ReadTape(*drive, 0, 512).code, kBadLength);
}

TEST_F(SimhDrive, ReadMark)
{
    struct Case {
        DWORD physical;
        ULONGLONG position;
        DWORD code;
        bool atMark;
    };
    const Case cases[] = {
        {1024, 0, 0, false}, {1024, 1, 0, false}, {1024, 10, 0, true},         {1024, 11, 0, true},
        {1024, 21, 0, true}, {1024, 22, kEndOfData, false}, {0, 5, 0, true}, {0, 6, 0, false},
        {0, 11, kEndOfData, false},
    };
    auto drive = Open(kTwoFiles);
    ASSERT_TRUE(drive);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "P " << c.physical << " position " << c.position);
        drive->SetPhysicalBlockSize(c.physical);
        bool atMark = !c.atMark;
        EXPECT_EQ(CodeOf(drive->ReadMark(c.position, atMark)), c.code);
        EXPECT_EQ(atMark, c.atMark);
    }

    auto damaged = Open("D80 B80");
    bool atMark = true;
    EXPECT_EQ(CodeOf(damaged->ReadMark(1, atMark)), kMediumError);
}

TEST_F(SimhDrive, SpaceMarks)
{
    struct Case {
        DWORD physical;
        ULONGLONG position;
        DWORD marks;
        DWORD code;
        ULONGLONG reached;
    };
    const Case cases[] = {
        {1024, 0, 1, 0, 12},
        {1024, 0, 2, 0, 20},
        {1024, 0, 3, 0, 22},
        {1024, 0, 4, kEndOfData, 22},
        {1024, 10, 1, 0, 12},  // the mark at the position is the first passed
        {1024, 11, 1, 0, 12},  // so is the mark the position lies in
        {1024, 12, 1, 0, 20},
        {1024, 13, 2, 0, 22},
        {1024, 7, 0, 0, 7},
        {1024, 30, 1, kEndOfData, 22},
        {0, 0, 1, 0, 6},
        {0, 6, 2, 0, 11},
        {0, 11, 1, kEndOfData, 11},
        {0, 3, 0xFFFFFFFF, kEndOfData, 11},
    };
    auto drive = Open(kTwoFiles);
    ASSERT_TRUE(drive);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "P " << c.physical << " position " << c.position << " marks " << c.marks);
        drive->SetPhysicalBlockSize(c.physical);
        ULONGLONG reached = 0;
        EXPECT_EQ(CodeOf(drive->SpaceMarks(c.position, c.marks, reached)), c.code);
        EXPECT_EQ(reached, c.reached);
    }
}

TEST_F(SimhDrive, FindLastWrittenBlock)
{
    struct Case {
        const char* layout;
        ULONGLONG end;  // in records
    };
    const Case cases[] = {
        {"D100 M", 2},
        {"D100 M M", 2},  // a second trailing mark is not counted
        {"D100", 2},      // the implied mark counts
        {"D100 M D100", 4},
        {"D100 M D100 M M M", 4},
        {"D100 B20", 3},
        {"M M", 1},
        {"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        auto drive = Open(c.layout);
        ASSERT_TRUE(drive);
        drive->SetPhysicalBlockSize(0);
        ULONGLONG end = 0;
        EXPECT_TRUE(drive->FindLastWrittenBlock(end).IsSuccess());
        EXPECT_EQ(end, c.end);
    }
    auto drive = Open(kTwoFiles);
    ULONGLONG end = 0;
    EXPECT_TRUE(drive->FindLastWrittenBlock(end).IsSuccess());
    EXPECT_EQ(end, 20u);
}

TEST_F(SimhDrive, AdjustToPhysicalBlockBoundary)
{
    constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();
    struct Case {
        DWORD physical;
        ULONGLONG position;
        bool up;
        ULONGLONG adjusted;
    };
    const Case cases[] = {
        {10240, 0, true, 0},         {10240, 1, true, 20},    {10240, 20, true, 20}, {10240, 21, false, 20},
        {10240, 39, false, 20},      {10240, 39, true, 40},   {10240, kMax, true, kMax - kMax % 20},
        {512, 7, true, 7},           {0, 7, true, 7},         {0, 7, false, 7},
    };
    auto drive = Open(kTwoFiles);
    ASSERT_TRUE(drive);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "P " << c.physical << " position " << c.position << " up " << c.up);
        drive->SetPhysicalBlockSize(c.physical);
        EXPECT_EQ(drive->AdjustToPhysicalBlockBoundary(c.position, c.up), c.adjusted);
    }
}

// A read takes the image in spans of up to 4 MiB, framing included, never a read per
// record.
TEST_F(SimhDrive, LargeReadsUseFewPreads)
{
    struct Case {
        ULONGLONG position;
        ULONGLONG count;
        ULONGLONG maxPreads;
    };
    const Case cases[] = {
        {0, 1 << 20, 1},
        {3, 4 << 20, 2},                // 4 MiB of data and its framing
        {0, 820 * 10240, 3},            // the whole tape file
    };
    auto drive = Open("D10240x820 M EOM");
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->GetPhysicalBlockSize(), 10240u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        const ULONGLONG before = drive->GetReadCalls();
        const ReadOutcome read = ReadTape(*drive, c.position, c.count);
        EXPECT_LE(drive->GetReadCalls() - before, c.maxPreads);
        EXPECT_EQ(read.code, 0u);
        ASSERT_EQ(read.delivered, c.count);
        EXPECT_EQ(read.data, Expected(c.position / 20, c.position % 20 * 512, c.count, 10240));
    }
}

// A sink's failure stops the read with it; an image cut short under the index reads
// as damaged.
TEST_F(SimhDrive, FailuresDuringARead)
{
    auto drive = Open(kTwoFiles);
    ASSERT_TRUE(drive);
    int calls = 0;
    ULONGLONG delivered = 0;
    const CStatus status = drive->Read(
        0, 5120,
        [&](const BYTE*, std::size_t) {
            return ++calls == 2 ? CStatus(CErrorGenMessage(CSourceSite{"test", 0}, qz::kCodeNoMedium)) : CStatus();
        },
        delivered);
    EXPECT_EQ(CodeOf(status), qz::kCodeNoMedium);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(delivered, 1024u);

    ASSERT_EQ(::truncate(m_folder.Path("image.tap").c_str(), 3000), 0);
    const ReadOutcome read = ReadTape(*drive, 0, 5120);
    EXPECT_EQ(read.code, kMediumError);
    EXPECT_EQ(read.delivered, 0u);
}

// A record longer than one span is split over reads in both addressing modes.
TEST_F(SimhDrive, RecordLongerThanASpan)
{
    constexpr DWORD kLength = 5 << 20;
    auto drive = Open("D5242880 M");
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->GetPhysicalBlockSize(), kLength);

    ReadOutcome read = ReadTape(*drive, 3, kLength - 3 * 512);
    EXPECT_EQ(read.code, 0u);
    EXPECT_EQ(read.data, Expected(0, 3 * 512, kLength - 3 * 512, kLength));

    drive->SetPhysicalBlockSize(0);
    const ULONGLONG before = drive->GetReadCalls();
    read = ReadTape(*drive, 0, kLength);
    EXPECT_EQ(drive->GetReadCalls() - before, 2u);
    EXPECT_EQ(read.code, 0u);
    EXPECT_EQ(read.data, RecordData(0, kLength));
}

// Record offsets past 4 GiB: two records of almost 2 GiB (sparse) before a small one.
TEST_F(SimhDrive, ImageLargerThanFourGiB)
{
    constexpr DWORD kHuge = 0x7FFFFFFE;
    const std::string path = m_folder.Path("huge.tap");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ULONGLONG at = 0;
    auto put = [&](const std::vector<BYTE>& bytes) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
        at += bytes.size();
    };
    for (int i = 0; i < 2; ++i) {
        put(LittleEndian(kHuge));
        at += kHuge;
        put(LittleEndian(kHuge));
    }
    const ULONGLONG smallAt = at + 4;
    std::vector<BYTE> small = LittleEndian(100);
    const std::vector<BYTE> data = RecordData(2, 100);
    small.insert(small.end(), data.begin(), data.end());
    const std::vector<BYTE> trailing = LittleEndian(100);
    small.insert(small.end(), trailing.begin(), trailing.end());
    put(small);
    ::close(fd);
    ASSERT_GT(smallAt, 0x100000000ull);

    auto drive = OpenSimh(path);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->GetMaximumBlockSize(), kHuge);
    TapeRecord record;
    ASSERT_TRUE(drive->GetIndex().GetRecord(2, record));
    EXPECT_EQ(record.offset, smallAt);
    const ReadOutcome read = ReadTape(*drive, 2, 100);
    EXPECT_EQ(read.code, 0u);
    EXPECT_EQ(read.data, data);
    ULONGLONG end = 0;
    drive->FindLastWrittenBlock(end).NotPropagated();
    EXPECT_EQ(end, 4u);
}

}  // namespace
