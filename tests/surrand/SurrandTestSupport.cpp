/*
 * Runs outside programs to build tar archives and tapes, works out from the archives' headers
 * where each member lies, and changes chosen blocks so that tests can compare a restore with its
 * sources. The tape builders and PyTar go through RunGenerator, while GnuTar runs tar itself.
 * Members yields the block numbers that SetSize, BreakChecksum and InsertZeroBlock take; an
 * insertion moves what follows by one block, so numbers found earlier no longer hold there.
 * ArchiveStarts gives the offset that turns a block of an archive into a block of the tape.
 * Nothing is kept between calls.
 */
#include "SurrandTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace surrandtest {

namespace {

std::string Generator()
{
    return SURRAND_GENERATOR;
}

// A non-zero exit is a fatal failure, but ASSERT_EQ returns from this function only: the calling
// test goes on unless it checks for the failure itself.
void RunGenerator(std::vector<std::string> args)
{
    args.insert(args.begin(), {"python3", Generator()});
    const Result r = Exec(args, ".");
    ASSERT_EQ(r.code, 0) << r.err;
}

// Stops at the first byte that is not an octal digit, so a closing NUL or space ends the number:
// "00000001750" gives 1000. A field that starts with another byte gives 0.
unsigned long long Octal(const BYTE* field, std::size_t size)
{
    unsigned long long value = 0;
    for (std::size_t i = 0; i < size && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + static_cast<unsigned long long>(field[i] - '0');
    return value;
}

std::string Text(const BYTE* field, std::size_t size)
{
    // A field filled to its last byte has no NUL; its whole size is then the text.
    const auto* end = static_cast<const BYTE*>(std::memchr(field, 0, size));
    return std::string(reinterpret_cast<const char*>(field), end ? static_cast<std::size_t>(end - field) : size);
}

// The value of a pax record, or "" when absent.
std::string PaxValue(const std::string& records, const std::string& key)
{
    std::string value;
    for (std::size_t at = 0; at < records.size();) {
        const std::size_t space = records.find(' ', at);
        if (space == std::string::npos)
            break;
        // The length counts the whole record: its own digits, the space and the newline. For "12
        // path=abc\n" the space is at 2, so 12 - 2 - 2 = 8 characters, "path=abc", are taken, and
        // the next record starts 12 further on.
        const std::size_t length = std::stoul(records.substr(at, space - at));
        const std::string record = records.substr(space + 1, length - (space - at) - 2);
        const std::size_t equals = record.find('=');
        // Only the first "=" divides key from value, so a value may contain more of them. The loop
        // goes on after a match, so the last record of a key wins.
        if (record.substr(0, equals) == key)
            value = record.substr(equals + 1);
        at += length;
    }
    return value;
}

craft::Block BlockAt(const std::vector<BYTE>& archive, std::size_t block)
{
    // The block must lie wholly inside the archive. The result is a copy, so changes to it count
    // only after PutBlock.
    return craft::Block(archive.begin() + static_cast<std::ptrdiff_t>(block * 512),
                        archive.begin() + static_cast<std::ptrdiff_t>(block * 512 + 512));
}

void PutBlock(std::vector<BYTE>& archive, std::size_t block, const craft::Block& bytes)
{
    std::copy(bytes.begin(), bytes.end(), archive.begin() + static_cast<std::ptrdiff_t>(block * 512));
}

}  // namespace

void MakeTape(const std::string& image, const std::vector<std::string>& archives, DWORD blockSize,
              const LabelFields& label)
{
    std::vector<std::string> args{"tape", image};
    args.insert(args.end(), archives.begin(), archives.end());
    args.insert(args.end(), {"--block-size", std::to_string(blockSize), "--word", label.word, "--date", label.date,
                             "--line2", label.line2, "--line3", label.line3});
    RunGenerator(args);
}

void MakeTapeWithLabel(const std::string& image, const std::string& labelFile, const std::vector<std::string>& archives,
                       DWORD blockSize)
{
    std::vector<std::string> args{"tape", image};
    args.insert(args.end(), archives.begin(), archives.end());
    args.insert(args.end(), {"--block-size", std::to_string(blockSize), "--label-file", labelFile});
    RunGenerator(args);
}

void GnuTar(const std::string& format, int blockingFactor, const std::string& folder,
            const std::vector<std::string>& names, const std::string& archive)
{
    // tar counts -b in 512-byte blocks and pads the archive to a whole record: a factor of 20
    // gives a multiple of 10240 bytes.
    std::vector<std::string> args{"tar", "--format=" + format, "-b", std::to_string(blockingFactor), "-cf", archive};
    args.insert(args.end(), names.begin(), names.end());
    const Result r = Exec(args, folder);
    ASSERT_EQ(r.code, 0) << r.err;
}

void PyTar(const std::string& format, const std::string& folder, const std::string& archive, int comment,
           const std::vector<std::string>& names)
{
    std::vector<std::string> args{"pytar", archive, folder};
    args.insert(args.end(), names.begin(), names.end());
    args.insert(args.end(), {"--format", format, "--comment", std::to_string(comment)});
    RunGenerator(args);
}

std::vector<Member> Members(const std::vector<BYTE>& archive)
{
    std::vector<Member> members;
    const std::size_t blocks = archive.size() / 512;
    std::string pax;
    std::size_t first = 0;
    bool pending = false;
    for (std::size_t i = 0; i < blocks;) {
        const BYTE* h = archive.data() + i * 512;
        // A zero block where a header is due ends the walk, so members behind an inserted zero
        // block are not reported.
        if (std::all_of(h, h + 512, [](BYTE b) { return b == 0; }))
            break;
        const unsigned long long size = Octal(h + 124, 12);
        const std::size_t dataBlocks = static_cast<std::size_t>((size + 511) / 512);
        // An "x" header describes the member after it: its records and position are held until
        // that member's own header is read, and it yields no Member itself.
        if (h[156] == 'x') {
            pax.assign(reinterpret_cast<const char*>(h + 512), static_cast<std::size_t>(size));
            first = i;
            pending = true;
            i += 1 + dataBlocks;
            continue;
        }
        Member m;
        m.first = pending ? first : i;
        m.own = i;
        m.data = i + 1;
        m.size = size;
        const std::string prefix = Text(h + 345, 155);
        m.name = (prefix.empty() ? "" : prefix + "/") + Text(h, 100);
        if (pending) {
            if (const std::string path = PaxValue(pax, "path"); !path.empty())
                m.name = path;
            // The pax size replaces the header's before Blocks() is used below; otherwise the walk
            // would step by the wrong length and take data for a header.
            if (const std::string paxSize = PaxValue(pax, "size"); !paxSize.empty())
                m.size = std::stoull(paxSize);
        }
        members.push_back(m);
        pending = false;
        // A header at block 3 with 1000 bytes has its data at 4 and fills 2 blocks, so the next
        // header is at 6.
        i = m.data + m.Blocks();
    }
    return members;
}

Member Find(const std::vector<Member>& members, const std::string& name)
{
    for (const Member& m : members)
        if (m.name == name)
            return m;
    // This failure is not fatal: the caller goes on with a Member whose positions are all 0.
    ADD_FAILURE() << name << " is not a member";
    return Member();
}

void SetSize(std::vector<BYTE>& archive, std::size_t block, unsigned long long size)
{
    craft::Block h = BlockAt(archive, block);
    char digits[16];
    // Eleven digits and the NUL fill the 12-byte field. The largest size that fits is 8589934591;
    // one more needs a twelfth digit and fails the check below.
    std::snprintf(digits, sizeof digits, "%011llo", size);
    ASSERT_EQ(std::strlen(digits), 11u) << size;
    std::memcpy(h.data() + 124, digits, 12);
    // Sealing must follow the change of the size, since the checksum covers that field.
    craft::Seal(h);
    PutBlock(archive, block, h);
}

void BreakChecksum(std::vector<BYTE>& archive, std::size_t block)
{
    craft::Block h = BlockAt(archive, block);
    // Flipping the lowest bit changes the byte sum by exactly one, so the old checksum cannot
    // match; a second call on the same block undoes the first.
    h[0] = static_cast<BYTE>(h[0] ^ 0x01);  // the name changes, the recorded checksum does not
    PutBlock(archive, block, h);
}

void InsertZeroBlock(std::vector<BYTE>& archive, std::size_t block)
{
    archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(block * 512), 512, 0);
}

std::vector<std::size_t> ArchiveStarts(const std::vector<std::string>& archives, DWORD blockSize)
{
    const std::size_t units = blockSize / 512;
    std::vector<std::size_t> starts;
    std::size_t at = 2 * units;  // the label block and its tape mark
    for (const std::string& archive : archives) {
        starts.push_back(at);
        const std::size_t bytes = static_cast<std::size_t>(fs::file_size(archive));
        // Each archive is rounded up to whole tape blocks, then one more is added for its tape
        // mark. With 1024-byte blocks and a first archive of 10240 bytes, the starts are 4 and 4 +
        // 20 + 2 = 26, in units of 512 bytes.
        at += (bytes + blockSize - 1) / blockSize * units + units;
    }
    return starts;
}

void WriteSources(const std::string& folder, const std::map<std::string, std::size_t>& sizes, long long mtime)
{
    std::uint32_t seed = 1;
    // The map goes by name, so seeds and times follow the sorted names, not the order the caller
    // wrote them in. The seed has already moved on when the time is set: the first file gets mtime
    // + 2.
    for (const auto& [name, size] : sizes) {
        const std::string path = folder + "/" + name;
        WriteFile(path, Bytes(size, seed++));
        SetMtime(path, mtime + seed);
    }
}

void ExpectRestored(const std::string& restored, const std::string& sources, const std::set<std::string>& names,
                    const std::set<std::string>& missing)
{
    const auto mine = RegularFiles(restored);
    const auto theirs = RegularFiles(sources);
    for (const std::string& name : names) {
        // Normalizing lets "./a" and "a" name the same file.
        const std::string path = fs::path(name).lexically_normal().string();
        const auto want = theirs.find(path);
        ASSERT_NE(want, theirs.end()) << path << " is not a source file";
        const auto got = mine.find(path);
        ASSERT_NE(got, mine.end()) << path << " was not restored";
        // Comparing inside EXPECT_TRUE keeps the file contents out of the failure message.
        EXPECT_TRUE(got->second.bytes == want->second.bytes) << path << ": restored bytes differ";
        EXPECT_EQ(got->second.mtime, want->second.mtime) << path << ": modification time differs";
    }
    for (const std::string& name : missing)
        EXPECT_EQ(mine.count(fs::path(name).lexically_normal().string()), 0u) << name << " was restored";
}

std::multiset<std::string> ListedFiles(const std::string& listing)
{
    // "%12s  %19s  name": the name starts at column 35; a directory's ends in "/".
    std::multiset<std::string> names;
    std::istringstream in(listing);
    // The two columns and their gaps take 12 + 2 + 19 + 2 = 35 characters; shorter lines hold no
    // name. A name listed twice is kept twice.
    for (std::string line; std::getline(in, line);)
        if (line.size() > 35 && line.back() != '/')
            names.insert(line.substr(35));
    return names;
}

std::string BlockCountConfig(const std::string& folder, DWORD count)
{
    // The name is fixed, so calls for the same folder share one file.
    const std::string path = folder + "/blockcount.ini";
    WriteText(path, "[SYSTEM]\nBlockCount=" + std::to_string(count) + "\n");
    return path;
}

}  // namespace surrandtest
