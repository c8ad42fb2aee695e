/*
 * Maps name hashes to index nodes through an open-addressed table with linear probing, which
 * doubles before it gets more than half full.
 */
#include "NameTable.h"

#include <functional>

#include "FileListIndex.h"

namespace tallyset {

std::uint64_t NameTable::Hash(std::u16string_view name)
{
    const std::uint64_t h = std::hash<std::u16string_view>{}(name);
    return h ? h : 1;
}

// Needs a power-of-two size for the mask and at least one empty entry, or the probe for an absent
// tag would never end.
std::size_t NameTable::SlotOf(std::uint32_t tag) const
{
    const std::size_t mask = m_entries.size() - 1;
    std::size_t slot = static_cast<std::size_t>(tag * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (m_entries[slot].tag != 0 && m_entries[slot].tag != tag)
        slot = (slot + 1) & mask;
    return slot;
}

void NameTable::Grow()
{
    std::vector<Entry> old(m_entries.empty() ? 1024 : m_entries.size() * 2, Entry{0, 0});
    old.swap(m_entries);
    for (const Entry& e : old)
        if (e.tag)
            m_entries[SlotOf(e.tag)] = e;
}

void NameTable::Note(std::uint64_t hash, NodeRef* node)
{
    // With 1024 entries, the 513th tag gives 1026 > 1024 and doubles the table first; size 0 grows
    // to 1024.
    if ((m_used + 1) * 2 > m_entries.size())
        Grow();
    const std::uint32_t tag = TagOf(hash);
    Entry& e = m_entries[SlotOf(tag)];
    if (e.tag)
        return;
    e = Entry{tag, Index::IdOf(node)};
    ++m_used;
}

NodeRef* NameTable::Find(std::uint64_t hash) const
{
    // With no entries the mask in SlotOf would wrap round and index nothing.
    if (m_entries.empty())
        return nullptr;
    const Entry& e = m_entries[SlotOf(TagOf(hash))];
    return e.tag ? m_index.At(e.node) : nullptr;
}

void NameTable::Clear()
{
    m_entries.clear();
    m_used = 0;
}

}  // namespace tallyset
