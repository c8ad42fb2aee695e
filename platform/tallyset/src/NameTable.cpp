#include "NameTable.h"

#include <functional>

namespace tallyset {

std::uint64_t NameTable::Hash(std::u16string_view name)
{
    const std::uint64_t h = std::hash<std::u16string_view>{}(name);
    return h ? h : 1;
}

std::size_t NameTable::SlotOf(std::uint64_t hash) const
{
    const std::size_t mask = m_entries.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (m_entries[slot].hash != 0 && m_entries[slot].hash != hash)
        slot = (slot + 1) & mask;
    return slot;
}

void NameTable::Grow()
{
    std::vector<Entry> old(m_entries.empty() ? 1024 : m_entries.size() * 2, Entry{0, nullptr});
    old.swap(m_entries);
    for (const Entry& e : old)
        if (e.hash)
            m_entries[SlotOf(e.hash)] = e;
}

void NameTable::Note(std::uint64_t hash, NodeRef* node)
{
    if ((m_used + 1) * 2 > m_entries.size())
        Grow();
    Entry& e = m_entries[SlotOf(hash)];
    if (e.hash)
        return;
    e = Entry{hash, node};
    ++m_used;
}

NodeRef* NameTable::Find(std::uint64_t hash) const
{
    if (m_entries.empty())
        return nullptr;
    const Entry& e = m_entries[SlotOf(hash)];
    return e.hash ? e.node : nullptr;
}

void NameTable::Clear()
{
    m_entries.clear();
    m_used = 0;
}

}  // namespace tallyset
