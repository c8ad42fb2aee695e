/*
 * Reads the structure of an MXF file through a few byte operations (Read, Seek, Tell, Size) and
 * supplies an in-memory source of bytes. ReadPartition parses the pack at the current position
 * into a Partition that remembers where the pack ends; Partition::ReadMetadata later returns there
 * through the same file to load the header metadata. They share the file's one position:
 * ReadPartition and ReadObject start from it and put it back when they return null, while
 * ReadMetadata and FindFooterPartition may leave it moved.
 */
#include "mxflib/MXFFile.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mxflib {

namespace {

// A search for the footer reads at most this much at a time.
constexpr std::uint64_t kFooterSearchStep = 16384;
// At most this many fill items stand between a partition pack and its metadata.
constexpr int kMaxLeadingFills = 16;

std::string Decimal(std::uint64_t value)
{
    return std::to_string(value);
}

}  // namespace

// Partition

std::uint64_t Partition::ReadMetadata()
{
    m_error.clear();
    m_metadata = HeaderMetadata();
    const std::shared_ptr<const Dictionary> dictionary = m_file->GetDictionary();
    if (!dictionary) {
        m_error = "no MXF dictionary is loaded";
        return 0;
    }
    const std::uint64_t byteCount = m_pack.headerByteCount;
    if (byteCount == 0)
        return 0;
    const std::uint64_t size = m_file->Size();
    m_file->Seek(m_packEnd);
    for (int fills = 0;; ++fills) {
        const std::uint64_t start = m_file->Tell();
        KLVHeader header;
        if (!m_file->ReadKLVHeader(header)) {
            m_error = "no header metadata follows the partition pack";
            return 0;
        }
        // The first item that is not fill is where the declared byte count starts, so its header
        // is given back by seeking to its start.
        if (!IsFillKey(header.key)) {
            m_file->Seek(start);
            break;
        }
        // Sixteen fills are skipped; a seventeenth is an error, which bounds the loop on a file
        // made of fill.
        if (fills == kMaxLeadingFills) {
            m_error = "more than " + std::to_string(kMaxLeadingFills) + " fill items follow the partition pack";
            return 0;
        }
        const std::uint64_t valueStart = start + header.size;
        // Comparing against size - valueStart avoids a sum that could wrap: with size 1000 and
        // valueStart 900, a length of 101 fails and 100 passes.
        if (valueStart > size || header.length > size - valueStart) {
            m_error = "the fill after the partition pack runs past the end of the file";
            return 0;
        }
        m_file->Seek(valueStart + header.length);
    }
    const std::uint64_t start = m_file->Tell();
    // This limit comes before the allocation, because the count is taken from the file; it also
    // keeps the cast to size_t below lossless.
    if (byteCount > kMaxHeaderMetadataBytes) {
        m_error = "the header metadata claims " + Decimal(byteCount) + " bytes, more than the 64 MiB read";
        return 0;
    }
    if (start > size || byteCount > size - start) {
        m_error = "the header metadata claims " + Decimal(byteCount) + " bytes, but the file holds " +
                  Decimal(start > size ? 0 : size - start) + " after the partition pack";
        return 0;
    }
    const DataChunkPtr chunk = m_file->Read(static_cast<std::size_t>(byteCount));
    if (!chunk) {
        m_error = "out of memory for " + Decimal(byteCount) + " bytes of header metadata";
        return 0;
    }
    if (chunk->Size() < byteCount) {
        m_error = "the header metadata could not be read whole: " + Decimal(chunk->Size()) + " of " +
                  Decimal(byteCount) + " bytes";
        return 0;
    }
    if (!ParseHeaderMetadata(*dictionary, chunk->Data(), chunk->Size(), m_metadata, m_error)) {
        // A failed parse may have filled part of the result, so it is dropped.
        m_metadata = HeaderMetadata();
        return 0;
    }
    return byteCount;
}

// MXFFile

MXFFile::MXFFile() = default;
MXFFile::~MXFFile() = default;

bool MXFFile::Truncate(std::int64_t)
{
    return false;
}

// Null means only that memory ran out. A short read gives a chunk cut to the bytes that arrived,
// so callers compare its size with what they asked for.
DataChunkPtr MXFFile::Read(std::size_t count)
{
    DataChunkPtr chunk;
    try {
        chunk = std::make_shared<DataChunk>(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (count == 0)
        return chunk;
    const std::size_t got = Read(chunk->Data(), count);
    if (got < count)
        chunk->Resize(got);
    return chunk;
}

// The base class refuses writes. The failure value is the largest size_t, so a test for fewer
// bytes than requested does not catch it.
std::size_t MXFFile::Write(const DataChunk&)
{
    return static_cast<std::size_t>(-1);
}

std::size_t MXFFile::Write(const std::uint8_t*, std::size_t)
{
    return static_cast<std::size_t>(-1);
}

void MXFFile::Flush() {}

std::shared_ptr<const Dictionary> MXFFile::GetDictionary() const
{
    // The file's own dictionary goes before the library-wide one, and the result can still be
    // null. The qualifier is needed: a plain GetDictionary() would call this method again.
    return m_dictionary ? m_dictionary : mxflib::GetDictionary();
}

bool MXFFile::ReadKLVHeader(KLVHeader& header)
{
    const std::uint64_t position = Tell();
    std::uint8_t bytes[kMaxKLVHeader];
    const std::size_t got = Read(bytes, sizeof bytes);
    if (mxflib::ReadKLVHeader(bytes, got, header) != BERStatus::Ok) {
        Seek(position);
        return false;
    }
    // The read usually runs on into the value, so the position is set to the value's first byte.
    Seek(position + header.size);
    return true;
}

// Null with an empty m_error means no pack starts here; null with a text means one does but is
// unusable, or no dictionary is loaded.
PartitionPtr MXFFile::ReadPartition()
{
    m_error.clear();
    const std::shared_ptr<const Dictionary> dictionary = GetDictionary();
    if (!dictionary) {
        m_error = "no MXF dictionary is loaded";
        return nullptr;
    }
    const std::uint64_t position = Tell();
    std::uint8_t bytes[kMaxKLVHeader];
    const std::size_t got = Read(bytes, sizeof bytes);
    if (got < 16 || !IsPartitionPackKey(*dictionary, UL(bytes))) {
        Seek(position);
        return nullptr;  // no partition pack here: not an error
    }
    KLVHeader header;
    const BERStatus status = mxflib::ReadKLVHeader(bytes, got, header);
    if (status != BERStatus::Ok) {
        m_error = status == BERStatus::Truncated ? "the partition pack's header is cut short"
                                                 : "the partition pack has no valid BER length";
        Seek(position);
        return nullptr;
    }
    // The test for less than 88 must come first, since the unsigned subtraction would wrap. A
    // length of 120 passes (88 + 16 * 2); 100 leaves 12 over and fails.
    if (header.length < 88 || (header.length - 88) % 16 != 0 || header.length > kMaxPartitionPackBytes) {
        m_error = "a partition pack of " + Decimal(header.length) + " bytes is not 88 + 16 n bytes of at most 64 KiB";
        Seek(position);
        return nullptr;
    }
    std::vector<std::uint8_t> value(static_cast<std::size_t>(header.length));
    Seek(position + header.size);
    if (Read(value.data(), value.size()) < value.size()) {
        m_error = "the partition pack is cut short";
        Seek(position);
        return nullptr;
    }
    PartitionPack pack;
    if (!ParsePartitionPack(*dictionary, header.key, value.data(), value.size(), pack, m_error)) {
        Seek(position);
        return nullptr;
    }
    return std::make_shared<Partition>(*this, std::move(pack), position + header.size + header.length);
}

// Returns the offset of the last footer key within the final maxScan bytes, or 0 for none.
std::uint64_t MXFFile::FindFooterPartition(std::uint64_t maxScan)
{
    const std::shared_ptr<const Dictionary> dictionary = GetDictionary();
    const std::uint64_t size = Size();
    if (maxScan <= 19 || !dictionary || size < 16)
        return 0;
    const std::uint64_t lowest = size > maxScan ? size - maxScan : 0;
    std::vector<std::uint8_t> window;
    // Windows from the end backwards; each reads 15 bytes past its end so that a key
    // across the boundary is seen whole.
    for (std::uint64_t high = size; high > lowest;) {
        // The step shrinks so that low never passes lowest. For a 40000-byte file searched whole,
        // the windows start at 23616, 7232 and 0.
        const std::uint64_t low = high - std::min(kFooterSearchStep, high - lowest);
        const std::uint64_t end = std::min(size, high + 15);
        window.resize(static_cast<std::size_t>(end - low));
        Seek(low);
        const std::size_t got = Read(window.data(), window.size());
        // The condition compares before it decrements, so p runs from the upper bound less one
        // down to low inclusive without wrapping at 0.
        for (std::uint64_t p = std::min(high, low + got); p-- > low;) {
            const std::size_t at = static_cast<std::size_t>(p - low);
            // A key needs all 16 bytes read; the first-byte test skips most offsets cheaply.
            if (at + 16 > got || window[at] != 0x06)
                continue;
            const UL key(window.data() + at);
            if (key.IsSMPTE() && IsFooterKey(*dictionary, key))
                return p;
        }
        if (got < window.size())
            return 0;  // the file could not be read there
        high = low;
    }
    return 0;
}

// Only the key and its name go into the object; the value is skipped unread, so repeated calls
// walk from item to item.
MDObjectPtr MXFFile::ReadObject()
{
    const std::uint64_t position = Tell();
    KLVHeader header;
    if (!ReadKLVHeader(header))
        return nullptr;
    const std::uint64_t size = Size();
    const std::uint64_t valueStart = position + header.size;
    if (valueStart > size || header.length > size - valueStart) {
        Seek(position);
        return nullptr;
    }
    const std::shared_ptr<const Dictionary> dictionary = GetDictionary();
    auto object = std::make_shared<MDObject>(dictionary ? dictionary->NameOf(header.key) : UnknownName(header.key),
                                             header.key);
    Seek(valueStart + header.length);
    return object;
}

// MemoryFile

std::size_t MemoryFile::Read(std::uint8_t* buffer, std::size_t count)
{
    // The position may lie past the end, where the subtraction below would wrap. Otherwise a read
    // is cut to what is left: 5 bytes asked at position 8 of 10 give 2.
    if (m_position >= m_data.size())
        return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_data.size() - m_position));
    std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    return n;
}

}  // namespace mxflib
