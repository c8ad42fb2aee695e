// The pages of an open list, kept in memory.
//
// A page holds up to kRecordsPerPage records back to back (about kPageBytes at most
// while it is being filled; the last page has that much room, and gives back what it
// did not use when the next page begins). Its data is read and changed under its DataLock. Pages
// are found by number without the list's lock: the table publishes them through
// atomic pointers and never moves or frees a page while the list is open.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Arena.h"
#include "ByteBuffer.h"
#include "tallyset/FileList.h"

namespace tallyset {

inline constexpr DWORD kRecordsPerPage = 256;
inline constexpr std::size_t kPageBytes = 64 * 1024;

struct PageData {
    PageData(CFileListInternal& list, DWORD number) : face(list, number) {}

    DWORD Count() const { return static_cast<DWORD>(ends.size()); }
    std::size_t Begin(DWORD slot) const { return slot ? ends[slot - 1] : 0; }
    std::size_t SizeOf(DWORD slot) const { return ends[slot] - Begin(slot); }
    BYTE* Record(DWORD slot) { return bytes.data() + Begin(slot); }

    // The page's form in the database: u32 count, count u32 end offsets, the records.
    void Serialise(ByteBuffer& out) const;
    // Reads that form, the records into memory of the arena; false when it is not
    // well formed.
    bool Deserialise(const BYTE* blob, std::size_t size, Arena& arena);
    // Replaces the record at a slot by one of another size.
    void Replace(DWORD slot, const BYTE* record, std::size_t size);

    CFileListPage face;            // what GetPage hands out
    CCriticalSection lock;         // DataLock
    ByteBuffer bytes;              // the records back to back
    std::vector<std::uint32_t> ends;  // end offset of each record
    std::atomic<std::uint64_t> generation{0};  // moves on with every change in place
    std::atomic<bool> dirty{false};            // changed since the last write to the store
    // False for a page of a list opened for reading whose records have not been read
    // from the store yet (Session::LoadedPage reads them).
    std::atomic<bool> loaded{true};
};

class PageTable {
public:
    PageTable();
    ~PageTable();
    PageTable(const PageTable&) = delete;
    PageTable& operator=(const PageTable&) = delete;

    // The page, or null; safe without the list's lock.
    PageData* Get(DWORD number) const
    {
        if (number >= m_count.load(std::memory_order_acquire))
            return nullptr;
        const Chunk* chunk = m_chunks[number >> kChunkBits].load(std::memory_order_acquire);
        return chunk ? (*chunk)[number & kChunkMask].load(std::memory_order_acquire) : nullptr;
    }
    DWORD Count() const { return m_count.load(std::memory_order_acquire); }
    // Adds the next page (the caller holds the list's lock). Throws std::bad_alloc, or
    // DWORD ERROR_DISK_FULL when the table is full.
    PageData& Add(CFileListInternal& list);

private:
    static constexpr DWORD kChunkBits = 12;
    static constexpr DWORD kChunkMask = (1u << kChunkBits) - 1;
    static constexpr DWORD kChunks = 1u << 12;
    using Chunk = std::array<std::atomic<PageData*>, 1u << kChunkBits>;

    std::unique_ptr<std::atomic<Chunk*>[]> m_chunks;
    std::vector<std::unique_ptr<Chunk>> m_ownedChunks;
    std::vector<std::unique_ptr<PageData>> m_owned;
    std::atomic<DWORD> m_count{0};
};

}  // namespace tallyset
