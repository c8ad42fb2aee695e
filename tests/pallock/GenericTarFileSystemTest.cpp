// The generic TAR file system's own values, reached directly: the header blocks a
// member takes, space estimates, the persisted dialect and next volume, the
// "NextVolume" property, and the identity texts of recognition.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CatArchive.h"
#include "CatExtent.h"
#include "GenericTarFileSystem.h"
#include "PallockTestSupport.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Volume.h"

using namespace pallock;
using namespace pallocktest;

namespace {

// Gives 0 when the status carries no error, so comparing with a code also proves that the call
// failed.
DWORD CodeOf(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

CVolumeID Id(DWORD number)
{
    return CVolumeID(CVolumeSetID(CSystemID(1), 9), number);
}

// Named values in memory.
class MapNode : public CPersistanceEngine::CNode {
public:
    bool HasValue(const CString& name) const override { return values.count(name) != 0; }
    CStatus WriteText(CSystem*, const CString& name, const char16_t* value) override
    {
        values[name] = CString(value);
        return CStatus();
    }
    CStatus WriteText(CSystem*, const CString& name, const CString& value) override
    {
        values[name] = value;
        return CStatus();
    }
    // Numbers are kept as decimal text in the same map as the texts, so comparing two maps covers
    // everything that was saved.
    CStatus WriteDword(const CString& name, DWORD value) override
    {
        CString text;
        text.Format(u"%lu", value);
        values[name] = text;
        return CStatus();
    }
    CStatus ReadText(CSystem*, const CString& name, CString& value) override
    {
        // at() throws for a missing name, so the code under test has to ask HasValue first.
        value = values.at(name);
        return CStatus();
    }
    // Reports success and leaves the number as it was; what WriteDword stored is not read back.
    CStatus ReadDword(const CString&, DWORD&) override { return CStatus(); }

    std::map<CString, CString> values;
};

// Keeps the flags of each save request, so a test sees whether a change was saved and how many
// times.
class RecordingUI : public CUIObject {
public:
    CStatus SaveAndUpdateUI(DWORD flags) override
    {
        calls.push_back(flags);
        return CStatus();
    }
    std::vector<DWORD> calls;
};

class PallockFileSystem : public ::testing::Test {
protected:
    PallockFileSystem()
    {
        UseFixedLocale();
        m_system.SetCatalogueFolder(m_dir.Path());
        m_fs.m_pUIObject = &m_ui;
    }

    // The volume gets its id and joins the system's set, so that a next volume can name it. Its
    // catalogue is not created here; a test that needs extents calls CreateCatalogue itself.
    CSet<CVolume, 1>::pointer AddVolume(DWORD number)
    {
        auto volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&m_system, nullptr));
        volume->SetID(Id(number));
        m_system.GetVolumeSet().Insert(Id(number), volume);
        return volume;
    }

    std::unique_ptr<CGenericTarFileSystemOperation> Operation(DWORD opcode,
                                                              CSet<CVolume, 1>::pointer volume = {})
    {
        auto op = std::make_unique<CGenericTarFileSystemOperation>(CPriority(), CResourceAffinity(), volume, nullptr);
        op->Opcode = opcode;
        return op;
    }

    // Leaves the file system in the given dialect. No test expects 99, so a call that succeeds
    // without setting blocks is caught.
    ULONGLONG HeaderBlocks(TarStandard standard, const CString& name, ULONGLONG size)
    {
        m_fs.m_standard = standard;
        ULONGLONG blocks = 99;
        EXPECT_TRUE(m_fs.CountHeaderBlocks(name, size, blocks).IsSuccess());
        return blocks;
    }

    CStatus SetNextVolume(const CString& text)
    {
        auto record = std::make_unique<_QZ_PROPERTY_VALUE>();
        *record = _QZ_PROPERTY_VALUE{};
        SetPropertyName(record->name, u"NextVolume");
        // Empty text leaves the record zeroed apart from its name, which is how the tests clear
        // the next volume.
        if (!text.IsEmpty()) {
            EXPECT_TRUE(CPropertySet::GetPropertyValue(text, record.get()).IsSuccess());
        }
        return m_fs.UpdateProperty(record.get(), false);
    }

    // Members are destroyed in reverse order: the file system goes before the system it was given,
    // and the system before the folder of its catalogues.
    TempDir m_dir;
    CSystem m_system;
    CGenericTarFileSystem m_fs{&m_system};
    RecordingUI m_ui;
};

TEST_F(PallockFileSystem, HeaderBlocksFollowTheDialect)
{
    const CString a100(std::u16string(100, u'a').c_str());
    const CString a101(std::u16string(101, u'a').c_str());
    const CString a512(std::u16string(512, u'a').c_str());
    // GNU: a long-name header and its data blocks beyond 100 characters.
    EXPECT_EQ(HeaderBlocks(TarStandard::Gnu, a100, 0), 1u);
    // One header for the long name, one block of name and the member's own header. With 512
    // characters the closing NUL makes 513 bytes, so the name takes two blocks and the total is
    // four.
    EXPECT_EQ(HeaderBlocks(TarStandard::Gnu, a101, 0), 3u);
    EXPECT_EQ(HeaderBlocks(TarStandard::Gnu, a512, 0), 4u);
    // Ada: one header whatever the name.
    EXPECT_EQ(HeaderBlocks(TarStandard::Ada, a512, 1ull << 40), 1u);
    // POSIX (and no dialect yet): pax records for what the header cannot hold.
    EXPECT_EQ(HeaderBlocks(TarStandard::None, u"a", 0), 1u);
    // Eleven octal digits hold 33 bits, so 0x1FFFFFFFF (8 GiB less one byte) is the last size the
    // header itself can state. One byte more adds a pax header and a block of records.
    EXPECT_EQ(HeaderBlocks(TarStandard::None, u"a", 0x1FFFFFFFFull), 1u);
    EXPECT_EQ(HeaderBlocks(TarStandard::None, u"a", 0x200000000ull), 3u);
    EXPECT_EQ(HeaderBlocks(TarStandard::Posix, a101, 0), 3u);
    // Short enough for the header, but the last letter is not ASCII, so the name needs a pax
    // record.
    EXPECT_EQ(HeaderBlocks(TarStandard::Posix, u"caf\u00e9", 0), 3u);
}

TEST_F(PallockFileSystem, OperationSpaceByOpcode)
{
    // These start values differ from what opcode 20 must give, which shows that the call sets all
    // three.
    ULONGLONG blocks = 7, bytes = 7;
    bool flag = true;
    auto op = Operation(20);
    // The answer is one block whatever this says; 1000 bytes of data would take two.
    op->ByteCount = 1000;
    ASSERT_TRUE(m_fs.GetOperationSpace(nullptr, op.get(), blocks, bytes, flag).IsSuccess());
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(bytes, 512u);
    EXPECT_FALSE(flag);

    op = Operation(16);
    op->AnchoredFileName = CString(std::u16string(101, u'd').c_str());
    m_fs.m_standard = TarStandard::Gnu;
    ASSERT_TRUE(m_fs.GetOperationSpace(nullptr, op.get(), blocks, bytes, flag).IsSuccess());
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(bytes, 3u * 512);

    // blocks still holds 3 from opcode 16, so the first pass shows that the zero is written and
    // not just left over.
    for (DWORD opcode : {0u, 12u, 13u, 17u, 18u}) {
        op = Operation(opcode);
        ASSERT_TRUE(m_fs.GetOperationSpace(nullptr, op.get(), blocks, bytes, flag).IsSuccess()) << opcode;
        EXPECT_EQ(blocks, 0u) << opcode;
    }
    for (DWORD opcode : {7u, 2u, 21u}) {
        op = Operation(opcode);
        EXPECT_EQ(CodeOf(m_fs.GetOperationSpace(nullptr, op.get(), blocks, bytes, flag)), 0xC00003EDu) << opcode;
    }
}

// A user file's space: its header blocks and the blocks of its extents (those of its
// own record keys only).
TEST_F(PallockFileSystem, OperationSpaceOfAUserFileCountsItsExtents)
{
    auto volume = AddVolume(5);
    CUserFile file;
    file.m_catalogueName = u"0/dir/f";
    file.m_keyA = 0;
    file.m_keyB = 3;
    file.m_keyC = 1;
    auto op = Operation(4, volume);
    op->UserFile = &file;
    op->Size = 5000;
    ULONGLONG blocks = 0, bytes = 0;
    bool flag = true;
    EXPECT_EQ(CodeOf(m_fs.GetOperationSpace(nullptr, op.get(), blocks, bytes, flag)), 0xC0000818u)
        << "the catalogue is not open";

    // Without a catalogue the call fails rather than answer with the header block alone; from here
    // on the same operation succeeds.
    ASSERT_TRUE(volume->CreateCatalogue().IsSuccess());
    CFileListInternal& list = volume->GetCatalogue();
    CCatExtent extents[] = {
        {10, u"0/dir/f", 8, 0, 3, 1},
        {40, u"0/dir/f", 2, 0, 3, 1},
        {60, u"0/dir/f", 100, 0, 4, 1},  // another version
        {70, u"0/dir/g", 100, 0, 3, 1},  // another file
    };
    for (CCatExtent& extent : extents)
        ASSERT_EQ(list.Append(extent), 0u);
    ASSERT_TRUE(m_fs.GetOperationSpace(nullptr, op.get(), blocks, bytes, flag).IsSuccess());
    // One header block and the extents of 8 and 2 blocks, ten being what 5000 bytes need: 11
    // blocks, 5632 bytes. Counting either of the 100-block extents would give 111.
    EXPECT_EQ(blocks, 1u + 8 + 2);
    EXPECT_EQ(bytes, blocks * 512);
}

TEST_F(PallockFileSystem, SaveWritesTheDialectAndTheNextVolume)
{
    MapNode base, node;
    // The qualified call runs the base class's Save alone, which gives the values to compare the
    // full Save with.
    ASSERT_TRUE(m_fs.CArchiveFileSystem::Save(&m_system, base).IsSuccess());
    ASSERT_TRUE(m_fs.Save(&m_system, node).IsSuccess());
    EXPECT_EQ(node.values, base.values) << "nothing of its own while nothing is known";

    const std::pair<TarStandard, const char16_t*> texts[] = {
        {TarStandard::Posix, u"Posix"}, {TarStandard::Gnu, u"GNU"}, {TarStandard::Ada, u"Ada"}};
    // Set directly, past the checks of UpdateProperty, so volume 77 need not be in the system.
    m_fs.m_nextVolume = Id(77);
    for (const auto& [standard, text] : texts) {
        // A new node for each dialect, so the text of one pass cannot satisfy the next.
        MapNode saved;
        m_fs.m_standard = standard;
        ASSERT_TRUE(m_fs.Save(&m_system, saved).IsSuccess());
        EXPECT_EQ(saved.values[u"Standard"], CString(text));
        EXPECT_EQ(saved.values[u"NextVolume"], CString(u"1.9.77"));
    }
}

TEST_F(PallockFileSystem, LoadReadsTheDialectInAnyCase)
{
    const std::pair<const char16_t*, TarStandard> rows[] = {
        {u"Posix", TarStandard::Posix}, {u"posix", TarStandard::Posix}, {u"GNU", TarStandard::Gnu},
        {u"gNu", TarStandard::Gnu},     {u"ADA", TarStandard::Ada},
    };
    for (const auto& [text, standard] : rows) {
        MapNode node;
        node.values[u"Standard"] = text;
        m_fs.m_standard = TarStandard::None;
        ASSERT_TRUE(m_fs.Load(&m_system, node).IsSuccess());
        EXPECT_EQ(m_fs.m_standard, standard);
    }
    MapNode bad;
    bad.values[u"Standard"] = u"Pax";
    bad.values[u"NextVolume"] = u"1.9.5";
    m_fs.m_standard = TarStandard::Gnu;
    EXPECT_EQ(CodeOf(m_fs.Load(&m_system, bad)), 0xC000377Du);
    EXPECT_EQ(m_fs.m_standard, TarStandard::Gnu);
    EXPECT_FALSE(m_fs.IsNextVolumeSet()) << "the next volume is not read after a bad dialect";

    MapNode next;
    next.values[u"NextVolume"] = u"1.9.5";
    // Volume 5 was not added to the system: unlike UpdateProperty, Load takes the id without
    // requiring a known volume.
    ASSERT_TRUE(m_fs.Load(&m_system, next).IsSuccess());
    EXPECT_EQ(m_fs.m_nextVolume, Id(5));
    EXPECT_EQ(m_fs.m_standard, TarStandard::Gnu) << "a missing dialect leaves it";
}

TEST_F(PallockFileSystem, NextVolumeMustNameAnotherVolumeOfTheSystem)
{
    // Volume 1 is the file system's own, 2 is the one valid choice, and 3 is never added. Both
    // refusals must leave the value unset and ask for no save.
    m_fs.SetVolume(AddVolume(1));
    AddVolume(2);
    EXPECT_EQ(CodeOf(SetNextVolume(u"1.9.1")), 0xC0003785u) << "its own volume";
    EXPECT_EQ(CodeOf(SetNextVolume(u"1.9.3")), 0xC000138Fu) << "a volume the system does not know";
    EXPECT_FALSE(m_fs.IsNextVolumeSet());
    EXPECT_TRUE(m_ui.calls.empty());

    ASSERT_TRUE(SetNextVolume(u"1.9.2").IsSuccess());
    EXPECT_EQ(m_fs.m_nextVolume, Id(2));
    EXPECT_EQ(m_ui.calls, std::vector<DWORD>{0x9719C});
    ASSERT_TRUE(SetNextVolume(u"1.9.2").IsSuccess());
    EXPECT_EQ(m_ui.calls.size(), 1u) << "the same volume again saves nothing";
    EXPECT_EQ(CodeOf(SetNextVolume(u"1.9.3")), 0xC000138Fu);
    EXPECT_EQ(m_fs.m_nextVolume, Id(2)) << "a refused value leaves the one before";

    ASSERT_TRUE(SetNextVolume(u"").IsSuccess());
    EXPECT_FALSE(m_fs.IsNextVolumeSet());
    // Setting and clearing each ask for one save, with different flags, so the order of the two
    // calls is checked as well.
    EXPECT_EQ(m_ui.calls, (std::vector<DWORD>{0x9719C, 0x93194}));
    ASSERT_TRUE(SetNextVolume(u"").IsSuccess());
    EXPECT_EQ(m_ui.calls.size(), 2u) << "clearing a cleared value saves nothing";
}

TEST_F(PallockFileSystem, NextVolumeIsAPropertyOnlyWhileSet)
{
    AddVolume(2);
    _QZ_COUNT_PROPERTIES count{};
    ASSERT_TRUE(m_fs.CountProperties(&count).IsSuccess());
    EXPECT_EQ(count.count, 0u);
    _QZ_PROPERTY asked{};
    // Lower case here, while the property is listed as NextVolume: the lookup ignores case.
    SetPropertyName(asked.name, u"nextvolume");
    auto value = std::make_unique<_QZ_PROPERTY_VALUE>();
    *value = _QZ_PROPERTY_VALUE{};
    EXPECT_TRUE(m_fs.GetProperty(&asked, value.get()).IsFailure()) << "the base answers while it is cleared";

    ASSERT_TRUE(SetNextVolume(u"1.9.2").IsSuccess());
    ASSERT_TRUE(m_fs.CountProperties(&count).IsSuccess());
    EXPECT_EQ(count.count, 1u);
    ASSERT_TRUE(m_fs.GetProperty(&asked, value.get()).IsSuccess());
    EXPECT_EQ(CString(value->text), CString(u"1.9.2"));

    // The base filled one record; the next one is the property, when it fits.
    _QZ_PROPERTY records[3]{};
    // The new record takes both numbers over from the first one, so they are given values that
    // zeroed memory could not supply.
    records[0].value = 0x1122334455667788ull;
    records[0].value32 = 0x99;
    // A record takes 152 bytes. With one byte less, cursor, free space and record must stay
    // untouched; that pass runs first, while records[1] is still zeroed.
    for (const DWORD space : {151u, 152u}) {
        DWORD freeBytes = space;
        _QZ_PROPERTY* cursor = &records[1];
        ASSERT_TRUE(m_fs.EnumerateProperties(records, freeBytes, cursor).IsSuccess());
        if (space == 151) {
            EXPECT_EQ(cursor, &records[1]);
            EXPECT_EQ(freeBytes, 151u);
            EXPECT_EQ(records[1].kind, 0u);
        } else {
            EXPECT_EQ(cursor, &records[2]);
            EXPECT_EQ(freeBytes, 0u);
            EXPECT_EQ(records[1].kind, 2u);
            EXPECT_EQ(records[1].value, records[0].value);
            EXPECT_EQ(records[1].value32, records[0].value32);
            EXPECT_EQ(PropertyName(records[1].name), CString(u"NextVolume"));
        }
    }
}

// The identity of a tape from its first member: time part and FNV-1a of the name.
class PallockIdentity : public PallockFileSystem {
protected:
    std::string IdentityText() const
    {
        const char* text = reinterpret_cast<const char*>(m_op->m_tapeIdentity.Bytes());
        // The search for the NUL stops at the slot's size, so a text that fills the slot is not
        // read past its end.
        return std::string(text, strnlen(text, identity::kSlotSize));
    }
    CStatus FromFirstMember(const craft::Block& block)
    {
        CGenericTarFile header;
        header.SetFirstBlock(block.data());
        return m_fs.IdentifyFromFirstMember(*m_op, header);
    }
    CStatus FromGlobalHeader(const std::string& data)
    {
        // A new buffer for each call keeps the bytes of one row out of the next.
        auto* buffer = new CBlockBuffer(&m_system, 512, 512, 512, nullptr);
        m_op->SetBlockBuffer(buffer);
        // The member's data and the one byte read after it.
        EXPECT_TRUE(buffer->AppendMemory(static_cast<DWORD>(data.size() + 1), nullptr).IsSuccess());
        BYTE* memory = nullptr;
        DWORD length = 0;
        EXPECT_TRUE(buffer->GetData(memory, length).IsSuccess());
        // Zeroed before the copy, so the extra byte after the data is NUL and ends the text.
        std::fill(memory, memory + length, BYTE(0));
        std::copy(data.begin(), data.end(), memory);
        return m_fs.IdentifyFromGlobalHeader(*m_op);
    }

    std::unique_ptr<CGenericTarFileSystemOperation> m_op = Operation(2);
};

TEST_F(PallockIdentity, OfAFirstMember)
{
    craft::Header h;
    h.name = "a";
    ASSERT_TRUE(FromFirstMember(craft::MakeHeader(h)).IsSuccess());
    // The hash is 64-bit FNV-1a over "a" and one zero byte after it; "a" alone would give
    // AF63DC4C8601EC8C. The tape number is the same time in Unix seconds.
    EXPECT_EQ(IdentityText(), "2009-04-04 20:40:00, 089BE207B544F1E4");
    EXPECT_EQ(m_op->m_tapeNumber, 1238877600u);

    // No time at all (the field starts with NUL): 1970 and the hash as the number.
    craft::Block block = craft::MakeHeader(h);
    // Bytes 136 to 147 are the header's time field. The header checksum covers them, so the block
    // is sealed again after the change.
    std::fill(block.begin() + 136, block.begin() + 148, BYTE(0));
    craft::Seal(block);
    ASSERT_TRUE(FromFirstMember(block).IsSuccess());
    EXPECT_EQ(IdentityText(), "1970-01-01 00:00:00, 089BE207B544F1E4");
    EXPECT_EQ(m_op->m_tapeNumber, 0x089BE207B544F1E4ull);

    // A time no calendar holds (base-256, far beyond the year 9999): the hash alone.
    block = craft::MakeHeader(h);
    std::fill(block.begin() + 136, block.begin() + 148, BYTE(0));
    // 0x80 marks a base-256 number. The 0x7F has six bytes after it, which makes 127 * 2^48
    // seconds, about 3.6e16, while the year 9999 ends near 2.5e11.
    block[136] = 0x80;
    block[141] = 0x7F;
    craft::Seal(block);
    ASSERT_TRUE(FromFirstMember(block).IsSuccess());
    EXPECT_EQ(IdentityText(), ", 089BE207B544F1E4");
    EXPECT_EQ(m_op->m_tapeNumber, 0x089BE207B544F1E4ull);
}

// Volumes of one multi-volume set that begin with continuations ("M") of the same
// member are told apart by where in the member they begin.
TEST_F(PallockIdentity, OfAContinuationVolume)
{
    auto continuation = [](const char* offset) {
        craft::Header h;
        h.name = "big";
        h.typeflag = 'M';
        h.mtime = 0;
        // The offset at byte 369 exists in the GNU header layout; a ustar header has its name
        // prefix there.
        h.gnuMagic = true;
        craft::Block block = craft::MakeHeader(h);
        std::copy(offset, offset + 11, block.begin() + 369);
        craft::Seal(block);
        return block;
    };
    // The offsets are octal: 40000 is 16384 and 116000 is 39936. Name and time are the same in
    // both, so the hash has to differ. Repeating the first offset at the end shows that nothing
    // carries over from the call before.
    ASSERT_TRUE(FromFirstMember(continuation("00000040000")).IsSuccess());
    const std::string second = IdentityText();
    EXPECT_EQ(second.substr(0, 21), "1970-01-01 00:00:00, ");
    ASSERT_TRUE(FromFirstMember(continuation("00000116000")).IsSuccess());
    const std::string third = IdentityText();
    EXPECT_NE(second, third);
    ASSERT_TRUE(FromFirstMember(continuation("00000040000")).IsSuccess());
    EXPECT_EQ(IdentityText(), second);
}

TEST_F(PallockIdentity, OfAGlobalHeader)
{
    struct Row {
        std::string data;
        std::string time;  // the identity's time part ("" when none)
        ULONGLONG number;  // 0: the hash
    };
    // The prefix counts the whole record: "36 " is 3 bytes, "ARCHIVE_DATE=" 13, the date 19 and
    // the newline 1, together 36. A matched date also gives the tape number, in Unix seconds.
    const Row rows[] = {
        {"36 ARCHIVE_DATE=2010/03/24-12:34:56\n", "2010-03-24 12:34:56", 1269434096},
        // Another length prefix is not this record; the next line is.
        {"35 ARCHIVE_DATE=2010/03/24-12:34:56\r\n36 ARCHIVE_DATE=2011/01/02-03:04:05\n", "2011-01-02 03:04:05",
         1293937445},
        // Impossible dates are lines that do not match.
        {"36 ARCHIVE_DATE=2010/13/24-12:34:56\n", "", 0},
        {"36 ARCHIVE_DATE=1969/12/31-23:59:59\n", "", 0},
        {"36 ARCHIVE_DATE=2010/03/24-24:00:00\n", "", 0},
        {"20 comment=no date\n", "", 0},
        // The data ends at its first NUL.
        {std::string("9 a=b\n") + '\0' + "36 ARCHIVE_DATE=2010/03/24-12:34:56\n", "", 0},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(FromGlobalHeader(row.data).IsSuccess()) << row.data;
        const std::string text = IdentityText();
        // The identity ends in a comma, a space and 16 hex digits, 18 characters in all; what
        // stands before them is the time, empty when no date matched.
        EXPECT_EQ(text.substr(0, text.size() - 18), row.time) << row.data;
        EXPECT_EQ(text.size(), row.time.size() + 18) << text;
        // Works out the hashed text independently: cut at the first NUL, then stripped of white
        // space at its end. The row with a NUL comes down to "9 a=b", while line breaks inside a
        // text stay.
        std::string trimmed = row.data.substr(0, row.data.find('\0'));
        trimmed.erase(trimmed.find_last_not_of(" \t\r\n\v\f") + 1);
        const ULONGLONG hash = Fnv1a64(reinterpret_cast<const BYTE*>(trimmed.data()), trimmed.size());
        char hex[20];
        std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(hash));
        EXPECT_EQ(text.substr(text.size() - 16), hex) << row.data;
        EXPECT_EQ(m_op->m_tapeNumber, row.number ? row.number : hash) << row.data;
    }
}

TEST(PallockFormatUtcTime, GivesDateAndTimeOrNothing)
{
    CStringA text;
    ASSERT_TRUE(FormatUtcTime(0, text));
    EXPECT_EQ(std::string(text.GetString()), "1970-01-01 00:00:00");
    // The last second of the year 9999. One second later the year would need five digits, and the
    // function answers false.
    ASSERT_TRUE(FormatUtcTime(253402300799ull, text));
    EXPECT_EQ(std::string(text.GetString()), "9999-12-31 23:59:59");
    EXPECT_FALSE(FormatUtcTime(253402300800ull, text));
}

}  // namespace
