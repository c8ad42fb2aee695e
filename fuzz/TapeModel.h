// The tape-image targets' model of a tape: the records an image holds, worked out the
// plain way (one entry per record), and the checks that a drive over the image reads,
// finds marks and spaces exactly as the model says in both addressing modes, as the
// plug-ins' walks do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qzservice/Status.h"
#include "qzservice/TapeDrive.h"

namespace qzfuzz {

struct ModelRecord {
    // Damage: where a damaged image breaks off, the last record.
    enum Kind { Data, Mark, Bad, Damage } kind;
    std::uint64_t offset;  // of the data in the image; a mark: of its marker; damage: where
    std::uint32_t length;
};

struct TapeModel {
    std::vector<ModelRecord> records;  // the implied final mark or the damage included
    // Ends the tape with the damage where the image breaks off, else with a mark where
    // the image holds none after its last record.
    void Finish(std::uint64_t endOffset, bool damaged = false)
    {
        if (damaged)
            records.push_back({ModelRecord::Damage, endOffset, 0});
        else if (records.empty() || records.back().kind != ModelRecord::Mark)
            records.push_back({ModelRecord::Mark, endOffset, 0});
    }
};

inline DWORD CodeOf(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

// Checks one drive over image against the model. At most `limit` positions are
// visited in each mode (in fixed-block mode at most 256), so a large image costs no
// more than a small one.
class DriveCheck {
public:
    DriveCheck(CTapeDrive& drive, const std::vector<std::uint8_t>& image, const TapeModel& model)
        : m_drive(drive), m_image(image), m_records(model.records)
    {
    }

    void Run(std::size_t limit, std::uint32_t seed)
    {
        DWORD longest = 0;
        std::size_t lastData = 0;
        bool anyData = false;
        for (std::size_t i = 0; i < m_records.size(); ++i) {
            if (m_records[i].kind == ModelRecord::Data)
                longest = std::max(longest, m_records[i].length);
            if (m_records[i].kind != ModelRecord::Mark) {
                lastData = i;
                anyData = true;
            }
        }
        QZ_FUZZ_CHECK(m_drive.GetMaximumBlockSize() == longest);
        m_damaged = !m_records.empty() && m_records.back().kind == ModelRecord::Damage;
        m_endBlock = m_damaged ? m_records.size() : anyData ? lastData + 2 : 1;
        Variable(limit, seed);
        Fixed(std::min<std::size_t>(limit, 256), seed);
    }

private:
    // Each record and mark one position; a read takes one whole record.
    void Variable(std::size_t limit, std::uint32_t seed)
    {
        m_drive.SetPhysicalBlockSize(0);
        QZ_FUZZ_CHECK(m_drive.GetPhysicalBlockSize() == 0);
        ULONGLONG end = 0;
        QZ_FUZZ_CHECK(m_drive.FindLastWrittenBlock(end).IsSuccess() && end == m_endBlock);
        // The first positions and the last ones, where the tape and its data end (one
        // past the end too).
        const std::size_t positions = m_records.size() + 1;
        // The first mark at or after each position (the record count when none is).
        std::vector<std::size_t> nextMark(positions, m_records.size());
        for (std::size_t i = m_records.size(); i-- > 0;)
            nextMark[i] = m_records[i].kind == ModelRecord::Mark ? i : nextMark[i + 1];
        const std::size_t count = std::min(positions, limit);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = k < count / 2 ? k : positions - (count - k);
            const bool present = i < m_records.size();
            bool atMark = false;
            const CStatus mark = m_drive.ReadMark(i, atMark);
            if (!present)
                QZ_FUZZ_CHECK(CodeOf(mark) == PastTheEndCode());
            else if (m_records[i].kind == ModelRecord::Bad || m_records[i].kind == ModelRecord::Damage)
                QZ_FUZZ_CHECK(CodeOf(mark) == NotDataCode(m_records[i]));
            else
                QZ_FUZZ_CHECK(mark.IsSuccess() && atMark == (m_records[i].kind == ModelRecord::Mark));

            // A read asks for the record's length, a little more, or one byte less.
            const std::uint32_t length = present ? m_records[i].length : 512;
            const std::uint32_t pick = (seed >> (i % 29)) % 3;
            const ULONGLONG want = pick == 0 ? length : pick == 1 ? length + 7ull : (length ? length - 1ull : 0);
            std::vector<std::uint8_t> got;
            ULONGLONG delivered = 0;
            const CStatus read = m_drive.Read(i, want, Collect(got), delivered);
            QZ_FUZZ_CHECK(delivered == got.size());
            if (want == 0) {
                QZ_FUZZ_CHECK(read.IsSuccess() && delivered == 0);
            } else if (!present) {
                QZ_FUZZ_CHECK(CodeOf(read) == PastTheEndCode());
            } else if (m_records[i].kind == ModelRecord::Mark) {
                QZ_FUZZ_CHECK(CodeOf(read) == qz::kCodeTapeMark);
            } else if (m_records[i].kind == ModelRecord::Bad || m_records[i].kind == ModelRecord::Damage) {
                QZ_FUZZ_CHECK(CodeOf(read) == NotDataCode(m_records[i]));
            } else if (want < length) {
                QZ_FUZZ_CHECK(CodeOf(read) == qz::kCodeBadBlockLength && delivered == 0);
            } else {
                QZ_FUZZ_CHECK(read.IsSuccess());
                QZ_FUZZ_CHECK(got == Bytes(m_records[i].offset, length));
            }

            // Spacing over one mark ends just past the next mark from here on.
            ULONGLONG reached = 0;
            const CStatus space = m_drive.SpaceMarks(i, 1, reached);
            const std::size_t next = nextMark[i];
            if (next < m_records.size())
                QZ_FUZZ_CHECK(space.IsSuccess() && reached == next + 1);
            else if (m_damaged)
                QZ_FUZZ_CHECK(CodeOf(space) == qz::kCodeImageDamaged && reached == (present ? m_records.size() - 1 : i));
            else
                QZ_FUZZ_CHECK(CodeOf(space) == qz::kCodeEndOfData && reached == m_records.size());
        }
    }

    // With the probed block size P a multiple of 512: positions count 512-byte units of
    // the records' bytes, a data or bad record spanning the units its length fills and
    // a mark a block's; a record longer than P, or one that ends inside a unit, does not
    // suit a read.
    void Fixed(std::size_t limit, std::uint32_t seed)
    {
        DWORD probed = 0;
        if (m_drive.ProbeBlockSize(probed).IsFailure() || probed == 0 || probed % 512 != 0)
            return;
        QZ_FUZZ_CHECK(m_drive.GetPhysicalBlockSize() == probed);
        QZ_FUZZ_CHECK(m_drive.GetLogicalBlockSize() == 512);
        const ULONGLONG units = probed / 512;
        m_starts.resize(m_records.size() + 1);
        m_starts[0] = 0;
        for (std::size_t i = 0; i < m_records.size(); ++i) {
            const ModelRecord& r = m_records[i];
            m_starts[i + 1] =
                m_starts[i] + (r.kind == ModelRecord::Mark ? units : std::max<ULONGLONG>(1, (r.length + 511ull) / 512));
        }
        ULONGLONG end = 0;
        QZ_FUZZ_CHECK(m_drive.FindLastWrittenBlock(end).IsSuccess() && end == m_starts[m_endBlock]);
        // The first positions, then others spread over the tape; reads of up to two
        // blocks and a unit, or 32 KiB.
        const ULONGLONG positions = m_starts.back() + units;
        const ULONGLONG span = std::min<ULONGLONG>(2 * units + 1, 64);
        std::uint32_t x = seed | 1;
        for (std::size_t k = 0; k < limit && k < positions; ++k) {
            x = x * 1103515245u + 12345u;
            const ULONGLONG p = k < limit / 2 ? k : x % positions;
            const ULONGLONG want = 512 * (1 + (x >> 8) % span);
            std::vector<std::uint8_t> expected;
            const DWORD code = Expect(probed, p, want, expected);
            std::vector<std::uint8_t> got;
            ULONGLONG delivered = 0;
            const CStatus read = m_drive.Read(p, want, Collect(got), delivered);
            QZ_FUZZ_CHECK(CodeOf(read) == code);
            QZ_FUZZ_CHECK(delivered == got.size());
            // What came before a stop still arrives, and only that.
            QZ_FUZZ_CHECK(got == expected);

            const std::size_t record = RecordAt(p);
            bool atMark = false;
            const CStatus mark = m_drive.ReadMark(p, atMark);
            if (record >= m_records.size())
                QZ_FUZZ_CHECK(CodeOf(mark) == PastTheEndCode());
            else if (m_records[record].kind == ModelRecord::Bad || m_records[record].kind == ModelRecord::Damage)
                QZ_FUZZ_CHECK(CodeOf(mark) == NotDataCode(m_records[record]));
            else
                QZ_FUZZ_CHECK(mark.IsSuccess() && atMark == (m_records[record].kind == ModelRecord::Mark));
            std::size_t next = record;
            while (next < m_records.size() && m_records[next].kind != ModelRecord::Mark)
                ++next;
            ULONGLONG reached = 0;
            const CStatus space = m_drive.SpaceMarks(p, 1, reached);
            if (next < m_records.size())
                QZ_FUZZ_CHECK(space.IsSuccess() && reached == m_starts[next + 1]);
            else if (m_damaged)
                QZ_FUZZ_CHECK(CodeOf(space) == qz::kCodeImageDamaged &&
                              reached == (record < m_records.size() ? m_starts[m_records.size() - 1] : p));
            else
                QZ_FUZZ_CHECK(CodeOf(space) == qz::kCodeEndOfData && reached == m_starts.back());
        }
    }

    // The record that holds a fixed-mode position (the record count past the end).
    std::size_t RecordAt(ULONGLONG position) const
    {
        const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), position);
        return static_cast<std::size_t>(it - m_starts.begin()) - 1;
    }

    // The bytes a fixed-mode read should deliver, and the code it should end with.
    DWORD Expect(DWORD physical, ULONGLONG position, ULONGLONG count, std::vector<std::uint8_t>& out) const
    {
        std::size_t record = RecordAt(position);
        ULONGLONG skip = record < m_records.size() ? (position - m_starts[record]) * 512 : 0;
        while (count > 0) {
            if (record >= m_records.size())
                return PastTheEndCode();
            const ModelRecord& r = m_records[record];
            if (r.kind == ModelRecord::Mark)
                return qz::kCodeTapeMark;
            if (r.kind == ModelRecord::Bad || r.kind == ModelRecord::Damage)
                return NotDataCode(r);
            if (r.length > physical || r.length % 512 != 0)
                return qz::kCodeBadBlockLength;
            const ULONGLONG take = std::min<ULONGLONG>(count, r.length - skip);
            QZ_FUZZ_CHECK(r.offset + skip <= m_image.size() && take <= m_image.size() - (r.offset + skip));
            const auto from = m_image.begin() + static_cast<std::ptrdiff_t>(r.offset + skip);
            out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
            count -= take;
            skip = 0;
            ++record;
        }
        return 0;
    }

    // Nothing is read past the place where a damaged image breaks off.
    DWORD PastTheEndCode() const { return m_damaged ? qz::kCodeImageDamaged : qz::kCodeEndOfData; }

    static DWORD NotDataCode(const ModelRecord& r)
    {
        return r.kind == ModelRecord::Damage ? qz::kCodeImageDamaged : qz::kCodeMediumError;
    }

    std::vector<std::uint8_t> Bytes(std::uint64_t offset, std::uint64_t length) const
    {
        QZ_FUZZ_CHECK(offset <= m_image.size() && length <= m_image.size() - offset);
        return std::vector<std::uint8_t>(m_image.begin() + static_cast<std::ptrdiff_t>(offset),
                                         m_image.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    static CTapeDrive::Sink Collect(std::vector<std::uint8_t>& into)
    {
        return [&into](const BYTE* data, std::size_t count) {
            into.insert(into.end(), data, data + count);
            return CStatus();
        };
    }

    CTapeDrive& m_drive;
    const std::vector<std::uint8_t>& m_image;
    const std::vector<ModelRecord>& m_records;
    // Just past the first mark after the last data or bad record (or past the damage),
    // in records.
    ULONGLONG m_endBlock = 0;
    bool m_damaged = false;
    // Fixed-block mode: the first position of each record, and the end after them.
    std::vector<ULONGLONG> m_starts;
};

}  // namespace qzfuzz
