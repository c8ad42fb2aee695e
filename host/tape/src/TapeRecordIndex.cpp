/*
 * Holds the records of a tape as runs of equal, evenly spaced records, so that a long tape needs
 * little memory and a record is found by binary search. An index is filled either by Append and
 * AppendGap in tape order, closed by Finish, or in one go by Assign, which checks a stored one.
 * Both ways end in Derive, which works out the tables that the searches for marks and the first
 * block use. CTapePositions lays a second numbering over a finished index, in which a record can
 * take up several positions.
 */
#include "qztape/TapeRecordIndex.h"

#include <algorithm>
#include <limits>

const char* DescribeTapeEnd(TapeEnd end)
{
    switch (end) {
    case TapeEnd::EndOfFile:
        return "end of the image";
    case TapeEnd::EndOfMedium:
        return "end-of-medium marker";
    case TapeEnd::RecordPastEnd:
        return "record runs past the end of the file";
    case TapeEnd::LengthMismatch:
        return "record length words differ";
    case TapeEnd::TooManyEntries:
        return "too many records to index";
    }
    return "unknown";
}

// Extends the last run when the new records continue it exactly, and starts a new run otherwise.
// After 3 records of 512 bytes from offset 4 with stride 520, one at 4 + 3 * 520 = 1564 just
// raises the count.
bool CTapeRecordIndex::Append(TapeRecordKind kind, ULONGLONG offset, DWORD length, DWORD stride, ULONGLONG count)
{
    if (count == 0)
        return true;
    if (!m_runs.empty()) {
        TapeRecordRun& last = m_runs.back();
        // A gap between two records moves the second off the stride, so a run never
        // spans a gap.
        if (last.kind == kind && last.length == length && last.stride == stride &&
            last.offset + last.count * stride == offset) {
            last.count += count;
            m_count += count;
            return true;
        }
    }
    // Tested only here, as extending a run takes no new entry; a full index can still grow that
    // way.
    if (IsFull())
        return false;
    m_runs.push_back(TapeRecordRun{m_count, count, offset, stride, length, kind, false});
    m_count += count;
    return true;
}

bool CTapeRecordIndex::AppendGap(ULONGLONG offset, bool half)
{
    // Gaps in front of the same record share one entry, which keeps the offset of the first and
    // counts the two kinds apart.
    if (m_gaps.empty() || m_gaps.back().beforeRecord != m_count) {
        if (IsFull())
            return false;
        m_gaps.push_back(TapeGap{m_count, offset, 0, 0});
    }
    ++(half ? m_gaps.back().halfGaps : m_gaps.back().eraseGaps);
    return true;
}

// Closes the index, so it must come after the last Append. Unless the tape already ends in a mark,
// one closing record is added: damage where indexing stopped, or an implied mark that has no bytes
// in the image. It is added even to a full index, which is why Assign allows one entry more than
// kMaxEntries.
void CTapeRecordIndex::Finish(TapeEnd end, ULONGLONG endOffset)
{
    m_end = end;
    m_endOffset = endOffset;
    if (IsDamage(end)) {
        m_runs.push_back(TapeRecordRun{m_count, 1, endOffset, 0, 0, TapeRecordKind::Damage, false});
        ++m_count;
    } else if (m_runs.empty() || m_runs.back().kind != TapeRecordKind::Mark) {
        m_runs.push_back(TapeRecordRun{m_count, 1, endOffset, 0, 0, TapeRecordKind::Mark, true});
        ++m_count;
    }
    Derive();
}

namespace {

// A sum that does not wrap.
bool Add(ULONGLONG a, ULONGLONG b, ULONGLONG& sum)
{
    return !__builtin_add_overflow(a, b, &sum);
}

// True when every record of the run lies in an image of `size` bytes, framed as its
// kind is (a data or bad record by a length word before and after it, a mark by its
// marker), each one stride after the one before.
bool RunLiesIn(const TapeRecordRun& run, ULONGLONG size, ULONGLONG& end)
{
    ULONGLONG span = 0, last = 0;
    // The distance from the first record to the last. The count must not be zero here, or count -
    // 1 would wrap; Assign tests that first.
    if (__builtin_mul_overflow(run.count - 1, static_cast<ULONGLONG>(run.stride), &span) ||
        !Add(run.offset, span, last))
        return false;
    switch (run.kind) {
    case TapeRecordKind::Mark:
        // A written mark takes 4 bytes, an implied one none, so the latter may lie exactly at the
        // end of the image.
        return run.length == 0 && (run.count == 1 || run.stride >= 4) && Add(last, run.implied ? 0 : 4, end) &&
               end <= size;
    case TapeRecordKind::Data:
    case TapeRecordKind::Bad: {
        // From the start of the data to the end of the trailing word: 512 bytes give 516, and 5
        // bytes give 5 + 1 + 4 = 10. The stride also has to hold the leading word of the next
        // record, so it must be at least 520 or 14.
        const ULONGLONG framed = static_cast<ULONGLONG>(run.length) + (run.length & 1u) + 4;
        return run.offset >= 4 && run.length <= 0x7FFFFFFFu && (run.count == 1 || run.stride >= framed + 4) &&
               Add(last, framed, end) && end <= size;
    }
    case TapeRecordKind::Damage:
        end = run.offset;
        return run.count == 1 && run.length == 0 && run.offset <= size;
    }
    return false;
}

}  // namespace

bool CTapeRecordIndex::Assign(std::vector<TapeRecordRun> runs, std::vector<TapeGap> gaps, TapeEnd end,
                              ULONGLONG endOffset, ULONGLONG imageSize)
{
    if (runs.empty() || runs.size() + gaps.size() > kMaxEntries + 1 || endOffset > imageSize ||
        static_cast<BYTE>(end) > static_cast<BYTE>(TapeEnd::TooManyEntries))
        return false;
    // The runs follow one another in the records and in the image; only the last is
    // the implied mark or the damage, as Finish leaves it for the end.
    ULONGLONG count = 0;
    ULONGLONG imageEnd = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const TapeRecordRun& run = runs[i];
        const bool last = i + 1 == runs.size();
        // Each run must start at the number where the one before ended. GetRecord relies on this,
        // since its search looks only at the first numbers.
        if (run.first != count || run.count == 0 || !Add(count, run.count, count) ||
            static_cast<BYTE>(run.kind) > static_cast<BYTE>(TapeRecordKind::Damage))
            return false;
        if ((run.implied || run.kind == TapeRecordKind::Damage) && !last)
            return false;
        ULONGLONG runEnd = 0;
        if (run.offset < imageEnd || !RunLiesIn(run, imageSize, runEnd))
            return false;
        imageEnd = runEnd;
    }
    const TapeRecordRun& tail = runs.back();
    // The closing record must fit the end: damage at the very offset where indexing stopped, or
    // else a mark, written or implied.
    if (IsDamage(end) ? tail.kind != TapeRecordKind::Damage || tail.offset != endOffset
                      : tail.kind != TapeRecordKind::Mark)
        return false;
    ULONGLONG before = 0;
    for (const TapeGap& gap : gaps) {
        // Gaps are in record order, and each lies before a record that exists, the closing one
        // included.
        if (gap.beforeRecord < before || gap.beforeRecord >= count || gap.offset >= imageSize)
            return false;
        before = gap.beforeRecord;
    }
    // Nothing is changed until all checks have passed, so a refused list leaves the index as it
    // was.
    m_runs = std::move(runs);
    m_gaps = std::move(gaps);
    m_count = count;
    m_end = end;
    m_endOffset = endOffset;
    Derive();
    return true;
}

// Everything here follows from the runs alone, so it has to run again whenever they change. The
// maximum length counts data records only, not bad ones.
void CTapeRecordIndex::Derive()
{
    m_maximumLength = 0;
    for (const TapeRecordRun& run : m_runs)
        if (run.kind == TapeRecordKind::Data)
            m_maximumLength = std::max(m_maximumLength, run.length);

    m_markRuns.clear();
    ULONGLONG marks = 0;
    // The number of runs stands for "no block found".
    m_firstBlockRun = m_runs.size();
    m_lastWrittenMark = 0;
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
        const TapeRecordRun& run = m_runs[i];
        if (run.kind == TapeRecordKind::Mark) {
            // Each entry also keeps how many marks come before it. With data in records 0 to 9, a
            // mark at 10, data in 11 to 14 and marks at 15 and 16, the entries are (10, 1, 0) and
            // (15, 2, 1), and the last written mark is 11 + 4 = 15.
            m_markRuns.push_back(MarkRun{run.first, run.count, marks});
            marks += run.count;
        } else {
            if (m_firstBlockRun == m_runs.size())
                m_firstBlockRun = i;
            // Only marks follow the last data run, so the record after it is one; a
            // damage record ends the index and stands for that mark.
            m_lastWrittenMark = run.kind == TapeRecordKind::Damage ? run.first : run.first + run.count;
        }
    }
}

// The hint is the run used last. Reading in sequence finds the record in that run or the next
// without a search; a wrong hint costs only the search, and the right run is left in it.
bool CTapeRecordIndex::GetRecord(ULONGLONG index, TapeRecord& record, std::size_t& hint) const
{
    if (index >= m_count)
        return false;
    auto holds = [&](std::size_t i) {
        return i < m_runs.size() && index >= m_runs[i].first && index - m_runs[i].first < m_runs[i].count;
    };
    if (!holds(hint)) {
        if (holds(hint + 1)) {
            ++hint;
        } else {
            auto it = std::upper_bound(m_runs.begin(), m_runs.end(), index,
                                       [](ULONGLONG value, const TapeRecordRun& run) { return value < run.first; });
            // The search finds the first run that starts after the record, so the one before holds
            // it. There always is one, as the first run starts at record 0.
            hint = static_cast<std::size_t>(it - m_runs.begin()) - 1;
        }
    }
    const TapeRecordRun& run = m_runs[hint];
    record.kind = run.kind;
    record.offset = run.offset + (index - run.first) * run.stride;
    record.length = run.length;
    return true;
}

bool CTapeRecordIndex::GetRecord(ULONGLONG index, TapeRecord& record) const
{
    std::size_t hint = 0;
    return GetRecord(index, record, hint);
}

// Finds the n-th mark at or after `from`, counting from 1. It turns the question into the number
// of a mark on the whole tape, then looks up the run that holds it. With marks at 10, 15 and 16,
// from 12 and n 2: one mark lies before, the target is 1 + 1 = 2, and the result is 15 + (2 - 1) =
// 16.
bool CTapeRecordIndex::FindMark(ULONGLONG from, ULONGLONG n, ULONGLONG& index) const
{
    if (n == 0 || m_markRuns.empty())
        return false;
    // The marks that lie before `from`.
    auto it = std::upper_bound(m_markRuns.begin(), m_markRuns.end(), from,
                               [](ULONGLONG value, const MarkRun& run) { return value < run.first; });
    ULONGLONG before = 0;
    if (it != m_markRuns.begin()) {
        const MarkRun& run = *(it - 1);
        // The minimum covers both cases: `from` inside the run counts the marks before it, `from`
        // beyond the run counts them all.
        before = run.before + std::min(run.count, from - run.first);
    }
    const ULONGLONG total = m_markRuns.back().before + m_markRuns.back().count;
    // Compared by subtraction, so that a very large n cannot wrap.
    if (n - 1 >= total - before)
        return false;
    const ULONGLONG target = before + (n - 1);
    auto jt = std::upper_bound(m_markRuns.begin(), m_markRuns.end(), target,
                               [](ULONGLONG value, const MarkRun& run) { return value < run.before; });
    const MarkRun& run = *(jt - 1);
    index = run.first + (target - run.before);
    return true;
}

bool CTapeRecordIndex::GetFirstBlock(TapeRecord& record) const
{
    // The block is the first record that is not a mark, so it may also be a bad or a damage
    // record.
    if (m_firstBlockRun >= m_runs.size())
        return false;
    const TapeRecordRun& run = m_runs[m_firstBlockRun];
    record = TapeRecord{run.kind, run.offset, run.length};
    return true;
}

CTapePositions::CTapePositions(const CTapeRecordIndex& index, ULONGLONG unitsPerMark)
    : m_index(index), m_unitsPerMark(unitsPerMark)
{
    // With zero units per mark, positions are plain record numbers and no table is needed.
    if (m_unitsPerMark == 0)
        return;
    const std::vector<TapeRecordRun>& runs = m_index.GetRuns();
    m_starts.reserve(runs.size() + 1);
    ULONGLONG position = 0;
    for (const TapeRecordRun& run : runs) {
        m_starts.push_back(position);
        // A hostile image cannot make positions wrap: they stop at the largest.
        ULONGLONG span = 0;
        if (__builtin_mul_overflow(run.count, UnitsOf(run), &span) || __builtin_add_overflow(position, span, &position))
            position = std::numeric_limits<ULONGLONG>::max();
    }
    // One entry more than there are runs: the last is the end of all positions, so each run has a
    // start and an end in the table.
    m_starts.push_back(position);
}

ULONGLONG CTapePositions::UnitsOf(const TapeRecordRun& run) const
{
    if (run.kind == TapeRecordKind::Mark)
        return m_unitsPerMark;
    // Rounded up to units of 512 bytes: 512 gives 1 and 513 gives 2. An empty record still takes
    // one unit, so Locate never divides by zero.
    return std::max<ULONGLONG>(1, (static_cast<ULONGLONG>(run.length) + 511) / 512);
}

bool CTapePositions::Locate(ULONGLONG position, ULONGLONG& record, ULONGLONG& unit, std::size_t& hint) const
{
    // Set before any check, so the outputs change even when the result is false.
    record = position;
    unit = 0;
    if (m_unitsPerMark == 0)
        return position < m_index.GetRecordCount();
    if (position >= m_starts.back())
        return false;
    const std::vector<TapeRecordRun>& runs = m_index.GetRuns();
    auto holds = [&](std::size_t i) { return i + 1 < m_starts.size() && position >= m_starts[i] && position < m_starts[i + 1]; };
    if (!holds(hint)) {
        if (holds(hint + 1)) {
            ++hint;
        } else {
            const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), position);
            hint = static_cast<std::size_t>(it - m_starts.begin()) - 1;
        }
    }
    const TapeRecordRun& run = runs[hint];
    const ULONGLONG units = UnitsOf(run);
    // In a run that starts at position 100 with records of 1024 bytes, or 2 units, position 105 is
    // 5 units in: the third record of the run, at its unit 1.
    const ULONGLONG offset = position - m_starts[hint];
    record = run.first + offset / units;
    unit = offset % units;
    return true;
}

// The reverse of Locate, giving the position of a record's first unit. A record past the end gives
// the end of all positions.
ULONGLONG CTapePositions::PositionOf(ULONGLONG record) const
{
    if (m_unitsPerMark == 0)
        return record;
    const std::vector<TapeRecordRun>& runs = m_index.GetRuns();
    if (record >= m_index.GetRecordCount())
        return m_starts.back();
    const auto it = std::upper_bound(runs.begin(), runs.end(), record,
                                     [](ULONGLONG value, const TapeRecordRun& run) { return value < run.first; });
    const auto i = static_cast<std::size_t>(it - runs.begin()) - 1;
    ULONGLONG position = 0;
    // Stops at the largest value instead of wrapping, as the table of starts does.
    if (__builtin_mul_overflow(record - runs[i].first, UnitsOf(runs[i]), &position) ||
        __builtin_add_overflow(position, m_starts[i], &position))
        return std::numeric_limits<ULONGLONG>::max();
    return position;
}
