// A catalogue opened from disk with a damaged page: the fuzzer's bytes are the stored
// body of the list's page 0, and the list is opened as the service opens a volume's
// catalogue (its records decoded, each item rebuilt by the service's allocator and
// placed in both indexes). A page that is not well formed must be refused; one that
// opens must hold items that can be read and walked both ways in order, and a lookup
// must find only what it asks for.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "CatalogueItem.h"
#include "FuzzSupport.h"
#include "qzservice/Catalogue.h"
#include "tallyset/FileList.h"

namespace {

const std::string& ListPath()
{
    static const std::string path = [] {
        const std::string p = qzfuzz::FreshFolder("catalogue") + "/list.qzc";
        CFileListInternal list;
        QZ_FUZZ_CHECK(list.Open(p, qz::AllocateCatalogueItem, true) == ERROR_SUCCESS);
        QZ_FUZZ_CHECK(list.Close() == ERROR_SUCCESS);
        return p;
    }();
    return path;
}

void StorePage(const std::uint8_t* body, std::size_t size)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    QZ_FUZZ_CHECK(sqlite3_open(ListPath().c_str(), &db) == SQLITE_OK);
    QZ_FUZZ_CHECK(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO list_pages(number, body) VALUES (0, ?1)", -1, &stmt,
                                     nullptr) == SQLITE_OK);
    // A zero-length blob binds as NULL, which the table refuses: bind a real pointer.
    static const std::uint8_t none = 0;
    sqlite3_bind_blob(stmt, 1, size ? body : &none, static_cast<int>(size), SQLITE_STATIC);
    QZ_FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_DONE);
    sqlite3_finalize(stmt);
    QZ_FUZZ_CHECK(sqlite3_close(db) == SQLITE_OK);
}

// Everything a reader asks of an item; throws what the list throws.
const CCatalogueItem& Read(CFileListInternal::iterator& it, CFileListPointer& pointer)
{
    pointer = it.Pointer();
    const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
    (void)item.GetItemName().GetLength();
    (void)item.GetSortName().GetLength();
    (void)item.GetObjectType(true);
    (void)item.GetStartBlock();
    (void)item.GetCompareLength();
    (void)item.Hash();
    const CFileListHashedOffset at = it.CheckOffset();
    QZ_FUZZ_CHECK(at.page == 0);
    return item;
}

void Walk(CFileListInternal& list, int index)
{
    ULONGLONG forward = 0;
    CFileListPointer previous;
    for (auto it = list.begin(index); it != list.end(index); ++it) {
        CFileListPointer pointer;
        const CCatalogueItem& item = Read(it, pointer);
        // In order with its neighbour. A lookup by the item's key finds an item equal
        // to it, or none: a damaged page can put an archive and an extent of one name
        // with other keys on either side of a folder whose keys match any, and then the
        // index is no single order and a lookup may miss (a miss is refused, never
        // answered with another item).
        if (!previous.IsNull())
            QZ_FUZZ_CHECK(CCatalogueItem::FromFile(*previous.Get()).Compare(item, index, index) <= 0);
        const auto found = list.find(item, index);
        if (found != list.end(index)) {
            CFileListPointer match = found.Pointer();
            QZ_FUZZ_CHECK(CCatalogueItem::FromFile(*match.Get()).Compare(item, index, index) == 0);
        }
        previous = pointer;
        ++forward;
        QZ_FUZZ_CHECK(forward <= list.GetCount());
    }
    ULONGLONG backward = 0;
    auto it = list.end(index);
    while (it != list.begin(index)) {
        --it;
        CFileListPointer pointer;
        Read(it, pointer);
        ++backward;
        QZ_FUZZ_CHECK(backward <= forward);
    }
    QZ_FUZZ_CHECK(backward == forward);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // SQLite takes a blob's length as an int.
    if (size > (1u << 24))
        return 0;
    StorePage(data, size);
    CFileListInternal list;
    if (list.Open(ListPath(), qz::AllocateCatalogueItem, false) != ERROR_SUCCESS)
        return 0;
    QZ_FUZZ_CHECK(list.GetCount() <= 256);
    try {
        Walk(list, 0);
        Walk(list, 1);
    } catch (DWORD) {
        // A record that cannot be rebuilt is a failure the reader is told of.
    }
    list.Close();
    return 0;
}
