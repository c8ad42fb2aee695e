// An open list: its database, its pages, its two indexes and its user header.
//
// Locks, always taken in this order:
//   pointer     an item pointer's representation, while it resolves its item
//   lock        the structure: indexes, the page table's growth, the item cache,
//               the batch and the database
//   DataLock    one page's records (CFileListPage::DataLock)
//   headerData  the in-memory user header
//   dirtyLock   the list of pages to write
// Item code (Compare, Load, the allocator) runs under lock and DataLock; PreInsert
// and PostInsert run under none, so they may append. Lending items to pointers and
// taking them back only tries lock, so a caller that holds a DataLock while it uses
// a pointer cannot deadlock with an append.
//
// A session lives as long as the list stays open, and after that as long as an
// iterator, node pointer or item pointer still refers to it.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Arena.h"
#include "FileListIndex.h"
#include "FileListStore.h"
#include "FolderIndex.h"
#include "ItemCache.h"
#include "NameTable.h"
#include "PageTable.h"
#include "tallyset/FileList.h"

namespace tallyset {

// Records written to the database in one transaction, at most (a batch ends sooner
// on Commit, EndQuery and Close).
inline constexpr DWORD kBatchRecords = 8192;

struct Session : std::enable_shared_from_this<Session> {
    Session(CFileListInternal& list, std::string path, CFileListAllocator allocator, const CFileListOrder* order);
    ~Session();

    // Opens the database and rebuilds pages and indexes from it.
    DWORD Open(Store::Access access);
    // Writes what is pending and closes the database; sealed, it is left without a
    // log beside it (see Store::Seal).
    DWORD Close(bool seal = false);

    DWORD Append(CFileListFile& item);
    // Writes every changed page and the header in one transaction (lock held); with
    // withOrder, the order of the path index too.
    DWORD FlushLocked(bool withOrder = false);
    DWORD Flush();

    // Searches of an index with a key (lock held); null is the end. The key's own
    // Compare decides (key.Compare(stored)). atResult receives the comparison with
    // the node answered.
    NodeRef* LowerBoundLocked(const CFileListFile& key, int index, int* atResult = nullptr);
    NodeRef* FindLocked(const CFileListFile& key, int index);
    // The first item of index 1 named exactly so (lock held), or null. known is false
    // when the name table cannot tell (a hash shared by two names): search the tree.
    NodeRef* FindNameLocked(std::u16string_view name, bool& known);
    // True when the item stored at the node is named exactly so (lock held).
    bool IsNamed(const NodeRef* node, std::u16string_view name);

    // A new item rebuilt from the record at (page, slot); the caller owns it. Takes
    // the page's DataLock. Throws ERROR_FILE_CORRUPT (as a DWORD) when the record is
    // missing or cannot be rebuilt, ERROR_NOT_ENOUGH_MEMORY when memory runs out.
    std::unique_ptr<CFileListFile> CreateObject(PageData& page, DWORD slot, std::uint64_t* generation = nullptr);
    // An item of the record at (page, slot) for a pointer, which owns it: the one the
    // comparisons rebuilt when it is current (lent), else a new one.
    std::unique_ptr<CFileListFile> Lend(PageData& page, DWORD slot, std::uint64_t& generation);
    // Takes back an item of a pointer that let it go unchanged, for the comparisons
    // and the next pointer. Never waits for the list's lock: a caller may hold a
    // page's DataLock.
    void TakeBack(PageData& page, DWORD slot, std::uint64_t generation, std::unique_ptr<CFileListFile> item) noexcept;
    // Replaces the record at a slot by the item's stored form (DataLock held).
    DWORD Restore(PageData& page, DWORD slot, CFileListFile& item);
    // Marks a page to be written with the next batch.
    void MarkDirty(PageData& page);

    // A list opened for reading with a stored path order that holds every item of
    // index 1 starts deferred: its pages are read from the store when first needed
    // (LoadedPage) and its indexes are built only for what needs them
    // (EnsureIndexedLocked). Searches of index 1 meanwhile halve the stored order.
    std::atomic<bool> deferred{false};
    // The page with its records read (throws a Windows error number), or null when
    // there is no such page.
    PageData* LoadedPage(DWORD number);
    // Builds what a deferred opening left out: every page and both indexes (lock
    // held). Throws a Windows error number.
    void EnsureIndexedLocked();
    // A search of index 1 in the stored path order (lock held): the position of the
    // first item that does not sort before the key; with exact, of the first that
    // compares equal to it (FindLocked); with a name, of the first named exactly so
    // among those that compare equal (FindNameLocked). pathOrder.size() when there is
    // none. False when the stored order cannot answer for the key: the indexes must.
    bool StoredSearch(const CFileListFile& key, bool exact, const CString* name, std::size_t& at);
    // True when every item of the stored path order sorts after the one before it and
    // it holds every item of index 1 (lock held; checked once, reading every page):
    // then the order is index 1's, item for item.
    bool StoredOrderHoldsLocked();
    // True when the records that enter index 0 were written in its order (start
    // blocks that never go down), which the index then keeps item for item (lock
    // held; checked once, reading every page); blockOrder then holds them.
    bool StoredBlockOrderLocked();
    // Calls each(page number, slot, record, key) for every stored record in page order
    // while each answers true (lock held). False when a record's keys cannot be read
    // or each stopped.
    template <typename Each>
    bool EachStoredRecordLocked(Each&& each);
    // The number of items in the stored order of an index (the path index's, or
    // blockOrder).
    std::size_t StoredCount(int index) const { return index ? pathOrderSize : blockOrder.size(); }
    // Where the item at a position of an index's stored order is stored (throws a
    // Windows error number).
    CFileListHashedOffset StoredAt(std::size_t position, int index = 1);
    // The record number at a position of the stored path order: from pathOrder once
    // it is read whole, else read from the store a part at a time.
    std::uint32_t PathOrderAt(std::size_t position);
    // Reads the stored path order whole into pathOrder, once (lock held); false when
    // it names a record twice or one that is not there. Throws a Windows error number.
    bool PathOrderReadLocked();
    // The stored order of the path index, as record numbers: its size from the
    // opening on; the numbers once read whole (pathOrderWhole), before that in parts.
    std::size_t pathOrderSize = 0;
    std::atomic<bool> pathOrderWhole{false};
    std::vector<std::uint32_t> pathOrder;
    // The records of index 0 in the order they were written, once checked.
    std::vector<std::uint32_t> blockOrder;
    // The record number of each page's first record, and the count of all last.
    std::vector<std::uint32_t> pageStarts;

    // The comparisons of one item with the stored items of an index (lock held): with
    // the list's order, against the records in place; else against rebuilt items.
    class Probe {
    public:
        Probe(Session& session, int index, const CFileListFile& item);
        // The comparisons of a stored record with these keys, read in place; its item
        // is rebuilt only for a node whose record is not.
        Probe(Session& session, int index, const CFileListSortKey& key, PageData& page, DWORD slot);
        // item.Compare(the item stored at the node, index, index).
        int operator()(const NodeRef* node);
        // The item's keys in the list's order, or null when it has none.
        const CFileListSortKey* Key() const { return m_inPlace ? &m_key : nullptr; }

    private:
        Session& m_session;
        const int m_index;
        const CFileListFile* m_item;
        std::unique_ptr<CFileListFile> m_rebuilt;
        PageData* m_page = nullptr;
        DWORD m_slot = 0;
        CFileListSortKey m_key;
        bool m_inPlace = false;
    };

    std::shared_ptr<NodeRef> Share(NodeRef* node) { return node ? std::shared_ptr<NodeRef>(shared_from_this(), node) : nullptr; }

    CFileListInternal& list;
    const std::string path;
    const CFileListAllocator allocator;
    const CFileListOrder* const order;  // or null

    std::mutex lock;
    std::atomic<bool> open{false};
    bool readOnly = false;
    // Appends never end a batch: the list's user commits where its items are whole.
    std::atomic<bool> batchesHeld{false};
    Store store;
    Arena arena;  // before what lives in it, so that it goes after them
    PageTable pages;
    std::array<Index, 2> indexes;
    NameTable names;  // the names of index 1
    // The last answer of FindNameLocked that found a node: the first node of its name
    // stays first until an item of a name of the same hash is appended.
    struct {
        std::uint64_t hash = 0;
        NodeRef* node = nullptr;
    } lastNamed;
    FolderIndex folders;  // index 1 by folder, for appends
    ItemCache cache;
    std::atomic<ULONGLONG> count{0};

    std::mutex headerData;
    std::array<BYTE, CFileListInternal::kUserHeaderSize> header{};
    bool headerDirty = false;
    // Named values, and those changed since the last write (headerData held).
    std::map<std::string, std::string> values;
    std::vector<std::string> dirtyValues;

    std::mutex dirtyLock;
    std::vector<DWORD> dirtyPages;

    DWORD pending = 0;                 // records appended since the last write
    bool orderStored = false;          // the database holds the path index's order as it is
    std::atomic<int> activeAppends{0}; // appends whose PostInsert has not ended
    ByteBuffer blob;                   // a page's form being written

    std::mutex scratchLock;
    std::vector<std::unique_ptr<BYTE[]>> scratch;  // CreatePointer

private:
    DWORD LoadPages();
    // Sets up a deferred opening (see deferred); false when the list must be read whole.
    bool OpenDeferred();
    DWORD indexFailure = ERROR_SUCCESS;
    int storedOrderHolds = -1;  // StoredOrderHoldsLocked's answer, once known
    int blockOrderHolds = -1;   // StoredBlockOrderLocked's answer, once known  // why the indexes of a deferred opening could not be built
    // Reading from the store of a deferred list, a page or a part of the stored
    // order (after lock, before DataLock).
    std::mutex pageLoad;
    Arena pageArena;      // the records of pages read on demand (pageLoad held)
    // The parts of the stored path order read so far (pageLoad held), by part. The
    // store keeps its handle on the order open from the first part read until the
    // order is read whole or the list closes: a part is read at its place in a chain
    // of overflow pages, which a new handle would follow from its start again.
    static constexpr std::size_t kOrderPart = 1024;
    // The most of the file mapped while the order is read in parts.
    static constexpr long long kOrderMapBytes = 1LL << 30;
    std::vector<std::unique_ptr<std::uint32_t[]>> orderParts;
    int pathOrderSound = -1; // PathOrderReadLocked's answer, once known
    // order: the stored order of the path index (record numbers), or empty.
    DWORD RebuildIndexes(const std::vector<std::uint32_t>& order);
    // The keys of the record at a slot and the indexes its item enters, when the list's
    // order reads them in place; false otherwise.
    bool StoredKey(PageData& page, DWORD slot, CFileListSortKey& key, unsigned& indexes);
    // The record number of each page's first record, by page, and the count of all
    // records last: a record's number counts the records of the pages before it.
    std::vector<std::uint32_t> RecordStarts() const;
    // The path index's nodes as record numbers, first to last.
    std::vector<std::uint32_t> PathOrder() const;
    // The keys of the record at a node of index 1, its name copied to folderName.
    bool FolderRecordKey(const NodeRef* node, CFileListSortKey& key);
    std::vector<BYTE> folderName;
    // Appends the record of the item to the last page; answers where it went.
    CFileListHashedOffset StoreRecord(CFileListFile& item, std::size_t size);
};

// What CFileListInternal holds.
struct ListState {
    std::shared_ptr<Session> session;
    CCriticalSection headerLock;
};

}  // namespace tallyset
