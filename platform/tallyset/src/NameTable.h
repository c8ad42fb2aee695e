// The names of an index's items, hashed: for each hash, the first node noted with a
// name of that hash. It answers "which items have exactly this name" without a search
// of the tree, and "none" for a name never noted; where two names share a hash the
// caller searches the tree instead.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tallyset {

struct NodeRef;

class NameTable {
public:
    static std::uint64_t Hash(std::u16string_view name);

    // Notes a node of a name (a name whose hash is noted already keeps its node).
    void Note(std::uint64_t hash, NodeRef* node);
    // The node noted for the hash, or null when no name of that hash was noted.
    NodeRef* Find(std::uint64_t hash) const;
    void Clear();

private:
    struct Entry {
        std::uint64_t hash;  // 0: empty
        NodeRef* node;
    };
    std::size_t SlotOf(std::uint64_t hash) const;
    void Grow();

    std::vector<Entry> m_entries;
    std::size_t m_used = 0;
};

}  // namespace tallyset
