// A member's header chain read from memory as the analysis walk reads it from tape:
// the extended headers, then the member's own header in force; the kind each header
// is to the walk; a link member's target; a continuation header's offset.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "TarTestSupport.h"
#include "mfc/CodePage.h"

using namespace tartest;

namespace {

using Bytes = std::vector<BYTE>;

// Returns the same vector, so several appends can stand in one expression.
Bytes& operator<<(Bytes& bytes, const Block& block)
{
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

// Data padded to whole blocks.
Bytes& operator<<(Bytes& bytes, const std::string& data)
{
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Pads the whole vector, not the new data alone, which comes to the same while everything
    // before it is whole blocks: 512 bytes of header plus "name" is 516 bytes and grows to 1024.
    // An empty string adds no block.
    bytes.resize(tar::Blocks(bytes.size()) * tar::kBlock, 0);
    return bytes;
}

// An extended header and its data.
Bytes Extended(char typeflag, const std::string& data)
{
    // The header states the length of the data before padding, as tar does, so a reader has to
    // round it up to find the next header.
    Bytes bytes;
    return bytes << UstarHeader(typeflag == 'L' || typeflag == 'K' ? "././@LongLink" : "PaxHeader/m", typeflag,
                                data.size())
                 << data;
}

Block LinkHeader(const std::string& name, char typeflag, const std::string& linkname)
{
    Block b = UstarHeader(name, typeflag);
    PutText(b.data(), tar::kLinkname, linkname);
    // The checksum covers the link name too, so the header is sealed again after the field is
    // filled in.
    Seal(b.data());
    return b;
}

// A GNU continuation header: no magic, the offset where this volume's part begins.
Block ContinuationHeader(const std::string& name, unsigned long long size, unsigned long long offset)
{
    Block b = UstarHeader(name, 'M', size);
    // Eight bytes clear the magic and the version after it. The seal has to come last, since both
    // edits change the sum.
    std::memset(b.data() + tar::kMagic.offset, 0, 8);
    PutOctal(b.data(), tar::kGnuOffset, offset);
    Seal(b.data());
    return b;
}

// One archive fragment and what the reader must make of it. The fields after endBlocks are
// compared only when the chain reads to its end.
struct ChainCase {
    const char* label;
    std::function<Bytes()> bytes;
    DWORD code;                  // 0: the chain reads
    std::size_t endBlocks;       // blocks up to and including the last header taken; 0: none
    tar::HeaderKind kind;        // of the last header taken
    std::string path;
    unsigned long long size;
    std::string linkTarget;
};

// GoogleTest finds this by argument lookup and prints the label instead of the raw bytes of the
// struct.
void PrintTo(const ChainCase& c, std::ostream* os)
{
    *os << c.label;
}

// Both must stand above kChains, whose entries copy them during start-up in order of definition.
// With its NUL the name is 701 bytes, two blocks, so its chain ends at block 1 + 2 + 1 = 4. The
// target is longer than the 100-byte link name field.
const std::string kLongName(700, 'n');
const std::string kLongTarget(150, 't');

const ChainCase kChains[] = {
    {"OwnHeaderAlone", [] { Bytes b; return b << UstarHeader("a.txt", '0', 5); }, 0, 1,
     tar::HeaderKind::Member, "a.txt", 5, ""},
    {"PaxPathAndSize",
     [] {
         // The own header says size 0, so 70000 can only come from the record.
         Bytes b = Extended('x', PaxRecord("path", "dir/real") + PaxRecord("size", "70000"));
         return b << UstarHeader("stand-in", '0', 0);
     },
     0, 3, tar::HeaderKind::Member, "dir/real", 70000, ""},
    {"GnuLongName",
     [] {
         Bytes b = Extended('L', kLongName + '\0');
         return b << UstarHeader(kLongName.substr(0, 100), '0', 9);
     },
     0, 4, tar::HeaderKind::Member, kLongName, 9, ""},
    {"GnuLongLink",
     [] {
         Bytes b = Extended('K', kLongTarget + '\0');
         return b << LinkHeader("sym", '2', kLongTarget.substr(0, 100));
     },
     0, 3, tar::HeaderKind::Member, "sym", 0, kLongTarget},
    {"PaxLinkpathOutranksTheLinkname",
     [] {
         Bytes b = Extended('x', PaxRecord("linkpath", "the/target"));
         return b << LinkHeader("hard", '1', "other");
     },
     0, 3, tar::HeaderKind::Member, "hard", 0, "the/target"},
    {"LinknameField", [] { Bytes b; return b << LinkHeader("sym", '2', "a.txt"); }, 0, 1, tar::HeaderKind::Member,
     "sym", 0, "a.txt"},
    {"PaxLongNameAndAGlobalHeaderInARow",
     [] {
         // Three extended headers of two blocks each and the own header make 7 blocks. The size
         // comes from the pax record and the path from the long name, since no pax "path" is there
         // to outrank it.
         Bytes b = Extended('x', PaxRecord("size", "3"));
         for (const BYTE c : Extended('L', "long/one"))
             b.push_back(c);
         for (const BYTE c : Extended('g', PaxRecord("comment", "stepped over")))
             b.push_back(c);
         return b << UstarHeader("short", '0', 0);
     },
     0, 7, tar::HeaderKind::Member, "long/one", 3, ""},
    {"AGlobalHeaderFirstIsAMember", [] { return Extended('g', PaxRecord("comment", "c")); }, 0, 1,
     tar::HeaderKind::Member, "PaxHeader/m", 13, ""},
    {"ContinuationHeader", [] { Bytes b; return b << ContinuationHeader("big", 2688, 13312); }, 0, 1,
     tar::HeaderKind::Continuation, "big", 2688, ""},
    {"DataEndBeforeTheOwnHeader", [] { return Extended('x', PaxRecord("path", "p")); }, 0, 0, tar::HeaderKind::Member,
     "", 0, ""},
    {"ExtendedDataRunPastTheEnd",
     [] {
         // The header announces 2000 bytes, four blocks, and one follows. That is no error: the
         // status is success and the end stays 0, the same answer as for a chain cut off before
         // its own header.
         Bytes b;
         return b << UstarHeader("././@LongLink", 'L', 2000) << std::string(512, 'n');
     },
     0, 0, tar::HeaderKind::Member, "", 0, ""},
    {"BadChecksumOfTheOwnHeader",
     [] {
         Bytes b = Extended('L', "name");
         Block own = UstarHeader("name");
         // Changed after sealing, so the stored checksum no longer fits the bytes.
         own[0] = 'N';
         return b << own;
     },
     tar::kCodeBadChecksum, 0, tar::HeaderKind::Member, "", 0, ""},
    {"ZeroBlock", [] { return Bytes(tar::kBlock, 0); }, tar::kCodeNoMagic, 0, tar::HeaderKind::Member, "", 0, ""},
    {"NineExtendedHeadersInARow",
     [] {
         Bytes b;
         // With size 0 no data blocks lie between the headers, so what fails here is their number
         // in a row.
         for (int i = 0; i < 9; ++i)
             b << UstarHeader("././@LongLink", 'K', 0);
         return b << UstarHeader("own");
     },
     tar::kCodeBadField, 0, tar::HeaderKind::Member, "", 0, ""},
    {"OverlongLongName", [] { Bytes b; return b << UstarHeader("././@LongLink", 'L', tar::kMaxLongName + 1); },
     tar::kCodeBadField, 0, tar::HeaderKind::Member, "", 0, ""},
};

class TarHeaderChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(TarHeaderChain, IsReadAsTheWalkReadsIt)
{
    const ChainCase& c = GetParam();
    const Bytes bytes = c.bytes();
    CGenericTarFile header;
    // Starts at a value no case expects, so the call must set it, to 0 as well when it fails.
    std::size_t end = 99;
    const CStatus status = header.ReadHeaderChain(Volume(), 100, bytes.data(), bytes.size(), end);
    EXPECT_EQ(CodeOf(status), c.code);
    EXPECT_EQ(end, c.endBlocks * tar::kBlock);
    // No header was taken, so there is no path, size or target to ask for.
    if (c.code != 0 || c.endBlocks == 0)
        return;
    EXPECT_EQ(header.KindInForce(), c.kind);
    CString path;
    ASSERT_TRUE(header.GetPath(CP_OEMCP, path).IsSuccess());
    EXPECT_EQ(mfc::WideToBytes(path.str()), c.path);
    ULONGLONG size = 0;
    ASSERT_TRUE(header.GetSize(Volume(), size).IsSuccess());
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(mfc::WideToBytes(header.GetLinkTarget().str()), c.linkTarget);
}

// The labels become test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Chains, TarHeaderChain, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.label); });

// A failed header names its block: the chain's first block plus its place in it.
TEST(TarHeaderChainErrors, NameTheBlockOfTheFailedHeader)
{
    // The chain starts at block 40: the "x" header is block 40, its one data block 41 and the own
    // header 42, the number expected in the error text.
    Bytes bytes = Extended('x', PaxRecord("path", "p"));
    Block own = UstarHeader("p");
    own[0] = 'q';
    bytes << own;
    CGenericTarFile header;
    std::size_t end = 0;
    const CStatus status = header.ReadHeaderChain(Volume(), 40, bytes.data(), bytes.size(), end);
    EXPECT_EQ(CodeOf(status), tar::kCodeBadChecksum);
    EXPECT_EQ(TextsOf(status), std::vector<std::u16string>{u"42"});
}

// The second call starts with 13312 left from the first, so the 0 shows that a refusal clears the
// offset as well as returning false.
TEST(TarContinuationOffset, IsReadFromItsFieldOrNotAtAll)
{
    CGenericTarFile header;
    header.SetFirstBlock(ContinuationHeader("big", 10, 13312).data());
    ULONGLONG offset = 1;
    EXPECT_TRUE(header.GetContinuationOffset(offset));
    EXPECT_EQ(offset, 13312u);
    header.SetFirstBlock(UstarHeader("plain").data());
    EXPECT_FALSE(header.GetContinuationOffset(offset));
    EXPECT_EQ(offset, 0u);
}

}  // namespace
