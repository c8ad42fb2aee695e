#include "Session.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "Record.h"
#include "mfc/Exceptions.h"

namespace tallyset {

namespace {

// The largest record an item may have; page offsets stay 32-bit.
constexpr std::size_t kMaxRecordBytes = 64u << 20;

// How an index orders: index 0 by mode 0, index 1 by mode 1 with collation.
int CompareIn(int index, const CFileListFile& a, const CFileListFile& b)
{
    return a.Compare(b, index, index);
}

}  // namespace

Session::Probe::Probe(Session& session, int index, const CFileListFile& item)
    : m_session(session), m_index(index), m_item(&item)
{
    const CFileListOrder* order = session.order;
    m_inPlace = order && order->itemKey(item, m_key);
}

Session::Probe::Probe(Session& session, int index, const CFileListSortKey& key, PageData& page, DWORD slot)
    : m_session(session), m_index(index), m_item(nullptr), m_page(&page), m_slot(slot), m_key(key), m_inPlace(true)
{
}

int Session::Probe::operator()(const NodeRef* node)
{
    if (m_inPlace) {
        PageData* page = m_session.pages.Get(node->page);
        if (!page)
            throw DWORD(ERROR_FILE_CORRUPT);
        CSingleLock data(&page->lock, true);
        CFileListSortKey stored;
        if (node->slot < page->Count() &&
            m_session.order->recordKey(page->Record(node->slot), page->SizeOf(node->slot), stored))
            return m_session.order->compare(m_key, stored, m_index, m_index);
    }
    if (!m_item) {
        m_rebuilt = m_session.CreateObject(*m_page, m_slot);
        m_item = m_rebuilt.get();
    }
    return CompareIn(m_index, *m_item, m_session.cache.Get(node->page, node->slot));
}

bool Session::StoredKey(PageData& page, DWORD slot, CFileListSortKey& key, unsigned& enters)
{
    if (!order || !order->recordIndexes)
        return false;
    CSingleLock data(&page.lock, true);
    if (slot >= page.Count() || !order->recordKey(page.Record(slot), page.SizeOf(slot), key))
        return false;
    enters = order->recordIndexes(page.Record(slot));
    return true;
}

Session::Session(CFileListInternal& owner, std::string where, CFileListAllocator rebuild, const CFileListOrder* ordering)
    : list(owner),
      path(std::move(where)),
      allocator(std::move(rebuild)),
      order(ordering),
      indexes{Index(*this, 0), Index(*this, 1)},
      names(indexes[1]),
      folders(ordering, indexes[1], arena),
      cache(*this)
{
}

Session::~Session()
{
    store.Close();
}

DWORD Session::Open(Store::Access access)
{
    std::lock_guard<std::mutex> guard(lock);
    readOnly = access == Store::Access::ReadOnly;
    DWORD error = store.Open(path, access);
    if (!error)
        error = store.ReadHeader(header.data(), header.size());
    if (!error) {
        try {
            error = store.ReadValues([this](const std::string& name, const std::string& value) { values[name] = value; });
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (!error && readOnly && OpenDeferred()) {
        open.store(true);
        return ERROR_SUCCESS;
    }
    if (!error)
        error = LoadPages();
    std::vector<std::uint32_t> order;
    if (!error) {
        try {
            error = store.ReadOrder(order);
        } catch (const std::bad_alloc&) {
            order.clear();  // the indexes are built without it
        }
    }
    if (!error)
        error = RebuildIndexes(order);
    if (error)
        store.Close();
    else
        open.store(true);
    return error;
}

bool Session::OpenDeferred()
{
    if (!order || !order->recordIndexes)
        return false;
    try {
        long long pageCount = 0;
        std::size_t entries = 0;
        if (store.ReadPageCount(pageCount) != ERROR_SUCCESS || store.ReadOrderSize(entries) != ERROR_SUCCESS ||
            pageCount < 0 || pageCount > 0xFFFFFFFFLL)
            return false;
        const auto pageTotal = static_cast<std::size_t>(pageCount);
        // The pages read here, by number, to be kept.
        std::map<std::size_t, std::unique_ptr<PageData>> read;
        const auto readPage = [&](std::size_t number) -> PageData* {
            auto& page = read[number];
            if (!page) {
                auto fresh = std::make_unique<PageData>(list, static_cast<DWORD>(number));
                if (store.ReadPage(static_cast<DWORD>(number), [&](const BYTE* body, std::size_t size) {
                        return fresh->Deserialise(body, size, pageArena) ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
                    }) != ERROR_SUCCESS)
                    return nullptr;
                page = std::move(fresh);
            }
            return page.get();
        };

        // The record counts of the pages. Pages fill up to kRecordsPerPage records (fewer
        // when their records are long), so the list holds at most that many records a
        // page before the last; a stored order of exactly that many distinct records
        // shows that every page before the last is full. Otherwise the head of each
        // page's row says.
        std::uint64_t full = 0;
        if (pageTotal) {
            const PageData* last = readPage(pageTotal - 1);
            if (!last)
                return false;
            full = std::uint64_t{kRecordsPerPage} * (pageTotal - 1) + last->Count();
        }
        std::vector<std::uint32_t> starts(pageTotal + 1, 0);
        if (entries == full && full <= 0xFFFFFFFFu) {
            for (std::size_t i = 0; i < pageTotal; ++i)
                starts[i] = static_cast<std::uint32_t>(kRecordsPerPage * i);
            starts[pageTotal] = static_cast<std::uint32_t>(full);
        } else {
            std::vector<std::uint32_t> counts;
            if (store.ReadPageCounts(counts) != ERROR_SUCCESS || counts.size() != pageTotal ||
                (pageTotal && counts.back() != read[pageTotal - 1]->Count()))
                return false;
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < counts.size(); ++i) {
                if (counts[i] > kRecordsPerPage)
                    return false;
                total += counts[i];
                if (total > 0xFFFFFFFFu)
                    return false;
                starts[i + 1] = static_cast<std::uint32_t>(total);
            }
        }
        const std::uint32_t records = starts.back();

        // A stored order of every record is searched as it is stored, a part at a time.
        // One of fewer is read whole: it must name each record once, and the last record
        // of the path index among them; an order written before later appends (a writer
        // that did not close) lacks it, since appended records go after every other.
        std::vector<std::uint32_t> stored;
        if (entries != records) {
            if (store.ReadOrder(stored) != ERROR_SUCCESS || stored.size() > records)
                return false;
            std::vector<bool> seen(records, false);
            std::uint32_t highest = 0;
            for (std::uint32_t record : stored) {
                if (record >= records || seen[record])
                    return false;
                seen[record] = true;
                highest = std::max(highest, record);
            }
            bool lastFound = false;
            for (std::size_t number = pageTotal; number-- > 0 && !lastFound;) {
                if (pageTotal - number > 4)
                    return false;  // a long run of records outside the path index: not worth it here
                PageData* page = readPage(number);
                if (!page || page->Count() != starts[number + 1] - starts[number])
                    return false;
                for (DWORD slot = page->Count(); slot-- > 0;) {
                    CFileListSortKey key;
                    if (!order->recordKey(page->Record(slot), page->SizeOf(slot), key))
                        return false;
                    if (order->recordIndexes(page->Record(slot)) & 2) {
                        if (stored.empty() || highest != starts[number] + slot)
                            return false;
                        lastFound = true;
                        break;
                    }
                }
            }
            if (!lastFound && !stored.empty())
                return false;
        }
        for (std::size_t number = 0; number < pageTotal; ++number)
            pages.Add(list).loaded.store(false, std::memory_order_release);
        // The pages read here are kept when they hold what the counts say.
        for (auto& [number, page] : read) {
            if (page->Count() != starts[number + 1] - starts[number])
                continue;
            PageData* kept = pages.Get(static_cast<DWORD>(number));
            kept->ends = std::move(page->ends);
            kept->bytes = std::move(page->bytes);
            kept->loaded.store(true, std::memory_order_release);
        }
        pageStarts = std::move(starts);
        count.store(records, std::memory_order_relaxed);
        if (entries == records) {
            pathOrderSize = entries;
            orderParts.resize((entries + kOrderPart - 1) / kOrderPart);
            // A search reads a few parts of the order, each at its place in a chain of
            // overflow pages: through a map of the file it follows the chain without
            // reading every page of it into SQLite's cache. Without one it still works.
            store.MapForReading(kOrderMapBytes);
        } else {
            pathOrder = std::move(stored);
            pathOrderSize = pathOrder.size();
            pathOrderWhole.store(true, std::memory_order_release);
            pathOrderSound = 1;
        }
        deferred.store(true);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (DWORD) {
        return false;
    }
}

PageData* Session::LoadedPage(DWORD number)
{
    PageData* page = pages.Get(number);
    if (!page || page->loaded.load(std::memory_order_acquire))
        return page;
    std::lock_guard<std::mutex> guard(pageLoad);
    if (page->loaded.load(std::memory_order_acquire))
        return page;
    DWORD error = ERROR_SUCCESS;
    try {
        error = store.ReadPage(number, [&](const BYTE* body, std::size_t size) -> DWORD {
            CSingleLock data(&page->lock, true);
            if (page->Deserialise(body, size, pageArena) && page->Count() == pageStarts[number + 1] - pageStarts[number])
                return ERROR_SUCCESS;
            page->ends.clear();
            return ERROR_FILE_CORRUPT;
        });
    } catch (const std::bad_alloc&) {
        CSingleLock data(&page->lock, true);
        page->ends.clear();
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error)
        throw DWORD(error);
    page->loaded.store(true, std::memory_order_release);
    return page;
}

void Session::EnsureIndexedLocked()
{
    if (indexFailure)
        throw DWORD(indexFailure);
    if (!deferred.load())
        return;
    for (DWORD number = 0; number < pages.Count(); ++number)
        LoadedPage(number);
    PathOrderReadLocked();  // an order that does not fit is left out
    // Built once: a failure midway leaves indexes that cannot be built again.
    if (const DWORD error = RebuildIndexes(pathOrder)) {
        indexFailure = error;
        throw DWORD(error);
    }
    deferred.store(false);
}

template <typename Each>
bool Session::EachStoredRecordLocked(Each&& each)
{
    bool holds = true;
    for (DWORD number = 0; holds && number < pages.Count(); ++number) {
        PageData* page = LoadedPage(number);
        CSingleLock data(&page->lock, true);
        for (DWORD slot = 0; holds && slot < page->Count(); ++slot) {
            CFileListSortKey key;
            holds = order->recordKey(page->Record(slot), page->SizeOf(slot), key) &&
                    each(number, slot, page->Record(slot), key);
        }
    }
    return holds;
}

bool Session::StoredOrderHoldsLocked()
{
    if (storedOrderHolds >= 0)
        return storedOrderHolds != 0;
    if (!PathOrderReadLocked()) {
        storedOrderHolds = 0;
        return false;
    }
    // The records stay where they are while the list is open: the keys of the one
    // before may point into its page.
    CFileListSortKey previous;
    bool holds = true;
    for (std::size_t position = 0; holds && position < pathOrder.size(); ++position) {
        const CFileListHashedOffset where = StoredAt(position);
        PageData* page = LoadedPage(where.page);
        CFileListSortKey key;
        if (!page)
            throw DWORD(ERROR_FILE_CORRUPT);
        CSingleLock data(&page->lock, true);
        holds = where.offset < page->Count() &&
                order->recordKey(page->Record(where.offset), page->SizeOf(where.offset), key) &&
                (order->recordIndexes(page->Record(where.offset)) & 2) &&
                (position == 0 || order->compare(previous, key, 1, 1) <= 0);
        previous = key;
    }
    // And it leaves out no item of the index.
    std::size_t inPath = 0;
    holds = holds && EachStoredRecordLocked([&](DWORD, DWORD, const BYTE* record, const CFileListSortKey&) {
                inPath += (order->recordIndexes(record) & 2) ? 1 : 0;
                return true;
            });
    holds = holds && inPath == pathOrder.size();
    storedOrderHolds = holds ? 1 : 0;
    return holds;
}

bool Session::StoredBlockOrderLocked()
{
    if (blockOrderHolds >= 0)
        return blockOrderHolds != 0;
    std::vector<std::uint32_t> records;
    CFileListSortKey previous;
    const bool holds =
        EachStoredRecordLocked([&](DWORD number, DWORD slot, const BYTE* record, const CFileListSortKey& key) {
            if (!(order->recordIndexes(record) & 1))
                return true;
            if (!records.empty() && order->compare(previous, key, 0, 0) > 0)
                return false;
            records.push_back(pageStarts[number] + slot);
            previous = key;
            return true;
        });
    if (holds)
        blockOrder = std::move(records);
    blockOrderHolds = holds ? 1 : 0;
    return holds;
}

CFileListHashedOffset Session::StoredAt(std::size_t position, int index)
{
    if (position >= StoredCount(index))
        throw DWORD(ERROR_INVALID_PARAMETER);
    const std::uint32_t record = index ? PathOrderAt(position) : blockOrder[position];
    const auto page = static_cast<DWORD>(std::upper_bound(pageStarts.begin(), pageStarts.end(), record) -
                                         pageStarts.begin() - 1);
    return {page, record - pageStarts[page]};
}

std::uint32_t Session::PathOrderAt(std::size_t position)
{
    if (position >= pathOrderSize)
        throw DWORD(ERROR_INVALID_PARAMETER);
    if (pathOrderWhole.load(std::memory_order_acquire))
        return pathOrder[position];
    std::lock_guard<std::mutex> guard(pageLoad);
    if (pathOrderWhole.load(std::memory_order_acquire))
        return pathOrder[position];
    std::unique_ptr<std::uint32_t[]>& part = orderParts[position / kOrderPart];
    if (!part) {
        const std::size_t first = position - position % kOrderPart;
        const std::size_t size = std::min(kOrderPart, pathOrderSize - first);
        std::unique_ptr<std::uint32_t[]> numbers(new (std::nothrow) std::uint32_t[size]);
        const DWORD error = numbers ? store.ReadOrderRange(first, size, numbers.get()) : ERROR_NOT_ENOUGH_MEMORY;
        if (error)
            throw DWORD(error);
        part = std::move(numbers);
    }
    return part[position % kOrderPart];
}

bool Session::PathOrderReadLocked()
{
    if (pathOrderSound >= 0)
        return pathOrderSound != 0;
    std::vector<std::uint32_t> whole;
    try {
        std::lock_guard<std::mutex> guard(pageLoad);
        store.EndOrderReads();
        if (const DWORD error = store.ReadOrder(whole))
            throw DWORD(error);
        store.MapForReading(0);
    } catch (const std::bad_alloc&) {
        throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Another size: the file is not the one opened.
    if (whole.size() != pathOrderSize)
        throw DWORD(ERROR_FILE_CORRUPT);
    bool sound = true;
    try {
        const std::uint32_t records = pageStarts.empty() ? 0 : pageStarts.back();
        std::vector<bool> seen(records, false);
        for (std::size_t i = 0; sound && i < whole.size(); ++i) {
            sound = whole[i] < records && !seen[whole[i]];
            if (sound)
                seen[whole[i]] = true;
        }
    } catch (const std::bad_alloc&) {
        throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
    }
    {
        std::lock_guard<std::mutex> guard(pageLoad);
        pathOrder = std::move(whole);
        std::vector<std::unique_ptr<std::uint32_t[]>>().swap(orderParts);
        pathOrderWhole.store(true, std::memory_order_release);
    }
    pathOrderSound = sound ? 1 : 0;
    return sound;
}

bool Session::StoredSearch(const CFileListFile& item, bool exact, const CString* name, std::size_t& at)
{
    CFileListSortKey key;
    if (!order || !order->itemKey(item, key) || pathOrderSound == 0)
        return false;
    // item.Compare(the item at a position), from the record in place; false when the
    // record is not one the order reads. named: whether it is named exactly *name.
    bool named = false;
    const auto compare = [&](std::size_t position, int& result) {
        const CFileListHashedOffset where = StoredAt(position);
        PageData* page = LoadedPage(where.page);
        if (!page)
            return false;
        CSingleLock data(&page->lock, true);
        CFileListSortKey stored;
        if (where.offset >= page->Count() ||
            !order->recordKey(page->Record(where.offset), page->SizeOf(where.offset), stored) ||
            !(order->recordIndexes(page->Record(where.offset)) & 2))
            return false;
        result = order->compare(key, stored, 1, 1);
        named = name && stored.units == static_cast<std::size_t>(name->GetLength()) &&
                std::memcmp(stored.name, name->GetString(), 2 * stored.units) == 0;
        return true;
    };
    const std::size_t size = pathOrderSize;
    std::size_t low = 0, high = size;
    int c = 0;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (!compare(middle, c))
            return false;
        if (c > 0)
            low = middle + 1;
        else
            high = middle;
    }
    // The answer stands between an item before the key and one that is not: an order
    // that is not the index's around it leaves the answer to the index.
    if ((low > 0 && (!compare(low - 1, c) || c <= 0)) || (low < size && (!compare(low, c) || c > 0)))
        return false;
    at = low;
    if (name) {
        // The items that compare equal to the key, up to the first of that name.
        for (; at < size; ++at) {
            if (!compare(at, c))
                return false;
            if (c != 0 || named)
                break;
        }
        if (at < size && (c != 0 || !named))
            at = size;
    } else if (exact) {
        // Past the lower bound an equal item can still follow items that sort before
        // the key where Compare is not transitive (any-keys); none follows one after.
        for (; at < size; ++at) {
            if (!compare(at, c))
                return false;
            if (c <= 0)
                break;
        }
        if (at < size && c < 0)
            at = size;
    }
    return true;
}

DWORD Session::LoadPages()
{
    try {
        long long expected = 0;
        return store.ReadPages([&](long long number, const BYTE* body, std::size_t size) -> DWORD {
            if (number != expected++)
                return ERROR_FILE_CORRUPT;
            PageData& page = pages.Add(list);
            if (!page.Deserialise(body, size, arena))
                return ERROR_FILE_CORRUPT;
            count.fetch_add(page.Count(), std::memory_order_relaxed);
            return ERROR_SUCCESS;
        });
    } catch (DWORD error) {
        return error;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Every stored item is placed again. The start-block index takes them in the order
// the records were written, which is the order they were appended in, so it comes
// back exactly as it was, equal items included. The path index takes them in the
// order stored when the list was last closed, when there is one that names each of
// its records once: each item then goes in after the last with one comparison. An
// order that is missing, stale (a writer that did not close) or does not fit falls
// back to the records' order, which gives the same index as the appends did. An
// item of a stored order that does not sort after the one before it is still put
// in its place by a search: the index is in order whatever the stored order says.
DWORD Session::RebuildIndexes(const std::vector<std::uint32_t>& order)
{
    try {
        const DWORD pageCount = pages.Count();
        const std::vector<std::uint32_t> pageStart = RecordStarts();
        const std::uint32_t records = pageStart[pageCount];

        enum : std::uint8_t { kNotInPath, kInPath, kPlaced };
        std::vector<std::uint8_t> state(records, kNotInPath);
        std::size_t inPath = 0;
        for (DWORD number = 0; number < pageCount; ++number) {
            PageData& page = *pages.Get(number);
            for (DWORD slot = 0; slot < page.Count(); ++slot) {
                // Records read in place are placed from their keys, without their items.
                CFileListSortKey key;
                unsigned enters = 0;
                if (StoredKey(page, slot, key, enters)) {
                    if (enters & 1) {
                        Index& index = indexes[0];
                        Probe compare(*this, 0, key, page, slot);
                        const Index::Place place = index.FindPlace([&](NodeRef* x) { return compare(x) < 0; });
                        index.Link(index.NewNode(number, slot), place);
                    }
                    if (enters & 2) {
                        state[pageStart[number] + slot] = kInPath;
                        ++inPath;
                    }
                    continue;
                }
                std::uint64_t generation = 0;
                std::unique_ptr<CFileListFile> item = CreateObject(page, slot, &generation);
                if (item->QueryInsert(0)) {
                    Index& index = indexes[0];
                    Probe compare(*this, 0, *item);
                    const Index::Place place = index.FindPlace([&](NodeRef* x) { return compare(x) < 0; });
                    index.Link(index.NewNode(number, slot), place);
                }
                if (item->QueryInsert(1)) {
                    state[pageStart[number] + slot] = kInPath;
                    ++inPath;
                }
                cache.Put(number, slot, generation, std::move(item));
            }
        }

        bool useOrder = order.size() == inPath;
        for (std::size_t i = 0; useOrder && i < order.size(); ++i) {
            if (order[i] >= records || state[order[i]] != kInPath)
                useOrder = false;
            else
                state[order[i]] = kPlaced;
        }
        std::u16string name;
        auto place = [&](std::uint32_t record) {
            const auto at = std::upper_bound(pageStart.begin(), pageStart.end(), record) - pageStart.begin() - 1;
            const auto number = static_cast<DWORD>(at);
            const DWORD slot = record - pageStart[number];
            PageData& page = *pages.Get(number);
            Index& index = indexes[1];
            CFileListSortKey key;
            unsigned enters = 0;
            if (StoredKey(page, slot, key, enters)) {
                Probe compare(*this, 1, key, page, slot);
                const Index::Place where = index.FindPlace([&](NodeRef* x) { return compare(x) < 0; });
                NodeRef* node = index.NewNode(number, slot);
                index.Link(node, where);
                name.resize(key.units);
                if (key.units)
                    std::memcpy(name.data(), key.name, 2 * key.units);
                names.Note(NameTable::Hash(name), node);
                return index.Last() == node;
            }
            // Held here, out of the cache, which the comparisons below may refill.
            std::uint64_t generation = page.generation.load(std::memory_order_acquire);
            std::unique_ptr<CFileListFile> item = cache.Take(number, slot, generation);
            if (!item)
                item = CreateObject(page, slot, &generation);
            Probe compare(*this, 1, *item);
            const Index::Place where = index.FindPlace([&](NodeRef* x) { return compare(x) < 0; });
            NodeRef* node = index.NewNode(number, slot);
            index.Link(node, where);
            names.Note(NameTable::Hash(item->GetFileName().view()), node);
            cache.Put(number, slot, generation, std::move(item));
            return index.Last() == node;
        };
        if (useOrder) {
            // An item that did not go in last shows that the order was not the index's.
            for (std::uint32_t record : order)
                if (!place(record))
                    useOrder = false;
        } else {
            for (std::uint32_t record = 0; record < records; ++record)
                if (state[record] != kNotInPath)
                    place(record);
        }
        orderStored = useOrder;
        return ERROR_SUCCESS;
    } catch (DWORD error) {
        return error ? error : ERROR_FILE_CORRUPT;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const CMemoryException&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::vector<std::uint32_t> Session::RecordStarts() const
{
    const DWORD pageCount = pages.Count();
    std::vector<std::uint32_t> pageStart(pageCount + 1, 0);
    for (DWORD number = 0; number < pageCount; ++number)
        pageStart[number + 1] = pageStart[number] + pages.Get(number)->Count();
    return pageStart;
}

std::vector<std::uint32_t> Session::PathOrder() const
{
    const std::vector<std::uint32_t> pageStart = RecordStarts();
    std::vector<std::uint32_t> order;
    order.reserve(indexes[1].Size());
    for (NodeRef* x = indexes[1].First(); x; x = Index::Next(x))
        order.push_back(pageStart[x->page] + x->slot);
    return order;
}

DWORD Session::Close(bool seal)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!open.exchange(false))
        return ERROR_SUCCESS;
    // The path index's order goes with the last write, so that the next opening
    // need not sort the items again.
    DWORD error = FlushLocked(!readOnly && !orderStored && indexes[1].Size() != 0);
    if (!error && seal)
        error = store.Seal();
    store.Close();
    return error;
}

std::unique_ptr<CFileListFile> Session::CreateObject(PageData& page, DWORD slot, std::uint64_t* generation)
{
    CSingleLock data(&page.lock, true);
    if (slot >= page.Count())
        throw DWORD(ERROR_FILE_CORRUPT);
    const BYTE* stored = page.Record(slot);
    const std::size_t size = page.SizeOf(slot);
    if (generation)
        *generation = page.generation.load(std::memory_order_acquire);
    std::unique_ptr<CFileListFile> item;
    try {
        item.reset(allocator ? allocator(stored[0]) : nullptr);
    } catch (const std::bad_alloc&) {
        throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const CMemoryException&) {
        throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!item || !item->Load(stored, size))
        throw DWORD(ERROR_FILE_CORRUPT);
    return item;
}

std::unique_ptr<CFileListFile> Session::Lend(PageData& page, DWORD slot, std::uint64_t& generation)
{
    {
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        if (guard.owns_lock()) {
            const std::uint64_t now = page.generation.load(std::memory_order_acquire);
            if (auto item = cache.Take(page.face.GetNumber(), slot, now)) {
                generation = now;
                return item;
            }
        }
    }
    return CreateObject(page, slot, &generation);
}

void Session::TakeBack(PageData& page, DWORD slot, std::uint64_t generation, std::unique_ptr<CFileListFile> item) noexcept
{
    try {
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        if (!guard.owns_lock() || !open.load())
            return;
        CSingleLock data(&page.lock, true);
        // Only an item that is still what its record holds.
        if (slot >= page.Count() || page.generation.load(std::memory_order_acquire) != generation)
            return;
        const std::size_t size = page.SizeOf(slot);
        BYTE stored[512];
        if (size > sizeof stored || record::SizeOf(*item) != size || !item->Save(stored) ||
            std::memcmp(stored, page.Record(slot), size) != 0)
            return;
        cache.Put(page.face.GetNumber(), slot, generation, std::move(item));
    } catch (...) {
        // The item is let go instead.
    }
}

DWORD Session::Restore(PageData& page, DWORD slot, CFileListFile& item)
{
    try {
        const std::size_t size = record::SizeOf(item);
        if (size > kMaxRecordBytes)
            return ERROR_INVALID_PARAMETER;
        std::vector<BYTE> stored(size);
        if (!item.Save(stored.data()))
            return ERROR_GEN_FAILURE;
        page.Replace(slot, stored.data(), size);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    page.generation.fetch_add(1, std::memory_order_acq_rel);
    MarkDirty(page);
    return ERROR_SUCCESS;
}

void Session::MarkDirty(PageData& page)
{
    if (page.dirty.exchange(true, std::memory_order_acq_rel))
        return;
    std::lock_guard<std::mutex> guard(dirtyLock);
    dirtyPages.push_back(page.face.GetNumber());
}

bool Session::FolderRecordKey(const NodeRef* node, CFileListSortKey& key)
{
    PageData* page = pages.Get(node->page);
    if (!page || !order)
        return false;
    CSingleLock data(&page->lock, true);
    if (node->slot >= page->Count() || !order->recordKey(page->Record(node->slot), page->SizeOf(node->slot), key))
        return false;
    folderName.assign(key.name, key.name + 2 * key.units);
    key.name = folderName.data();
    return true;
}

CFileListHashedOffset Session::StoreRecord(CFileListFile& item, std::size_t size)
{
    const DWORD pageCount = pages.Count();
    PageData* tail = pageCount ? pages.Get(pageCount - 1) : nullptr;
    if (!tail || tail->Count() >= kRecordsPerPage || (tail->Count() && tail->bytes.size() + size > kPageBytes)) {
        ByteBuffer room;
        if (tail) {
            // Full: its records move to the arena, and its buffer goes to the next page.
            CSingleLock data(&tail->lock, true);
            room = tail->bytes.PlaceIn(arena.Allocate(tail->bytes.size()));
        }
        tail = &pages.Add(list);
        tail->bytes = std::move(room);
    }

    CSingleLock data(&tail->lock, true);
    tail->ends.reserve(tail->Count() + 1);
    const std::size_t begin = tail->bytes.size();
    if (tail->bytes.capacity() < begin + size)
        tail->bytes.reserve(std::max(begin + size, kPageBytes));
    BYTE* stored = tail->bytes.grow(size);
    if (!item.Save(stored)) {
        tail->bytes.resize_down(begin);
        throw DWORD(ERROR_GEN_FAILURE);
    }
    const DWORD slot = tail->Count();
    tail->ends.push_back(static_cast<std::uint32_t>(begin + size));
    MarkDirty(*tail);
    return {tail->face.GetNumber(), slot};
}

DWORD Session::Append(CFileListFile& item)
{
    bool enter[2] = {false, false};
    try {
        for (int i = 0; i < 2; ++i)
            enter[i] = item.QueryInsert(i);
        for (int i = 0; i < 2; ++i)
            if (enter[i])
                item.PreInsert(list, i);
    } catch (DWORD error) {
        return error ? error : ERROR_GEN_FAILURE;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    NodeRef* nodes[2] = {nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!open.load())
            return ERROR_INVALID_HANDLE;
        if (readOnly)
            return ERROR_ACCESS_DENIED;
        // A batch is written between two appends, not while an item's PostInsert is
        // still adding the items that belong with it (its parent directories).
        if (!batchesHeld.load(std::memory_order_relaxed) && pending >= kBatchRecords &&
            (activeAppends.load() == 0 || pending >= 8 * kBatchRecords)) {
            if (const DWORD error = FlushLocked())
                return error;
        }
        try {
            const std::size_t size = record::SizeOf(item);
            if (size > kMaxRecordBytes)
                return ERROR_INVALID_PARAMETER;
            Index::Place places[2];
            bool noteFolder = false;
            for (int i = 0; i < 2; ++i) {
                if (!enter[i])
                    continue;
                Probe compare(*this, i, item);
                FolderIndex::Answer answer = FolderIndex::Answer::Off;
                if (i == 1)
                    answer = folders.Place(compare.Key(), places[i],
                                           [this](const NodeRef* x, CFileListSortKey& key) { return FolderRecordKey(x, key); });
                if (answer != FolderIndex::Answer::Placed)
                    places[i] = indexes[i].FindPlace([&](NodeRef* x) { return compare(x) < 0; });
                noteFolder = noteFolder || (i == 1 && answer != FolderIndex::Answer::Off);
                nodes[i] = indexes[i].NewNode(0, 0);
            }
            const CFileListHashedOffset at = StoreRecord(item, size);
            for (int i = 0; i < 2; ++i) {
                if (!nodes[i])
                    continue;
                nodes[i]->page = at.page;
                nodes[i]->slot = at.offset;
                indexes[i].Link(nodes[i], places[i]);
            }
            if (noteFolder)
                folders.Noted(nodes[1]);
            if (nodes[1]) {
                const std::uint64_t hash = NameTable::Hash(item.GetFileName().view());
                names.Note(hash, nodes[1]);
                if (hash == lastNamed.hash)
                    lastNamed.node = nullptr;  // it may now have an item before it
                orderStored = false;
            }
        } catch (DWORD error) {
            return error ? error : ERROR_GEN_FAILURE;
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        } catch (const CMemoryException&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        count.fetch_add(1, std::memory_order_relaxed);
        ++pending;
        activeAppends.fetch_add(1);
    }

    struct Active {
        std::atomic<int>& n;
        ~Active() { n.fetch_sub(1); }
    } active{activeAppends};
    for (int i = 0; i < 2; ++i)
        if (nodes[i])
            item.PostInsert(list, CFileListNodePointer(Share(nodes[i])), i);
    return ERROR_SUCCESS;
}

DWORD Session::Flush()
{
    std::lock_guard<std::mutex> guard(lock);
    return open.load() ? FlushLocked() : ERROR_INVALID_HANDLE;
}

DWORD Session::FlushLocked(bool withOrder)
{
    std::vector<DWORD> batch;
    {
        std::lock_guard<std::mutex> guard(dirtyLock);
        batch.swap(dirtyPages);
    }
    std::array<BYTE, CFileListInternal::kUserHeaderSize> headerCopy;
    bool writeHeader;
    std::vector<std::pair<std::string, std::string>> valueCopies;
    try {
        std::lock_guard<std::mutex> guard(headerData);
        writeHeader = headerDirty;
        if (writeHeader)
            headerCopy = header;
        for (const std::string& name : dirtyValues)
            valueCopies.emplace_back(name, values[name]);
        headerDirty = false;
        dirtyValues.clear();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::vector<std::uint32_t> order;
    if (withOrder) {
        try {
            order = PathOrder();
        } catch (const std::bad_alloc&) {
            withOrder = false;  // the next opening sorts the items instead
        }
    }
    if (batch.empty() && !writeHeader && valueCopies.empty() && !withOrder) {
        pending = 0;
        return ERROR_SUCCESS;
    }
    std::sort(batch.begin(), batch.end());

    DWORD error = store.Begin();
    try {
        for (std::size_t i = 0; !error && i < batch.size(); ++i) {
            PageData& page = *pages.Get(batch[i]);
            {
                CSingleLock data(&page.lock, true);
                page.dirty.store(false, std::memory_order_release);
                page.Serialise(blob);
            }
            error = store.PutPage(batch[i], blob.data(), blob.size());
        }
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!error && writeHeader)
        error = store.PutHeader(headerCopy.data(), headerCopy.size());
    for (std::size_t i = 0; !error && i < valueCopies.size(); ++i)
        error = store.PutValue(valueCopies[i].first, valueCopies[i].second);
    if (!error && withOrder) {
        try {
            error = store.PutOrder(order);
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (!error)
        error = store.Commit();
    else
        store.Rollback();
    if (blob.capacity() > 4 * kPageBytes)
        blob = ByteBuffer();

    if (error) {
        // Nothing of the batch is in the database: it stays pending.
        for (DWORD number : batch)
            MarkDirty(*pages.Get(number));
        std::lock_guard<std::mutex> guard(headerData);
        headerDirty = headerDirty || writeHeader;
        for (auto& [name, value] : valueCopies)
            if (std::find(dirtyValues.begin(), dirtyValues.end(), name) == dirtyValues.end())
                dirtyValues.push_back(name);
        return error;
    }
    pending = 0;
    if (withOrder)
        orderStored = true;
    return ERROR_SUCCESS;
}

NodeRef* Session::LowerBoundLocked(const CFileListFile& key, int index, int* atResult)
{
    Index& ix = indexes[index];
    Probe compare(*this, index, key);
    // Searches mostly come back to the same place (the directory of the files being
    // added): try the last answer first. It is the answer again when it does not
    // sort before the key and the node before it does.
    if (NodeRef* finger = ix.finger) {
        const int c = compare(finger);
        if (c <= 0) {
            NodeRef* prev = Index::Prev(finger);
            if (!prev || compare(prev) > 0) {
                if (atResult)
                    *atResult = c;
                return finger;
            }
        }
    }
    int last = 1;
    NodeRef* result = ix.LowerBound([&](NodeRef* x) {
        const int c = compare(x);
        if (c <= 0)
            last = c;
        return c > 0;
    });
    if (result) {
        ix.finger = result;
        if (atResult)
            *atResult = last;
    }
    return result;
}

bool Session::IsNamed(const NodeRef* node, std::u16string_view name)
{
    if (order) {
        PageData* page = pages.Get(node->page);
        if (!page)
            throw DWORD(ERROR_FILE_CORRUPT);
        CSingleLock data(&page->lock, true);
        CFileListSortKey key;
        if (node->slot < page->Count() && order->recordKey(page->Record(node->slot), page->SizeOf(node->slot), key))
            return key.units == name.size() && (key.units == 0 || std::memcmp(key.name, name.data(), 2 * key.units) == 0);
    }
    return cache.Get(node->page, node->slot).GetFileName().view() == name;
}

NodeRef* Session::FindNameLocked(std::u16string_view name, bool& known)
{
    known = true;
    const std::uint64_t hash = NameTable::Hash(name);
    // The parent-directory step asks for one folder's name again and again.
    if (lastNamed.node && lastNamed.hash == hash && IsNamed(lastNamed.node, name))
        return lastNamed.node;
    NodeRef* x = names.Find(hash);
    if (!x)
        return nullptr;
    if (!IsNamed(x, name)) {
        known = false;
        return nullptr;
    }
    // The items of one name stand together in index 1: back to the first of them.
    for (NodeRef* prev = Index::Prev(x); prev && IsNamed(prev, name); prev = Index::Prev(x))
        x = prev;
    lastNamed.hash = hash;
    lastNamed.node = x;
    return x;
}

NodeRef* Session::FindLocked(const CFileListFile& key, int index)
{
    int c = 1;
    NodeRef* x = LowerBoundLocked(key, index, &c);
    Probe compare(*this, index, key);
    // Past the lower bound an equal item can still follow items that sort before the
    // key where Compare is not transitive (any-keys); none follows one that sorts after.
    while (x) {
        if (c == 0)
            return x;
        if (c < 0)
            return nullptr;
        x = Index::Next(x);
        if (x)
            c = compare(x);
    }
    return nullptr;
}

}  // namespace tallyset
