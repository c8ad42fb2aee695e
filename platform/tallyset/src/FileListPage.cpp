// CFileListPage, the pages behind it and the table that finds them.
#include <cstring>

#include "Record.h"
#include "Session.h"

namespace tallyset {

// The stored form of a page:
//
//   u32 count, then count u32 end offsets of the records in their plain form, then
//   each record with its name front-coded against the record before it:
//   type byte, u32 name units, u32 units shared with the previous name, the units
//   that follow them, the data block.
//
// Neighbouring names share most of their path, so this about halves what is written.
namespace {

constexpr std::size_t kStoredHead = 9;

std::size_t SharedUnits(const BYTE* a, std::size_t aUnits, const BYTE* b, std::size_t bUnits)
{
    const std::size_t limit = aUnits < bUnits ? aUnits : bUnits;
    std::size_t i = 0;
    while (i < limit && std::memcmp(a + 2 * i, b + 2 * i, 2) == 0)
        ++i;
    return i;
}

}  // namespace

void PageData::Serialise(ByteBuffer& out) const
{
    const DWORD n = Count();
    out.resize_down(0);
    BYTE* const start = out.grow(4 + 8 * static_cast<std::size_t>(n) + bytes.size());
    record::WriteU32(start, n);
    if (n)
        std::memcpy(start + 4, ends.data(), 4 * static_cast<std::size_t>(n));
    BYTE* p = start + 4 + 4 * static_cast<std::size_t>(n);
    const BYTE* previousName = nullptr;
    std::size_t previousUnits = 0;
    for (DWORD slot = 0; slot < n; ++slot) {
        const BYTE* plain = bytes.data() + Begin(slot);
        const std::size_t size = SizeOf(slot);
        const std::size_t units = record::ReadU32(plain + 1);
        const BYTE* name = plain + record::kHeadBytes;
        const std::size_t shared = SharedUnits(previousName, previousUnits, name, units);
        p[0] = plain[0];
        record::WriteU32(p + 1, static_cast<DWORD>(units));
        record::WriteU32(p + 5, static_cast<DWORD>(shared));
        const std::size_t rest = size - record::kHeadBytes - 2 * shared;  // other units and the data
        std::memcpy(p + kStoredHead, name + 2 * shared, rest);
        p += kStoredHead + rest;
        previousName = name;
        previousUnits = units;
    }
    out.resize_down(static_cast<std::size_t>(p - start));
}

bool PageData::Deserialise(const BYTE* blob, std::size_t size, Arena& arena)
{
    if (!blob || size < 4)
        return false;
    const std::size_t n = record::ReadU32(blob);
    if (n > kRecordsPerPage || size < 4 + 4 * n)
        return false;
    ends.resize(n);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = record::ReadU32(blob + 4 + 4 * i);
        if (end < previous + record::kHeadBytes || end > (1u << 31))
            return false;
        ends[i] = static_cast<std::uint32_t>(end);
        previous = end;
    }
    // Every stored record is checked before memory for the plain records is taken:
    // the ends alone may claim up to 2 GiB, whatever the page holds. A record is at
    // most its stored bytes and the units it shares with the record before it, so a
    // page that passes needs at most 256 times its own size.
    const BYTE* const first = blob + 4 + 4 * n;
    const std::size_t stored = size - 4 - 4 * n;
    std::size_t previousUnits = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t plainSize = ends[i] - (i ? ends[i - 1] : 0);
        if (stored - at < kStoredHead)
            return false;
        const std::size_t units = record::ReadU32(first + at + 1);
        const std::size_t shared = record::ReadU32(first + at + 5);
        if (units > (plainSize - record::kHeadBytes) / 2 || shared > units || shared > previousUnits)
            return false;
        const std::size_t rest = plainSize - record::kHeadBytes - 2 * shared;
        if (stored - at - kStoredHead < rest)
            return false;
        at += kStoredHead + rest;
        previousUnits = units;
    }
    if (at != stored)
        return false;

    auto* memory = static_cast<BYTE*>(arena.Allocate(previous));
    const BYTE* p = first;
    const BYTE* previousName = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        BYTE* plain = memory + (i ? ends[i - 1] : 0);
        const std::size_t plainSize = ends[i] - (i ? ends[i - 1] : 0);
        const std::size_t units = record::ReadU32(p + 1);
        const std::size_t shared = record::ReadU32(p + 5);
        const std::size_t rest = plainSize - record::kHeadBytes - 2 * shared;
        plain[0] = p[0];
        record::WriteU32(plain + 1, static_cast<DWORD>(units));
        if (shared)
            std::memcpy(plain + record::kHeadBytes, previousName, 2 * shared);
        std::memcpy(plain + record::kHeadBytes + 2 * shared, p + kStoredHead, rest);
        p += kStoredHead + rest;
        previousName = plain + record::kHeadBytes;
    }
    bytes.Adopt(memory, previous);
    return true;
}

void PageData::Replace(DWORD slot, const BYTE* record, std::size_t size)
{
    const std::size_t old = SizeOf(slot);
    bytes.replace(Begin(slot), old, record, size);
    for (DWORD i = slot; i < Count(); ++i)
        ends[i] = static_cast<std::uint32_t>(ends[i] + size - old);
}

PageTable::PageTable() : m_chunks(std::make_unique<std::atomic<Chunk*>[]>(kChunks)) {}

PageTable::~PageTable() = default;

PageData& PageTable::Add(CFileListInternal& list)
{
    const DWORD number = m_count.load(std::memory_order_relaxed);
    const DWORD c = number >> kChunkBits;
    if (c >= kChunks)
        throw DWORD(ERROR_DISK_FULL);
    Chunk* chunk = m_chunks[c].load(std::memory_order_relaxed);
    if (!chunk) {
        m_ownedChunks.push_back(std::make_unique<Chunk>());
        chunk = m_ownedChunks.back().get();
        m_chunks[c].store(chunk, std::memory_order_release);
    }
    auto page = std::make_unique<PageData>(list, number);
    PageData* raw = page.get();
    m_owned.push_back(std::move(page));  // on failure the page goes with its unique_ptr
    (*chunk)[number & kChunkMask].store(raw, std::memory_order_release);
    m_count.store(number + 1, std::memory_order_release);
    return *raw;
}

}  // namespace tallyset

using namespace tallyset;

namespace {

PageData* Lookup(CFileListInternal& list, DWORD number)
{
    Session* session = list.State().session.get();
    return session ? session->pages.Get(number) : nullptr;
}

// Held for a page that is not there, so that a caller's lock always has an object.
CCriticalSection g_noPageLock;

}  // namespace

CSyncObject& CFileListPage::DataLock()
{
    PageData* page = Lookup(m_list, m_number);
    return page ? static_cast<CSyncObject&>(page->lock) : g_noPageLock;
}

BYTE* CFileListPage::GetData(DWORD offset, bool)
{
    PageData* page = Lookup(m_list, m_number);
    return page && offset < page->Count() ? page->Record(offset) : nullptr;
}

std::size_t CFileListPage::GetDataSize(DWORD offset)
{
    PageData* page = Lookup(m_list, m_number);
    return page && offset < page->Count() ? page->SizeOf(offset) : 0;
}

void CFileListPage::Written()
{
    Session* session = m_list.State().session.get();
    PageData* page = session ? session->pages.Get(m_number) : nullptr;
    if (!page)
        return;
    page->generation.fetch_add(1, std::memory_order_acq_rel);
    session->MarkDirty(*page);
}

CFileListFile* CFileListPage::CreateObject(DWORD offset)
{
    Session* session = m_list.State().session.get();
    PageData* page = session ? session->pages.Get(m_number) : nullptr;
    if (!page)
        throw DWORD(ERROR_FILE_CORRUPT);
    return session->CreateObject(*page, offset).release();
}
