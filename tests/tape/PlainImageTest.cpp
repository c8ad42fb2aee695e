/*
 * Reads plain images, files with no framing of their own, as tapes of equal blocks closed by an
 * implied tape mark. The fixture writes known bytes, keeps a copy and opens the file, and the
 * tests compare what each read delivers with the matching stretch of that copy. Positions depend
 * on the drive's physical block size: they count 512-byte units when it is set and whole blocks
 * when it is 0. The later tests count the image reads behind a request and go past offsets of 4
 * GiB.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "TapeTestImages.h"

namespace {

std::vector<BYTE> Slice(const std::vector<BYTE>& bytes, ULONGLONG from, ULONGLONG count)
{
    return std::vector<BYTE>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                             bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

class PlainImage : public ::testing::Test {
protected:
    // Uses one file name, so a second call in the same test overwrites the first image along with
    // m_bytes.
    std::shared_ptr<CImageTapeDrive> Open(std::size_t size, DWORD blockSize)
    {
        const std::string path = m_folder.Path("image.bin");
        m_bytes = RecordData(0, size);
        WriteFile(path, m_bytes);
        return OpenPlain(path, blockSize);
    }

    CTempFolder m_folder;
    // The contents of the image last written by Open, against which the reads are checked.
    std::vector<BYTE> m_bytes;
};

// Three blocks of 10240 bytes and a partial one of 1000: records 0-2 full, 3 short,
// the implied mark at 4. With P = 10240 the short block spans positions 60 and 61 and
// the mark 62 to 81; ending inside a unit, it is no block a read can take.
TEST_F(PlainImage, PartialFinalBlock)
{
    auto drive = Open(3 * 10240 + 1000, 10240);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->GetMediumType(), 2u);
    DWORD bytes = 0;
    ASSERT_TRUE(drive->ProbeBlockSize(bytes).IsSuccess());
    EXPECT_EQ(bytes, 10240u);
    EXPECT_EQ(drive->GetPhysicalBlockSize(), 10240u);
    EXPECT_EQ(drive->GetMaximumBlockSize(), 10240u);

    struct Case {
        const char* what;
        DWORD physical;
        ULONGLONG position;
        ULONGLONG count;
        DWORD code;
        // Can be above zero even when the read fails. From position 40 the third full block is
        // delivered, and the read then stops at the short one with 10240 bytes handed over.
        ULONGLONG delivered;
    };
    const Case cases[] = {
        {"full blocks", 10240, 0, 30720, 0, 30720},
        {"from inside a block", 10240, 5, 20000, 0, 20000},
        {"into the short block", 10240, 40, 20480, qz::kCodeBadBlockLength, 10240},
        {"the short block", 10240, 60, 512, qz::kCodeBadBlockLength, 0},
        {"the short block's last unit", 10240, 61, 488, qz::kCodeBadBlockLength, 0},
        {"the implied mark", 10240, 62, 512, qz::kCodeTapeMark, 0},
        {"past the end", 10240, 82, 512, qz::kCodeEndOfData, 0},
        {"variable: a full block", 0, 1, 10240, 0, 10240},
        {"variable: the short block", 0, 3, 10240, 0, 1000},
        {"variable: the implied mark", 0, 4, 10240, qz::kCodeTapeMark, 0},
        {"variable: past the end", 0, 5, 10240, qz::kCodeEndOfData, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The setting stays with the drive, so every case sets its own before it reads.
        drive->SetPhysicalBlockSize(c.physical);
        const ReadOutcome read = ReadTape(*drive, c.position, c.count);
        EXPECT_EQ(read.code, c.code);
        EXPECT_EQ(read.delivered, c.delivered);
        // Position 5 is byte 2560 in units of 512, while position 3 in variable mode is byte
        // 30720, the start of the short block.
        const ULONGLONG from = c.physical ? c.position * 512 : c.position * 10240;
        EXPECT_EQ(read.data, Slice(m_bytes, from, c.delivered));
    }

    // The last case left the drive in variable mode, and the positions below are in 512-byte units
    // again.
    drive->SetPhysicalBlockSize(10240);
    ULONGLONG end = 0;
    EXPECT_TRUE(drive->FindLastWrittenBlock(end).IsSuccess());
    // 60 units of full blocks, 2 for the short block and 20 for the implied mark.
    EXPECT_EQ(end, 82u);
    ULONGLONG reached = 0;
    EXPECT_TRUE(drive->SpaceMarks(0, 1, reached).IsSuccess());
    EXPECT_EQ(reached, 82u);
    EXPECT_TRUE(drive->SpaceMarks(61, 1, reached).IsSuccess());
    EXPECT_EQ(reached, 82u);
    bool atMark = false;
    // 61 is the short block's last unit, so it is not yet at the mark. 70 lies inside the mark,
    // which counts as being at it.
    EXPECT_TRUE(drive->ReadMark(61, atMark).IsSuccess());
    EXPECT_FALSE(atMark);
    EXPECT_TRUE(drive->ReadMark(70, atMark).IsSuccess());
    EXPECT_TRUE(atMark);
}

TEST_F(PlainImage, BlockSizeNotInWholeUnitsIsVariable)
{
    // 1000 is no multiple of 512, so the drive reports a physical size of 0 and positions count
    // blocks. The 5000 bytes make blocks 0 to 4, which puts the implied mark at 5.
    auto drive = Open(5000, 1000);
    ASSERT_TRUE(drive);
    DWORD bytes = 0;
    ASSERT_TRUE(drive->ProbeBlockSize(bytes).IsSuccess());
    EXPECT_EQ(bytes, 1000u);
    EXPECT_EQ(drive->GetPhysicalBlockSize(), 0u);
    EXPECT_EQ(drive->GetLogicalBlockSize(), 1000u);
    const ReadOutcome read = ReadTape(*drive, 2, 1000);
    EXPECT_EQ(read.code, 0u);
    EXPECT_EQ(read.data, Slice(m_bytes, 2000, 1000));
    EXPECT_EQ(ReadTape(*drive, 5, 1000).code, qz::kCodeTapeMark);
}

TEST_F(PlainImage, EmptyFileIsOneTapeMark)
{
    auto drive = Open(0, 10240);
    ASSERT_TRUE(drive);
    DWORD bytes = 0;
    EXPECT_TRUE(drive->ProbeBlockSize(bytes).IsSuccess());
    EXPECT_EQ(ReadTape(*drive, 0, 10240).code, qz::kCodeTapeMark);
    ULONGLONG end = 0;
    drive->FindLastWrittenBlock(end).NotPropagated();
    // No data comes before the mark, so the tape ends after the 20 units that a mark takes at a
    // block size of 10240.
    EXPECT_EQ(end, 20u);
}

TEST_F(PlainImage, LargeReadIsOnePread)
{
    auto drive = Open(6 << 20, 10240);
    ASSERT_TRUE(drive);
    const ULONGLONG before = drive->GetReadCalls();
    // Starts at unit 7 of the first block and crosses several hundred blocks. With no framing
    // between them the bytes are contiguous, so one read can fetch them all.
    const ReadOutcome read = ReadTape(*drive, 7, 4 << 20);
    EXPECT_EQ(drive->GetReadCalls() - before, 1u);
    EXPECT_EQ(read.code, 0u);
    EXPECT_EQ(read.data, Slice(m_bytes, 7 * 512, 4 << 20));
}

// Short reads one after another (a walk's headers) come from one window read ahead,
// each with its own bytes; a read past the window reads the image again.
TEST_F(PlainImage, ShortReadsShareAWindowReadAhead)
{
    auto drive = Open(3 << 20, 10240);
    ASSERT_TRUE(drive);
    const ULONGLONG before = drive->GetReadCalls();
    // 342 reads, the last at position 1023, all within the first 512 KiB of the image.
    for (ULONGLONG position = 0; position < 1024; position += 3) {
        const ReadOutcome read = ReadTape(*drive, position, 512);
        ASSERT_EQ(read.code, 0u);
        ASSERT_EQ(read.data, Slice(m_bytes, position * 512, 512));
    }
    EXPECT_EQ(drive->GetReadCalls() - before, 1u);
    // Position 4096 is byte 2 MiB, outside the window, and costs the second read.
    const ReadOutcome read = ReadTape(*drive, 4096, 512);
    EXPECT_EQ(read.data, Slice(m_bytes, 4096 * 512, 512));
    EXPECT_EQ(drive->GetReadCalls() - before, 2u);
}

TEST_F(PlainImage, OffsetsPastFourGiB)
{
    constexpr ULONGLONG kBlock = 500000;  // at 5,120,000,000 bytes
    const std::string path = m_folder.Path("sparse.img");
    const std::vector<BYTE> data = RecordData(9, 10240);
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Writing this far into an empty file leaves a hole before the block, so the test needs little
    // real disk space.
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(kBlock * 10240)), 10240);
    // Extends the file to 524288 blocks, exactly 5 GiB. The bytes after the written block read as
    // zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(524288ull * 10240)), 0);
    ::close(fd);

    auto drive = OpenPlain(path, 10240);
    ASSERT_TRUE(drive);
    // Starts one unit into the written block, so the read brings its last 9728 bytes and then 512
    // zeros from the next block. An offset cut to 32 bits would land elsewhere in the file.
    const ReadOutcome read = ReadTape(*drive, kBlock * 20 + 1, 10240);
    EXPECT_EQ(read.code, 0u);
    std::vector<BYTE> expected(data.begin() + 512, data.end());
    expected.resize(10240, 0);
    EXPECT_EQ(read.data, expected);
    ULONGLONG end = 0;
    drive->FindLastWrittenBlock(end).NotPropagated();
    EXPECT_EQ(end, 524289ull * 20);
}

}  // namespace
