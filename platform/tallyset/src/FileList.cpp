// CFileListInternal: an open list as its users see it. The work is the session's.
#include <algorithm>
#include <cstring>
#include <new>

#include "Session.h"

using namespace tallyset;

namespace {

// The iterator functions that take an index answer the end for one outside 0 and 1, instead of
// reading past the indexes.
bool ValidIndex(int index)
{
    return index == 0 || index == 1;
}

}  // namespace

CFileListInternal::CFileListInternal() : m_state(std::make_unique<ListState>()) {}

// The result of Close is dropped here, so a caller who must know whether the last batch was
// written calls Close or Commit first.
CFileListInternal::~CFileListInternal()
{
    Close();
}

namespace {

// Shared by both ways of opening. The list's present session is closed first, even when the
// arguments then turn out to be invalid, and its result is dropped. The slot is filled only after
// Session::Open succeeds, so a failed open leaves the list closed and never half open.
DWORD OpenSession(CFileListInternal& list, std::shared_ptr<Session>& slot, const std::string& path,
                  CFileListAllocator allocator, const CFileListOrder* order, Store::Access access)
{
    list.Close();
    if (path.empty() || !allocator)
        return ERROR_INVALID_PARAMETER;
    try {
        auto session = std::make_shared<Session>(list, path, std::move(allocator), order);
        if (const DWORD error = session->Open(access))
            return error;
        slot = std::move(session);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace

DWORD CFileListInternal::Open(const std::string& path, CFileListAllocator allocator, bool create,
                              const CFileListOrder* order)
{
    return OpenSession(*this, m_state->session, path, std::move(allocator), order,
                       create ? Store::Access::Create : Store::Access::ReadWrite);
}

DWORD CFileListInternal::OpenForReading(const std::string& path, CFileListAllocator allocator,
                                        const CFileListOrder* order)
{
    return OpenSession(*this, m_state->session, path, std::move(allocator), order, Store::Access::ReadOnly);
}

DWORD CFileListInternal::Close()
{
    // The session is taken out of the slot before it is closed, so IsOpen already answers false
    // while the last batch is written. The object itself lives until its last shared owner goes,
    // which may be a running Append or an iterator holding m_stored.
    std::shared_ptr<Session> session = std::move(m_state->session);
    m_state->session.reset();
    return session ? session->Close() : ERROR_SUCCESS;
}

DWORD CFileListInternal::CloseSealed()
{
    std::shared_ptr<Session> session = std::move(m_state->session);
    m_state->session.reset();
    // Unlike Close, a list that is not open is an error here, since no file was sealed.
    return session ? session->Close(true) : ERROR_INVALID_HANDLE;
}

void CFileListInternal::HoldBatches(bool hold)
{
    // The flag belongs to the session: it is ignored on a closed list, and has to be set again
    // after the next Open.
    if (Session* session = m_state->session.get())
        session->batchesHeld.store(hold, std::memory_order_relaxed);
}

DWORD CFileListInternal::CommitIfDue()
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(session->lock);
    // Checked under the lock, because the session may have been closed, or its pending records
    // committed, before the lock was obtained. The lock stays held for FlushLocked.
    if (!session->open.load() || session->pending < kBatchRecords)
        return ERROR_SUCCESS;
    return session->FlushLocked();
}

bool CFileListInternal::IsCommitDue() const
{
    Session* session = m_state->session.get();
    if (!session)
        return false;
    std::lock_guard<std::mutex> guard(session->lock);
    // The same test as in CommitIfDue, but the lock is released on return, so an append or commit
    // on another thread can make the answer out of date.
    return session->open.load() && session->pending >= kBatchRecords;
}

DWORD CFileListInternal::SetValue(const std::string& name, const std::string& value)
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    if (session->readOnly)
        return ERROR_ACCESS_DENIED;
    try {
        // headerData guards the values, their list of changed names and the user header alike,
        // separately from the session's main lock.
        std::lock_guard<std::mutex> guard(session->headerData);
        session->values[name] = value;
        // A name is listed once however often it is set: setting "a" to "1" and then to "2" leaves
        // one entry, and the map holds "2".
        if (std::find(session->dirtyValues.begin(), session->dirtyValues.end(), name) == session->dirtyValues.end())
            session->dirtyValues.push_back(name);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

DWORD CFileListInternal::GetValue(const std::string& name, std::string& value) const
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    // Reads the map in memory, so a value that was set but not yet written is already seen. On
    // ERROR_NOT_FOUND the caller's string is left unchanged.
    std::lock_guard<std::mutex> guard(session->headerData);
    const auto it = session->values.find(name);
    if (it == session->values.end())
        return ERROR_NOT_FOUND;
    try {
        value = it->second;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

bool CFileListInternal::IsOpen() const
{
    return m_state->session != nullptr;
}

const std::string& CFileListInternal::GetPath() const
{
    // Gives the returned reference something to refer to when no list is open. For an open list it
    // refers into the session, so a caller who needs the path after closing copies it first.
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
    // Read without the lock: while other threads append, this is a count from some moment, not a
    // fixed total.
    return session ? session->count.load(std::memory_order_relaxed) : 0;
}

DWORD CFileListInternal::GetUserHeader(void* buffer, DWORD size)
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    // A smaller size is accepted and reads from the start of the header: 100 copies its first 100
    // bytes.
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
    if (session->readOnly)
        return ERROR_ACCESS_DENIED;
    if (!buffer || size > kUserHeaderSize)
        return ERROR_INVALID_PARAMETER;
    // Kept in memory; written with the next batch.
    std::lock_guard<std::mutex> guard(session->headerData);
    // Only the first size bytes are replaced; the rest of the header keeps its contents.
    std::memcpy(session->header.data(), buffer, size);
    session->headerDirty = true;
    return ERROR_SUCCESS;
}

DWORD CFileListInternal::EditUserHeader(void (*edit)(void*, BYTE*), void* context)
{
    Session* session = m_state->session.get();
    if (!session)
        return ERROR_INVALID_HANDLE;
    if (session->readOnly)
        return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(session->headerData);
    // Runs with headerData held, which is not recursive: edit must not call the header or
    // named-value functions of this list, or it would wait for itself. The pointer is good only
    // during the call.
    edit(context, session->header.data());
    session->headerDirty = true;
    return ERROR_SUCCESS;
}

CSyncObject& CFileListInternal::HeaderLock()
{
    // Kept in the list's state, not in the session, so it stays the same object across Close and
    // Open. GetUserHeader and SetUserHeader do not take it; a caller who reads, changes and writes
    // back with those two holds it around both.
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
        // While the indexes are still deferred, a walk can follow the stored order, provided the
        // session confirms that order for the index asked for. Otherwise the indexes are built
        // first, which costs far more on a large list.
        if (session->deferred.load() &&
            (index == 1 ? session->StoredOrderHoldsLocked() : session->StoredBlockOrderLocked())) {
            // m_position is already 0, the first item. With nothing stored, m_stored stays null
            // and the iterator is the same as end.
            if (!session->StoredCount(index) == 0)
                it.m_stored = m_state->session;
            return it;
        }
        session->EnsureIndexedLocked();
        it.m_node = session->Share(session->indexes[index].First());
    }
    return it;
}

// The end is an iterator with neither a node nor a stored session, so it needs no lock and can be
// had from a closed list too.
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
        std::size_t at = 0;
        // Only index 1 can be searched in its stored order. When StoredSearch answers false it has
        // not settled the question, and the search goes on in the built indexes below.
        if (index == 1 && session->deferred.load() && session->StoredSearch(key, exact, nullptr, at)) {
            // A position equal to the count means that no item qualifies: with 5 stored items, 4
            // is the last one and 5 leaves the iterator at the end.
            if (at < session->StoredCount(1)) {
                it.m_stored = m_state->session;
                it.m_position = at;
            }
            return it;
        }
        session->EnsureIndexedLocked();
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

CFileListInternal::iterator CFileListInternal::find_name(const CString& name, const CFileListFile& key)
{
    iterator it = end(1);
    Session* session = m_state->session.get();
    if (session) {
        std::lock_guard<std::mutex> guard(session->lock);
        std::size_t at = 0;
        // Passing the name as well asks for an exact name, where lower_bound passes null and takes
        // the first item not before the key.
        if (session->deferred.load() && session->StoredSearch(key, false, &name, at)) {
            if (at < session->StoredCount(1)) {
                it.m_stored = m_state->session;
                it.m_position = at;
            }
            return it;
        }
        session->EnsureIndexedLocked();
        bool known = true;
        NodeRef* node = session->FindNameLocked(name.view(), known);
        // A null node is an answer only while known is true; once the table cannot tell, the key
        // decides.
        it.m_node = session->Share(known ? node : session->LowerBoundLocked(key, 1));
    }
    return it;
}

CFileListInternal::iterator CFileListInternal::find_name(std::u16string_view name, bool& known)
{
    iterator it = end(1);
    // Set before the session is looked at, so a closed list answers a definite end and the caller
    // does not search again with a key.
    known = true;
    Session* session = m_state->session.get();
    if (session) {
        std::lock_guard<std::mutex> guard(session->lock);
        // A list opened for reading keeps no name table until its indexes are built:
        // the search by key answers for it.
        if (session->deferred.load()) {
            known = false;
            return it;
        }
        it.m_node = session->Share(session->FindNameLocked(name, known));
    }
    return it;
}

CFileListPage* CFileListInternal::GetPage(DWORD number)
{
    Session* session = m_state->session.get();
    PageData* page = nullptr;
    try {
        page = session ? session->LoadedPage(number) : nullptr;
    } catch (DWORD) {
        page = nullptr;  // a page that cannot be read is no page
    }
    // The face is part of the page's data, so the caller does not own it and must not delete it.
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
        // From here the session owns the memory, and the caller must not free it. If the list
        // cannot grow, ownership has not passed and the block is deleted below.
        session->scratch.emplace_back(memory);
    } catch (const std::bad_alloc&) {
        delete[] memory;
        return nullptr;
    }
    return memory;
}

void CFileListInternal::EndQuery(int)
{
    // The kind makes no difference, and a failed commit is not reported; a caller who needs the
    // error calls Commit.
    Commit();
}
