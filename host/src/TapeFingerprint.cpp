#include "TapeFingerprint.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "qztape/ImageFile.h"
#include "qztape/ImageTapeDrive.h"

namespace qzhost {

namespace {

constexpr ULONGLONG kEndBytes = ULONGLONG{1} << 20;  // hashed at each end of the data
constexpr ULONGLONG kPieceBytes = 4096;              // each piece between
constexpr int kPieces = 62;
// Reads of the image at most: a tape of tiny records stops being hashed there, the
// same way every time it is read.
constexpr int kMostReads = 16384;

// 64-bit FNV-1a.
class Hash {
public:
    void Add(const void* data, std::size_t count)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < count; ++i) {
            m_value ^= bytes[i];
            m_value *= 0x100000001b3ULL;
        }
    }
    void AddNumber(ULONGLONG n)
    {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(n >> (8 * i));
        Add(bytes, sizeof bytes);
    }
    ULONGLONG Value() const { return m_value; }

private:
    ULONGLONG m_value = 0xcbf29ce484222325ULL;
};

struct Window {
    ULONGLONG begin;
    ULONGLONG end;
};

// The stretches of data hashed, in order and apart from one another.
std::vector<Window> WindowsOf(ULONGLONG total)
{
    std::vector<Window> windows{{0, std::min(total, kEndBytes)}};
    for (int k = 1; k <= kPieces; ++k) {
        const ULONGLONG at = static_cast<ULONGLONG>(static_cast<long double>(total) * k / (kPieces + 1));
        windows.push_back({at, std::min(total, at + kPieceBytes)});
    }
    windows.push_back({total > kEndBytes ? total - kEndBytes : 0, total});
    std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.begin < b.begin; });
    std::vector<Window> merged;
    for (const Window& w : windows) {
        if (w.begin >= w.end)
            continue;
        if (!merged.empty() && w.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, w.end);
        else
            merged.push_back(w);
    }
    return merged;
}

bool Inside(const std::vector<Window>& windows, ULONGLONG at)
{
    for (const Window& w : windows)
        if (at >= w.begin && at < w.end)
            return true;
    return false;
}

// The fingerprint of one tape, built run by run of its records.
class Fingerprint {
public:
    explicit Fingerprint(ULONGLONG total) : m_total(total), m_windows(WindowsOf(total)) {}

    bool Open(const std::string& image) { return m_file.Open(image) == 0; }
    // False when the image cannot be read.
    bool Add(const TapeRecordRun& run);
    std::string Text() const;

private:
    void SettleMarks();
    void AddBad(const TapeRecordRun& run);
    bool AddData(const TapeRecordRun& run);

    const ULONGLONG m_total;
    const std::vector<Window> m_windows;
    CImageFile m_file;
    Hash m_hash;
    ULONGLONG m_at = 0;       // data bytes before the current run
    ULONGLONG m_marks = 0;    // tape marks before the last data or damaged record
    ULONGLONG m_pending = 0;  // marks not yet followed by a record
    ULONGLONG m_bad = 0;
    int m_reads = 0;
    std::vector<unsigned char> m_buffer;
};

bool Fingerprint::Add(const TapeRecordRun& run)
{
    switch (run.kind) {
    case TapeRecordKind::Mark:
        m_pending += run.count;
        break;
    case TapeRecordKind::Bad:
        SettleMarks();
        AddBad(run);
        break;
    case TapeRecordKind::Damage:
        // Where a damaged image's framing breaks off: nothing after it is read.
        SettleMarks();
        m_hash.Add("D", 1);
        m_hash.AddNumber(m_at);
        break;
    case TapeRecordKind::Data:
        SettleMarks();
        return AddData(run);
    }
    return true;
}

void Fingerprint::SettleMarks()
{
    if (m_pending == 0)
        return;
    m_marks += m_pending;
    if (Inside(m_windows, m_at)) {
        m_hash.Add("M", 1);
        m_hash.AddNumber(m_at);
        m_hash.AddNumber(m_pending);
    }
    m_pending = 0;
}

void Fingerprint::AddBad(const TapeRecordRun& run)
{
    m_bad += run.count;
    if (Inside(m_windows, m_at)) {
        m_hash.Add("B", 1);
        m_hash.AddNumber(m_at);
        m_hash.AddNumber(run.count);
        m_hash.AddNumber(run.length);
    }
}

bool Fingerprint::AddData(const TapeRecordRun& run)
{
    const ULONGLONG length = run.length;
    const ULONGLONG end = m_at + run.count * length;
    for (const Window& w : m_windows) {
        const ULONGLONG from = std::max(w.begin, m_at);
        const ULONGLONG to = std::min(w.end, end);
        // The bytes [from, to) of the run's data, record by record (or in one
        // piece when its records lie back to back in the image).
        for (ULONGLONG pos = from; pos < to && length > 0 && m_reads < kMostReads;) {
            const ULONGLONG record = (pos - m_at) / length;
            const ULONGLONG within = (pos - m_at) % length;
            const ULONGLONG offset = run.offset + record * run.stride + within;
            ULONGLONG count = std::min(to - pos, run.stride == length ? to - pos : length - within);
            count = std::min<ULONGLONG>(count, kEndBytes);
            m_buffer.resize(static_cast<std::size_t>(count));
            ++m_reads;
            if (m_file.ReadAt(offset, m_buffer.data(), m_buffer.size()) != 0)
                return false;
            m_hash.Add(m_buffer.data(), m_buffer.size());
            pos += count;
        }
    }
    m_at = end;
    return true;
}

std::string Fingerprint::Text() const
{
    char text[96];
    std::snprintf(text, sizeof text, "1:%llu:%llu:%llu:%016llX", static_cast<unsigned long long>(m_total),
                  static_cast<unsigned long long>(m_marks), static_cast<unsigned long long>(m_bad),
                  static_cast<unsigned long long>(m_hash.Value()));
    return text;
}

}  // namespace

std::string FingerprintTape(const CTapeDrive& drive, const std::string& image)
{
    const auto* imageDrive = dynamic_cast<const CImageTapeDrive*>(&drive);
    if (!imageDrive)
        return "";
    const std::vector<TapeRecordRun>& runs = imageDrive->GetIndex().GetRuns();
    ULONGLONG total = 0;
    for (const TapeRecordRun& run : runs)
        if (run.kind == TapeRecordKind::Data)
            total += run.count * run.length;
    Fingerprint fingerprint(total);
    if (!fingerprint.Open(image))
        return "";
    for (const TapeRecordRun& run : runs)
        if (!fingerprint.Add(run))
            return "";
    return fingerprint.Text();
}

}  // namespace qzhost
