// Index 1 seen folder by folder, for a list whose order sorts paths one name at a time
// (CFileListOrder::folderKey): each folder knows the first and the last node of
// index 1 that lie in it (named as the folder or below it) and keeps the names under
// it in a small tree of its own. A new item's place is then found by a look-up of its
// folder by hash and a few comparisons of short names, with no comparison of whole
// items: before the first node of the next name of its folder, or after the folder's
// last node. Only where an item of the same name is stored already do the keys
// decide, and the index is searched with comparisons as before.
//
// The places are exactly the ones that comparisons give, so the index (and its
// shape) is the same. Once an item of index 1 is not ordered folder by folder, the
// folders are dropped for the life of the open list: the comparisons decide alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FileListIndex.h"

namespace tallyset {

class Arena;
struct PageData;

class FolderIndex {
public:
    enum class Answer {
        Placed,   // place holds the item's place
        Compare,  // an item of that name is stored: search the index, then Noted
        Off,      // search the index; the folders are not kept
    };

    FolderIndex(const CFileListOrder* order, Index& index, Arena& arena)
        : m_order(order), m_index(index), m_arena(arena)
    {
    }
    FolderIndex(const FolderIndex&) = delete;
    FolderIndex& operator=(const FolderIndex&) = delete;

    // The place in index 1 of an item with these keys (key null: the item has no keys
    // in the list's order). Unless the answer is Off, Noted must follow once the
    // item's node is linked, with nothing else linked in between. recordKey(node, key)
    // reads the keys of a stored node's record, its name copied out of the page (to
    // take up a list that already holds items).
    template <typename RecordKey>
    Answer Place(const CFileListSortKey* key, Index::Place& place, RecordKey&& recordKey)
    {
        if (m_state == State::Unbuilt)
            Build(recordKey);
        if (m_state == State::Off)
            return Answer::Off;
        if (!key || !m_order->folderKey(*key)) {
            m_state = State::Off;
            return Answer::Off;
        }
        return Locate(key->name, key->units, place);
    }
    // Takes in the node just linked for the item last given to Place.
    void Noted(NodeRef* node) noexcept;

private:
    struct Folder;
    enum class State { Unbuilt, On, Off };
    struct Cut {
        std::size_t end;
        std::uint64_t hash;
    };

    template <typename RecordKey>
    void Build(RecordKey& recordKey)
    {
        m_state = State::Off;
        if (!m_order || !m_order->folderKey || !m_order->compareNames)
            return;
        try {
            m_root = NewFolder(nullptr, 0, 0);
            m_state = State::On;
            for (NodeRef* x = m_index.First(); x && m_state == State::On; x = Index::Next(x)) {
                CFileListSortKey key;
                if (!recordKey(x, key) || !m_order->folderKey(key)) {
                    m_state = State::Off;
                    break;
                }
                Index::Place unused;
                Locate(key.name, key.units, unused);
                Noted(x);
            }
        } catch (...) {
            m_state = State::Off;
        }
    }

    Answer Locate(const BYTE* name, std::size_t units, Index::Place& place);
    // The deepest folder in the table whose path is the name or its beginning up to a
    // "/" (root when none); end receives the length of its path.
    Folder* Deepest(std::size_t& end) const;
    Folder* Lookup(const Cut& cut) const;
    bool IsPathOf(const Folder* folder, std::size_t end) const;
    Folder* NewFolder(Folder* up, std::size_t begin, std::size_t end);
    void Enter(Folder* folder);
    void Grow();
    static Index::Place Before(NodeRef* next);
    static Index::Place After(NodeRef* prev);

    const CFileListOrder* m_order;
    Index& m_index;
    Arena& m_arena;
    State m_state = State::Unbuilt;
    Folder* m_root = nullptr;
    std::vector<Folder*> m_table;  // folders with names under them, by path hash
    std::size_t m_entered = 0;
    std::uint32_t m_random = 0x2545F491u;

    // The item being placed: its name, the hash of its path up to each "/" and of the
    // whole, and where Locate stopped: the folder reached and, when folders are to be
    // made below it, the first unit of their names and the links walked down the
    // reached folder's names to the empty one to fill.
    std::vector<char16_t> m_name;
    std::vector<Cut> m_cuts;
    Folder* m_reached = nullptr;
    Folder* m_noted = nullptr;  // the folder of the item noted last, named m_name
    bool m_make = false;
    std::size_t m_makeFrom = 0;
    std::vector<Folder**> m_path;
};

}  // namespace tallyset
