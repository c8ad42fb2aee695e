/*
 * Saves a finished record index to a file and loads it again, so that a large image need not be
 * walked each time it is opened. The key of the image, made of its device, inode, size and
 * modification time, is written into the file and must be equal on loading. StoreIndex builds the
 * bytes in memory, adds a hash and puts the file in place by a rename. LoadStoredIndex checks
 * hash, key and sizes before it reads the lists, then leaves it to CTapeRecordIndex::Assign to
 * judge whether the runs make sense. Both must follow the same order of words.
 */
#include "qztape/TapeIndexStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The layout, all in little-endian 64-bit words but where said: the magic, the key
// (device, inode, size, seconds, nanoseconds), the end (its kind, its offset), the
// numbers of runs and gaps; each run as first, count, offset, then stride and length
// (32 bits each), then kind and implied (a word); each gap as four words; last, the
// FNV-1a hash of everything before it.
constexpr char kMagic[8] = {'Q', 'Z', 'T', 'I', 'D', 'X', '0', '1'};
// One word of magic, five of key, two for the end and two counts. The hash is not among them,
// which is why the size checks add 1.
constexpr std::size_t kHeaderWords = 10;
constexpr std::size_t kRunWords = 5;
constexpr std::size_t kGapWords = 4;

ULONGLONG Fnv1a(const BYTE* bytes, std::size_t count)
{
    ULONGLONG hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Gathers the whole file in memory, so that the hash can be taken over it before anything reaches
// the disk.
class CWriter {
public:
    void Word(ULONGLONG value)
    {
        for (int i = 0; i < 8; ++i)
            m_bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
    }
    void Bytes(const void* data, std::size_t count)
    {
        const auto* p = static_cast<const BYTE*>(data);
        m_bytes.insert(m_bytes.end(), p, p + count);
    }
    std::vector<BYTE>& Result() { return m_bytes; }

private:
    std::vector<BYTE> m_bytes;
};

// Does not check bounds: the caller must have compared the size of the buffer with the words it is
// going to read.
class CReader {
public:
    CReader(const std::vector<BYTE>& bytes, std::size_t at) : m_bytes(bytes), m_at(at) {}
    ULONGLONG Word()
    {
        ULONGLONG value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<ULONGLONG>(m_bytes[m_at + i]) << (8 * i);
        m_at += 8;
        return value;
    }

private:
    const std::vector<BYTE>& m_bytes;
    std::size_t m_at;
};

bool ReadWholeFile(const std::string& path, std::vector<BYTE>& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // Only a regular file has a size that can be relied on for the buffer.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    // The largest index there can be, and a little more.
    constexpr ULONGLONG kLargest = (kHeaderWords + 1 + (CTapeRecordIndex::kMaxEntries + 1) * kRunWords) * 8;
    ok = ok && static_cast<ULONGLONG>(st.st_size) <= kLargest;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            // A read of zero bytes before the expected size means that the file has become
            // shorter, and counts as a failure.
            ok = got > 0;
            if (ok)
                done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::string StoredIndexPath(const std::string& folder, const ImageFileKey& key)
{
    // The name holds only device and inode, so the index of a changed image replaces the old one
    // instead of adding a file. The longest name takes 47 characters and the terminator.
    char name[64];
    std::snprintf(name, sizeof name, "image-%llx-%llx.qzindex", static_cast<unsigned long long>(key.device),
                  static_cast<unsigned long long>(key.inode));
    return folder + "/" + name;
}

bool LoadStoredIndex(const std::string& path, const ImageFileKey& key, CTapeRecordIndex& index)
{
    std::vector<BYTE> bytes;
    // The length test comes before the comparison and before the subtractions below: less than 88
    // bytes cannot hold even the header and the hash.
    if (!ReadWholeFile(path, bytes) || bytes.size() < (kHeaderWords + 1) * 8 ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    CReader hash(bytes, bytes.size() - 8);
    if (hash.Word() != Fnv1a(bytes.data(), bytes.size() - 8))
        return false;
    CReader in(bytes, 8);
    ImageFileKey stored;
    stored.device = in.Word();
    stored.inode = in.Word();
    stored.size = in.Word();
    stored.mtimeSeconds = static_cast<LONGLONG>(in.Word());
    stored.mtimeNanoseconds = static_cast<LONGLONG>(in.Word());
    const ULONGLONG end = in.Word();
    const ULONGLONG endOffset = in.Word();
    const ULONGLONG runs = in.Word();
    const ULONGLONG gaps = in.Word();
    // The counts are limited before they are multiplied, so the expected size cannot wrap. Its
    // exact match keeps the reader inside the buffer: 2 runs and 1 gap need (10 + 10 + 4 + 1) * 8
    // = 200 bytes.
    if (!(stored == key) || end > static_cast<ULONGLONG>(TapeEnd::TooManyEntries) ||
        runs > CTapeRecordIndex::kMaxEntries + 1 || gaps > CTapeRecordIndex::kMaxEntries ||
        bytes.size() != (kHeaderWords + runs * kRunWords + gaps * kGapWords + 1) * 8)
        return false;
    std::vector<TapeRecordRun> runList(static_cast<std::size_t>(runs));
    for (TapeRecordRun& run : runList) {
        run.first = in.Word();
        run.count = in.Word();
        run.offset = in.Word();
        const ULONGLONG sizes = in.Word();
        run.stride = static_cast<DWORD>(sizes);
        run.length = static_cast<DWORD>(sizes >> 32);
        const ULONGLONG flags = in.Word();
        // Checked before the cast, so that no value outside the enumeration gets into a run. The
        // bits above the implied flag must be zero.
        if ((flags & 0xFF) > static_cast<ULONGLONG>(TapeRecordKind::Damage) || (flags >> 8) > 1)
            return false;
        run.kind = static_cast<TapeRecordKind>(flags & 0xFF);
        run.implied = (flags >> 8) != 0;
    }
    std::vector<TapeGap> gapList(static_cast<std::size_t>(gaps));
    for (TapeGap& gap : gapList) {
        gap.beforeRecord = in.Word();
        gap.offset = in.Word();
        gap.eraseGaps = in.Word();
        gap.halfGaps = in.Word();
    }
    // The key has matched, so its size is that of the image, and Assign can test each run against
    // it.
    return index.Assign(std::move(runList), std::move(gapList), static_cast<TapeEnd>(end), endOffset, key.size);
}

bool StoreIndex(const std::string& path, const ImageFileKey& key, const CTapeRecordIndex& index)
{
    CWriter out;
    out.Bytes(kMagic, sizeof kMagic);
    out.Word(key.device);
    out.Word(key.inode);
    out.Word(key.size);
    out.Word(static_cast<ULONGLONG>(key.mtimeSeconds));
    out.Word(static_cast<ULONGLONG>(key.mtimeNanoseconds));
    out.Word(static_cast<ULONGLONG>(index.GetEnd()));
    out.Word(index.GetEndOffset());
    out.Word(index.GetRuns().size());
    out.Word(index.GetGaps().size());
    for (const TapeRecordRun& run : index.GetRuns()) {
        out.Word(run.first);
        out.Word(run.count);
        out.Word(run.offset);
        // Length in the upper half, stride in the lower: 512 and 520 give 0x0000020000000208.
        out.Word(static_cast<ULONGLONG>(run.length) << 32 | run.stride);
        out.Word(static_cast<ULONGLONG>(run.implied ? 1 : 0) << 8 | static_cast<ULONGLONG>(run.kind));
    }
    for (const TapeGap& gap : index.GetGaps()) {
        out.Word(gap.beforeRecord);
        out.Word(gap.offset);
        out.Word(gap.eraseGaps);
        out.Word(gap.halfGaps);
    }
    std::vector<BYTE>& bytes = out.Result();
    // The hash is computed before Word appends it, so it covers everything but itself. The
    // reference still sees the added word, and the loop below writes it too.
    out.Word(Fnv1a(bytes.data(), bytes.size()));

    // The temporary file lies in the same folder, so the rename stays within one file system and a
    // reader finds either the old index or the complete new one.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        if (ok)
            done += static_cast<std::size_t>(wrote);
    }
    // close comes first in the expression, so the descriptor is released even after a failed
    // write. Its own failure also counts, as it can report a late write error.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}
