// CFileListPage, the pages behind it and the table that finds them.
#include <cstring>

#include "Record.h"
#include "Session.h"

namespace tallyset {

void PageData::Serialise(std::vector<BYTE>& out) const
{
    const DWORD n = Count();
    out.resize(4 + 4 * static_cast<std::size_t>(n) + bytes.size());
    BYTE* p = out.data();
    record::WriteU32(p, n);
    if (n)
        std::memcpy(p + 4, ends.data(), 4 * static_cast<std::size_t>(n));
    if (!bytes.empty())
        std::memcpy(p + 4 + 4 * static_cast<std::size_t>(n), bytes.data(), bytes.size());
}

bool PageData::Deserialise(const BYTE* blob, std::size_t size)
{
    if (!blob || size < 4)
        return false;
    const std::size_t n = record::ReadU32(blob);
    if (n > kRecordsPerPage || size < 4 + 4 * n)
        return false;
    const std::size_t body = size - 4 - 4 * n;
    ends.resize(n);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = record::ReadU32(blob + 4 + 4 * i);
        if (end < previous + record::kHeadBytes || end > body)
            return false;
        ends[i] = static_cast<std::uint32_t>(end);
        previous = end;
    }
    if (previous != body)
        return false;
    bytes.assign(blob + 4 + 4 * n, blob + size);
    return true;
}

void PageData::Replace(DWORD slot, const BYTE* record, std::size_t size)
{
    const std::size_t begin = Begin(slot);
    const std::size_t old = SizeOf(slot);
    if (size > old)
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(begin + old), size - old, BYTE(0));
    else if (size < old)
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(begin + size),
                    bytes.begin() + static_cast<std::ptrdiff_t>(begin + old));
    std::memcpy(bytes.data() + begin, record, size);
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
    m_owned.reserve(m_owned.size() + 1);
    auto page = std::make_unique<PageData>(list, number);
    PageData* raw = page.get();
    m_owned.push_back(std::move(page));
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
