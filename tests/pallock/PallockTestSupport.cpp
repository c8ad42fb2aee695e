/*
 * Runs programs as child processes, captures what they print, and turns listings and folders into
 * values the tests can compare. Program runs go through Exec, which calls Spawn, waits for the
 * child and collects its exit code and output; Sh and Service build their command lines on it. The
 * listing readers strip escapes and trailing slashes so that names from the service and from tar
 * meet in one form. The craft part writes tar archives byte by byte: headers are filled, sealed
 * with their checksum, and appended with padded data in the order of the calls.
 */
#include "PallockTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace pallocktest {

void UseFixedLocale()
{
    ::setenv("LC_ALL", "C", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// Matches the code as printed in parentheses with eight uppercase hex digits, so 0xC0001399 is
// sought as "(0xC0001399)" in the error text; standard output is not searched.
bool Result::HasCode(DWORD code) const
{
    char text[32];
    std::snprintf(text, sizeof text, "(0x%08X)", static_cast<unsigned>(code));
    return err.find(text) != std::string::npos;
}

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Returns without waiting: the caller must reap the child and still owns out and err. A negative
// result means the fork failed.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& folder, int out, int err,
            const std::vector<std::string>& settings)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null. The pointers lead into the strings of
    // argv, which must outlive the call.
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // putenv keeps the pointer instead of copying the text; the child's copy of settings lives
        // until exec replaces the process.
        for (const std::string& setting : settings)
            ::putenv(const_cast<char*>(setting.c_str()));
        // A child that reads its input gets end of file at once instead of waiting on the
        // terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // 126 tells a folder that can't be entered from 127, a program that can't be started.
        // _exit leaves out the exit handlers and stream buffers inherited from the test process.
        if (::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return child;
}

Result Exec(const std::vector<std::string>& argv, const std::string& folder)
{
    UseFixedLocale();
    Result result;
    char outName[] = "/tmp/qz-pallock-out-XXXXXX";
    char errName[] = "/tmp/qz-pallock-err-XXXXXX";
    // mkstemp writes the chosen name over the X's, so outName and errName are valid paths only
    // from here on.
    const int out = ::mkstemp(outName);
    const int err = ::mkstemp(errName);
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "cannot make capture files";
        return result;
    }
    // Output goes to files, not pipes, so a child can fill both streams to any length without
    // blocking while the parent just waits.
    const pid_t child = Spawn(argv, folder, out, err);
    int raw = 0;
    if (child > 0)
        ::waitpid(child, &raw, 0);
    ::close(out);
    ::close(err);
    // A child ended by a signal, or one never forked, gives -1, which no exit status (0 to 255)
    // can equal.
    result.code = child > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Opening by name reads from the start; the descriptors shared with the child were left at the
    // end of its output.
    result.out = Slurp(outName);
    result.err = Slurp(errName);
    ::unlink(outName);
    ::unlink(errName);
    // A sanitizer's report from a child is a failure even where the test expects the
    // program to fail.
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (result.err.find(report) != std::string::npos)
            ADD_FAILURE() << argv[0] << ": " << result.err;
    return result;
}

Result Sh(const std::string& script, const std::string& folder)
{
    return Exec({"/bin/sh", "-c", script}, folder);
}

// A single quote can't be escaped inside single quotes, so each one closes the quoting, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. The empty word becomes '', still one
// argument.
std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string BinFolder()
{
    // A variable that is set but empty counts as unset.
    if (const char* bin = std::getenv("QZ_BIN"); bin && *bin)
        return bin;
    return std::string(QZ_BINARY_DIR) + "/bin";
}

std::string QztapePath()
{
    return BinFolder() + "/qztape";
}

std::string QzservicePath()
{
    return BinFolder() + "/qzservice";
}

Result Service::operator()(const std::vector<std::string>& args, const std::string& folder) const
{
    std::vector<std::string> argv{QzservicePath(), "--plugins", BinFolder(), "--catalogues", m_catalogues};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, folder);
}

void Service::ForgetTapeFingerprints() const
{
    // Deletes the rows whose name begins with "tape." from every .qzc database in the catalogue
    // folder, leaving the other rows. With no such file the loop runs zero times and the script
    // succeeds.
    const Result r = Exec({"python3", "-c",
                           "import glob, sqlite3, sys\n"
                           "for path in glob.glob(sys.argv[1] + '/*.qzc'):\n"
                           "    db = sqlite3.connect(path)\n"
                           "    db.execute(\"DELETE FROM list_values WHERE name LIKE 'tape.%'\")\n"
                           "    db.commit()\n"
                           "    db.close()\n",
                           m_catalogues},
                          ".");
    ASSERT_EQ(r.code, 0) << r.err;
}

std::string Service::VolumeID(const std::string& tape) const
{
    const Result r = (*this)({"recognise", tape});
    if (r.code != 0)
        return "";
    // "GenericTar<TAB>ID[<TAB>(in alert state)]"
    std::istringstream line(r.out);
    std::string format, id;
    std::getline(line, format, '\t');
    std::getline(line, id, '\t');
    // Without a third field the tab search runs to the end of the text, so the ID still carries
    // its line end.
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
        id.pop_back();
    return id;
}

void BuildSimh(const std::string& image, const std::vector<std::string>& files, DWORD blockSize, bool pad)
{
    std::vector<std::string> argv{QztapePath(), "build", image, "--block-size", std::to_string(blockSize)};
    if (pad)
        argv.push_back("--pad");
    argv.insert(argv.end(), files.begin(), files.end());
    const Result r = Exec(argv, ".");
    ASSERT_EQ(r.code, 0) << r.err;
}

namespace {

// A lone "/" stays as it is, so the root never becomes an empty name.
std::string WithoutSlash(std::string name)
{
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

}  // namespace

// Works in one pass from the left, so an escaped backslash is used up before the next character is
// seen: a\\nb gives a backslash and an n, while a\nb gives a newline. A backslash at the end, or
// before a character that begins no escape, stays in the name.
std::string Unescape(const std::string& shown)
{
    std::string name;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\' || i + 1 == shown.size()) {
            name += shown[i];
            continue;
        }
        const char c = shown[++i];
        const std::string simple = "abfnrtv\\";
        const std::string meant = "\a\b\f\n\r\t\v\\";
        if (const auto at = simple.find(c); at != std::string::npos) {
            name += meant[at];
        } else if (c >= '0' && c <= '7' && i + 2 < shown.size()) {
            // Three octal digits make one byte: \303 is 3*64 + 0*8 + 3 = 195, or 0xC3.
            name += static_cast<char>(((c - '0') << 6) | ((shown[i + 1] - '0') << 3) | (shown[i + 2] - '0'));
            i += 2;
        } else {
            name += '\\';
            name += c;
        }
    }
    return name;
}

// A multiset keeps repeats, so a file "a.txt" and a folder "a.txt/" count as two of "a.txt" once
// the slash is gone.
std::multiset<std::string> ListedNames(const std::string& listing)
{
    // "%12s  %19s  name": the name starts at column 35, escaped as tar escapes names.
    std::multiset<std::string> names;
    for (const std::string& line : Lines(listing))
        if (line.size() > 35)
            names.insert(WithoutSlash(Unescape(line.substr(35))));
    return names;
}

std::multiset<std::string> TarNames(const std::string& archive)
{
    const Result r = Exec({"tar", "--quoting-style=literal", "-tf", archive}, ".");
    EXPECT_EQ(r.code, 0) << r.err;
    std::multiset<std::string> names;
    for (const std::string& line : Lines(r.out))
        names.insert(WithoutSlash(line));
    return names;
}

std::map<std::string, char> TarTypes(const std::string& archive)
{
    // "-rw-r--r-- user/group  SIZE YYYY-MM-DD HH:MM NAME[ -> target | link to target]"
    const Result r = Exec({"tar", "--quoting-style=literal", "-tvf", archive}, ".");
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, char> types;
    for (const std::string& line : Lines(r.out)) {
        std::size_t at = 0;
        // Steps over mode, owner, size, date and time, however many spaces pad them, and stops at
        // the space after the time. A line with fewer fields ends at npos and is skipped.
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = line.find(' ', at);
        }
        if (at == std::string::npos)
            continue;
        // Just one space is dropped, so spaces that begin the name itself are kept.
        std::string name = line.substr(at + 1);
        for (const char* tail : {" link to ", " -> "})
            if (const std::size_t cut = name.find(tail); cut != std::string::npos)
                name = name.substr(0, cut);
        // A name met again overwrites the earlier type, matching an extract, where the later
        // member wins.
        types[WithoutSlash(name)] = line[0];
    }
    return types;
}

// A folder that doesn't exist gives an empty map, not an exception, so a refused restore that made
// no folder reads as "nothing restored". Keys are relative to the folder, which lets two trees be
// compared.
std::map<std::string, FileState> RegularFiles(const std::string& folder)
{
    std::map<std::string, FileState> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so a symbolic link to a file passes the first test and
        // needs the second to be left out.
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        FileState state;
        state.bytes = ReadFile(it->path().string());
        state.mtime = static_cast<long long>(st.st_mtim.tv_sec);
        files[fs::relative(it->path(), folder, ec).string()] = std::move(state);
    }
    return files;
}

void ExpectSameAsExtract(const std::string& restored, const std::string& extract,
                         const std::map<std::string, char>& types)
{
    const auto mine = RegularFiles(restored);
    const auto theirs = RegularFiles(extract);
    std::size_t compared = 0;
    for (const auto& [member, type] : types) {
        // Paths as the extract shows them: without a leading "./".
        const std::string path = fs::path(member).lexically_normal().string();
        // The archive's own "./" entry arrives here as ".". Folders are not compared.
        if (path == "." || type == 'd')
            continue;
        const auto got = mine.find(path);
        if (type == '-') {
            const auto want = theirs.find(path);
            ASSERT_NE(want, theirs.end()) << path << " is not in the writer's extract";
            ASSERT_NE(got, mine.end()) << path << " was not restored";
            EXPECT_TRUE(got->second.bytes == want->second.bytes) << path << ": restored bytes differ";
            EXPECT_EQ(got->second.mtime, want->second.mtime) << path << ": modification time differs";
            ++compared;
        } else {
            // Links and special files carry no data of their own on tape: nothing is
            // restored under their names.
            struct stat st {};
            // lstat looks at the name itself, so even a link that leads nowhere counts as
            // restored.
            EXPECT_NE(::lstat((restored + "/" + path).c_str(), &st), 0) << path << " (type " << type << ") was restored";
        }
    }
    // Without this, an empty type map or one holding no regular files would pass having checked
    // nothing.
    EXPECT_GT(compared, 0u) << "no regular file was compared";
}

// The same seed gives the same bytes on each run, and a longer count begins with the bytes of a
// shorter one.
std::vector<BYTE> Bytes(std::size_t count, std::uint32_t seed)
{
    std::vector<BYTE> bytes(count);
    // The added 1 gives seed 0 a non-zero start; from zero the shifts below would yield zeros
    // forever.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x >> 24);
    }
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes)
{
    std::error_code ec;
    // The error code isn't looked at: if the folder can't be made, opening the file fails and the
    // check on the stream reports it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

void WriteText(const std::string& path, const std::string& text)
{
    WriteFile(path, std::vector<BYTE>(text.begin(), text.end()));
}

// A file that can't be opened reads as empty.
std::vector<BYTE> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetMtime(const std::string& path, long long seconds)
{
    // The first entry is the access time and the second the modification time; a symbolic link
    // gets the times itself, not its target.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void WriteSparseFile(const std::string& path)
{
    // Makes a 1048576-byte file that is a hole except for four bytes at 500000. Without
    // conv=notrunc dd would cut the file after them, at 500004.
    const Result made = Sh("truncate -s 1M " + Quote(path) + " && printf data | dd of=" + Quote(path) +
                               " bs=1 seek=500000 conv=notrunc 2>/dev/null",
                           ".");
    ASSERT_EQ(made.code, 0) << made.err;
}

namespace craft {

namespace {

// Clears the field first, so short text is followed by NULs. Text as long as the field fills it
// with no NUL, and longer text is cut.
void PutText(Block& b, std::size_t offset, std::size_t size, const std::string& text)
{
    std::memset(b.data() + offset, 0, size);
    std::memcpy(b.data() + offset, text.data(), std::min(size, text.size()));
}

// Writes size - 1 digits with leading zeros and a NUL: 0644 in 8 bytes is "0000644". The value
// must fit those digits, so a 12-byte field holds less than 8 GiB.
void PutOctal(Block& b, std::size_t offset, std::size_t size, unsigned long long value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(size - 1), value);
    PutText(b, offset, size, digits);
}

}  // namespace

// The checksum is taken with its own field read as spaces, so this must come last: a header
// changed afterwards has to be sealed again. The largest sum, 512 * 255 = 130560, is 377000 in
// octal and fits the six digits.
void Seal(Block& b)
{
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (BYTE c : b)
        sum += c;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    std::memcpy(b.data() + 148, digits, 6);
    b[154] = 0;
    b[155] = ' ';
}

Block MakeHeader(const Header& h)
{
    Block b(512, 0);
    PutText(b, 0, 100, h.name);
    PutOctal(b, 100, 8, 0644);
    PutOctal(b, 108, 8, 1000);
    PutOctal(b, 116, 8, 1000);
    if (h.base256Size) {
        // The high bit marks a binary number instead of octal text. The value lies big-endian in
        // bytes 128 to 135, so a size of 5 puts 5 in byte 135, and sizes from 8 GiB up can be
        // written.
        b[124] = 0x80;
        for (int i = 0; i < 8; ++i)
            b[128 + i] = static_cast<BYTE>(h.size >> (8 * (7 - i)));
    } else {
        PutOctal(b, 124, 12, h.size);
    }
    PutOctal(b, 136, 12, h.mtime);
    b[156] = static_cast<BYTE>(h.typeflag);
    // The second literal is split because \000 would be read as one NUL instead of a NUL and the
    // version "00".
    std::memcpy(b.data() + 257, h.gnuMagic ? "ustar  \0" : "ustar\0" "00", 8);
    PutText(b, 265, 32, "user");
    PutText(b, 297, 32, "group");
    Seal(b);
    return b;
}

std::string PaxRecord(const std::string& key, const std::string& value)
{
    const std::size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
    // The length counts its own digits, so it is raised until it agrees with itself. For
    // path=a.txt the body is 12: 13 is tried, then 14 holds. A body of 98 goes 99, 100, 101, as
    // the third digit adds one more.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length)
        length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

std::vector<BYTE> Padded(const std::vector<BYTE>& data)
{
    std::vector<BYTE> padded(data);
    // Rounds up to whole 512-byte blocks: 5 bytes become 512, 512 stay 512, and empty data adds no
    // block.
    padded.resize((data.size() + 511) / 512 * 512, 0);
    return padded;
}

std::vector<BYTE> Padded(const std::string& data)
{
    return Padded(std::vector<BYTE>(data.begin(), data.end()));
}

Archive& Archive::Add(const std::vector<BYTE>& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

Archive& Archive::File(const std::string& name, const std::string& data, unsigned long long mtime)
{
    Header h;
    h.name = name;
    // The header gives the size before padding, which is how a reader tells data from filler.
    h.size = data.size();
    h.mtime = mtime;
    Add(MakeHeader(h));
    return Add(Padded(data));
}

// An 'x' header applies to the member after it, so the file is added straight after the records.
// Its plain header keeps name, which a path record then overrides.
Archive& Archive::PaxFile(const std::string& name, const std::string& records, const std::string& data)
{
    Header x;
    x.name = "PaxHeader/" + name;
    x.typeflag = 'x';
    x.size = records.size();
    Add(MakeHeader(x));
    Add(Padded(records));
    return File(name, data);
}

// Adds just the extension, so the member it describes must be added next. The data is written as
// given; a closing NUL has to be part of it.
Archive& Archive::Extended(char typeflag, const std::string& data)
{
    Header h;
    h.name = typeflag == 'L' || typeflag == 'K' ? "././@LongLink" : std::string("PaxHeader/") + typeflag;
    h.typeflag = typeflag;
    h.size = data.size();
    Add(MakeHeader(h));
    return Add(Padded(data));
}

Archive& Archive::End()
{
    // Two zero blocks mark the end of a tar archive.
    return Add(std::vector<BYTE>(1024, 0));
}

void Archive::Write(const std::string& path, std::size_t multiple) const
{
    // Pads a copy, so the archive itself is unchanged and can be extended and written again. The
    // multiple must not be zero; with 10240, an archive of 3584 bytes is written as 10240.
    std::vector<BYTE> bytes(m_bytes);
    bytes.resize((bytes.size() + multiple - 1) / multiple * multiple, 0);
    WriteFile(path, bytes);
}

}  // namespace craft

}  // namespace pallocktest
