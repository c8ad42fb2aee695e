/*
 * Finds an item's place from the folders of its path, one part at a time, so items need comparing
 * only when the full name is already present. Locate answers Compare in that case and otherwise
 * gives a free link in the item tree; once the node is linked, and before the next Locate, Noted
 * must run, as it works from the state Locate left. A hash table of folders with names below them
 * gives a deep starting point, and a treap in each folder finds the rest.
 */
#include "FolderIndex.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "Arena.h"

namespace tallyset {

// A path that items of index 1 are named as or lie below. Its own name is the last
// units units of its path, copied into text; its names below form a tree ordered by
// compareNames, a treap by priority.
struct FolderIndex::Folder {
    Folder* up;
    Folder* left;
    Folder* right;
    Folder* names;
    // First and last item, in index order, named as the folder or below it. Noted sets them when
    // it makes a folder, so Locate can use them unchecked except in the root.
    NodeRef* first;
    NodeRef* last;
    std::uint64_t hash;
    std::uint32_t priority;
    // Length of the path up to the end of this name: for bc in a/bc, end is 4 and units is 2.
    std::uint32_t end;
    std::uint32_t units;
    bool exact;    // an item is named as the folder
    bool entered;  // in the table
    char16_t text[1];
};

namespace {

constexpr std::uint64_t kSeed = 0xCBF29CE484222325ull;

inline std::uint64_t Mix(std::uint64_t h, char16_t unit)
{
    return (h ^ (unit + 1u)) * 0x100000001B3ull;
}

inline std::size_t SlotOf(std::uint64_t hash, std::size_t mask)
{
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 24) & mask;
}

}  // namespace

// If prev has a right subtree, next is the leftmost node in it and has no left child; otherwise
// prev's right link is free. Either way the new node hangs as a leaf between the two.
Index::Place FolderIndex::Before(NodeRef* next)
{
    NodeRef* prev = Index::Prev(next);
    if (!prev || prev->right)
        return {next, true};
    return {prev, false};
}

Index::Place FolderIndex::After(NodeRef* prev)
{
    NodeRef* next = Index::Next(prev);
    if (!next || !prev->right)
        return {prev, false};
    return {next, true};
}

FolderIndex::Folder* FolderIndex::NewFolder(Folder* up, std::size_t begin, std::size_t end)
{
    const std::size_t units = end - begin;
    const std::size_t bytes = std::max(sizeof(Folder), offsetof(Folder, text) + units * sizeof(char16_t));
    auto* folder = static_cast<Folder*>(m_arena.Allocate(bytes, alignof(Folder)));
    folder->up = up;
    folder->left = folder->right = folder->names = nullptr;
    folder->first = folder->last = nullptr;
    folder->hash = kSeed;
    for (const Cut& cut : m_cuts)
        if (cut.end == end)
            folder->hash = cut.hash;
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    folder->priority = m_random;
    folder->end = static_cast<std::uint32_t>(end);
    folder->units = static_cast<std::uint32_t>(units);
    folder->exact = false;
    folder->entered = false;
    if (units)
        std::memcpy(folder->text, m_name.data() + begin, units * sizeof(char16_t));
    return folder;
}

// Compares from the last part back to the root, so folders need not store full paths. For a/bc, bc
// matches at 2, the slash at 1 is checked, then a must begin at 0.
bool FolderIndex::IsPathOf(const Folder* folder, std::size_t end) const
{
    std::size_t pos = end;
    for (const Folder* f = folder; f && f != m_root; f = f->up) {
        if (f->end != pos || f->units > pos)
            return false;
        const std::size_t begin = pos - f->units;
        if (f->units && std::memcmp(m_name.data() + begin, f->text, f->units * sizeof(char16_t)) != 0)
            return false;
        if (f->up == m_root)
            return begin == 0;
        if (begin == 0 || m_name[begin - 1] != u'/')
            return false;
        pos = begin - 1;
    }
    return false;
}

// Probing ends at an empty slot, which exists because Enter keeps the table at most half full.
// Units must match exactly; another spelling that compareNames holds equal misses here, and
// Locate's walk finds it.
FolderIndex::Folder* FolderIndex::Lookup(const Cut& cut) const
{
    if (m_table.empty())
        return nullptr;
    const std::size_t mask = m_table.size() - 1;
    for (std::size_t slot = SlotOf(cut.hash, mask); m_table[slot]; slot = (slot + 1) & mask) {
        Folder* folder = m_table[slot];
        if (folder->hash == cut.hash && IsPathOf(folder, cut.end))
            return folder;
    }
    return nullptr;
}

FolderIndex::Folder* FolderIndex::Deepest(std::size_t& end) const
{
    for (std::size_t i = m_cuts.size(); i-- > 0;) {
        if (Folder* folder = Lookup(m_cuts[i])) {
            end = m_cuts[i].end;
            return folder;
        }
    }
    end = 0;
    return m_root;
}

void FolderIndex::Grow()
{
    // The size stays a power of two, as the mask needs. Swapping last keeps the old table whole if
    // the allocation throws.
    std::vector<Folder*> table(m_table.empty() ? 1024 : 2 * m_table.size(), nullptr);
    const std::size_t mask = table.size() - 1;
    for (Folder* folder : m_table) {
        if (!folder)
            continue;
        std::size_t slot = SlotOf(folder->hash, mask);
        while (table[slot])
            slot = (slot + 1) & mask;
        table[slot] = folder;
    }
    m_table.swap(table);
}

void FolderIndex::Enter(Folder* folder)
{
    if (folder == m_root || folder->entered)
        return;
    if (2 * (m_entered + 1) > m_table.size())
        Grow();
    const std::size_t mask = m_table.size() - 1;
    std::size_t slot = SlotOf(folder->hash, mask);
    while (m_table[slot])
        slot = (slot + 1) & mask;
    m_table[slot] = folder;
    folder->entered = true;
    ++m_entered;
}

FolderIndex::Answer FolderIndex::Locate(const BYTE* name, std::size_t units, Index::Place& place)
{
    // The items of one member come one after the other under one name.
    if (m_noted && !m_make && m_noted->end == units && m_name.size() == units &&
        (units == 0 || std::memcmp(m_name.data(), name, units * sizeof(char16_t)) == 0)) {
        m_reached = m_noted;
        return Answer::Compare;
    }
    // Stays null until Noted runs, so the shortcut above cannot match a name that was located but
    // never inserted.
    m_noted = nullptr;
    m_name.resize(units);
    if (units)
        std::memcpy(m_name.data(), name, units * sizeof(char16_t));
    m_cuts.clear();
    std::uint64_t h = kSeed;
    for (std::size_t i = 0; i < units; ++i) {
        // One pass hashes every prefix that ends at a slash: a/bc gives cuts at 1 and 4.
        if (m_name[i] == u'/')
            m_cuts.push_back({i, h});
        h = Mix(h, m_name[i]);
    }
    m_cuts.push_back({units, h});
    m_make = false;
    m_path.clear();

    std::size_t end = 0;
    Folder* folder = Deepest(end);
    if (folder != m_root && end == units) {
        m_reached = folder;
        if (folder->exact)
            return Answer::Compare;
        // An item named as the folder itself goes ahead of everything below it.
        place = Before(folder->first);
        return Answer::Placed;
    }
    std::size_t begin = folder == m_root ? 0 : end + 1;
    const BYTE* units16 = reinterpret_cast<const BYTE*>(m_name.data());
    for (;;) {
        std::size_t stop = begin;
        while (stop < units && m_name[stop] != u'/')
            ++stop;
        Folder** link = &folder->names;
        Folder* next = nullptr;
        int c = 0;
        while (*link) {
            Folder* x = *link;
            c = m_order->compareNames(units16 + 2 * begin, stop - begin, reinterpret_cast<const BYTE*>(x->text), x->units);
            if (c == 0)
                break;
            m_path.push_back(link);
            if (c < 0) {
                // The last name passed on a left turn is the nearest one that sorts after the new
                // name.
                next = x;
                link = &x->left;
            } else {
                link = &x->right;
            }
        }
        if (*link) {
            Folder* found = *link;
            if (stop == units) {
                m_reached = found;
                m_path.clear();
                if (found->exact)
                    return Answer::Compare;
                place = Before(found->first);
                return Answer::Placed;
            }
            folder = found;
            begin = stop + 1;
            m_path.clear();
            continue;
        }
        m_path.push_back(link);
        m_reached = folder;
        m_make = true;
        m_makeFrom = begin;
        // The item goes just before the next name's items or, without a next name, after the
        // folder's last item. Neither exists only while the index is empty.
        if (next)
            place = Before(next->first);
        else if (folder->last)
            place = After(folder->last);
        else
            place = {};
        return Answer::Placed;
    }
}

void FolderIndex::Noted(NodeRef* node) noexcept
{
    if (m_state != State::On)
        return;
    try {
        Folder* own = m_reached;
        if (m_make) {
            const std::size_t units = m_name.size();
            std::size_t begin = m_makeFrom;
            std::size_t stop = begin;
            while (stop < units && m_name[stop] != u'/')
                ++stop;
            Folder* up = m_reached;
            // A folder enters the table when it gets a name below it. With only a known, a/b/c
            // makes b and c and enters a and b; c stays out.
            Enter(up);
            Folder* made = NewFolder(up, begin, stop);
            *m_path.back() = made;
            // Up the treap of the folder's names by priority.
            for (std::size_t i = m_path.size() - 1; i > 0; --i) {
                // Rotates made above each parent of lower priority. The saved links stay usable
                // because the rotations change only what hangs at or below them.
                Folder** parentLink = m_path[i - 1];
                Folder* p = *parentLink;
                if (p->priority >= made->priority)
                    break;
                if (p->left == made) {
                    p->left = made->right;
                    made->right = p;
                } else {
                    p->right = made->left;
                    made->left = p;
                }
                *parentLink = made;
            }
            while (stop < units) {
                up = made;
                Enter(up);
                begin = stop + 1;
                stop = begin;
                while (stop < units && m_name[stop] != u'/')
                    ++stop;
                made = NewFolder(up, begin, stop);
                up->names = made;
            }
            own = made;
            m_make = false;
        }
        own->exact = true;
        m_noted = own;
        NodeRef* prev = Index::Prev(node);
        NodeRef* next = Index::Next(node);
        // A folder whose first item was next now begins with node. The climb stops at a folder
        // with an earlier item, since the folders above it have one too; last works the same way.
        for (Folder* f = own; f && (!f->first || f->first == next); f = f->up)
            f->first = node;
        for (Folder* f = own; f && (!f->last || f->last == prev); f = f->up)
            f->last = node;
    } catch (...) {
        // A throw can leave folders half linked or without first and last, so the folders are
        // given up; the node itself is already in the item tree.
        m_state = State::Off;
    }
}

}  // namespace tallyset
