/*
 * Says where the bytes of a read go and hands them out in order. A buffer has either a list of
 * memory regions or a single destination, a fragment file or a stream; the append methods refuse
 * to mix them. After the appends, BeginRead sets the starting point and repeated Deliver calls
 * carry on from where the last one stopped. Memory that the buffer allocated itself, and its
 * reference to a fragment file, last until Clear or destruction.
 */
#include "qzservice/BlockBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

static const char kSourceUnit[] = "BlockBuffer";

CBlockBuffer::CBlockBuffer(CSystem*, DWORD recordLength, DWORD mediumBlockLength, DWORD transferLength, void*)
    : m_recordLength(recordLength), m_mediumBlockLength(mediumBlockLength), m_transferLength(transferLength)
{
}

CBlockBuffer::~CBlockBuffer()
{
    Clear();
}

// Rounds up to whole records: with a record length of 512, 1000 gives 1024, while 0 and 1024 stay
// as they are. Lengths of 0 and 1 need no rounding, and the early return also avoids a division by
// zero.
ULONGLONG CBlockBuffer::RoundToRecords(ULONGLONG bytes) const
{
    if (m_recordLength <= 1)
        return bytes;
    return (bytes + m_recordLength - 1) / m_recordLength * m_recordLength;
}

void CBlockBuffer::ResetProgress()
{
    m_region = 0;
    m_regionOffset = 0;
    m_fileOffset = 0;
}

// The last region takes its own bytes, each earlier one its rounded span. With 512-byte records,
// regions of 1000 and 300 bytes take 1024 and 300. Appending a region thus changes what the one
// before it takes.
ULONGLONG CBlockBuffer::TakenBytes(std::size_t index) const
{
    return index + 1 < m_regions.size() ? m_regions[index].span : m_regions[index].bytes;
}

// Before a region is added, the current last one must have room for its rounded span. A region of
// 1000 bytes with capacity 1000 and 512-byte records is accepted as the last one, but the next
// append fails with ERROR_INSUFFICIENT_BUFFER because 1024 would be needed.
CStatus CBlockBuffer::AddRegion(BYTE* memory, DWORD bytes, ULONGLONG capacity, bool owned)
{
    if (m_target || m_stream)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);  // a destination takes every byte
    if (capacity < bytes)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    // The region before this one now takes its whole records.
    if (!m_regions.empty() && m_regions.back().capacity < m_regions.back().span)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INSUFFICIENT_BUFFER);
    Region region;
    region.memory = memory;
    region.bytes = bytes;
    region.owned = owned;
    region.span = RoundToRecords(bytes);
    region.capacity = capacity;
    m_regions.push_back(region);
    // Every append starts delivery again from the first region, so all regions belong before the
    // read.
    ResetProgress();
    return CStatus();
}

CStatus CBlockBuffer::Append(void* memory, DWORD bytes, CMedium*, ULONGLONG capacity)
{
    // A null address passes only with zero capacity, and then the region must have zero bytes too.
    if (!memory && capacity > 0)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    return AddRegion(static_cast<BYTE*>(memory), bytes, capacity, false);
}

// The capacity is just the byte count, so another region can follow this one only if the count is
// a whole number of records.
CStatus CBlockBuffer::Append(void* memory, DWORD bytes, CMedium* medium)
{
    return Append(memory, bytes, medium, bytes);
}

CStatus CBlockBuffer::AppendMemory(DWORD bytes, CMedium*)
{
    // Whole records, so that a read of whole records fits; at least one byte so that
    // even an empty region has an address.
    const ULONGLONG size = std::max<ULONGLONG>(RoundToRecords(bytes), 1);
    if (size > static_cast<ULONGLONG>(static_cast<std::size_t>(-1)))
        return CErrorGenMemory(QZ_SITE, size);
    // The trailing parentheses zero the memory, so bytes that no read fills are 0. Until the move
    // into m_owned the local pointer owns it, and a refused region frees it on return.
    std::unique_ptr<BYTE[]> memory(new (std::nothrow) BYTE[static_cast<std::size_t>(size)]());
    if (!memory)
        return CErrorGenMemory(QZ_SITE, size);
    CStatus status = AddRegion(memory.get(), bytes, size, true);
    if (status.IsFailure())
        return status;
    m_data = memory.get();
    m_dataLength = bytes;
    m_owned.push_back(std::move(memory));
    return CStatus();
}

CStatus CBlockBuffer::Append(CFragmentFile* target, CMedium*, bool)
{
    if (!target || m_target || m_stream || !m_regions.empty())
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    // This reference is given back in Clear. A stream, by contrast, is kept as a bare pointer and
    // must outlive its use here.
    target->AddRef();
    m_target = target;
    ResetProgress();
    return CStatus();
}

CStatus CBlockBuffer::Append(CStream* stream)
{
    if (!stream || m_target || m_stream || !m_regions.empty())
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    m_stream = stream;
    ResetProgress();
    return CStatus();
}

// The latest memory from AppendMemory wins, even over a caller's region appended after it. The
// pointer stays valid until Clear.
CStatus CBlockBuffer::GetData(BYTE*& data, DWORD& length)
{
    if (m_data) {
        data = m_data;
        length = m_dataLength;
        return CStatus();
    }
    // No owned memory: the caller's last region is the data.
    for (auto it = m_regions.rbegin(); it != m_regions.rend(); ++it) {
        if (it->memory) {
            data = it->memory;
            length = it->bytes;
            return CStatus();
        }
    }
    data = nullptr;
    length = 0;
    return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
}

void CBlockBuffer::ReleaseData()
{
    // The memory stays with the buffer until Clear.
}

// Finds the region that holds an offset counted over all regions. With 1024 and 300 bytes taken,
// offset 1100 lies 76 bytes into the second region, which leaves 224. The answer never crosses
// into the next region, so length may be less than asked and the caller has to go on from there.
CStatus CBlockBuffer::GetData(DWORD, ULONGLONG offset, bool, DWORD maxLength, BYTE*& data, DWORD& length)
{
    data = nullptr;
    length = 0;
    if (m_target || m_stream)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    ULONGLONG start = 0;
    for (std::size_t i = 0; i < m_regions.size(); ++i) {
        const ULONGLONG taken = TakenBytes(i);
        if (offset < start + taken) {
            const ULONGLONG within = offset - start;
            data = m_regions[i].memory + within;
            length = static_cast<DWORD>(std::min<ULONGLONG>(taken - within, maxLength));
            return CStatus();
        }
        start += taken;
    }
    return CErrorNumber::OsError(QZ_SITE, ERROR_HANDLE_EOF);
}

CStatus CBlockBuffer::ReleaseData(ULONGLONG offset, DWORD length)
{
    ULONGLONG total = 0;
    GetByteCount(total).NotPropagated();
    // The offset is tested first, so the subtraction cannot wrap; adding offset and length instead
    // could overflow.
    if (offset > total || length > total - offset)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    // The memory stays with the buffer until Clear.
    return CStatus();
}

void CBlockBuffer::Clear()
{
    m_regions.clear();
    m_owned.clear();
    m_data = nullptr;
    m_dataLength = 0;
    m_stream = nullptr;
    if (m_target) {
        CFragmentFile* target = m_target;
        // The member is emptied before Release, which may destroy the file, so the buffer never
        // points at a file it has let go.
        m_target = nullptr;
        target->Release();
    }
    ResetProgress();
}

CStatus CBlockBuffer::GetByteCount(ULONGLONG& bytes) const
{
    bytes = 0;
    for (std::size_t i = 0; i < m_regions.size(); ++i)
        bytes += TakenBytes(i);
    return CStatus();
}

CFragmentFile* CBlockBuffer::GetFragmentFile() const
{
    return m_target;
}

CStream* CBlockBuffer::GetStream() const
{
    return m_stream;
}

bool CBlockBuffer::HasDestination() const
{
    return m_target || m_stream;
}

// With a wanted end of 1000 and an offset of 400 the answer is 600. It is 0 at or past the end,
// and also when the buffer has only memory regions.
ULONGLONG CBlockBuffer::DestinationWants(ULONGLONG fileOffset) const
{
    ULONGLONG end = 0;
    if (m_target)
        end = m_target->GetExpectedSize();
    else if (m_stream)
        end = m_stream->GetWantedEnd();
    return end > fileOffset ? end - fileOffset : 0;
}

void CBlockBuffer::BeginRead(ULONGLONG fileOffset)
{
    // Must come before the assignment, because it also sets the file offset to 0.
    ResetProgress();
    m_fileOffset = fileOffset;
}

CStatus CBlockBuffer::Deliver(const BYTE* data, std::size_t count)
{
    if (count == 0)
        return CStatus();
    if (m_target || m_stream) {
        CStatus status = m_target ? m_target->WriteAt(m_fileOffset, data, count)
                                  : m_stream->WriteAt(m_fileOffset, data, count);
        // Moves on even when the write failed, so that a later piece would still go to its own
        // place.
        m_fileOffset += count;
        return status;
    }
    // Memory: region by region. Every region but the last takes its whole records, so
    // the next one starts on a record; the last takes its own bytes only.
    while (count > 0 && m_region < m_regions.size()) {
        const Region& region = m_regions[m_region];
        const ULONGLONG length = TakenBytes(m_region);
        if (m_regionOffset >= length) {
            ++m_region;
            m_regionOffset = 0;
            continue;
        }
        const auto piece = static_cast<std::size_t>(std::min<ULONGLONG>(length - m_regionOffset, count));
        std::memcpy(region.memory + m_regionOffset, data, piece);
        m_regionOffset += piece;
        data += piece;
        count -= piece;
    }
    // What lies beyond the last region is dropped.
    return CStatus();
}
