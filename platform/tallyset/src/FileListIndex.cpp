#include "FileListIndex.h"

#include "Session.h"

namespace tallyset {

namespace {
constexpr std::size_t kNodesPerBlock = 4096;
}

NodeRef* Index::Next(const NodeRef* node)
{
    if (node->right) {
        NodeRef* x = node->right;
        while (x->left)
            x = x->left;
        return x;
    }
    while (node->parent && node->parent->right == node)
        node = node->parent;
    return node->parent;
}

NodeRef* Index::Prev(const NodeRef* node)
{
    if (node->left) {
        NodeRef* x = node->left;
        while (x->right)
            x = x->right;
        return x;
    }
    while (node->parent && node->parent->left == node)
        node = node->parent;
    return node->parent;
}

NodeRef* Index::NewNode(DWORD page, DWORD slot)
{
    if (!m_block || m_usedInBlock == kNodesPerBlock) {
        m_block = static_cast<NodeRef*>(m_session.arena.Allocate(kNodesPerBlock * sizeof(NodeRef), alignof(NodeRef)));
        m_usedInBlock = 0;
    }
    NodeRef* node = &m_block[m_usedInBlock++];
    *node = NodeRef{};
    node->tree = this;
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
    node->parent = place.parent;
    if (!place.parent) {
        m_root = m_first = m_last = node;
    } else if (place.left) {
        place.parent->left = node;
        if (place.parent == m_first)
            m_first = node;
    } else {
        place.parent->right = node;
        if (place.parent == m_last)
            m_last = node;
    }
    ++m_size;
    m_linked = node;
    RotateUp(node);
}

void Index::RotateUp(NodeRef* node)
{
    while (node->parent && node->parent->priority < node->priority) {
        NodeRef* p = node->parent;
        NodeRef* g = p->parent;
        if (p->left == node) {
            p->left = node->right;
            if (node->right)
                node->right->parent = p;
            node->right = p;
        } else {
            p->right = node->left;
            if (node->left)
                node->left->parent = p;
            node->left = p;
        }
        p->parent = node;
        node->parent = g;
        if (!g)
            m_root = node;
        else if (g->left == p)
            g->left = node;
        else
            g->right = node;
    }
}

}  // namespace tallyset
