// Headers written by real TAR programs (GNU tar, bsdtar, pax), read the way the
// analysis walk reads them: an "x" header brings its pax data and the member's own
// header, an "L" header a long name, then the member's header.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "TarTestSupport.h"
#include "qzservice/BlockBuffer.h"

using namespace tartest;

namespace {

// A scratch folder in which archives are made.
class Workspace {
public:
    // An empty path means that no folder could be made.
    bool Ok() const { return !m_dir.Path().empty(); }

    // Runs shell commands in the folder, in a UTF-8 locale.
    bool Run(const std::string& commands) const
    {
        // The braces put the output of the whole list out of sight, and the && after cd keeps the
        // commands from running in another folder if it fails. The path stands in single quotes,
        // so it must not contain one.
        const std::string line =
            "cd '" + m_dir.Path() + "' && export LC_ALL=C.UTF-8 && { " + commands + " ; } >/dev/null 2>&1";
        // The shell reports the last command it ran; in a pipeline that is the last stage, so a
        // failure further left goes unseen.
        return std::system(line.c_str()) == 0;
    }

    // A file that is not there reads as empty, which gives no members. The callers notice it by
    // the count or by a path they cannot find.
    std::vector<BYTE> Read(const std::string& name) const
    {
        std::ifstream in(m_dir.Path(name), std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    qztest::ScratchFolder m_dir{"tarfile"};
};

// Asks the shell whether it can find the program, so a test can be skipped where it is not
// installed.
bool Have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What the walk found for one member, taken after its extended headers were read. Two times are
// kept because they differ: for a file from 1960 in a GNU archive mtime is 0 and memberTime is
// -315619200.
struct Member {
    std::u16string path;
    ULONGLONG size = 0;
    ULONGLONG mtime = 0;       // the first block's field, as the tape identity takes it
    LONGLONG memberTime = 0;   // the member's own time, whole seconds since 1970
    ULONG memberTicks = 0;     // and the 100 ns past them
    char typeflag = 0;
    bool pax = false;
    bool longName = false;
};

// What a drive read of read.bytes at block `at` brings into the buffer: whole
// 512-byte records, as the drive reads them. False when the archive ends first.
bool Deliver(CBlockBuffer& buffer, const std::vector<BYTE>& archive, ULONGLONG at, const tar::ReadSize& read)
{
    const ULONGLONG start = at * tar::kBlock;
    // The read asks for bytes but the drive gives whole blocks: 700 bytes become 1024.
    const ULONGLONG bytes = tar::Blocks(read.bytes) * tar::kBlock;
    if (start + bytes > archive.size())
        return false;
    buffer.BeginRead(0);
    return buffer.Deliver(archive.data() + start, static_cast<std::size_t>(bytes)).IsSuccess();
}

// The members of an archive, or of its first blocks, read through the header reads
// the analysis walk makes: the header, then the data of each extended header in a
// row with the header after them. A failure ends the walk.
std::vector<Member> Members(const std::vector<BYTE>& archive)
{
    std::vector<Member> members;
    // A partial block at the end is not counted.
    const ULONGLONG count = archive.size() / tar::kBlock;
    ULONGLONG at = 0;
    while (at < count) {
        // A new object for each member, so a long name or pax data cannot carry over to the next
        // one.
        CGenericTarFile header;
        CBlockBuffer buffer(nullptr, tar::kBlock, 0, 0, nullptr);
        tar::ReadSize read;
        const ULONGLONG first = at;
        if (header.PrepareHeaderRead(buffer, read).IsFailure() || !Deliver(buffer, archive, at, read))
            break;
        at += read.blocks;
        // One zero block is enough to end the walk.
        if (header.IsZeroBlock())
            break;
        CStatus status = header.CheckHeader(Volume(), first);
        // An extended header may be followed by another, so this repeats until a header of some
        // other type is in force. Link name headers ('K') and global headers ('g') are not
        // followed here.
        while (status.IsSuccess() && (header.TypeflagInForce() == 'x' || header.TypeflagInForce() == 'L')) {
            const bool longName = header.TypeflagInForce() == 'L';
            // Counted before its data is read, so a chain with too many headers fails instead of
            // going on.
            status = header.CountExtendedHeader(Volume(), first);
            if (status.IsSuccess())
                status = longName ? header.PrepareLongNameRead(Volume(), first, buffer, read)
                                  : header.PreparePaxRead(Volume(), first, buffer, read);
            if (status.IsFailure() || !Deliver(buffer, archive, at, read))
                return members;
            at += read.blocks;
            // A pax read brings the next header along with the data, but a long name read does
            // not. Without this second read the check below would not see the member's own header.
            if (longName) {
                // The header after a long name is read on its own.
                if (header.PrepareHeaderRead(buffer, read).IsFailure() || !Deliver(buffer, archive, at, read))
                    return members;
                at += read.blocks;
            }
            status = header.CheckHeader(Volume(), first);
        }
        // Not an ASSERT, because those need a function that returns nothing.
        EXPECT_TRUE(status.IsSuccess()) << "block " << first << ": " << std::hex << CodeOf(status);
        if (status.IsFailure())
            break;

        Member m;
        CString path;
        EXPECT_TRUE(header.GetPath(CP_OEMCP, path).IsSuccess());
        m.path = path.str();
        EXPECT_TRUE(header.GetSize(Volume(), m.size).IsSuccess()) << mfc::WideToBytes(m.path);
        EXPECT_TRUE(header.GetModificationTime(Volume(), m.mtime).IsSuccess()) << mfc::WideToBytes(m.path);
        ULONGLONG fileTime = 0;
        EXPECT_TRUE(header.GetMemberFileTime(Volume(), fileTime).IsSuccess()) << mfc::WideToBytes(m.path);
        // Turned back into Unix seconds, so the tests can compare with the numbers given to touch.
        FileTimeToUnixTime(fileTime, m.memberTime, m.memberTicks);
        m.typeflag = static_cast<char>(header.TypeflagInForce());
        m.pax = header.HasPaxData();
        m.longName = header.HasLongName();
        members.push_back(m);
        // Regular files have data blocks to step over; for other types a size in the header does
        // not move the walk.
        const bool data = m.typeflag == '0' || m.typeflag == 0 || m.typeflag == '7';
        // A size beyond the end of the bytes at hand just ends the loop. That is how an archive
        // cut off after its header still gives its one member.
        at += data ? tar::Blocks(m.size) : 0;
    }
    return members;
}

// Points into the vector, so the result is good only while the vector lives unchanged.
const Member* Find(const std::vector<Member>& members, const std::u16string& path)
{
    for (const auto& m : members)
        if (m.path == path)
            return &m;
    return nullptr;
}

// Files that every archive below is made from.
const std::string kDeep = std::string(60, 'a') + "/" + std::string(60, 'b');  // 121 bytes: ustar splits it
// The last part of the path alone exceeds the 100-byte name field, so no split at a slash helps
// and the formats need a long name or a pax record.
const std::string kLong = std::string(150, 'n');                              // a name of its own over 100
const std::u16string kDeepFile = mfc::BytesToWide(kDeep + "/file.txt");
const std::u16string kLongFile = mfc::BytesToWide("d/" + kLong);

// Each touch follows the write, which would otherwise reset the time. The common files differ in
// time, so a mix-up between members shows. The doubled backslashes leave \n for the shell's printf
// to expand.
std::string MakeFiles()
{
    return "mkdir -p d " + kDeep + " && printf 'hello\\n' > d/f.txt && touch -d @1700000000 d/f.txt"
           " && : > d/zero && touch -d @0 d/zero"
           " && printf 'hi\\n' > d/old && touch -d 1960-01-01T00:00:00Z d/old"
           " && printf 'far\\n' > d/future && touch -d @10000000000 d/future"
           " && printf 'x' > 'd/caf\xC3\xA9' && touch -d @1700000001 'd/caf\xC3\xA9'"
           " && printf '12345678' > d/" + kLong + " && touch -d @1700000002 d/" + kLong +
           " && printf 'z\\n' > " + kDeep + "/file.txt && touch -d @1700000003 " + kDeep + "/file.txt";
}

class TarRealArchive : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no archive is made from half a set
    // of files.
    void SetUp() override
    {
        ASSERT_TRUE(m_work.Ok());
        ASSERT_TRUE(m_work.Run(MakeFiles()));
    }
    // A missing tool gives an empty list, the same as an unreadable archive, so the tests ask Have
    // first and skip.
    std::vector<Member> Make(const char* tool, const std::string& command, const std::string& archive)
    {
        if (!Have(tool))
            return {};
        EXPECT_TRUE(m_work.Run(command)) << command;
        return Members(m_work.Read(archive));
    }
    Workspace m_work;
};

// Leaves out d/old and d/future, whose times need more than the plain octal field; tests that want
// them add them.
const std::string kFiles = "d/f.txt d/zero d/caf\xC3\xA9 d/" + kLong + " " + kDeep + "/file.txt";

// Looks members up by path, so their order in the archive does not matter. A missing one ends this
// helper but not the test that called it.
void ExpectCommonMembers(const std::vector<Member>& members)
{
    struct Want {
        std::u16string path;
        ULONGLONG size;
        ULONGLONG mtime;
    };
    const Want wants[] = {
        {u"d/f.txt", 6, 1700000000},
        {u"d/zero", 0, 0},
        {u"d/caf\u00E9", 1, 1700000001},
        {kLongFile, 8, 1700000002},
        {kDeepFile, 2, 1700000003},
    };
    for (const auto& w : wants) {
        const Member* m = Find(members, w.path);
        ASSERT_NE(m, nullptr) << mfc::WideToBytes(w.path);
        EXPECT_EQ(m->size, w.size) << mfc::WideToBytes(w.path);
        EXPECT_EQ(m->memberTime, static_cast<LONGLONG>(w.mtime)) << mfc::WideToBytes(w.path);
    }
}

}  // namespace

TEST_F(TarRealArchive, GnuTarUstar)
{
    if (!Have("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    // ustar cannot hold the 150-byte name: leave it out.
    const auto members = Make("tar", "tar --format=ustar -cf u.tar d/f.txt d/zero d/caf\xC3\xA9 " + kDeep + "/file.txt",
                              "u.tar");
    // A fatal check, so a count that is off stops the test before single members are looked at.
    ASSERT_EQ(members.size(), 4u);
    const Member* deep = Find(members, kDeepFile);
    ASSERT_NE(deep, nullptr) << "the prefix and the name are joined";
    // The path is 130 bytes and no pax data came with it, so it was put together from the two
    // header fields.
    EXPECT_FALSE(deep->pax);
    const Member* zero = Find(members, u"d/zero");
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->memberTime, 0) << "an mtime of 0 is 1970, not the time of reading";
}

TEST_F(TarRealArchive, GnuTarGnu)
{
    if (!Have("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    // An owner beyond the octal range puts uid and gid in base-256 form.
    const bool root = ::geteuid() == 0;
    // Giving a file to another owner takes root. Seven octal digits reach 2097151, so 3000000 does
    // not fit.
    if (root) {
        ASSERT_TRUE(m_work.Run("chown 3000000:3000001 d/future"));
    }
    const auto members = Make("tar", "tar --format=gnu -cf g.tar " + kFiles + " d/old d/future", "g.tar");
    ExpectCommonMembers(members);
    const Member* longName = Find(members, kLongFile);
    ASSERT_NE(longName, nullptr);
    EXPECT_TRUE(longName->longName) << "carried by ././@LongLink";
    const Member* old = Find(members, u"d/old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->mtime, 0u) << "the identity's time: a negative base-256 time is 0";
    // 1960 to 1970 is 3653 days, three of them leap days, times 86400 seconds.
    EXPECT_EQ(old->memberTime, -315619200) << "the member's time: before 1970";
    const Member* future = Find(members, u"d/future");
    ASSERT_NE(future, nullptr);
    // Eleven octal digits end at 8589934591, so this time cannot be stored in octal.
    EXPECT_EQ(future->mtime, 10000000000u) << "a positive base-256 time";
    EXPECT_EQ(future->memberTime, 10000000000);
    EXPECT_EQ(future->size, 4u);

    // The raw fields really were base-256.
    const auto bytes = m_work.Read("g.tar");
    bool sawBase256Mtime = false, sawBase256Uid = false;
    // Steps through data blocks too; the magic picks out the headers. A first byte of 0xFF marks a
    // negative number, here the time of d/old, and 0x80 a positive one.
    for (std::size_t at = 0; at + tar::kBlock <= bytes.size(); at += tar::kBlock) {
        if (std::memcmp(&bytes[at + tar::kMagic.offset], "ustar  \0", 8) != 0)
            continue;
        sawBase256Mtime = sawBase256Mtime || bytes[at + tar::kMtime.offset] == 0xFF;
        sawBase256Uid = sawBase256Uid || bytes[at + tar::kUid.offset] == 0x80;
    }
    EXPECT_TRUE(sawBase256Mtime);
    // The large owner is there exactly when the chown above ran.
    EXPECT_EQ(sawBase256Uid, root);
}

TEST_F(TarRealArchive, GnuTarIncrementalHeaderKeepsTimesWhereThePrefixWouldBe)
{
    if (!Have("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    const auto members = Make("tar", "tar --format=gnu --listed-incremental=snap -cf i.tar d/f.txt", "i.tar");
    ASSERT_EQ(members.size(), 1u);
    // Digits of a time taken for a prefix would stand in front of this path.
    EXPECT_EQ(members[0].path, u"d/f.txt");
    EXPECT_EQ(members[0].memberTime, 1700000000);
}

TEST_F(TarRealArchive, GnuTarPosix)
{
    if (!Have("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    const auto members = Make("tar", "tar --format=posix -cf p.tar " + kFiles + " d/old", "p.tar");
    ExpectCommonMembers(members);
    for (const auto* path : {u"d/caf\u00E9", kLongFile.c_str()}) {
        const Member* m = Find(members, path);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->pax) << "the name comes from a pax path record";
    }
    const Member* old = Find(members, u"d/old");
    ASSERT_NE(old, nullptr);
    // A time before 1970 has no octal form, so the header field could not have given it.
    EXPECT_EQ(old->memberTime, -315619200) << "from the pax mtime record";
}

TEST_F(TarRealArchive, SizesBeyondTheOctalRange)
{
    if (!Have("tar") || !Have("truncate") || !Have("head"))
        GTEST_SKIP() << "GNU tar, truncate or head is not installed";
    // Only the first blocks are kept: the header is all that is read.
    ASSERT_TRUE(m_work.Run("truncate -s 9G big"));
    // The result of Run is not checked here, because head closes the pipe while tar is still
    // writing. The member count below catches a header that was not made.
    m_work.Run("tar --format=gnu -cf - big | head -c 512 > big-gnu.hdr");
    // Three blocks: the "x" header, one block of records and the member's own header.
    m_work.Run("tar --format=posix -cf - big | head -c 1536 > big-posix.hdr");
    for (const char* name : {"big-gnu.hdr", "big-posix.hdr"}) {
        const auto members = Members(m_work.Read(name));
        ASSERT_EQ(members.size(), 1u) << name;
        EXPECT_EQ(members[0].path, u"big");
        // 9 GiB is 9663676416, above the 8589934591 that eleven octal digits can hold, so the size
        // comes from base-256 in one file and from a pax record in the other.
        EXPECT_EQ(members[0].size, 9ull << 30) << name;
    }
}

TEST_F(TarRealArchive, Bsdtar)
{
    if (!Have("bsdtar"))
        GTEST_SKIP() << "bsdtar is not installed";
    ExpectCommonMembers(Make("bsdtar", "bsdtar --format=pax -cf p.tar " + kFiles, "p.tar"));
    // The same files in GNU form, where the 150-byte name has to arrive through an "L" header, as
    // it does from GNU tar.
    const auto gnu = Make("bsdtar", "bsdtar --format=gnutar -cf g.tar " + kFiles, "g.tar");
    ExpectCommonMembers(gnu);
    const Member* longName = Find(gnu, kLongFile);
    ASSERT_NE(longName, nullptr);
    EXPECT_TRUE(longName->longName);
    const auto ustar = Make("bsdtar", "bsdtar --format=ustar -cf u.tar d/f.txt " + kDeep + "/file.txt", "u.tar");
    // The 150-byte name is left out, as ustar has no place for it.
    ASSERT_EQ(ustar.size(), 2u);
    EXPECT_NE(Find(ustar, kDeepFile), nullptr);
}

TEST_F(TarRealArchive, Pax)
{
    if (!Have("pax"))
        GTEST_SKIP() << "pax is not installed";
    const auto members = Make("pax", "pax -w -x ustar -f u.tar d/f.txt d/zero " + kDeep + "/file.txt", "u.tar");
    ASSERT_EQ(members.size(), 3u);
    // Found only if the prefix and name that pax wrote are joined again.
    EXPECT_NE(Find(members, kDeepFile), nullptr);
    const Member* f = Find(members, u"d/f.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 6u);
    EXPECT_EQ(f->memberTime, 1700000000);
}
