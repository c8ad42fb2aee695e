// Damaged Active Circle tapes: sizes that are wrong, headers that are broken, zero
// blocks out of place. On each, every intact member is catalogued and restores as tar
// extracts it, the damage is reported, a member whose size the walk found wrong (a
// member it found again lies inside its data) is never handed back, and the walk ends,
// with a failure where members were lost.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "InProcessService.h"
#include "SurrandTestSupport.h"
#include "qzservice/AnalysisItems.h"
#include "qzservice/EventLogSink.h"

using namespace surrandtest;

namespace {


// The sources the cases archive: distinct bytes, from part of a block to many blocks.
const std::map<std::string, std::size_t> kSources = {{"a.txt", 700},  {"b.bin", 5000},  {"c.txt", 300},
                                                     {"d.bin", 9000}, {"e.txt", 100},   {"f.bin", 20000},
                                                     {"g.txt", 400},  {"h.bin", 3000}};

// A member whose last name component is too long for the name field: pax "path".
const std::string kLongName = "dir/" + std::string(110, 'p') + ".bin";

// Where a case builds its archives.
class Workshop {
public:
    Workshop(const TempDir& dir, DWORD blockSize) : m_dir(dir), m_blockSize(blockSize) {}

    std::string Src() const { return m_dir.Path("src"); }
    DWORD BlockSize() const { return m_blockSize; }
    // An archive of the named sources by GNU tar, blocked as the tape is; gnu.tar keeps
    // it as written.
    std::vector<BYTE> Gnu(const std::string& format, const std::vector<std::string>& names,
                          const std::vector<std::string>& options = {})
    {
        std::vector<std::string> args{"tar", "--format=" + format, "-b", std::to_string(m_blockSize / 512),
                                      "-cf", m_dir.Path("gnu.tar")};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), names.begin(), names.end());
        const Result r = Exec(args, Src());
        EXPECT_EQ(r.code, 0) << r.err;
        return ReadFile(m_dir.Path("gnu.tar"));
    }
    std::string Save(const std::string& name, const std::vector<BYTE>& bytes)
    {
        WriteFile(m_dir.Path(name), bytes);
        return m_dir.Path(name);
    }

private:
    const TempDir& m_dir;
    DWORD m_blockSize;
};

// The size that makes a member of archive `from` claim data up to `target` of archive
// `to`: the header read there lies in the middle of other data.
unsigned long long SizeReaching(const std::vector<std::size_t>& starts, std::size_t from, const Member& member,
                                std::size_t to, std::size_t target)
{
    return (starts[to] + target - (starts[from] + member.data)) * 512ull;
}

std::size_t MiddleOf(const Member& m)
{
    return m.data + m.Blocks() / 2;
}

// One archive; b's size reaches into the middle of d's data.
std::vector<std::string> OversizedSize(Workshop& w)
{
    std::vector<BYTE> bytes = w.Gnu("ustar", {"a.txt", "b.bin", "c.txt", "d.bin", "e.txt"});
    const auto members = Members(bytes);
    const Member& b = Find(members, "b.bin");
    SetSize(bytes, b.own, (MiddleOf(Find(members, "d.bin")) - b.data) * 512ull);
    return {w.Save("1.tar", bytes)};
}

// b's size ends inside its own data: no header lies between its data and the block
// read as the next header.
std::vector<std::string> UndersizedSize(Workshop& w)
{
    std::vector<BYTE> bytes = w.Gnu("ustar", {"a.txt", "b.bin", "c.txt"});
    const Member& b = Find(Members(bytes), "b.bin");
    SetSize(bytes, b.own, b.Blocks() / 2 * 512ull);
    return {w.Save("1.tar", bytes)};
}

// Two archives; b's size in the first reaches into the second. `second` names the
// second archive's members; with breakFirst its first header is broken too.
std::vector<std::string> IntoNextArchive(Workshop& w, const std::vector<std::string>& first,
                                         const std::vector<std::string>& second, const std::string& target,
                                         bool breakFirst)
{
    std::vector<BYTE> one = w.Gnu("ustar", first);
    std::vector<BYTE> two = w.Gnu("posix", second);
    const std::vector<std::string> paths{w.Save("1.tar", one), w.Save("2.tar", two)};
    const auto starts = ArchiveStarts(paths, w.BlockSize());
    const auto secondMembers = Members(two);
    SetSize(one, Find(Members(one), "b.bin").own,
            SizeReaching(starts, 0, Find(Members(one), "b.bin"), 1, MiddleOf(Find(secondMembers, target))));
    if (breakFirst)
        BreakChecksum(two, secondMembers.front().first);
    w.Save("1.tar", one);
    w.Save("2.tar", two);
    return paths;
}

// The window that meets the first archive's tape mark holds c and d before it.
std::vector<std::string> MarkAfterIntactMembers(Workshop& w)
{
    return IntoNextArchive(w, {"a.txt", "b.bin", "c.txt", "d.bin"}, {"e.txt", "f.bin"}, "f.bin", false);
}

// Only b's data and the zero blocks lie before the mark.
std::vector<std::string> MarkAfterDataOnly(Workshop& w)
{
    return IntoNextArchive(w, {"a.txt", "b.bin"}, {"c.txt", "d.bin"}, "d.bin", false);
}

// As above, and the first header after the mark is broken: it has no region to scan.
std::vector<std::string> StaleDataEnd(Workshop& w)
{
    return IntoNextArchive(w, {"a.txt", "b.bin"}, {"c.txt", "d.bin", "e.txt"}, "d.bin", true);
}

std::vector<std::string> SizePastEnd(Workshop& w)
{
    std::vector<BYTE> bytes = w.Gnu("ustar", {"a.txt", "b.bin", "c.txt"});
    SetSize(bytes, Find(Members(bytes), "b.bin").own, 0x1FFFFFFFFull);
    return {w.Save("1.tar", bytes)};
}

std::vector<std::string> ZeroBlockThenData(Workshop& w)
{
    std::vector<BYTE> bytes = w.Gnu("ustar", {"a.txt", "b.bin", "c.txt"});
    InsertZeroBlock(bytes, Find(Members(bytes), "b.bin").first);
    return {w.Save("1.tar", bytes)};
}

// c's header is damaged: b before it is whole, though no header follows its data.
std::vector<std::string> IntactMemberBeforeDamagedHeader(Workshop& w)
{
    std::vector<BYTE> bytes = w.Gnu("ustar", {"a.txt", "b.bin", "c.txt", "d.bin"});
    BreakChecksum(bytes, Find(Members(bytes), "c.txt").own);
    return {w.Save("1.tar", bytes)};
}

std::vector<std::string> DamagedFirstHeader(Workshop& w)
{
    std::vector<BYTE> bytes = w.Gnu("ustar", {"a.txt", "b.bin", "c.txt"});
    BreakChecksum(bytes, 0);
    return {w.Save("1.tar", bytes)};
}

// Python's pax archive of a, b and c, each member with an "x" header; `damage` gets
// the bytes and b.
std::vector<std::string> PaxArchive(Workshop& w, void (*damage)(std::vector<BYTE>&, const Member&))
{
    const std::string path = w.Save("py.tar", {});
    PyTar("pax", w.Src(), path, 40, {"a.txt", "b.bin", "c.txt"});
    std::vector<BYTE> bytes = ReadFile(path);
    const Member b = Find(Members(bytes), "b.bin");
    EXPECT_LT(b.first, b.own) << "b has no pax header";
    damage(bytes, b);
    return {w.Save("py.tar", bytes)};
}

// b's "x" header is sound, its own header after it is not.
std::vector<std::string> PaxHeaderThenDamagedHeader(Workshop& w)
{
    return PaxArchive(w, [](std::vector<BYTE>& bytes, const Member& b) { BreakChecksum(bytes, b.own); });
}

// b's "x" header announces more pax data than a header may have: a damaged header,
// with no other header before it in the region after a's data.
std::vector<std::string> PaxLengthOverTheCap(Workshop& w)
{
    return PaxArchive(w, [](std::vector<BYTE>& bytes, const Member& b) { SetSize(bytes, b.first, 0x1FFFFFFFFull); });
}

// The header that the scan finds is a pax header of 600 bytes of records, with a path
// too long for the header's fields.
std::vector<std::string> FoundPaxMember(Workshop& w)
{
    WriteFile(w.Src() + "/" + kLongName, Bytes(4000, 99));
    SetMtime(w.Src() + "/" + kLongName, 1678205100);
    std::vector<BYTE> bytes =
        w.Gnu("posix", {"a.txt", "b.bin", kLongName, "e.txt"}, {"--pax-option=comment:=" + std::string(440, 'c')});
    const auto members = Members(bytes);
    const Member& b = Find(members, "b.bin");
    const Member& p = Find(members, kLongName);
    EXPECT_GE(p.own - p.first - 1, 2u) << "the pax records take less than two blocks";
    SetSize(bytes, b.own, (MiddleOf(p) - b.data) * 512ull);
    return {w.Save("1.tar", bytes)};
}

// a.txt, then A.tar, a TAR archive of e.txt and g.txt stored whole, then c.txt whose
// header is damaged. The scan from A.tar's data finds the inner archive's headers, but
// the members there all end within A.tar's data: nothing shows its size wrong.
std::vector<std::string> ArchiveInAMember(Workshop& w, const std::string& format, int blockingFactor)
{
    GnuTar(format, blockingFactor, w.Src(), {"e.txt", "g.txt"}, w.Src() + "/A.tar");
    SetMtime(w.Src() + "/A.tar", 1678205100);
    std::vector<BYTE> bytes = w.Gnu(format, {"a.txt", "A.tar", "c.txt", "d.bin"});
    BreakChecksum(bytes, Find(Members(bytes), "c.txt").first);
    return {w.Save("1.tar", bytes)};
}

// A ustar archive of 4,096 bytes in a ustar archive.
std::vector<std::string> UstarArchiveInAMember(Workshop& w)
{
    return ArchiveInAMember(w, "ustar", 8);
}

// The same in pax form: A.tar and every inner member have an "x" header.
std::vector<std::string> PaxArchiveInAMember(Workshop& w)
{
    return ArchiveInAMember(w, "posix", 20);
}

struct DamageCase {
    const char* name;
    DWORD blockSize;  // P
    DWORD count;      // the system's block count; 0 leaves the default (20)
    std::vector<std::string> (*build)(Workshop&);
    std::set<std::string> catalogued;    // the files the catalogue lists
    std::set<std::string> unrestorable;  // those whose size is proved wrong: their restore fails
    DWORD walkCode;                      // 0: the analysis succeeds; else the code that ends it
    bool dataSkipped;                    // 0x800036B3 names the file whose data the walk passed over
    DWORD restoreCode;                   // the code that refuses the unrestorable files
    // The file whose data hold the header of a member found after it that ends within
    // them: it restores, with warning 0x800036B8. And the member that the warning, or
    // the refusal of a file whose size is proved wrong, names ("": not looked at).
    std::string warned = {};
    std::string inside = {};
};

void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::set<std::string> kOneArchive{"a.txt", "b.bin", "c.txt", "d.bin", "e.txt"};
const std::set<std::string> kB{"b.bin"};
// c.txt and d.bin are lost: the walk ends with the inner archive's zero blocks.
const std::set<std::string> kArchiveInAMember{"a.txt", "A.tar", "e.txt", "g.txt"};

const DamageCase kCases[] = {
    {"OversizedSizeCount4", 512, 4, OversizedSize, kOneArchive, kB, 0, true, kCodeDataOverlaps, "", "d.bin"},
    {"OversizedSizeCount2", 512, 2, OversizedSize, kOneArchive, kB, 0, true, kCodeDataOverlaps},
    {"OversizedSizeCount1", 512, 1, OversizedSize, kOneArchive, kB, 0, true, kCodeDataOverlaps},
    {"OversizedSizeOneWindow", 512, 0, OversizedSize, kOneArchive, kB, 0, true, kCodeDataOverlaps},
    // Nothing tells b's size from a damaged header after it: b restores as tar gives it.
    {"RegionWithoutHeader", 512, 4, UndersizedSize, {"a.txt", "b.bin"}, {}, kCodeNoHeaderFound, false, 0},
    {"IntactMemberBeforeDamagedHeader", 512, 0, IntactMemberBeforeDamagedHeader, {"a.txt", "b.bin"}, {},
     kCodeNoHeaderFound, false, 0},
    {"MarkAfterIntactMembers", 512, 64, MarkAfterIntactMembers,
     {"a.txt", "b.bin", "c.txt", "d.bin", "e.txt", "f.bin"}, kB, 0, true, kCodeDataOverlaps},
    {"MarkAfterDataOnly", 512, 0, MarkAfterDataOnly, {"a.txt", "b.bin", "c.txt", "d.bin"}, kB, 0, true,
     kCodeDataOverlaps},
    // The second archive is not catalogued: b's read meets the tape mark in its data.
    {"StaleDataEnd", 512, 0, StaleDataEnd, {"a.txt", "b.bin"}, kB, kCodeBadChecksum, true, qz::kCodeTapeMark},
    {"SizePastEndBlock", 512, 0, SizePastEnd, {"a.txt", "b.bin"}, kB, kCodeSizePastEnd, true, kCodeSizePastEnd},
    {"ZeroBlockThenData", 512, 0, ZeroBlockThenData, {"a.txt"}, {}, kCodeLoneZeroBlock, false, 0},
    {"DamagedFirstHeader", 512, 0, DamagedFirstHeader, {}, {}, kCodeBadChecksum, false, 0},
    {"PaxHeaderThenDamagedHeader", 512, 0, PaxHeaderThenDamagedHeader, {"a.txt"}, {}, kCodeBadChecksum, false, 0},
    {"PaxLengthOverTheCap", 512, 0, PaxLengthOverTheCap, {"a.txt"}, {}, kCodeNoHeaderFound, false, 0},
    {"FoundPaxMemberWithLongPath", 512, 4, FoundPaxMember, {"a.txt", "b.bin", kLongName, "e.txt"}, kB, 0, true,
     kCodeDataOverlaps, "", kLongName},
    // A header inside a file's data does not prove its size wrong.
    {"UstarArchiveInAMember", 512, 0, UstarArchiveInAMember, kArchiveInAMember, {}, 0, true, 0, "A.tar", "e.txt"},
    {"PaxArchiveInAMember", 512, 4, PaxArchiveInAMember, kArchiveInAMember, {}, 0, true, 0, "A.tar", "e.txt"},
    {"BlockSize2048", 2048, 4, OversizedSize, kOneArchive, kB, 0, true, kCodeDataOverlaps},
    {"BlockSize2048MarkAfterIntactMembers", 2048, 64, MarkAfterIntactMembers,
     {"a.txt", "b.bin", "c.txt", "d.bin", "e.txt", "f.bin"}, kB, 0, true, kCodeDataOverlaps},
};

class SurrandDamagedTape : public ::testing::TestWithParam<DamageCase> {
protected:
    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

TEST_P(SurrandDamagedTape, IntactMembersAreCataloguedAndRestored)
{
    const DamageCase& c = GetParam();
    Workshop workshop(m_dir, c.blockSize);
    WriteSources(workshop.Src(), kSources);
    const std::vector<std::string> archives = c.build(workshop);
    const std::string tape = m_dir.Path("t.tap");
    MakeTape(tape, archives, c.blockSize);

    std::vector<std::string> args;
    if (c.count != 0)
        args = {"--config", BlockCountConfig(m_dir.Path(), c.count)};
    args.insert(args.end(), {"catalogue", tape});
    Result r = m_qz(args);
    if (c.walkCode == 0) {
        EXPECT_EQ(r.code, 0) << r.err;
    } else {
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(c.walkCode)) << r.err;
    }
    EXPECT_EQ(r.HasCode(kMessageDataSkipped), c.dataSkipped) << r.err;

    r = m_qz({"list", tape});
    EXPECT_EQ(ListedFiles(r.out), std::multiset<std::string>(c.catalogued.begin(), c.catalogued.end())) << r.out;

    // A walk that stopped leaves an incomplete catalogue: restoring all of it is no success.
    r = m_qz({"restore", tape, "--to", m_dir.Path("out")});
    EXPECT_EQ(r.code == 0, c.unrestorable.empty() && c.walkCode == 0) << r.err;
    std::set<std::string> intact;
    for (const std::string& name : c.catalogued)
        if (!c.unrestorable.count(name))
            intact.insert(name);
    // What tar extracts from the same archives, each read as far as it goes; a member
    // that only resynchronising finds again (tar takes it for another's data) is its
    // source.
    const std::string extract = m_dir.Path("extract");
    ASSERT_EQ(Exec({"cp", "-a", workshop.Src(), extract}, m_dir.Path()).code, 0);
    for (const std::string& archive : archives)
        Exec({"tar", "-xf", archive}, extract);
    ExpectRestored(m_dir.Path("out"), extract, intact, c.unrestorable);
    for (const std::string& name : c.unrestorable) {
        EXPECT_NE(r.err.find(name + ": "), std::string::npos) << r.err;
        EXPECT_TRUE(r.HasCode(c.restoreCode)) << r.err;
    }
    EXPECT_EQ(r.HasCode(kMessageHeaderInData), !c.warned.empty()) << r.err;
    if (!c.warned.empty()) {
        EXPECT_NE(r.err.find("file " + c.warned + " at block"), std::string::npos) << r.err;
    }
    if (!c.inside.empty()) {
        EXPECT_NE(r.err.find("member " + c.inside + " at block"), std::string::npos) << r.err;
    }

    // A part read goes by the same rule: refused where the size is proved wrong.
    const auto readPart = [&](const std::string& name) {
        return m_qz({"read", tape, name, "--offset", "100", "--length", "50"});
    };
    if (c.restoreCode == kCodeDataOverlaps) {
        for (const std::string& name : c.unrestorable) {
            r = readPart(name);
            EXPECT_EQ(r.code, 1) << name;
            EXPECT_TRUE(r.out.empty()) << name;
            EXPECT_TRUE(r.HasCode(kCodeDataOverlaps)) << r.err;
        }
    }
    if (!c.warned.empty()) {
        r = readPart(c.warned);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.HasCode(kMessageHeaderInData)) << r.err;
        const std::vector<BYTE> whole = ReadFile(extract + "/" + c.warned);
        ASSERT_GE(whole.size(), 150u);
        EXPECT_EQ(r.out, std::string(whole.begin() + 100, whole.begin() + 150));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SurrandDamagedTape, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// What one analysis step entered.
struct Item {
    DWORD opcode;
    std::string name;
    ULONGLONG start;
    ULONGLONG bytes;
    ULONGLONG sequence;
};

// The analysis in this process, step by step, with what each step entered and what the
// walk logged.
class SurrandWalk : public ::testing::Test {
protected:
    SurrandWalk()
    {
        WriteSources(m_dir.Path("src"), kSources);
        qz::SetEventLogSinks(nullptr, [this](DWORD code, const std::vector<CString>& texts) {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::string> row;
            for (const CString& t : texts)
                row.push_back(mfc::WideToBytes(t.str()));
            m_logged[code].push_back(row);
        });
    }
    ~SurrandWalk() override { qz::SetEventLogSinks(nullptr, nullptr); }

    std::string Tape(std::vector<std::string> (*build)(Workshop&), DWORD blockSize = 512)
    {
        Workshop workshop(m_dir, blockSize);
        m_archives = build(workshop);
        MakeTape(m_dir.Path("t.tap"), m_archives, blockSize);
        return m_dir.Path("t.tap");
    }

    std::vector<Item> Walk(qzhost::MountedTape& tape, CStatus& status)
    {
        std::vector<Item> items;
        CVolume& volume = *tape.volume;
        EXPECT_TRUE(volume.CreateCatalogue().IsSuccess());
        std::unique_ptr<CGetOperationContext> context(
            tape.fileSystem->CreateGetOperationContext(tape.volume, volume.GetReplica(0)));
        CArchiveFileSystemOperation& item = context->GetItem();
        while (!context->IsAtEnd() && items.size() < 100) {
            status = m_service.RunOperation(tape, qz::kOpcodeAnalyse, [&](CArchiveFileSystemOperation& op) {
                op.Context = context.get();
                op.Catalogue = &volume.GetCatalogue();
            });
            if (status.IsFailure())
                break;
            items.push_back({item.Opcode, mfc::WideToBytes(item.AnchoredFileName.str()), item.StartBlock, item.ByteCount,
                             item.SequenceNumber});
            EXPECT_TRUE(qz::EnterAnalysisItem(volume.GetCatalogue(), item).IsSuccess());
            item.Opcode = 0;
            item.ClearParameters();
        }
        volume.GetCatalogue().Commit();
        return items;
    }

    // Builds a tape, mounts it and walks it; the walk must end well.
    std::vector<Item> WalkOf(std::vector<std::string> (*build)(Workshop&))
    {
        qzhost::MountedTape* tape = Mount(Tape(build));
        if (!tape)
            return {};
        CStatus status;
        std::vector<Item> items = Walk(*tape, status);
        EXPECT_TRUE(status.IsSuccess()) << qzhost::Output::Describe(status);
        return items;
    }

    qzhost::MountedTape* Mount(const std::string& image)
    {
        CStatus status;
        qzhost::MountedTape* tape = m_service->Mount(image, status);
        EXPECT_TRUE(tape && tape->fileSystem && status.IsSuccess()) << qzhost::Output::Describe(status);
        return tape && tape->fileSystem ? tape : nullptr;
    }

    TempDir m_dir;
    InProcess m_service{m_dir.Path("catalogues")};
    std::vector<std::string> m_archives;
    std::mutex m_mutex;
    std::map<DWORD, std::vector<std::vector<std::string>>> m_logged;
};

// The tape mark that a resynchronising read meets is a skipped region of one tape
// block, numbered after the regions before it; the walk goes on after it.
TEST_F(SurrandWalk, AMarkInTheRegionIsASkippedRegionOfOneBlock)
{
    const std::vector<Item> items = WalkOf(MarkAfterDataOnly);
    const auto starts = ArchiveStarts(m_archives, 512);
    const Member b = Find(Members(ReadFile(m_archives[0])), "b.bin");
    const auto second = Members(ReadFile(m_archives[1]));
    const std::size_t zeroBlock = starts[1] + second.back().data + second.back().Blocks();
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0].opcode, 0u);  // the label
    EXPECT_EQ(items[2].name, "0/b.bin");
    EXPECT_EQ(items[2].start, starts[0] + b.first);
    EXPECT_EQ(items[3].opcode, qz::kOpcodeRegionItem);
    EXPECT_EQ(items[3].start, starts[1] - 1);  // the first archive's tape mark
    EXPECT_EQ(items[3].bytes, 512u);
    EXPECT_EQ(items[3].sequence, 1u);
    EXPECT_EQ(items[4].name, "0/c.txt");
    EXPECT_EQ(items[4].start, starts[1] + second.front().first);
    EXPECT_EQ(items[6].opcode, qz::kOpcodeRegionItem);
    EXPECT_EQ(items[6].start, zeroBlock);
    EXPECT_EQ(items[6].bytes, 3 * 512u);  // two zero blocks and the tape mark
    EXPECT_EQ(items[6].sequence, 2u);
    // The report names the file whose data the walk passed over, and its header block.
    ASSERT_EQ(m_logged[kMessageDataSkipped].size(), 1u);
    EXPECT_EQ(m_logged[kMessageDataSkipped][0][1], "0/b.bin");
    EXPECT_EQ(m_logged[kMessageDataSkipped][0][2], std::to_string(starts[0] + b.first));
}

// The found header is entered at its own block, so that the member restores.
TEST_F(SurrandWalk, AFoundMemberStartsAtTheFoundHeader)
{
    const std::vector<Item> items = WalkOf(FoundPaxMember);
    // Where the member stands in the archive as GNU tar wrote it, before the damage.
    const Member p = Find(Members(ReadFile(m_dir.Path("gnu.tar"))), kLongName);
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(items[3].name, "0/" + kLongName);
    EXPECT_EQ(items[3].start, 2 + p.first);
}

// A block count of 0 reads one block at a time.
TEST_F(SurrandWalk, ABlockCountOfZeroScansOneBlockAtATime)
{
    m_service->System().SetBlockCount(0);
    const std::string image = Tape(OversizedSize);
    qzhost::MountedTape* tape = Mount(image);
    ASSERT_NE(tape, nullptr);
    qzhost::CatalogueSummary summary;
    const CStatus status = m_service->Catalogue(*tape, summary);
    ASSERT_TRUE(status.IsSuccess()) << qzhost::Output::Describe(status);
    EXPECT_EQ(summary.files, 5u);
    qzhost::MountedTape* known = m_service.MountKnown(image);
    ASSERT_NE(known, nullptr);
    qzhost::RestoreSummary restored;
    EXPECT_FALSE(m_service->Restore(*known, {}, m_dir.Path("out"), restored).IsSuccess());
    EXPECT_EQ(restored.files, 4u);
    EXPECT_EQ(restored.failed, 1u);
    ExpectRestored(m_dir.Path("out"), m_dir.Path("src"), {"a.txt", "c.txt", "d.bin", "e.txt"}, {"b.bin"});
}

}  // namespace
