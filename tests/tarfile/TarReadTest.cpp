// The header reads a TAR walk makes: where each read puts its bytes, how many bytes
// it asks of the drive and how far it moves the walk, checked by delivering the
// blocks of a hand-made archive into the block buffer as a drive would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarTestSupport.h"
#include "qzservice/BlockBuffer.h"

using namespace tartest;

namespace {

// Blocks laid end to end, as on tape.
class Tape {
public:
    Tape& Add(const Block& block)
    {
        m_bytes.insert(m_bytes.end(), block.begin(), block.end());
        return *this;
    }
    Tape& Add(const std::string& data)
    {
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
        m_bytes.resize(tar::Blocks(m_bytes.size()) * tar::kBlock, 0);
        return *this;
    }
    // The read of `read` at block `at`: whole records, as the drive reads them.
    void Deliver(CBlockBuffer& buffer, ULONGLONG at, const tar::ReadSize& read) const
    {
        const std::size_t start = static_cast<std::size_t>(at * tar::kBlock);
        const std::size_t bytes = static_cast<std::size_t>(tar::Blocks(read.bytes) * tar::kBlock);
        ASSERT_LE(start + bytes, m_bytes.size());
        buffer.BeginRead(0);
        ASSERT_TRUE(buffer.Deliver(m_bytes.data() + start, bytes).IsSuccess());
    }

private:
    std::vector<BYTE> m_bytes;
};

std::string PathOf(CTarFile& header)
{
    CString path;
    EXPECT_TRUE(header.GetPath(CP_OEMCP, path).IsSuccess());
    return mfc::WideToBytes(path.str());
}

class TarRead : public ::testing::Test {
protected:
    // Reads the header at block `at` into the block in force, and checks it.
    void ReadHeader(CTarFile& header, ULONGLONG at)
    {
        tar::ReadSize read;
        ASSERT_TRUE(header.PrepareHeaderRead(m_buffer, read).IsSuccess());
        EXPECT_EQ(read.bytes, 512u);
        EXPECT_EQ(read.blocks, 1u);
        m_tape.Deliver(m_buffer, at, read);
        ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    }
    // Reads the pax data of the "x" header in force, and the header after them, from
    // block `at`; answers the read.
    tar::ReadSize ReadPax(CTarFile& header, ULONGLONG at)
    {
        tar::ReadSize read;
        EXPECT_TRUE(header.PreparePaxRead(Volume(), 0, m_buffer, read).IsSuccess());
        m_tape.Deliver(m_buffer, at, read);
        EXPECT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
        return read;
    }

    Tape m_tape;
    CBlockBuffer m_buffer{nullptr, tar::kBlock, 10240, 0, nullptr};
};

TEST_F(TarRead, AHeaderGoesIntoTheBlockInForce)
{
    m_tape.Add(UstarHeader("first")).Add(UstarHeader("member"));
    PlainTarFile header;
    ReadHeader(header, 0);
    EXPECT_EQ(PathOf(header), "first");

    // With pax data held, the next header lands in the second block.
    LoadPax(header, PaxRecord("comment", "c"));
    ReadHeader(header, 1);
    EXPECT_EQ(PathOf(header), "member");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), 5), "first");
}

// Pax data of 600 bytes: one read of 1112 bytes covers the two data blocks and the
// member's header; the walk moves on by three blocks.
TEST_F(TarRead, PaxDataAndTheHeaderAfterThemInOneRead)
{
    const std::string records = PaxRecord("path", std::string(590, 'p'));
    ASSERT_EQ(records.size(), 600u);
    m_tape.Add(UstarHeader("./PaxHeaders/f", 'x', records.size())).Add(records).Add(UstarHeader("f", '0', 5));
    PlainTarFile header;
    ReadHeader(header, 0);
    EXPECT_EQ(header.GetPaxLength(), records.size());
    const tar::ReadSize read = ReadPax(header, 1);
    EXPECT_EQ(read.bytes, 1112u);
    EXPECT_EQ(read.blocks, 3u);
    EXPECT_GE(header.GetPaxCapacity(), 1024u) << "the data's region holds its whole records";
    EXPECT_EQ(PathOf(header), std::string(590, 'p'));
    ULONGLONG size = 0;
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 5u);
}

// An "x" header in the second block, after pax data: its data take the place of
// those held, and the header after them lands in the second block again.
TEST_F(TarRead, AnotherPaxHeaderReplacesTheDataHeld)
{
    const std::string first = PaxRecord("path", "first") + PaxRecord("size", "10");
    const std::string second = PaxRecord("path", std::string(700, 's'));
    m_tape.Add(UstarHeader("./PaxHeaders/1", 'x', first.size()))
        .Add(first)
        .Add(UstarHeader("./PaxHeaders/2", 'x', second.size()))
        .Add(second)
        .Add(UstarHeader("f", '0', 30));
    PlainTarFile header;
    ReadHeader(header, 0);
    ReadPax(header, 1);
    EXPECT_EQ(header.TypeflagInForce(), 'x');

    const tar::ReadSize read = ReadPax(header, 3);
    EXPECT_EQ(read.bytes, second.size() + 512);
    EXPECT_EQ(read.blocks, 3u);
    EXPECT_EQ(header.GetPaxLength(), second.size());
    EXPECT_EQ(PathOf(header), std::string(700, 's'));
    ULONGLONG size = 0;
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 30u) << "the first header's size record is gone";
}

TEST_F(TarRead, OverlongPaxDataIsADamagedHeader)
{
    PlainTarFile header;
    header.SetFirstBlock(UstarHeader("./PaxHeaders/1", 'x', 20).data());
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    LoadPax(header, PaxRecord("path", "abcdefghijk"));
    header.SetSecondBlock(UstarHeader("./PaxHeaders/2", 'x', tar::kMaxPaxLength + 1).data());
    tar::ReadSize read;
    const CStatus status = header.PreparePaxRead(Volume(), 41, m_buffer, read);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"41"});
}

TEST_F(TarRead, ALongNameAndTheBlocksItTakes)
{
    const std::string name = std::string(699, 'n') + '\0';
    m_tape.Add(UstarHeader("././@LongLink", 'L', name.size())).Add(name).Add(UstarHeader("short"));
    CGenericTarFile header;
    ReadHeader(header, 0);
    tar::ReadSize read;
    ASSERT_TRUE(header.PrepareLongNameRead(Volume(), 0, m_buffer, read).IsSuccess());
    EXPECT_EQ(read.bytes, 700u + 512);
    EXPECT_EQ(read.blocks, 2u) << "the header after the name is read on its own";
    m_tape.Deliver(m_buffer, 1, read);
    ReadHeader(header, 3);
    EXPECT_EQ(PathOf(header), std::string(699, 'n'));

    CGenericTarFile tooLong;
    tooLong.SetFirstBlock(UstarHeader("././@LongLink", 'L', tar::kMaxLongName + 1).data());
    const CStatus status = tooLong.PrepareLongNameRead(Volume(), 9, m_buffer, read);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"9"});
}

// tar takes a long name up to its first NUL in the whole blocks of its data, whatever
// the size says; a size that cuts the name short must not rename the member.
TEST_F(TarRead, ALongNameEndsAtItsNulInItsBlocks)
{
    const std::string name = std::string(120, 'n') + '\0';
    m_tape.Add(UstarHeader("././@LongLink", 'L', 1)).Add(name).Add(UstarHeader("short"));
    CGenericTarFile header;
    ReadHeader(header, 0);
    tar::ReadSize read;
    ASSERT_TRUE(header.PrepareLongNameRead(Volume(), 0, m_buffer, read).IsSuccess());
    EXPECT_EQ(read.blocks, 1u);
    m_tape.Deliver(m_buffer, 1, read);
    ReadHeader(header, 2);
    EXPECT_EQ(PathOf(header), std::string(120, 'n'));
}

TEST(TarReadChain, ExtendedHeadersInARowAreBounded)
{
    PlainTarFile header;
    for (unsigned i = 0; i < tar::kMaxExtendedHeaders; ++i)
        ASSERT_TRUE(header.CountExtendedHeader(Volume(), 5).IsSuccess()) << i;
    EXPECT_EQ(header.GetExtendedHeaderCount(), tar::kMaxExtendedHeaders);
    const CStatus status = header.CountExtendedHeader(Volume(), 5);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"5"});
}

}  // namespace
