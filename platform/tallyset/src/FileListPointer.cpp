// CFileListPointer: a counted handle to one stored item. Its copies share one
// representation, which resolves the item on first use and saves it back into its
// record when the last handle lets a changed item go.
#include <new>

#include "Record.h"
#include "Recycling.h"
#include "Session.h"

using namespace tallyset;

struct CFileListPointer::Representation {
    Representation(CFileListInternal& owner, CFileListPage* at, DWORD slot)
        : session(owner.State().session), page(at), offset(slot)
    {
    }
    Representation(const Representation&) = delete;
    Representation& operator=(const Representation&) = delete;

    ~Representation()
    {
        try {
            SaveBack();
        } catch (...) {
            // The last handle went without Release (a destructor cannot report).
        }
        if (item && !changed && !keep) {
            if (PageData* data = Page())
                session->TakeBack(*data, offset, generation, std::move(item));
        }
    }

    PageData* Page() const { return session && page ? session->pages.Get(page->GetNumber()) : nullptr; }
    CFileListFile* Resolve();
    void MarkChanged();
    void SaveBack();

    std::shared_ptr<Session> session;
    CFileListPage* page;
    DWORD offset;
    CCriticalSection lock;
    std::unique_ptr<CFileListFile> item;
    // Items handed out before the record changed under them; they stay valid as long
    // as the representation does.
    std::vector<std::unique_ptr<CFileListFile>> retired;
    std::uint64_t generation = 0;  // of the page when the item was last known current
    WORD tag = 0;
    bool keep = false;
    bool changed = false;
};

CFileListFile* CFileListPointer::Representation::Resolve()
{
    CSingleLock guard(&lock, true);
    if (!session || !session->open.load())
        throw DWORD(ERROR_INVALID_HANDLE);
    PageData* data = Page();
    if (!data)
        throw DWORD(ERROR_FILE_CORRUPT);
    if (item) {
        if (changed || data->generation.load(std::memory_order_acquire) == generation)
            return item.get();
        // The page was written since: rebuild when this record is not what the item
        // holds.
        {
            CSingleLock pageLock(&data->lock, true);
            if (offset >= data->Count())
                throw DWORD(ERROR_FILE_CORRUPT);
            const std::uint64_t now = data->generation.load(std::memory_order_acquire);
            if (record::HashOf(data->Record(offset), data->SizeOf(offset)) == item->Hash()) {
                generation = now;
                return item.get();
            }
        }
        retired.push_back(std::move(item));
    }
    item = session->Lend(*data, offset, generation);
    tag = item->GetPointerTag();
    return item.get();
}

void CFileListPointer::Representation::MarkChanged()
{
    CSingleLock guard(&lock, true);
    Resolve();
    changed = true;
}

// Called by the last handle (or the representation's end): nothing else can reach the
// representation then, so its lock is not needed.
void CFileListPointer::Representation::SaveBack()
{
    if (!changed || !item)
        return;
    changed = false;
    if (!session || !session->open.load())
        throw DWORD(ERROR_INVALID_HANDLE);
    PageData* data = Page();
    if (!data)
        throw DWORD(ERROR_FILE_CORRUPT);
    CSingleLock pageLock(&data->lock, true);
    if (offset >= data->Count())
        throw DWORD(ERROR_FILE_CORRUPT);
    const std::size_t size = record::SizeOf(*item);
    if (size == data->SizeOf(offset)) {
        if (item->Save(data->Record(offset))) {
            data->generation.fetch_add(1, std::memory_order_acq_rel);
            session->MarkDirty(*data);
        }
    } else if (const DWORD error = session->Restore(*data, offset, *item)) {
        throw error;
    }
    generation = data->generation.load(std::memory_order_acquire);
}

CFileListPointer::CFileListPointer(CFileListInternal& list, CFileListPage* page, DWORD offset)
{
    try {
        m_rep = std::allocate_shared<Representation>(RecyclingAllocator<Representation>(), list, page, offset);
    } catch (const std::bad_alloc&) {
        throw DWORD(ERROR_NOT_ENOUGH_MEMORY);
    }
}

CFileListPointer::~CFileListPointer()
{
    try {
        Release();
    } catch (...) {
    }
}

CFileListFile* CFileListPointer::Get() const
{
    if (!m_rep)
        throw DWORD(ERROR_INVALID_HANDLE);
    return m_rep->Resolve();
}

void CFileListPointer::SetChanged()
{
    if (!m_rep)
        throw DWORD(ERROR_INVALID_HANDLE);
    m_rep->MarkChanged();
}

void CFileListPointer::Release()
{
    if (!m_rep)
        return;
    const std::shared_ptr<Representation> rep = std::move(m_rep);
    m_rep.reset();
    // The last handle saves a changed item here, where a failure can be thrown.
    if (rep.use_count() == 1)
        rep->SaveBack();
}
