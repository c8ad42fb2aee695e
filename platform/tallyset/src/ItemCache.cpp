/*
 * Hands out items for the indexes' comparisons, rebuilding one through the session only when its
 * place holds another record or an item from a different page generation.
 */
#include "ItemCache.h"

#include "Session.h"

namespace tallyset {

ItemCache::ItemCache(Session& session) : m_session(session), m_entries(kEntries) {}

// The reference lasts only until a later Get, Put or Take replaces or empties the same place.
const CFileListFile& ItemCache::Get(DWORD page, DWORD slot)
{
    Entry& entry = Place(page, slot);
    PageData* data = m_session.pages.Get(page);
    if (!data)
        throw DWORD(ERROR_FILE_CORRUPT);
    if (entry.item && entry.page == page && entry.slot == slot &&
        entry.generation == data->generation.load(std::memory_order_acquire))
        return *entry.item;
    // The item about to be let go is cold by now: fetch it while the new one is built.
    if (entry.item)
        __builtin_prefetch(entry.item.get());
    std::uint64_t generation = 0;
    std::unique_ptr<CFileListFile> item = m_session.CreateObject(*data, slot, &generation);
    // Put picks the same place, so entry now holds the new item; a throw from CreateObject leaves
    // the earlier one there.
    Put(page, slot, generation, std::move(item));
    return *entry.item;
}

void ItemCache::Put(DWORD page, DWORD slot, std::uint64_t generation, std::unique_ptr<CFileListFile> item)
{
    Entry& entry = Place(page, slot);
    entry.page = page;
    entry.slot = slot;
    entry.generation = generation;
    entry.item = std::move(item);
}

std::unique_ptr<CFileListFile> ItemCache::Take(DWORD page, DWORD slot, std::uint64_t generation)
{
    Entry& entry = Place(page, slot);
    if (!entry.item || entry.page != page || entry.slot != slot || entry.generation != generation)
        return nullptr;
    // The move leaves the entry's item null, so the next Get rebuilds it.
    return std::move(entry.item);
}

}  // namespace tallyset
