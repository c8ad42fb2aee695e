/*
 * Grows and walks a treap whose nodes lie in large aligned blocks of mapped memory and name each
 * other by number. NewNode fills in a node that is in no tree yet, FindPlace in the header picks
 * its place, and Link hangs it there as a leaf and rotates it up until its parent's priority is at
 * least its own. Next and Prev take just a node: masking its address gives the block's head, and
 * that names the tree. Nothing here locks, so a walk must be kept apart from a Link by the caller.
 */
#include "FileListIndex.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace tallyset {

namespace {

// bytes of memory at an address that is a multiple of bytes (a power of two), untouched (the kernel
// backs it as it is filled).
void* MapAligned(std::size_t bytes)
{
    // mmap promises page alignment only, but a span of twice the size holds an aligned block
    // wherever it begins.
    void* map = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(map);
    // With 2 MiB blocks and a start ending in 0x101000, aligned ends in 0x200000: 0xFF000 bytes go
    // back before it and 0x101000 after it.
    const std::uintptr_t aligned = (start + bytes - 1) & ~static_cast<std::uintptr_t>(bytes - 1);
    if (aligned > start)
        ::munmap(map, aligned - start);
    if (const std::uintptr_t tail = start + 2 * bytes - (aligned + bytes))
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    // Only advice: without huge pages the block is ordinary memory.
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

Index::~Index()
{
    for (NodeRef* first : m_blocks)
        ::munmap(BlockOf(first), kBlockBytes);
}

NodeRef* Index::Next(const NodeRef* node)
{
    const Index& tree = Of(node);
    if (node->right) {
        NodeRef* x = tree.Node(node->right);
        while (x->left)
            x = tree.Node(x->left);
        return x;
    }
    // Up while coming from the right.
    for (std::uint32_t child = IdOf(node), up = node->parent; up;) {
        NodeRef* p = tree.Node(up);
        if (p->right != child)
            return p;
        // child takes the old value of up while up moves on to the parent's parent.
        child = std::exchange(up, p->parent);
    }
    return nullptr;
}

NodeRef* Index::Prev(const NodeRef* node)
{
    const Index& tree = Of(node);
    if (node->left) {
        NodeRef* x = tree.Node(node->left);
        while (x->right)
            x = tree.Node(x->right);
        return x;
    }
    for (std::uint32_t child = IdOf(node), up = node->parent; up;) {
        NodeRef* p = tree.Node(up);
        if (p->left != child)
            return p;
        child = std::exchange(up, p->parent);
    }
    return nullptr;
}

NodeRef* Index::NewNode(DWORD page, DWORD slot)
{
    if (m_blocks.empty() || m_usedInBlock == kNodesPerBlock) {
        // A number has 32 - 17 = 15 bits for its block, so a block after the 32768th could not be
        // numbered.
        if (m_blocks.size() >= (std::size_t{1} << (32 - kSlotBits)))
            throw std::bad_alloc();
        // Room is made before the mapping, so the push_back below cannot throw and lose the block.
        m_blocks.reserve(m_blocks.size() + 1);
        auto* block = static_cast<BlockHead*>(MapAligned(kBlockBytes));
        block->tree = this;
        block->number = static_cast<std::uint32_t>(m_blocks.size());
        m_blocks.push_back(NodesOf(block));
        m_usedInBlock = m_blocks.size() == 1 ? 1 : 0;  // number 0 stands for none
    }
    NodeRef* node = &m_blocks.back()[m_usedInBlock++];
    *node = NodeRef{};
    node->page = page;
    node->slot = slot;
    // xorshift32: the priorities only need to look random to the order of arrival.
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    node->priority = m_random;
    return node;
}

void Index::Link(NodeRef* node, Place place)
{
    const std::uint32_t id = IdOf(node);
    node->parent = IdOf(place.parent);
    if (!place.parent) {
        m_root = m_first = m_last = node;
    } else if (place.left) {
        place.parent->left = id;
        // Only a new left child of the first node can become the first; the rotations that follow
        // keep the order, so this stays right.
        if (place.parent == m_first)
            m_first = node;
    } else {
        place.parent->right = id;
        if (place.parent == m_last)
            m_last = node;
    }
    ++m_size;
    m_linked = node;
    RotateUp(node, id);
}

void Index::RotateUp(NodeRef* node, std::uint32_t id)
{
    while (node->parent) {
        NodeRef* p = Node(node->parent);
        if (p->priority >= node->priority)
            break;
        const std::uint32_t pid = node->parent;
        const std::uint32_t gid = p->parent;
        NodeRef* g = At(gid);
        if (p->left == id) {
            // The node's right subtree sorts between the node and p, so it becomes p's left side.
            p->left = node->right;
            if (node->right)
                Node(node->right)->parent = pid;
            node->right = pid;
        } else {
            p->right = node->left;
            if (node->left)
                Node(node->left)->parent = pid;
            node->left = pid;
        }
        p->parent = id;
        node->parent = gid;
        if (!g)
            m_root = node;
        else if (g->left == pid)
            g->left = id;
        else
            g->right = id;
    }
}

}  // namespace tallyset
