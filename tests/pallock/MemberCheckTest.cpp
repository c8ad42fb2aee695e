// The readers' checks reached directly: the header chain before a file's data against
// the catalogue's record, and the header before its part on a next volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "GenericTarFileSystem.h"
#include "GenericTarMemberCheck.h"
#include "PallockTestSupport.h"
#include "mfc/CodePage.h"

using namespace pallock;
using namespace pallocktest;

namespace {

// The three codes tell apart a header chain that disagrees with the catalogue, a member of a kind
// that is not restored (a hard link, a device), and a next volume that does not continue the file.
constexpr DWORD kCodeNotAsCatalogued = 0xC0003782;
constexpr DWORD kCodeNotRestorable = 0xC0003783;
constexpr DWORD kCodeNotContinued = 0xC0003784;
// 2009-04-04 20:40:00 UTC, which the expected error texts below spell out; changing this value
// means changing them too.
constexpr unsigned long long kTime = 1238877600;

// A status without an error gives 0, so an expected code of 0 in a row stands for success.
DWORD CodeOf(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

// The error's last text: what stands on tape.
std::string LastText(const CStatus& status)
{
    // A success, or an error without texts, gives an empty string, so callers can stream this into
    // a failure message without first checking the status.
    if (!status.GetError() || status.GetError()->texts.empty())
        return std::string();
    return mfc::WideToBytes(status.GetError()->texts.back().str());
}

// The tests' next volumes use the same volume set with 77 as the last argument, so the two
// identities differ only there.
const CVolumeID& Volume()
{
    static const CVolumeID volume(CVolumeSetID(CSystemID(1), 9), 1238877600);
    return volume;
}

// The defaults agree with what most rows catalogue, 5 bytes at kTime, so a row spells out only the
// field it wants to differ.
craft::Block Header(const std::string& name, char typeflag = '0', unsigned long long size = 5,
                    unsigned long long mtime = kTime)
{
    craft::Header h;
    h.name = name;
    h.typeflag = typeflag;
    h.size = size;
    h.mtime = mtime;
    return craft::MakeHeader(h);
}

// Works on its own copy of the block. Nothing checks the range: the offset plus the length of the
// bytes must stay within the block.
craft::Block WithBytes(craft::Block b, std::size_t offset, const std::string& bytes)
{
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(offset));
    // Sealing has to follow the copy, because a TAR header's checksum covers the bytes just
    // changed; otherwise the block would be refused before the field under test is looked at.
    craft::Seal(b);
    return b;
}

// A GNU continuation header: no magic, and the offset where the volume's part begins.
craft::Block Continuation(const std::string& name, const std::string& offsetField)
{
    // 2688 bytes are left for this volume: with the 13312 bytes on the volumes before, the file
    // has 16000.
    craft::Block b = Header(name, 'M', 2688, 0);
    // Clears the eight bytes of magic and version. The checksum is then stale until WithBytes
    // seals the block again.
    std::fill(b.begin() + 257, b.begin() + 265, 0);
    return WithBytes(b, 369, offsetField);
}

// Joins the parts without padding, so each must already fill whole 512-byte blocks, or the block
// numbers in the expected texts shift.
std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> bytes;
    for (const auto& p : parts)
        bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
}

// Longer than the 100 bytes of a header's name field. It must stay above kChains, whose
// initialisation copies it into the rows.
const std::string kLong(150, 'l');

struct ChainRow {
    const char* label;
    // Called when the row's test runs, so no blocks are built while the table is initialised.
    std::function<std::vector<BYTE>()> chain;
    std::string path;  // the catalogue's
    unsigned long long size;
    // Selects the looser comparison: a name cut at 100 bytes, a size or a time that the octal
    // field cannot hold still passes. The rows come in pairs that show the same header refused
    // without it.
    bool ada;
    DWORD code;
    std::string text;        // a part of what the error says stands on tape
    ULONGLONG fileTime = 0;  // the catalogue's time; 0: kTime
};

// A FILETIME of seconds since 1970 and 100 ns ticks.
ULONGLONG At(LONGLONG seconds, ULONG ticks = 0)
{
    // Ticks add to the second: At(kTime, 5000000) is half a second after kTime. Seconds may be
    // negative, for times before 1970.
    return tar::FileTimeOf(seconds, ticks);
}

// A member whose "x" header's own field holds xTime and whose records give mtime.
std::vector<BYTE> PaxTimed(unsigned long long xTime, const std::string& mtime)
{
    // Three times are in play: xTime in the "x" header, the record's mtime, and kTime in the
    // member's own header. Keeping them different shows which one the check used.
    const std::string records = craft::PaxRecord("mtime", mtime);
    return Join({Header("PaxHeader/f", 'x', records.size(), xTime), craft::Padded(records), Header("dir/f")});
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChainRow; without it a failure would print the row's raw bytes.
void PrintTo(const ChainRow& row, std::ostream* os)
{
    *os << row.label;
}

// Each chain starts at block 7, so two headers of one block each put the data at block 9. In
// ExtendedDataRunPastTheData, 600 bytes need two blocks and only one follows. The Ada size row
// catalogues 10 GiB, beyond the 8 GiB that eleven octal digits can express, so a header size of 0
// is accepted there.
const ChainRow kChains[] = {
    {"TheCataloguedMember", [] { return Header("dir/f"); }, "dir/f", 5, false, 0, ""},
    {"AnotherName", [] { return Header("dir/g"); }, "dir/f", 5, false, kCodeNotAsCatalogued,
     "the catalogue has 5 bytes, modified 2009-04-04 20:40:00; block 7 holds dir/g, 5 bytes, modified 2009-04-04 "
     "20:40:00"},
    {"AnotherSize", [] { return Header("dir/f", '0', 6); }, "dir/f", 5, false, kCodeNotAsCatalogued,
     "holds dir/f, 6 bytes"},
    {"AnotherTime", [] { return Header("dir/f", '0', 5, kTime + 1); }, "dir/f", 5, false, kCodeNotAsCatalogued,
     "modified 2009-04-04 20:40:01"},
    {"PaxPathAndSize",
     [] {
         // The member's own header says "x" and 0 bytes, so the row passes only if both records
         // override it.
         const std::string records = craft::PaxRecord("path", "dir/f") + craft::PaxRecord("size", "5");
         return Join({Header("PaxHeader/f", 'x', records.size()), craft::Padded(records), Header("x", '0', 0)});
     },
     "dir/f", 5, false, 0, ""},
    {"DataBeginAfterAnotherHeader", [] { return Join({Header("dir/f"), Header("dir/f")}); }, "dir/f", 5, false,
     kCodeNotAsCatalogued, "do not end in a member's header where its data begin, at block 9"},
    {"ExtendedDataRunPastTheData", [] { return Join({Header("././@LongLink", 'L', 600), Header("dir/f")}); },
     "dir/f", 5, false, kCodeNotAsCatalogued, "do not end in a member's header"},
    {"NoHeader", [] { return std::vector<BYTE>(512, 'x'); }, "dir/f", 5, false, kCodeNotAsCatalogued,
     "the blocks from 7 are not its headers"},
    {"AContinuationHeader", [] { return Continuation("dir/f", "00000032000"); }, "dir/f", 5, false,
     kCodeNotAsCatalogued, "do not end in a member's header"},
    // The "Ada" dialect's record starts at the member's own header, after its pax data.
    {"AdaHeaderHoldsTheNameAsFarAsItCan", [] { return Header(kLong.substr(0, 100)); }, kLong, 5, true, 0, ""},
    {"OtherDialectsWantTheWholeName", [] { return Header(kLong.substr(0, 100)); }, kLong, 5, false,
     kCodeNotAsCatalogued, ""},
    {"AdaHeaderOfAnotherName", [] { return Header(std::string(100, 'm')); }, kLong, 5, true, kCodeNotAsCatalogued,
     ""},
    {"AdaSizeBeyondTheOctalField", [] { return Header("big", '0', 0); }, "big", 10ULL << 30, true, 0, ""},
    {"OtherDialectsWantTheSize", [] { return Header("big", '0', 0); }, "big", 10ULL << 30, false,
     kCodeNotAsCatalogued, ""},
    {"AHardLink", [] { return WithBytes(Header("h", '1', 0), 157, "dir/a"); }, "h", 0, false, kCodeNotRestorable,
     "a hard link to dir/a"},
    {"ACharacterDevice", [] { return Header("null", '3', 0); }, "null", 0, false, kCodeNotRestorable,
     "a character device"},
    // A member's time is its pax record's, not its "x" header's own field; a catalogue
    // written before members took their own time holds the "x" header's.
    {"PaxTimeIsTheRecords", [] { return PaxTimed(0, "1238877600.5"); }, "dir/f", 5, false, 0, "",
     At(kTime, 5000000)},
    {"PaxTimeOtherThanTheCatalogues", [] { return PaxTimed(0, "1238877600.5"); }, "dir/f", 5, false,
     kCodeNotAsCatalogued, "holds dir/f, 5 bytes, modified 2009-04-04 20:40:00.5"},
    {"ACatalogueOfTheExtendedHeadersTime", [] { return PaxTimed(kTime - 100, "1238877600.5"); }, "dir/f", 5, false,
     0, "", At(kTime - 100)},
    // The "Ada" dialect's own header, read without the records before it, holds their
    // time as far as its octal field can: to the second, rounded either way.
    {"AdaHeaderHoldsAFractionAsItsSecond", [] { return Header("dir/f"); }, "dir/f", 5, true, 0, "",
     At(kTime, 5000000)},
    {"AdaHeaderRoundsAFractionUp", [] { return Header("dir/f", '0', 5, kTime + 1); }, "dir/f", 5, true, 0, "",
     At(kTime, 5000000)},
    {"AdaHeaderOfAnotherSecond", [] { return Header("dir/f", '0', 5, kTime + 2); }, "dir/f", 5, true,
     kCodeNotAsCatalogued, "", At(kTime, 5000000)},
    {"AdaHeaderCannotHoldATimeBefore1970", [] { return Header("dir/f", '0', 5, 0); }, "dir/f", 5, true, 0, "",
     At(-305294400)},
    {"OtherDialectsWantTheTime", [] { return Header("dir/f"); }, "dir/f", 5, false, kCodeNotAsCatalogued, "",
     At(kTime, 5000000)},
};

// Has no state of its own; it only carries the row to the test.
class PallockMemberHeaders : public ::testing::TestWithParam<ChainRow> {};

TEST_P(PallockMemberHeaders, AreComparedWithTheCatalogue)
{
    const ChainRow& row = GetParam();
    const std::vector<BYTE> chain = row.chain();
    CCataloguedMember member;
    member.path = CString(mfc::BytesToWide(row.path).c_str());
    member.size = row.size;
    // 0 selects kTime, so a row cannot ask for a catalogued time of 0 itself.
    member.fileTime = row.fileTime ? row.fileTime : At(kTime);
    // 7 is the tape block of the chain's first byte; it only has to agree with the block numbers
    // in the expected texts.
    const CStatus status = CheckMemberHeaders(Volume(), member, row.ada, 7, chain.data(), chain.size());
    EXPECT_EQ(CodeOf(status), row.code) << LastText(status);
    // An empty text is found in every string, so rows without one check the code alone.
    EXPECT_NE(LastText(status).find(row.text), std::string::npos) << LastText(status);
}

// The labels become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Chains, PallockMemberHeaders, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PallockContinuationHeader, MustContinueTheFileWhereTheVolumesBeforeEnd)
{
    const CVolumeID next(CVolumeSetID(CSystemID(1), 9), 77);
    struct Case {
        craft::Block header;
        std::string path;
        ULONGLONG offset;
        std::string text;  // empty: the check passes
    };
    // The offset field is octal: 32000 is 3 * 4096 + 2 * 512 = 13312, which agrees, and 31000 is
    // 12800, one block short. A field of zero bytes counts as unreadable, not as offset 0.
    const Case cases[] = {
        {Continuation("big", "00000032000"), "big", 13312, ""},
        // A name longer than the field: as far as the field holds it.
        {Continuation(std::string(100, 'b'), "00000032000"), std::string(130, 'b'), 13312, ""},
        {Continuation("big", "00000031000"), "big", 13312,
         "block 40 continues it from byte 12800, where the volumes before hold 13312 bytes"},
        {Continuation("other", "00000032000"), "big", 13312, "block 40 continues other"},
        {Continuation("big", std::string(12, '\0')), "big", 13312, "block 40 continues it from no readable offset"},
        {Header("big"), "big", 13312, "block 40 is the header of big, not a continuation"},
        {craft::Block(512, 'x'), "big", 13312, "block 40 is not a TAR header"},
    };
    for (const Case& c : cases) {
        const CStatus status = CheckContinuationHeader(Volume(), next, CString(mfc::BytesToWide(c.path).c_str()),
                                                       c.offset, 40, c.header.data());
        // A passing case has no error to look at, so the checks below are skipped.
        if (c.text.empty()) {
            EXPECT_TRUE(status.IsSuccess()) << LastText(status);
            continue;
        }
        EXPECT_EQ(CodeOf(status), kCodeNotContinued);
        EXPECT_EQ(LastText(status), c.text);
        // Stops the test before the pointer is used; LastText above copes with a missing error by
        // itself.
        ASSERT_TRUE(status.GetError());
        EXPECT_EQ(status.GetError()->texts.at(1), next.ToString()) << "the next volume is named";
    }
}

}  // namespace

namespace {

// The start of a POSIX set's next volume: its global header with these records, then
// the part's "x" header and its own header.
std::vector<BYTE> VolumeStart(const std::string& records, char typeflag = 'g')
{
    // Gives the part's "x" header some data to be stepped over; it changes neither name nor size.
    const std::string part = craft::PaxRecord("atime", "0");
    // Five blocks, provided the records fit in one: 0 the global header, 1 its records, 2 the "x"
    // header, 3 its record, 4 the part's own header.
    return Join({Header("/tmp/GlobalHead.1", typeflag, records.size()), craft::Padded(records),
                 Header("./GNUFileParts/PaxHeaders/big.2", 'x', part.size()), craft::Padded(part),
                 Header("./GNUFileParts/big.2", '0', 2688, 0)});
}

// The offset is text so that a case can pass one that is no whole number, such as "13312.0".
std::string VolumeRecords(const std::string& name, const std::string& offset)
{
    return craft::PaxRecord("GNU.volume.filename", name) + craft::PaxRecord("GNU.volume.size", "2688") +
           craft::PaxRecord("GNU.volume.offset", offset);
}

}  // namespace

TEST(PallockContinuationHeader, OfAPosixSetIsTheVolumesGlobalHeader)
{
    const CVolumeID next(CVolumeSetID(CSystemID(1), 9), 77);
    struct Case {
        std::vector<BYTE> blocks;
        std::string text;  // empty: the check passes
    };
    std::vector<BYTE> cutShort = VolumeStart(VolumeRecords("big", "13312"));
    // Drops block 4, the part's own header. The chain from block 2 then ends after the "x" data,
    // which is why the expected text names blocks 2 and 4.
    cutShort.resize(cutShort.size() - 512);
    const Case cases[] = {
        {VolumeStart(VolumeRecords("big", "13312")), ""},
        {VolumeStart(VolumeRecords("other", "13312")), "block 0 continues other"},
        {VolumeStart(VolumeRecords("big", "12800")),
         "block 0 continues it from byte 12800, where the volumes before hold 13312 bytes"},
        {VolumeStart(VolumeRecords("big", "13312.0")), "block 0 continues it from no readable offset"},
        {VolumeStart(craft::PaxRecord("GNU.volume.label", "BACKUP 1")),
         "block 0 is a global header that continues no file"},
        {VolumeStart(VolumeRecords("big", "13312"), 'x'),
         "block 0 is not the global header of a volume that continues it"},
        {Join({std::vector<BYTE>(512, 'x'), VolumeStart(VolumeRecords("big", "13312"))}),
         "block 0 is not a TAR header"},
        {cutShort, "the headers from block 2 do not end in the header of its part where the part begins, at block 4"},
    };
    for (const Case& c : cases) {
        // File name and offset are the same for all cases; only the blocks vary. No block number
        // is passed, and the texts count from 0, the volume's start.
        const CStatus status =
            CheckVolumeHeaderContinuation(Volume(), next, CString(u"big"), 13312, c.blocks.data(), c.blocks.size());
        if (c.text.empty()) {
            EXPECT_TRUE(status.IsSuccess()) << LastText(status);
            continue;
        }
        EXPECT_EQ(CodeOf(status), kCodeNotContinued) << c.text;
        EXPECT_EQ(LastText(status), c.text);
    }
}
