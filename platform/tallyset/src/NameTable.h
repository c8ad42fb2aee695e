// The names of an index's items, hashed: for each hash, the first node noted with a
// name of that hash. It answers "which items have exactly this name" without a search
// of the tree, and "none" for a name never noted; where two names share a hash the
// caller searches the tree instead. An entry keeps 32 bits of the hash and the node's
// number in its index (8 bytes a name): names that share those 32 bits share a hash.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tallyset {

class Index;
struct NodeRef;

class NameTable {
public:
    explicit NameTable(const Index& index) : m_index(index) {}

    static std::uint64_t Hash(std::u16string_view name);

    // Notes a node of a name (a name whose hash is noted already keeps its node).
    void Note(std::uint64_t hash, NodeRef* node);
    // The node noted for the hash, or null when no name of that hash was noted.
    NodeRef* Find(std::uint64_t hash) const;
    void Clear();

private:
    struct Entry {
        std::uint32_t tag;   // 0: empty
        std::uint32_t node;  // its number in the index
    };
    static std::uint32_t TagOf(std::uint64_t hash)
    {
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        return tag ? tag : 1;
    }
    std::size_t SlotOf(std::uint32_t tag) const;
    void Grow();

    const Index& m_index;
    std::vector<Entry> m_entries;
    std::size_t m_used = 0;
};

}  // namespace tallyset
