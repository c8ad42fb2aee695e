// The Active Circle file system's own values, reached directly: how a long name is
// split over the header's fields, the header blocks a member takes in the space
// estimates, and the scan for a header among blocks of data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActiveCircleFileSystem.h"
#include "FakeDrive.h"
#include "PallockTestSupport.h"
#include "qzservice/OperationRunner.h"
#include "qzservice/System.h"
#include "qzservice/Volume.h"

using namespace pallocktest;

namespace {

DWORD CodeOf(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

std::string Field(const BYTE* block, tar::Field field)
{
    std::string text(reinterpret_cast<const char*>(block + field.offset), field.size);
    return text.substr(0, text.find('\0'));
}

// A name of n bytes of 'a' with '/' at the given places.
std::string Name(std::size_t n, std::vector<std::size_t> slashes)
{
    std::string name(n, 'a');
    for (std::size_t i : slashes)
        name[i] = '/';
    return name;
}

// A catalogue written before member times kept their fraction and times before 1970
// holds whole seconds, 1970 at the earliest: the restore's check takes either.
TEST(ActiveCircleMemberTime, TheCheckTakesTheTimeOrTheWholeSecondsOfCataloguesBefore)
{
    const ULONGLONG second = kFileTimeTicksPerSecond;
    const ULONGLONG t = kUnixEpochFileTime + 1700000000ULL * second;
    EXPECT_TRUE(ac::SameMemberTime(t + 2500000, t + 2500000));
    EXPECT_TRUE(ac::SameMemberTime(t + 2500000, t)) << "the whole seconds";
    EXPECT_FALSE(ac::SameMemberTime(t + 2500000, t + second));
    EXPECT_FALSE(ac::SameMemberTime(t, t + 2500000));
    EXPECT_TRUE(ac::SameMemberTime(kUnixEpochFileTime - 86400 * second, kUnixEpochFileTime)) << "1970 at the earliest";
    EXPECT_FALSE(ac::SameMemberTime(kUnixEpochFileTime - 86400 * second, kUnixEpochFileTime + second));
}

TEST(ActiveCircleTarFile, StoreNameSplitsALongNameAtASlash)
{
    const struct {
        const char* what;
        std::string name;
        bool needsPath;
        std::size_t prefix;     // bytes of the name in the prefix field
        std::size_t nameStart;  // where the name field's bytes start in the name
        std::size_t nameBytes;
    } cases[] = {
        {"short", Name(100, {20}), false, 0, 0, 100},
        {"a slash with at most 98 bytes after it", Name(150, {60}), false, 60, 61, 89},
        {"the only slash early in a 101-byte name", Name(101, {50}), false, 50, 51, 50},
        {"no slash", Name(200, {}), true, 155, 0, 100},
        {"no slash near the end", Name(300, {100, 200}), true, 100, 101, 100},
        {"the slash near the end too far for the prefix", Name(300, {120, 250}), true, 120, 251, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CActiveCircleTarFile header;
        EXPECT_EQ(header.StoreName(CStringA(c.name.c_str())), c.needsPath);
        EXPECT_EQ(Field(header.FirstBlock(), tar::kPrefix), c.name.substr(0, c.prefix));
        EXPECT_EQ(Field(header.FirstBlock(), tar::kName), c.name.substr(c.nameStart, c.nameBytes));
    }
}

class ActiveCircleSpace : public ::testing::Test {
protected:
    ActiveCircleSpace() { m_op.reset(m_fs.CreateOperation(CPriority(), CResourceAffinity(), {}, nullptr)); }

    CStatus Space(DWORD opcode, const CString& name, ULONGLONG size, ULONGLONG& blocks)
    {
        m_op->Opcode = opcode;
        m_op->AnchoredFileName = name;
        m_op->Size = size;
        m_op->ByteCount = size;
        ULONGLONG bytes = 0;
        bool flag = true;
        const CStatus status = m_fs.GetOperationSpace(nullptr, m_op.get(), blocks, bytes, flag);
        if (status.IsSuccess()) {
            EXPECT_EQ(bytes, blocks * 512);
            EXPECT_FALSE(flag);
        }
        return status;
    }

    CSystem m_system;
    CActiveCircleFileSystem m_fs{&m_system};
    std::unique_ptr<CArchiveFileSystemOperation> m_op;
};

// A file's estimate is its headers (one, or three with pax data) and its data blocks.
TEST_F(ActiveCircleSpace, CountsTheHeadersAMemberNeeds)
{
    const CString longName(std::u16string(300, u'n').c_str());
    const struct {
        DWORD opcode;
        CString name;
        ULONGLONG size;
        ULONGLONG blocks;
    } cases[] = {
        {4, u"0/short.txt", 0x1FFFFFFFFull, 1 + 0x1000000},      // the largest size of 11 octal digits
        {4, u"0/short.txt", 0x200000000ull, 3 + 0x1000000},      // one more: a pax "size" record
        {4, CString(u"0/") + longName, 1000, 3 + 2},            // a pax "path" record
        {4, u"0/caf\u00e9", 0, 3},                              // a name beyond ASCII
        {16, u"0/dir", 0, 1},
        {20, u"", 5000, 9},
        {0, u"", 0, 0},
        {12, u"", 0, 0},
    };
    for (const auto& c : cases) {
        ULONGLONG blocks = 0;
        EXPECT_TRUE(Space(c.opcode, c.name, c.size, blocks).IsSuccess()) << c.opcode;
        EXPECT_EQ(blocks, c.blocks) << c.opcode << " " << c.size;
    }
    ULONGLONG blocks = 0;
    EXPECT_EQ(CodeOf(Space(5, u"0/x", 0, blocks)), qz::kCodeNotImplemented);
}

TEST(ActiveCircleScan, StopsAtTheFirstValidHeader)
{
    std::vector<BYTE> data = Bytes(5 * 512, 7);
    craft::Header h;
    h.name = "found.txt";
    const craft::Block header = craft::MakeHeader(h);
    std::copy(header.begin(), header.end(), data.begin() + 3 * 512);
    bool found = false;
    EXPECT_EQ(ac::ScanForHeader(data.data(), data.size(), 10, found), 3u);
    EXPECT_TRUE(found);
    // At most `most` units are looked at; a part of a unit is not.
    EXPECT_EQ(ac::ScanForHeader(data.data(), data.size(), 2, found), 2u);
    EXPECT_FALSE(found);
    EXPECT_EQ(ac::ScanForHeader(data.data(), 3 * 512 + 511, 10, found), 3u);
    EXPECT_FALSE(found);
    // Zero blocks are no headers.
    const std::vector<BYTE> zeros(4 * 512, 0);
    EXPECT_EQ(ac::ScanForHeader(zeros.data(), zeros.size(), 10, found), 4u);
    EXPECT_FALSE(found);
}

// A medium without a block size is not an Active Circle tape, and nothing is alerted.
TEST(ActiveCircleRecognition, AMediumWithoutABlockSizeIsNotThisFormat)
{
    CSystem system;
    auto drive = std::make_shared<qztest::FakeDrive>();
    drive->blockSize = 0;  // a drive in variable-block mode
    auto volume = std::make_shared<CVolume>(&system, drive);
    CActiveCircleFileSystem fs(&system);
    std::unique_ptr<CArchiveFileSystemOperation> op(
        fs.CreateOperation(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(volume), nullptr));
    op->Opcode = qz::kOpcodeRecognise;
    const CStatus status = qz::RunOperation(fs, *op);
    EXPECT_TRUE(status.IsSuccess()) << CodeOf(status);
    EXPECT_TRUE(op->IsCompleted());
    EXPECT_FALSE(fs.IsRecognised());
    EXPECT_FALSE(volume->IsAlert());
    EXPECT_TRUE(volume->GetReplica(0)->GetAlertStatus().IsEmpty());
    EXPECT_EQ(fs.m_blockSize, 0u);
}

}  // namespace
