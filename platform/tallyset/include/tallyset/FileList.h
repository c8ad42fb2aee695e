// Tallyset: paged file lists.
//
// A list holds items (CFileListFile objects) as stored records, a user header of a
// fixed size, and two indexes that keep the items in the orders their Compare gives:
// index 0 (mode 0) and index 1 (mode 1). An item takes part in an index when its
// QueryInsert answers true for it. Lists live in SQLite databases: records are packed
// into pages, each page one row, so that a large list is written in few statements.
// Changes are batched and committed in transactions; a process that dies keeps every
// committed change and nothing half-written.
//
// Items are rebuilt from their stored records through the allocator given when the
// list is opened (object-type byte in, new item out), then Load.
//
// Besides its items a list keeps named values (texts), written with the next batch:
// what its users record about the list as a whole. A list closed sealed has no log
// beside its file, so that readers (OpenForReading) never write to it or beside it
// and the file may be renamed into place while they read the one it replaces.
//
// Failures are Windows error numbers: operations that answer a DWORD answer them,
// iterators and pointers throw them (as DWORD).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "mfc/CString.h"
#include "mfc/SyncObjects.h"
#include "mfc/WinTypes.h"

class CFileListInternal;
class CFileListPage;
class CFileListFile;

namespace tallyset {
struct ListState;
struct NodeRef;
struct Session;
}  // namespace tallyset

// Where a record is stored: its page and its slot in the page.
struct CFileListHashedOffset {
    DWORD page = 0;
    DWORD offset = 0;
    friend bool operator==(const CFileListHashedOffset&, const CFileListHashedOffset&) = default;
};

// A position in one index of a list, handed to PostInsert: the item just inserted.
class CFileListNodePointer {
public:
    CFileListNodePointer() = default;
    explicit CFileListNodePointer(std::shared_ptr<tallyset::NodeRef> node) : m_node(std::move(node)) {}
    void Release() { m_node.reset(); }
    bool IsNull() const { return !m_node; }
    const std::shared_ptr<tallyset::NodeRef>& node() const { return m_node; }

private:
    std::shared_ptr<tallyset::NodeRef> m_node;
};

// Base of every stored item. The virtual operations are declared in slot order.
class CFileListFile {
public:
    explicit CFileListFile(const CString& name) : m_name(name) {}
    CFileListFile(const CFileListFile&) = default;

    virtual WORD GetPointerTag() const { return 0; }                         // 0
    virtual bool Save(BYTE* stored);                                          // 1: into a stored record
    virtual bool Load(const BYTE* stored, std::size_t size);                  // 2: from a stored record
    virtual void Release() {}                                                 // 3
    virtual DWORD References() const { return 1; }                            // 4
    virtual ~CFileListFile() = default;                                       // 5
    virtual bool AcceptObjectType(BYTE type) { (void)type; return false; }    // 6
    virtual int Compare(const CFileListFile& other, int collate, int mode) const = 0;  // 7
    virtual BYTE GetObjectType(bool withFlags) const = 0;                     // 8
    virtual void* Allocate(std::size_t bytes);                                // 9
    virtual void* GetSaveData() = 0;                                          // 10
    virtual DWORD GetSaveDataSize() const = 0;                                // 11
    virtual void SetCompressedSaveDataSize(DWORD bytes) { m_compressedSize = bytes; }  // 12
    virtual DWORD GetReserved13() const { return 0; }                         // 13
    virtual bool LoadCompressed(const BYTE* stored, std::size_t size) { return Load(stored, size); }  // 14
    virtual bool QueryInsert(int index) { (void)index; return true; }        // 15
    virtual void PreInsert(CFileListInternal& list, int index) { (void)list; (void)index; }  // 16
    virtual void PostInsert(CFileListInternal& list, CFileListNodePointer node, int index)  // 17
    {
        (void)list;
        (void)index;
        node.Release();
    }

    // The name given at construction (or read by Load).
    const CString& GetFileName() const { return m_name; }
    // Writes the type byte into a stored record; true when that changed the byte.
    static bool SetObjectType(BYTE type, BYTE* stored);
    // A hash of the item's stored form.
    ULONGLONG Hash() const;

protected:
    CString m_name;
    DWORD m_compressedSize = 0;
};

using CFileListAllocator = std::function<CFileListFile*(BYTE objectType)>;

// What an item's Compare looks at, taken from a live item or read in place from a
// stored record: the sort name (UTF-16 units, read unaligned), the start block, the
// compare length, the three keys (primary, secondary, tertiary) and the case flag.
struct CFileListSortKey {
    const BYTE* name = nullptr;
    std::size_t units = 0;
    ULONGLONG startBlock = 0;
    ULONGLONG compareLength = ~0ULL;
    DWORD keys[3] = {0, 0, 0};
    bool caseSensitive = true;
};

// The order of a list's item classes, given to the list by their owner so that the
// indexes compare stored records where they lie instead of rebuilding items. Each
// function may decline (false) an item or a record it does not know for certain;
// the item's own Compare then decides. compare must answer exactly what the item's
// Compare (collate, mode) answers for the two items the keys were taken from.
//
// Where folderKey answers true for a key, index 1 orders that item folder by folder:
// its name is a path of names separated by "/", and it sorts by its folder names one
// after the other, a shorter path before the longer ones it begins, and compareNames
// (units of two names without "/") orders the names of one folder. The keys decide
// only between items of one name. The list then places such items by their folders
// (a look-up and a few comparisons of names) instead of comparing whole items, for
// as long as every item of index 1 is one of them. Both may be null.
//
// recordIndexes, when given, answers for a record that recordKey reads which indexes
// its item enters (QueryInsert): bit 0 index 0, bit 1 index 1. Opening a list then
// places such records from their keys without rebuilding their items.
struct CFileListOrder {
    bool (*itemKey)(const CFileListFile& item, CFileListSortKey& key);
    bool (*recordKey)(const BYTE* record, std::size_t size, CFileListSortKey& key);
    int (*compare)(const CFileListSortKey& a, const CFileListSortKey& b, int collate, int mode);
    bool (*folderKey)(const CFileListSortKey& key) = nullptr;
    int (*compareNames)(const BYTE* a, std::size_t na, const BYTE* b, std::size_t nb) = nullptr;
    unsigned (*recordIndexes)(const BYTE* record) = nullptr;
};

// One page of stored records.
class CFileListPage {
public:
    // Held (through CSingleLock) while stored record data is read or changed.
    CSyncObject& DataLock();
    // The stored record at a slot: its first byte is the object-type byte. Null when
    // there is no record there.
    BYTE* GetData(DWORD offset, bool forWrite = false);
    // The size of the stored record at a slot (DataLock held), 0 when there is none.
    std::size_t GetDataSize(DWORD offset);
    // Marks the page changed after its stored data was written in place.
    void Written();
    bool IsObjectPage() const { return true; }
    // A new item rebuilt from the record at the slot; the caller owns it. Throws
    // ERROR_FILE_CORRUPT when the record cannot be rebuilt.
    CFileListFile* CreateObject(DWORD offset);
    DWORD GetNumber() const { return m_number; }

    CFileListPage(CFileListInternal& list, DWORD number) : m_list(list), m_number(number) {}

private:
    CFileListInternal& m_list;
    DWORD m_number;
};

// A counted handle to an item of a list, resolved from its stored record on first
// use. Changes made through it are saved back when the last handle lets it go.
class CFileListPointer {
public:
    CFileListPointer() = default;
    CFileListPointer(CFileListInternal& list, CFileListPage* page, DWORD offset);
    CFileListPointer(const CFileListPointer&) = default;
    CFileListPointer& operator=(const CFileListPointer&) = default;
    ~CFileListPointer();

    // The item; resolves it on first use (throws a Windows error number on failure).
    CFileListFile* Get() const;
    template <typename T>
    T* As() const
    {
        return static_cast<T*>(Get());
    }
    // Marks the item changed: it is saved into its record when released.
    void SetChanged();
    bool IsNull() const { return !m_rep; }
    void Release();

    struct Representation;

private:
    std::shared_ptr<Representation> m_rep;
};

class CFileListInternal {
public:
    class iterator {
    public:
        iterator() = default;
        // Stands at the item that the node pointer names.
        iterator(CFileListInternal& list, int partition, int index, const CFileListNodePointer& node);

        iterator& operator++();
        iterator& operator--();
        friend bool operator==(const iterator& a, const iterator& b);
        friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }
        // Where the current item is stored (page number first). Throws at the end.
        CFileListHashedOffset CheckOffset() const;
        int GetIndex() const { return m_index; }
        CFileListInternal* GetList() const { return m_list; }
        // The current item rebuilt into a pointer (a convenience over CheckOffset).
        CFileListPointer Pointer() const;
        // Copies the stored record of the item before the current one (see Record.h
        // for its form) into buffer when it fits in capacity bytes, and answers its
        // size; 0 when the current item is the first. Throws at the end.
        std::size_t CopyPrevious(BYTE* buffer, std::size_t capacity) const;

    private:
        friend class CFileListInternal;
        CFileListInternal* m_list = nullptr;
        int m_index = 0;
        std::shared_ptr<tallyset::NodeRef> m_node;  // null: the end
        // Or a place in the stored order of index 1 of a list opened for reading,
        // whose index is not built: the session, and the position in that order.
        std::shared_ptr<tallyset::Session> m_stored;
        std::size_t m_position = 0;
    };

    static constexpr DWORD kUserHeaderSize = 2096;

    CFileListInternal();
    ~CFileListInternal();
    CFileListInternal(const CFileListInternal&) = delete;
    CFileListInternal& operator=(const CFileListInternal&) = delete;

    // Opens the list stored at path; with create, makes an empty one when none is
    // there. ERROR_FILE_NOT_FOUND when it does not exist and create is false.
    // order, when given, must outlive the list.
    DWORD Open(const std::string& path, CFileListAllocator allocator, bool create,
               const CFileListOrder* order = nullptr);
    // Opens the list stored at path for reading only: appends and header changes are
    // refused (ERROR_ACCESS_DENIED), and nothing is ever written to the database.
    DWORD OpenForReading(const std::string& path, CFileListAllocator allocator, const CFileListOrder* order = nullptr);
    // Commits what is pending and closes.
    DWORD Close();
    // Commits what is pending and closes, leaving the database one file with no log
    // beside it. ERROR_BUSY when another connection still uses the log.
    DWORD CloseSealed();
    bool IsOpen() const;
    const std::string& GetPath() const;
    // Commits every pending change in one transaction.
    DWORD Commit();
    // Number of items stored.
    ULONGLONG GetCount() const;

    // With true, appends never end a batch: the caller commits (CommitIfDue, Commit)
    // at the points where what it has appended is whole, such as between the items
    // of one file and the next.
    void HoldBatches(bool hold);
    // Commits when a batch's worth of records is pending.
    DWORD CommitIfDue();
    // True when CommitIfDue would commit now: what is set before it goes into the
    // same transaction.
    bool IsCommitDue() const;

    // Named values: set in memory and written with the next batch. GetValue answers
    // ERROR_NOT_FOUND for a name never set.
    DWORD SetValue(const std::string& name, const std::string& value);
    DWORD GetValue(const std::string& name, std::string& value) const;

    // The user header is read and written whole.
    DWORD GetUserHeader(void* buffer, DWORD size);
    DWORD SetUserHeader(const void* buffer, DWORD size);
    // Lets edit change the user header where it is kept (edit(BYTE* header) sees all
    // kUserHeaderSize bytes): a read, a change and a write, without copies. Answers
    // what SetUserHeader would; nothing is changed when it would fail.
    template <typename Edit>
    DWORD EditUserHeader(Edit&& edit)
    {
        using Function = std::remove_reference_t<Edit>;
        return EditUserHeader([](void* context, BYTE* header) { (*static_cast<Function*>(context))(header); },
                              const_cast<void*>(static_cast<const void*>(&edit)));
    }
    DWORD EditUserHeader(void (*edit)(void* context, BYTE* header), void* context);
    // Serialises read-modify-write updates of the user header.
    CSyncObject& HeaderLock();

    // Stores a copy of the item and enters it into the indexes it asks for
    // (QueryInsert), then runs PostInsert for each index it entered.
    DWORD Append(CFileListFile& item);

    iterator begin(int index = 0);
    iterator end(int index = 0);
    // The first item of the index that compares equal to the key, or end.
    iterator find(const CFileListFile& key, int index);
    // The first item of the index that does not sort before the key, or end.
    iterator lower_bound(const CFileListFile& key, int index);
    // The first item of index 1 whose name is exactly `name`, or end(1): from a table
    // of the names, without a search of the tree. The items of a name follow it. key
    // is a search key of that name with any keys, for the rare case that the table
    // cannot tell (then the answer is lower_bound(key, 1)).
    iterator find_name(const CString& name, const CFileListFile& key);
    // The same from the table alone: known is false (and the answer end(1)) when the
    // table cannot tell, and the caller asks the form above with a key.
    iterator find_name(std::u16string_view name, bool& known);
    int GetPartition0() const { return 0; }

    CFileListPage* GetPage(DWORD number);
    // Scratch memory for an item that is not stored on an object page.
    void* CreatePointer(DWORD bytes);
    // Ends a query: pending changes are committed.
    void EndQuery(int kind);

    // Internal state (the implementation's).
    tallyset::ListState& State() { return *m_state; }

private:
    iterator Locate(const CFileListFile& key, int index, bool exact);

    std::unique_ptr<tallyset::ListState> m_state;
};
