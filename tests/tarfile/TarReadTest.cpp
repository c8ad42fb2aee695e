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

std::string Record(const std::string& key, const std::string& value)
{
    const std::size_t body = key.size() + value.size() + 3;
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length)
        length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

std::string PathOf(CTarFile& header)
{
    CString path;
    EXPECT_TRUE(header.GetPath(CP_OEMCP, path).IsSuccess());
    return mfc::WideToBytes(path.str());
}

TEST(TarRead, AHeaderGoesIntoTheBlockInForce)
{
    const Block member = UstarHeader("member");
    Tape tape;
    tape.Add(UstarHeader("first")).Add(member);
    PlainTarFile header;
    CBlockBuffer buffer(nullptr, tar::kBlock, 10240, 0, nullptr);
    tar::ReadSize read;
    ASSERT_TRUE(header.PrepareHeaderRead(buffer, read).IsSuccess());
    EXPECT_EQ(read.bytes, 512u);
    EXPECT_EQ(read.blocks, 1u);
    tape.Deliver(buffer, 0, read);
    EXPECT_EQ(PathOf(header), "first");

    // With pax data held, the next header lands in the second block.
    LoadPax(header, Record("comment", "c"));
    ASSERT_TRUE(header.PrepareHeaderRead(buffer, read).IsSuccess());
    tape.Deliver(buffer, 1, read);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.SecondBlock()), 6), "member");
    EXPECT_EQ(PathOf(header), "member");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.FirstBlock()), 5), "first");
}

// Pax data of 600 bytes: one read of 1112 bytes covers the two data blocks and the
// member's header; the walk moves on by three blocks.
TEST(TarRead, PaxDataAndTheHeaderAfterThemInOneRead)
{
    const std::string records = Record("path", std::string(590, 'p'));
    ASSERT_EQ(records.size(), 600u);
    Tape tape;
    tape.Add(UstarHeader("./PaxHeaders/f", 'x', records.size())).Add(records).Add(UstarHeader("f", '0', 5));
    PlainTarFile header;
    CBlockBuffer buffer(nullptr, tar::kBlock, 10240, 0, nullptr);
    tar::ReadSize read;
    ASSERT_TRUE(header.PrepareHeaderRead(buffer, read).IsSuccess());
    tape.Deliver(buffer, 0, read);
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    EXPECT_EQ(header.GetPaxLength(), records.size());

    ASSERT_TRUE(header.PreparePaxRead(Volume(), 0, buffer, read).IsSuccess());
    EXPECT_EQ(read.bytes, 1112u);
    EXPECT_EQ(read.blocks, 3u);
    EXPECT_GE(header.GetPaxCapacity(), 1024u) << "the data's region holds its whole records";
    tape.Deliver(buffer, 1, read);
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    EXPECT_EQ(PathOf(header), std::string(590, 'p'));
    ULONGLONG size = 0;
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 5u);
}

// An "x" header in the second block, after pax data: its data take the place of
// those held, and the header after them lands in the second block again.
TEST(TarRead, AnotherPaxHeaderReplacesTheDataHeld)
{
    const std::string first = Record("path", "first") + Record("size", "10");
    const std::string second = Record("path", std::string(700, 's'));
    Tape tape;
    tape.Add(UstarHeader("./PaxHeaders/1", 'x', first.size()))
        .Add(first)
        .Add(UstarHeader("./PaxHeaders/2", 'x', second.size()))
        .Add(second)
        .Add(UstarHeader("f", '0', 30));
    PlainTarFile header;
    CBlockBuffer buffer(nullptr, tar::kBlock, 10240, 0, nullptr);
    tar::ReadSize read;
    ASSERT_TRUE(header.PrepareHeaderRead(buffer, read).IsSuccess());
    tape.Deliver(buffer, 0, read);
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    ASSERT_TRUE(header.PreparePaxRead(Volume(), 0, buffer, read).IsSuccess());
    tape.Deliver(buffer, 1, read);
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    EXPECT_EQ(header.TypeflagInForce(), 'x');

    ASSERT_TRUE(header.PreparePaxRead(Volume(), 0, buffer, read).IsSuccess());
    EXPECT_EQ(read.bytes, second.size() + 512);
    EXPECT_EQ(read.blocks, 3u);
    tape.Deliver(buffer, 3, read);
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    EXPECT_EQ(header.GetPaxLength(), second.size());
    EXPECT_EQ(PathOf(header), std::string(700, 's'));
    ULONGLONG size = 0;
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, 30u) << "the first header's size record is gone";
}

TEST(TarRead, OverlongPaxDataIsADamagedHeader)
{
    PlainTarFile header;
    CBlockBuffer buffer(nullptr, tar::kBlock, 10240, 0, nullptr);
    header.SetFirstBlock(UstarHeader("./PaxHeaders/1", 'x', 20).data());
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    LoadPax(header, Record("path", "abcdefghijk"));
    header.SetSecondBlock(UstarHeader("./PaxHeaders/2", 'x', tar::kMaxPaxLength + 1).data());
    tar::ReadSize read;
    const CStatus status = header.PreparePaxRead(Volume(), 41, buffer, read);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"41"});
}

TEST(TarRead, ALongNameAndTheBlocksItTakes)
{
    const std::string name = std::string(699, 'n') + '\0';
    Tape tape;
    tape.Add(UstarHeader("././@LongLink", 'L', name.size())).Add(name).Add(UstarHeader("short"));
    CGenericTarFile header;
    CBlockBuffer buffer(nullptr, tar::kBlock, 10240, 0, nullptr);
    tar::ReadSize read;
    ASSERT_TRUE(header.PrepareHeaderRead(buffer, read).IsSuccess());
    tape.Deliver(buffer, 0, read);
    ASSERT_TRUE(header.CheckHeader(Volume(), 0).IsSuccess());
    ASSERT_TRUE(header.PrepareLongNameRead(Volume(), 0, buffer, read).IsSuccess());
    EXPECT_EQ(read.bytes, 700u + 512);
    EXPECT_EQ(read.blocks, 2u) << "the header after the name is read on its own";
    tape.Deliver(buffer, 1, read);
    ASSERT_TRUE(header.PrepareHeaderRead(buffer, read).IsSuccess());
    tape.Deliver(buffer, 3, read);
    EXPECT_EQ(PathOf(header), std::string(699, 'n'));

    CGenericTarFile tooLong;
    tooLong.SetFirstBlock(UstarHeader("././@LongLink", 'L', tar::kMaxLongName + 1).data());
    const CStatus status = tooLong.PrepareLongNameRead(Volume(), 9, buffer, read);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadField);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"9"});
}

TEST(TarRead, ExtendedHeadersInARowAreBounded)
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
