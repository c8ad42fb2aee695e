// Items rebuilt from their records for the indexes' comparisons, kept for reuse.
//
// A direct-mapped table: each record has one place, and a record rebuilt into an
// occupied place pushes the earlier item out. An entry remembers the generation of
// its page and is rebuilt when the page has changed since (Written). Used under the
// list's lock only. An item may be lent to a pointer (Take) and come back after.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tallyset/FileList.h"

namespace tallyset {

struct Session;

class ItemCache {
public:
    explicit ItemCache(Session& session);

    // The item stored at (page, slot). Throws a Windows error number (DWORD) when the
    // record cannot be rebuilt.
    const CFileListFile& Get(DWORD page, DWORD slot);
    // Keeps an item just rebuilt from the record at (page, slot).
    void Put(DWORD page, DWORD slot, std::uint64_t generation, std::unique_ptr<CFileListFile> item);
    // Hands out the item of (page, slot) when it is here and its page is still at that
    // generation; the cache no longer holds it. Null otherwise.
    std::unique_ptr<CFileListFile> Take(DWORD page, DWORD slot, std::uint64_t generation);

private:
    struct Entry {
        DWORD page = 0;
        DWORD slot = 0;
        std::uint64_t generation = 0;
        std::unique_ptr<CFileListFile> item;
    };
    // Enough for the upper levels of both indexes and the subtrees being filled: a
    // search that finds its path's items rebuilt compares without the allocator.
    static constexpr std::size_t kEntries = 1u << 14;

    Entry& Place(DWORD page, DWORD slot)
    {
        const std::uint32_t key = (page * 0x9E3779B1u) ^ (slot * 0x85EBCA6Bu);
        return m_entries[(key ^ (key >> 15)) & (kEntries - 1)];
    }

    Session& m_session;
    std::vector<Entry> m_entries;
};

}  // namespace tallyset
