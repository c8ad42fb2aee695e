// One index of a list: its items in the order their Compare gives, as a treap of
// nodes that never move (a node is an item's place in the index for the life of the
// open list). Items are never removed, so iterators stay valid while items are added.
//
// The tree decides nothing by itself: every step asks a caller-given function how the
// item being placed or looked for relates to a stored node. A Compare that is not
// transitive cannot make it fail: each descent is bounded by the height of the tree
// and ends at a leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tallyset/FileList.h"

namespace tallyset {

class Index;
struct Session;

// A node of an index: its links are the numbers of other nodes of its index (0: none),
// so that a node takes 24 bytes. Filled in by Index::NewNode (blocks of nodes are not
// cleared in advance).
struct NodeRef {
    std::uint32_t parent;
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t priority;
    DWORD page;
    DWORD slot;
};

class Index {
public:
    // Where a new node goes: under parent, on the left or the right.
    struct Place {
        NodeRef* parent = nullptr;
        bool left = false;
    };

    Index(Session& session, int number) : m_session(session), m_number(number) {}
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // The node of a number (null for 0) and the number of a node (0 for null).
    NodeRef* At(std::uint32_t id) const { return id ? Node(id) : nullptr; }
    static std::uint32_t IdOf(const NodeRef* node)
    {
        if (!node)
            return 0;
        BlockHead* block = BlockOf(node);
        return block->number << kSlotBits | static_cast<std::uint32_t>(node - NodesOf(block));
    }

    // The index a node belongs to.
    static Index& Of(const NodeRef* node) { return *BlockOf(node)->tree; }

    Session& GetSession() const { return m_session; }
    int Number() const { return m_number; }
    std::size_t Size() const { return m_size; }
    NodeRef* First() const { return m_first; }
    NodeRef* Last() const { return m_last; }
    static NodeRef* Next(const NodeRef* node);
    static NodeRef* Prev(const NodeRef* node);

    // The place after every node that the new item does not sort before, where
    // sortsBefore(node) answers whether the new item sorts before that node. Equal
    // items thus keep the order they were added in. The last node is tried first,
    // since items mostly arrive in order.
    template <typename SortsBefore>
    Place FindPlace(SortsBefore&& sortsBefore) const
    {
        if (!m_root)
            return {};
        if (!sortsBefore(m_last))
            return {m_last, false};
        // Then beside the node linked last: the items of one member (its record and
        // its extent, under one name) go in one after the other.
        if (m_linked && m_linked != m_last) {
            if (!sortsBefore(m_linked)) {
                NodeRef* next = Next(m_linked);
                if (sortsBefore(next))
                    return Between(m_linked, next);
            } else {
                NodeRef* prev = Prev(m_linked);
                if (!prev)
                    return {m_linked, true};
                if (!sortsBefore(prev))
                    return Between(prev, m_linked);
            }
        }
        Place place;
        for (NodeRef* x = m_root; x;) {
            place.parent = x;
            place.left = sortsBefore(x);
            const std::uint32_t down = place.left ? x->left : x->right;
            x = down ? Node(down) : nullptr;
        }
        return place;
    }

    // The first node that does not sort before the key, or null; nodeBeforeKey(node)
    // answers whether the node sorts before the key.
    template <typename NodeBeforeKey>
    NodeRef* LowerBound(NodeBeforeKey&& nodeBeforeKey) const
    {
        NodeRef* result = nullptr;
        for (NodeRef* x = m_root; x;) {
            if (nodeBeforeKey(x)) {
                x = At(x->right);
            } else {
                result = x;
                x = At(x->left);
            }
        }
        return result;
    }

    // A node for the record at (page, slot), not yet in the tree. Throws std::bad_alloc.
    NodeRef* NewNode(DWORD page, DWORD slot);
    // Links a node at a place that FindPlace answered (nothing changed in between).
    void Link(NodeRef* node, Place place);

    // The answer of the last successful search, which the next search tries first.
    NodeRef* finger = nullptr;

private:
    // The place of a new node between two neighbours: below whichever of them has the
    // free side that faces the other.
    // Nodes come in blocks of kBlockBytes, aligned to their size, that begin with
    // this head: a node's number is its block's number and its place in the block.
    struct BlockHead {
        Index* tree;
        std::uint32_t number;
    };
    // A block is a huge page where the kernel gives them: a tree's nodes are reached
    // in no order, and page faults and misses of the address cache on small pages
    // cost more than its comparisons.
    static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
    static constexpr std::size_t kHeadBytes = 64;
    static constexpr std::uint32_t kSlotBits = 17;
    static constexpr std::uint32_t kNodesPerBlock = (kBlockBytes - kHeadBytes) / sizeof(NodeRef);
    static_assert(kNodesPerBlock < (1u << kSlotBits));

    static BlockHead* BlockOf(const NodeRef* node)
    {
        return reinterpret_cast<BlockHead*>(reinterpret_cast<std::uintptr_t>(node) & ~(kBlockBytes - 1));
    }
    static NodeRef* NodesOf(BlockHead* block)
    {
        return reinterpret_cast<NodeRef*>(reinterpret_cast<char*>(block) + kHeadBytes);
    }
    static Place Between(NodeRef* before, NodeRef* after)
    {
        if (!before->right)
            return {before, false};
        return {after, true};
    }
    void RotateUp(NodeRef* node, std::uint32_t id);
    // The node of a number other than 0.
    NodeRef* Node(std::uint32_t id) const { return m_blocks[id >> kSlotBits] + (id & ((1u << kSlotBits) - 1)); }

    Session& m_session;
    int m_number;
    NodeRef* m_root = nullptr;
    NodeRef* m_first = nullptr;
    NodeRef* m_last = nullptr;
    NodeRef* m_linked = nullptr;  // the node linked last
    std::size_t m_size = 0;
    std::uint32_t m_random = 0x9E3779B9u;
    std::vector<NodeRef*> m_blocks;  // the first node of each block
    std::size_t m_usedInBlock = 0;
};

}  // namespace tallyset
