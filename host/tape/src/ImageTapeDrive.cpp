/*
 * Serves tape calls from the record index of an image. Read turns a position into records and
 * queues their bytes in a CTransfer, which reads them from the file and hands them to the sink in
 * tape order. The current mode decides whether positions count 512-byte units or whole records.
 * ReadMark, SpaceMarks and FindLastWrittenBlock answer from the index and positions without
 * touching the file. The read buffer and window have no lock, so reads must not overlap, while the
 * mode is atomic and the position table is guarded by a mutex.
 */
#include "qztape/ImageTapeDrive.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "mfc/CodePage.h"

static const char kSourceUnit[] = "ImageTapeDrive";

namespace {

CStatus ImageReadFailure(int error)
{
    // The file ending early means it shrank under the index: the tape is damaged.
    if (error == ENODATA)
        return CErrorGenMessage(QZ_SITE, qz::kCodeMediumError);
    return CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
}

}  // namespace

// The bytes of one read on their way to the sink: pieces of the image queued until
// they span kMaxReadSpan, then read with one pread (a short span from the window read
// ahead) and handed over in order, the framing and gaps between them skipped.
class CImageTapeDrive::CTransfer {
public:
    CTransfer(CImageTapeDrive& drive, const Sink& sink, ULONGLONG& delivered)
        : m_drive(drive), m_file(*drive.m_file), m_buffer(drive.m_buffer), m_sink(sink), m_delivered(delivered)
    {
    }

    // Queues bytes, reading when the span is full. Offsets must not go backwards within a
    // transfer, or offset - m_start would wrap. For 10 MiB in one piece, two spans of 4 MiB are
    // flushed here and the last 2 MiB stay queued for a later Add or the closing Flush.
    CStatus Add(ULONGLONG offset, ULONGLONG length)
    {
        while (length > 0) {
            // Framing or a gap can put the next offset beyond the span before a byte of it is
            // queued. Flushing first keeps the subtraction for room from going below zero.
            if (!m_pieces.empty() && offset - m_start >= kMaxReadSpan) {
                if (CStatus status = Flush(); status.IsFailure())
                    return status;
            }
            if (m_pieces.empty())
                m_start = offset;
            const ULONGLONG room = kMaxReadSpan - (offset - m_start);
            const auto take = static_cast<std::size_t>(std::min(length, room));
            // Bytes that adjoin the last piece lengthen it, so records lying back to back reach
            // the sink in one call.
            if (!m_pieces.empty() && m_pieces.back().offset + m_pieces.back().length == offset)
                m_pieces.back().length += take;
            else
                m_pieces.push_back(Piece{offset, take});
            offset += take;
            length -= take;
            if (length > 0) {
                if (CStatus status = Flush(); status.IsFailure())
                    return status;
            }
        }
        return CStatus();
    }

    CStatus Flush()
    {
        if (m_pieces.empty())
            return CStatus();
        // The span covers the bytes between pieces too. Pieces of 512 bytes at offsets 4 and 524
        // make a span of 1032, and the sink gets 512 bytes from 0 and 512 from 520 within it.
        const std::size_t span = static_cast<std::size_t>(m_pieces.back().offset + m_pieces.back().length - m_start);
        const BYTE* bytes = nullptr;
        int error = 0;
        if (span < kShortSpan) {
            error = ReadAhead(span, bytes);
        } else {
            if (m_buffer.size() < span)
                m_buffer.resize(span);
            error = m_file.ReadAt(m_start, m_buffer.data(), span);
            bytes = m_buffer.data();
        }
        CStatus status;
        if (error)
            status = ImageReadFailure(error);
        for (std::size_t i = 0; i < m_pieces.size() && status.IsSuccess(); ++i) {
            const Piece& piece = m_pieces[i];
            // Without a sink the bytes are still read and counted. With one, a piece counts once
            // the sink has accepted it, and the first refusal stops the rest.
            if (m_sink)
                status = m_sink(bytes + (piece.offset - m_start), piece.length);
            if (status.IsSuccess())
                m_delivered += piece.length;
        }
        // Emptied after a failure too, so that the closing Flush in Read finds nothing to deliver
        // again and the first failure stands.
        m_pieces.clear();
        return status;
    }

private:
    struct Piece {
        ULONGLONG offset;
        std::size_t length;
    };

    // The span from the drive's window, read first when it does not hold the span.
    int ReadAhead(std::size_t span, const BYTE*& bytes)
    {
        CImageTapeDrive& d = m_drive;
        // An emptied window has length 0 and so never holds a span, whatever its start.
        if (m_start < d.m_windowStart || m_start - d.m_windowStart + span > d.m_windowLength) {
            const ULONGLONG size = m_file.GetSize();
            // Reads ahead up to 1 MiB but not past the size taken at opening: from 1000000 in an
            // image of 1500000 bytes it reads 500000. It never asks for less than the span, so a
            // record beyond the end fails in ReadAt.
            const std::size_t length =
                static_cast<std::size_t>(std::max<ULONGLONG>(span, std::min<ULONGLONG>(kReadAhead, size > m_start ? size - m_start : 0)));
            if (d.m_window.size() < length)
                d.m_window.resize(length);
            // Emptied before the read, which may overwrite part of the window and then fail.
            d.m_windowLength = 0;
            if (const int error = m_file.ReadAt(m_start, d.m_window.data(), length))
                return error;
            d.m_windowStart = m_start;
            d.m_windowLength = length;
        }
        bytes = d.m_window.data() + (m_start - d.m_windowStart);
        return 0;
    }

    CImageTapeDrive& m_drive;
    CImageFile& m_file;
    std::vector<BYTE>& m_buffer;
    const Sink& m_sink;
    ULONGLONG& m_delivered;
    std::vector<Piece> m_pieces;
    ULONGLONG m_start = 0;
};

CImageTapeDrive::CImageTapeDrive(CString name, CString path, DWORD mediumType, std::unique_ptr<CImageFile> file,
                                 CTapeRecordIndex index, DWORD blockSize)
    : m_name(std::move(name)),
      m_path(std::move(path)),
      m_mediumType(mediumType),
      m_file(std::move(file)),
      m_index(std::move(index)),
      m_configuredBlockSize(blockSize)
{
    // Without a first record to probe, the drive stays in variable-block mode.
    DWORD probed = 0;
    CImageTapeDrive::ProbeBlockSize(probed).NotPropagated();
}

// Callers pass records of a kind other than Data; the default case is for bad records.
CStatus CImageTapeDrive::NotData(const TapeRecord& record) const
{
    switch (record.kind) {
    case TapeRecordKind::Mark:
        return CErrorGenMessage(QZ_SITE, qz::kCodeTapeMark);
    case TapeRecordKind::Damage: {
        CString offset;
        offset.Format(u"%I64u", record.offset);
        return CErrorGenMessage(QZ_SITE, qz::kCodeImageDamaged, m_path, offset,
                                CString(mfc::BytesToWide(DescribeTapeEnd(m_index.GetEnd())).c_str()));
    }
    default:
        return CErrorGenMessage(QZ_SITE, qz::kCodeMediumError);
    }
}

bool CImageTapeDrive::FindDamage(TapeRecord& damage) const
{
    const ULONGLONG count = m_index.GetRecordCount();
    // A damage record can only be the last one. The test of count keeps count - 1 from wrapping on
    // an empty index.
    return count > 0 && m_index.GetRecord(count - 1, damage) && damage.kind == TapeRecordKind::Damage;
}

CStatus CImageTapeDrive::GetDamage() const
{
    TapeRecord damage;
    return FindDamage(damage) ? NotData(damage) : CStatus();
}

CStatus CImageTapeDrive::PastTheEnd() const
{
    TapeRecord damage;
    if (FindDamage(damage))
        return NotData(damage);
    return CErrorGenMessage(QZ_SITE, qz::kCodeEndOfData);
}

CImageTapeDrive::Mode CImageTapeDrive::LoadMode() const
{
    const ULONGLONG packed = m_mode.load(std::memory_order_acquire);
    // The physical size is in the high 32 bits and the probed size in the low 32, so one load
    // gives a pair that belongs together.
    return Mode{static_cast<DWORD>(packed >> 32), static_cast<DWORD>(packed)};
}

void CImageTapeDrive::StoreMode(Mode mode)
{
    m_mode.store(static_cast<ULONGLONG>(mode.physical) << 32 | mode.blockSize, std::memory_order_release);
}

std::shared_ptr<const CTapePositions> CImageTapeDrive::Positions(const Mode& mode)
{
    const ULONGLONG units = mode.physical / 512;
    std::lock_guard<std::mutex> lock(m_positionsLock);
    // The table depends on the units alone, so it is made anew when they change. A caller's shared
    // pointer keeps an older table alive meanwhile.
    if (!m_positions || m_positions->GetUnitsPerMark() != units)
        m_positions = std::make_shared<const CTapePositions>(m_index, units);
    return m_positions;
}

CStatus CImageTapeDrive::ProbeBlockSize(DWORD& bytes)
{
    DWORD size = m_configuredBlockSize;
    if (size == 0) {
        TapeRecord first;
        if (!m_index.GetFirstBlock(first))
            return CErrorGenMessage(QZ_SITE, qz::kCodeEndOfData);
        if (first.kind != TapeRecordKind::Data)
            return NotData(first);
        size = first.length;
    }
    bytes = size;
    // A size of 10240 gives physical blocks of 10240; a size of 1000 gives physical 0, which is
    // variable-block mode. On the failures above the mode stays as it was.
    StoreMode(Mode{size % 512 == 0 ? size : 0, size});
    return CStatus();
}

void CImageTapeDrive::SetPhysicalBlockSize(DWORD bytes)
{
    const DWORD physical = bytes % 512 == 0 ? bytes : 0;
    ULONGLONG packed = m_mode.load(std::memory_order_acquire);
    // Swaps the high half alone and keeps the probed size. If another thread changed the mode in
    // between, packed is loaded afresh and the swap tried again.
    while (!m_mode.compare_exchange_weak(packed, static_cast<ULONGLONG>(physical) << 32 | (packed & 0xFFFFFFFFu),
                                         std::memory_order_acq_rel)) {
    }
}

ULONGLONG CImageTapeDrive::AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const
{
    // With blocks of 10240 there are 20 units, so position 47 goes down to 40 or up to 60. In
    // variable-block mode the unit is 1 and every position is a boundary.
    const ULONGLONG units = Units(LoadMode());
    const ULONGLONG rest = position % units;
    if (rest == 0)
        return position;
    const ULONGLONG down = position - rest;
    // Where rounding up would overflow, the lower boundary is the answer.
    if (!up || down > std::numeric_limits<ULONGLONG>::max() - units)
        return down;
    return down + units;
}

DWORD CImageTapeDrive::GetLogicalBlockSize() const
{
    const Mode mode = LoadMode();
    return mode.physical ? 512 : mode.blockSize;
}

CStatus CImageTapeDrive::Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered)
{
    delivered = 0;
    const Mode mode = LoadMode();
    CTransfer transfer(*this, sink, delivered);
    // The temporary pointer from Positions lasts until ReadBlocks returns, so the table stays
    // valid throughout the call.
    CStatus status = mode.physical ? ReadBlocks(mode, *Positions(mode), position, count, transfer)
                                   : ReadRecord(position, count, transfer);
    // What was gathered before a stop still reaches the sink.
    if (CStatus flushed = transfer.Flush(); flushed.IsFailure())
        status = flushed;
    if (status.IsFailure())
        m_windowLength = 0;
    return status;
}

// Blocks of P bytes and shorter records of whole 512-byte units, read on from the unit
// the position falls on. A record that ends inside a unit does not suit the reads: a
// tape read in 512-byte units cannot end there (such a tar archive was cut short).
CStatus CImageTapeDrive::ReadBlocks(const Mode& mode, const CTapePositions& positions, ULONGLONG position,
                                    ULONGLONG count, CTransfer& transfer)
{
    ULONGLONG record = 0;
    ULONGLONG unit = 0;
    std::size_t hint = 0;
    // A count of 0 succeeds at any position, even past the end.
    if (count > 0 && !positions.Locate(position, record, unit, hint))
        return PastTheEnd();
    // Just the first record can be entered partway. With blocks of 10240, position 25 is unit 5 of
    // the second record: skip is 2560, and a count of 10240 takes 7680 bytes there and 2560 from
    // the next.
    ULONGLONG skip = unit * 512;
    while (count > 0) {
        TapeRecord block;
        if (!m_index.GetRecord(record, block, hint))
            return PastTheEnd();
        if (block.kind != TapeRecordKind::Data)
            return NotData(block);
        if (block.length > mode.physical || block.length % 512 != 0)
            return CErrorGenMessage(QZ_SITE, qz::kCodeBadBlockLength);
        const ULONGLONG take = std::min<ULONGLONG>(count, block.length - skip);
        if (CStatus status = transfer.Add(block.offset + skip, take); status.IsFailure())
            return status;
        count -= take;
        skip = 0;
        ++record;
    }
    return CStatus();
}

// Variable-block mode: a read takes one whole record. A record shorter than the count
// ends the read early (it is what the tape holds there); one longer does not fit.
CStatus CImageTapeDrive::ReadRecord(ULONGLONG record, ULONGLONG count, CTransfer& transfer)
{
    if (count == 0)
        return CStatus();
    TapeRecord block;
    if (!m_index.GetRecord(record, block))
        return PastTheEnd();
    if (block.kind != TapeRecordKind::Data)
        return NotData(block);
    // Refused before anything is queued, so nothing is delivered. A record of 10240 bytes fails a
    // count of 4096, but satisfies one of 65536 with delivered at 10240.
    if (block.length > count)
        return CErrorGenMessage(QZ_SITE, qz::kCodeBadBlockLength);
    return transfer.Add(block.offset, block.length);
}

CStatus CImageTapeDrive::ReadMark(ULONGLONG position, bool& atMark)
{
    atMark = false;
    ULONGLONG index = 0;
    ULONGLONG unit = 0;
    std::size_t hint = 0;
    TapeRecord record;
    if (!Positions(LoadMode())->Locate(position, index, unit, hint) || !m_index.GetRecord(index, record, hint))
        return PastTheEnd();
    if (record.kind == TapeRecordKind::Bad || record.kind == TapeRecordKind::Damage)
        return NotData(record);
    // True at any unit of a mark, not just its first, since Locate names the record that holds the
    // position.
    atMark = record.kind == TapeRecordKind::Mark;
    return CStatus();
}

CStatus CImageTapeDrive::SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached)
{
    reached = position;
    if (marks == 0)
        return CStatus();
    const std::shared_ptr<const CTapePositions> positions = Positions(LoadMode());
    ULONGLONG from = 0;
    ULONGLONG unit = 0;
    std::size_t hint = 0;
    ULONGLONG mark = 0;
    const bool located = positions->Locate(position, from, unit, hint);
    // A mark that holds the starting position counts as the first one.
    if (!located || !m_index.FindMark(from, marks, mark)) {
        // Spacing stops where a damaged image breaks off (its last record).
        TapeRecord damage;
        if (FindDamage(damage)) {
            // A start past the damage is not moved back to it: reached then stays at the given
            // position.
            if (located)
                reached = positions->PositionOf(m_index.GetRecordCount() - 1);
            return NotData(damage);
        }
        reached = positions->PositionOf(m_index.GetRecordCount());
        return CErrorGenMessage(QZ_SITE, qz::kCodeEndOfData);
    }
    // Stops just past the last mark counted. After 100 records of 10240 bytes in blocks of that
    // size, the mark starts at 2000 and reached is 2020.
    reached = positions->PositionOf(mark + 1);
    return CStatus();
}

CStatus CImageTapeDrive::FindLastWrittenBlock(ULONGLONG& endBlock)
{
    // The end includes the first mark after the last data or bad record; further marks lie beyond
    // it. In a damaged image the damage record takes the place of that mark.
    endBlock = Positions(LoadMode())->PositionOf(m_index.GetLastWrittenMark() + 1);
    return CStatus();
}
