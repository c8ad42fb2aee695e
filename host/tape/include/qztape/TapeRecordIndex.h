// The records of a tape image in tape order: data records, bad records and tape
// marks, each with where its bytes lie in the image, and where a damaged image breaks
// off. Records are kept as runs of
// like records evenly spaced in the image, so a tape of a million equal blocks takes
// a few entries and finding a record is a binary search over the runs.
#pragma once

#include <cstddef>
#include <vector>

#include "mfc/WinTypes.h"

// Damage: the place where the image's framing breaks off (a cut or damaged image). It
// is the last record of such an index: nothing on the tape is read past it.
enum class TapeRecordKind : BYTE { Data, Mark, Bad, Damage };

struct TapeRecord {
    TapeRecordKind kind = TapeRecordKind::Mark;
    ULONGLONG offset = 0;  // where the record's data starts in the image (a mark: its marker; damage: where)
    DWORD length = 0;      // bytes of data (0 for a mark)
};

// Consecutive records of one kind and length, a fixed stride apart in the image.
struct TapeRecordRun {
    ULONGLONG first = 0;   // index of the first record
    ULONGLONG count = 0;
    ULONGLONG offset = 0;  // of the first record, as in TapeRecord
    DWORD stride = 0;      // from one record's offset to the next one's
    DWORD length = 0;
    TapeRecordKind kind = TapeRecordKind::Mark;
    bool implied = false;  // the tape mark that ends a tape whose image holds none there
};

// Gaps that lie in the image before a record: skipped when reading, kept for listing.
struct TapeGap {
    ULONGLONG beforeRecord = 0;
    ULONGLONG offset = 0;     // of the first gap of the stretch
    ULONGLONG eraseGaps = 0;  // 4 bytes each
    ULONGLONG halfGaps = 0;   // 2 bytes each
};

// Why the recorded data ends where it does. The last three are damage: the image
// ends in a damage record there, not in a tape mark.
enum class TapeEnd : BYTE {
    EndOfFile,       // the image ends after its last record
    EndOfMedium,     // an end-of-medium marker
    RecordPastEnd,   // a record or a length word runs past the end of the image
    LengthMismatch,  // a record's trailing length differs from its leading one
    TooManyEntries,  // the index reached its size limit
};

const char* DescribeTapeEnd(TapeEnd end);
inline bool IsDamage(TapeEnd end)
{
    return end != TapeEnd::EndOfFile && end != TapeEnd::EndOfMedium;
}

class CTapeRecordIndex {
public:
    // Runs and gaps an index holds at most; a hostile image cannot make it larger.
    static constexpr std::size_t kMaxEntries = std::size_t{1} << 22;

    // Building, in image order. Each answers false, adding nothing, once the index
    // is full; the builder then ends it with TapeEnd::TooManyEntries.
    bool Append(TapeRecordKind kind, ULONGLONG offset, DWORD length, DWORD stride, ULONGLONG count = 1);
    bool AppendGap(ULONGLONG offset, bool half);
    // Ends the index where the recorded data ends (endOffset: where in the image):
    // with a damage record there when the end is damage, else with the final tape
    // mark implied there when the last record is not one.
    void Finish(TapeEnd end, ULONGLONG endOffset);

    // An index kept from an earlier Finish, with its runs and gaps as GetRuns and
    // GetGaps gave them, for an image of imageSize bytes. False, leaving the index as
    // it was, unless they are such an index: runs that follow one another, records
    // that lie in the image in their order, the end as Finish leaves it.
    bool Assign(std::vector<TapeRecordRun> runs, std::vector<TapeGap> gaps, TapeEnd end, ULONGLONG endOffset,
                ULONGLONG imageSize);

    // Records, the implied final mark included.
    ULONGLONG GetRecordCount() const { return m_count; }
    // False when index is past the last record. hint: a run index kept between
    // calls that walk the tape, so that such a walk needs no search.
    bool GetRecord(ULONGLONG index, TapeRecord& record, std::size_t& hint) const;
    bool GetRecord(ULONGLONG index, TapeRecord& record) const;
    // The index of the n-th tape mark (n >= 1) at or after record `from`; false when
    // the tape holds fewer.
    bool FindMark(ULONGLONG from, ULONGLONG n, ULONGLONG& index) const;
    // The first tape mark after the last data or bad record; the damage record when
    // the index ends in one.
    ULONGLONG GetLastWrittenMark() const { return m_lastWrittenMark; }
    // The first record that is not a tape mark; false when the tape holds none.
    bool GetFirstBlock(TapeRecord& record) const;
    // The longest data record.
    DWORD GetMaximumDataLength() const { return m_maximumLength; }

    const std::vector<TapeRecordRun>& GetRuns() const { return m_runs; }
    const std::vector<TapeGap>& GetGaps() const { return m_gaps; }
    TapeEnd GetEnd() const { return m_end; }
    ULONGLONG GetEndOffset() const { return m_endOffset; }

private:
    struct MarkRun {
        ULONGLONG first;
        ULONGLONG count;
        ULONGLONG before;  // marks in the runs before this one
    };

    bool IsFull() const { return m_runs.size() + m_gaps.size() >= kMaxEntries; }
    // The searches' tables, from the runs.
    void Derive();

    std::vector<TapeRecordRun> m_runs;
    std::vector<TapeGap> m_gaps;
    std::vector<MarkRun> m_markRuns;
    ULONGLONG m_count = 0;
    ULONGLONG m_lastWrittenMark = 0;
    std::size_t m_firstBlockRun = 0;
    DWORD m_maximumLength = 0;
    TapeEnd m_end = TapeEnd::EndOfFile;
    ULONGLONG m_endOffset = 0;
};

// Where the records of an index lie in the positions a drive addresses. Without a
// physical block size every record and tape mark is one position. With one, positions
// count 512-byte units of the recorded bytes, as tar reads a tape: a data record spans
// the units its length fills (a short record, such as the last of a tape file that dd
// or tar wrote, fewer than a block), and a tape mark spans a block.
class CTapePositions {
public:
    // unitsPerMark: the physical block size / 512, or 0 for one position per record.
    CTapePositions(const CTapeRecordIndex& index, ULONGLONG unitsPerMark);

    ULONGLONG GetUnitsPerMark() const { return m_unitsPerMark; }
    // The record that holds the position, and the unit of the record it falls on (0
    // without a block size); false at or past the end. hint: a run index, as
    // CTapeRecordIndex::GetRecord keeps it.
    bool Locate(ULONGLONG position, ULONGLONG& record, ULONGLONG& unit, std::size_t& hint) const;
    // The first position of a record; for the record count, the position just past
    // the tape.
    ULONGLONG PositionOf(ULONGLONG record) const;

private:
    ULONGLONG UnitsOf(const TapeRecordRun& run) const;

    const CTapeRecordIndex& m_index;
    ULONGLONG m_unitsPerMark;
    // The first position of each run, and the end after the last (block size only).
    std::vector<ULONGLONG> m_starts;
};
