// CFileListInternal: an open list as its users see it. The work is the session's.
#include <cstring>
#include <new>

#include "Session.h"

using namespace tallyset;

namespace {

bool ValidIndex(int index)
{
    return index == 0 || index == 1;
}

}  // namespace

CFileListInternal::CFileListInternal() : m_state(std::make_unique<ListState>()) {}

CFileListInternal::~CFileListInternal()
{
    Close();
}

DWORD CFileListInternal::Open(const std::string& path, CFileListAllocator allocator, bool create)
{
    Close();
    if (path.empty() || !allocator)
        return ERROR_INVALID_PARAMETER;
    try {
        auto session = std::make_shared<Session>(*this, path, std::move(allocator));
        if (const DWORD error = session->Open(create))
            return error;
        m_state->session = std::move(session);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CFileListInternal::Close()
{
    std::shared_ptr<Session> session = std::move(m_state->session);
    m_state->session.reset();
    return session ? session->Close() : ERROR_SUCCESS;
}

bool CFileListInternal::IsOpen() const
{
    return m_state->session != nullptr;
}

const std::string& CFileListInternal::GetPath() const
{
    static const std::string none;
    return m_state->session ? m_state->session->path : none;
}

DWORD CFileListInternal::Commit()
{
    Session* session = m_state->session.get();
    return session ? session->Flush() : ERROR_INVALID_HANDLE;
}

ULONGLONG CFileListInternal::GetCount() const
{
    Session* session = m_state->session.get();
    return session ? session->count.load(std::memory_order_relaxed) : 0;
}

DWORD CFileListInternal::GetUserHeader(void* buffer, DWORD size)
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    if (!buffer || size > kUserHeaderSize)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(session->headerData);
    std::memcpy(buffer, session->header.data(), size);
    return ERROR_SUCCESS;
}

DWORD CFileListInternal::SetUserHeader(const void* buffer, DWORD size)
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    if (!buffer || size > kUserHeaderSize)
        return ERROR_INVALID_PARAMETER;
    // Kept in memory; written with the next batch.
    std::lock_guard<std::mutex> guard(session->headerData);
    std::memcpy(session->header.data(), buffer, size);
    session->headerDirty = true;
    return ERROR_SUCCESS;
}

CSyncObject& CFileListInternal::HeaderLock()
{
    return m_state->headerLock;
}

DWORD CFileListInternal::Append(CFileListFile& item)
{
    // Held for the whole append: a Close on another thread cannot free the session
    // under it.
    const std::shared_ptr<Session> session = m_state->session;
    return session ? session->Append(item) : ERROR_INVALID_HANDLE;
}

CFileListInternal::iterator CFileListInternal::begin(int index)
{
    iterator it;
    it.m_list = this;
    it.m_index = index;
    Session* session = m_state->session.get();
    if (session && ValidIndex(index)) {
        std::lock_guard<std::mutex> guard(session->lock);
        it.m_node = session->Share(session->indexes[index].First());
    }
    return it;
}

CFileListInternal::iterator CFileListInternal::end(int index)
{
    iterator it;
    it.m_list = this;
    it.m_index = index;
    return it;
}

CFileListInternal::iterator CFileListInternal::Locate(const CFileListFile& key, int index, bool exact)
{
    iterator it = end(index);
    Session* session = m_state->session.get();
    if (session && ValidIndex(index)) {
        std::lock_guard<std::mutex> guard(session->lock);
        it.m_node = session->Share(exact ? session->FindLocked(key, index) : session->LowerBoundLocked(key, index));
    }
    return it;
}

CFileListInternal::iterator CFileListInternal::find(const CFileListFile& key, int index)
{
    return Locate(key, index, true);
}

CFileListInternal::iterator CFileListInternal::lower_bound(const CFileListFile& key, int index)
{
    return Locate(key, index, false);
}

CFileListPage* CFileListInternal::GetPage(DWORD number)
{
    Session* session = m_state->session.get();
    PageData* page = session ? session->pages.Get(number) : nullptr;
    return page ? &page->face : nullptr;
}

void* CFileListInternal::CreatePointer(DWORD bytes)
{
    Session* session = m_state->session.get();
    if (!session)
        return nullptr;
    // Zeroed, and kept until the list closes.
    BYTE* memory = new (std::nothrow) BYTE[bytes ? bytes : 1]();
    if (!memory)
        return nullptr;
    try {
        std::lock_guard<std::mutex> guard(session->scratchLock);
        session->scratch.emplace_back(memory);
    } catch (const std::bad_alloc&) {
        delete[] memory;
        return nullptr;
    }
    return memory;
}

void CFileListInternal::EndQuery(int)
{
    Commit();
}
