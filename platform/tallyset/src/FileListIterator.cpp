// CFileListInternal::iterator: a place in one index. It holds its node (shared with
// the session, which stays alive while the node is held); the end holds none.
#include <cstring>

#include "Session.h"

using namespace tallyset;
using iterator = CFileListInternal::iterator;

// A node must come from the index asked for, since later steps follow the node's own tree. A null
// node makes an end, and its index is not checked until the iterator steps back.
iterator::iterator(CFileListInternal& list, int, int index, const CFileListNodePointer& node)
    : m_list(&list), m_index(index), m_node(node.node())
{
    if (m_node && Index::Of(m_node.get()).Number() != index)
        throw DWORD(ERROR_INVALID_PARAMETER);
}

// An iterator stands either at a position in the stored order or on a node. Stepping past the last
// stored position clears both fields, which makes it equal to any other end of the same list and
// index.
iterator& iterator::operator++()
{
    if (m_stored) {
        if (++m_position >= m_stored->StoredCount(m_index)) {
            m_stored.reset();
            m_position = 0;
        }
        return *this;
    }
    if (!m_node)
        throw DWORD(ERROR_INVALID_PARAMETER);
    Session& session = Index::Of(m_node.get()).GetSession();
    // A Link in another thread may be rotating nodes, so the links are followed under the
    // session's lock.
    std::lock_guard<std::mutex> guard(session.lock);
    NodeRef* next = Index::Next(m_node.get());
    // The new pointer shares the old one's ownership and only points elsewhere, so the session
    // stays alive without a new control block.
    m_node = next ? std::shared_ptr<NodeRef>(m_node, next) : nullptr;
    return *this;
}

iterator& iterator::operator--()
{
    if (m_stored) {
        if (m_position == 0)
            throw DWORD(ERROR_INVALID_PARAMETER);  // before the first item
        --m_position;
        return *this;
    }
    if (m_node) {
        Session& session = Index::Of(m_node.get()).GetSession();
        std::lock_guard<std::mutex> guard(session.lock);
        NodeRef* prev = Index::Prev(m_node.get());
        // Thrown before m_node is assigned, so the iterator still stands on the first item.
        if (!prev)
            throw DWORD(ERROR_INVALID_PARAMETER);  // before the first item
        m_node = std::shared_ptr<NodeRef>(m_node, prev);
        return *this;
    }
    // From the end to the last item.
    Session* session = m_list ? m_list->State().session.get() : nullptr;
    if (!session)
        throw DWORD(ERROR_INVALID_HANDLE);
    if (m_index != 0 && m_index != 1)
        throw DWORD(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(session->lock);
    // While indexing is deferred, a usable stored order gives the last item by position alone;
    // otherwise the trees must be built first.
    if (session->deferred.load() &&
        (m_index == 1 ? session->StoredOrderHoldsLocked() : session->StoredBlockOrderLocked())) {
        if (session->StoredCount(m_index) == 0)
            throw DWORD(ERROR_INVALID_PARAMETER);
        m_stored = m_list->State().session;
        m_position = session->StoredCount(m_index) - 1;
        return *this;
    }
    session->EnsureIndexedLocked();
    NodeRef* last = session->indexes[m_index].Last();
    if (!last)
        throw DWORD(ERROR_INVALID_PARAMETER);
    m_node = session->Share(last);
    return *this;
}

// Two ends hold no node and no stored order, so the list and index decide. A stored position never
// equals a node, even when both mean the same record.
bool operator==(const iterator& a, const iterator& b)
{
    if (a.m_node.get() != b.m_node.get() || a.m_stored != b.m_stored)
        return false;
    if (a.m_stored)
        return a.m_position == b.m_position;
    return a.m_node || (a.m_list == b.m_list && a.m_index == b.m_index);
}

CFileListHashedOffset iterator::CheckOffset() const
{
    if (m_stored)
        return m_stored->StoredAt(m_position, m_index);
    if (!m_node)
        throw DWORD(ERROR_INVALID_PARAMETER);
    return {m_node->page, m_node->slot};
}

CFileListPointer iterator::Pointer() const
{
    if (m_stored && m_list) {
        const CFileListHashedOffset at = m_stored->StoredAt(m_position, m_index);
        PageData* page = m_stored->LoadedPage(at.page);
        return CFileListPointer(*m_list, page ? &page->face : nullptr, at.offset);
    }
    if (!m_node || !m_list)
        throw DWORD(ERROR_INVALID_PARAMETER);
    PageData* page = Index::Of(m_node.get()).GetSession().pages.Get(m_node->page);
    return CFileListPointer(*m_list, page ? &page->face : nullptr, m_node->slot);
}

// Answers the full size of the previous record even when it exceeds capacity; the buffer is then
// left untouched, and the caller can come back with a larger one. 0 means that there is no
// previous item.
std::size_t iterator::CopyPrevious(BYTE* buffer, std::size_t capacity) const
{
    CFileListHashedOffset prev;
    PageData* page = nullptr;
    if (m_stored) {
        if (m_position == 0)
            return 0;
        prev = m_stored->StoredAt(m_position - 1, m_index);
        page = m_stored->LoadedPage(prev.page);
    } else {
        if (!m_node)
            throw DWORD(ERROR_INVALID_PARAMETER);
        Session& session = Index::Of(m_node.get()).GetSession();
        const NodeRef* node = nullptr;
        {
            // The lock covers the walk alone: nodes never move, so the result can be read
            // afterwards, and the session's lock is not held while the page's is taken.
            std::lock_guard<std::mutex> guard(session.lock);
            node = Index::Prev(m_node.get());
        }
        if (!node)
            return 0;
        prev = {node->page, node->slot};
        page = session.pages.Get(prev.page);
    }
    if (!page)
        throw DWORD(ERROR_FILE_CORRUPT);
    CSingleLock data(&page->lock, true);
    if (prev.offset >= page->Count())
        throw DWORD(ERROR_FILE_CORRUPT);
    const std::size_t size = page->SizeOf(prev.offset);
    if (size <= capacity)
        std::memcpy(buffer, page->Record(prev.offset), size);
    return size;
}
