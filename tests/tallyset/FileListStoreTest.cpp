// The stored form of pages: a damaged page is refused when the list opens, without
// reading outside what the database holds.
#include <sqlite3.h>

#include <cstring>
#include <functional>

#include "CatArchive.h"
#include "CatExtent.h"
#include "CatSearch.h"
#include "CatalogueOrder.h"
#include "ListFixture.h"

namespace {

using Blob = std::vector<BYTE>;

Blob ReadPage(const std::string& path, int number)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    Blob body;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT body FROM list_pages WHERE number = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_int(stmt, 1, number);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 0));
            body.assign(p, p + sqlite3_column_bytes(stmt, 0));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return body;
}

void WritePage(const std::string& path, int number, const Blob& body)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE list_pages SET body = ?2 WHERE number = ?1", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_int(stmt, 1, number);
    sqlite3_bind_blob(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// The stored order of the path index (no row: an empty blob).
Blob ReadOrder(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    Blob body;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT body FROM list_order WHERE id = 0", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 0));
        body.assign(p, p + sqlite3_column_bytes(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return body;
}

void WriteOrder(const std::string& path, const Blob& body)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE list_order SET body = ?1 WHERE id = 0", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_blob(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

void PutU32(Blob& b, std::size_t at, DWORD v)
{
    std::memcpy(b.data() + at, &v, 4);
}

CCatSearch AnyKeys(const CString& name)
{
    return CCatSearch(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
}

// The names of index 1 of a list, first to last.
std::vector<std::string> PathNames(CFileListInternal& list)
{
    std::vector<std::string> names;
    for (auto it = list.begin(1); it != list.end(1); ++it) {
        CFileListPointer pointer = it.Pointer();
        names.push_back(mfc::WideToBytes(CCatalogueItem::FromFile(*pointer.Get()).GetItemName().str()));
    }
    return names;
}

}  // namespace

using FileListStore = ListFixture;

TEST_F(FileListStore, RefusesADamagedPage)
{
    for (const char16_t* name : {u"0/a/first", u"0/a/second", u"0/b/third"}) {
        CCatExtent e(1, CString(name), 1, 0, 0, 0);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
    }
    ASSERT_EQ(m_list.Close(), ERROR_SUCCESS);
    const Blob good = ReadPage(m_path, 0);
    ASSERT_GT(good.size(), 40u);
    DWORD count;
    std::memcpy(&count, good.data(), 4);
    const std::size_t firstRecord = 4 + 4 * std::size_t(count);

    struct Damage {
        const char* what;
        std::function<void(Blob&)> apply;
    };
    const Damage damages[] = {
        {"cut short", [](Blob& b) { b.pop_back(); }},
        {"one byte too many", [](Blob& b) { b.push_back(0); }},
        {"more records than a page holds", [](Blob& b) { PutU32(b, 0, 100000); }},
        {"an end before its start", [](Blob& b) { PutU32(b, 4, 2); }},
        {"a name longer than its record", [&](Blob& b) { PutU32(b, firstRecord + 1, 0x10000000); }},
        {"more shared units than the previous name has", [&](Blob& b) { PutU32(b, firstRecord + 5, 1); }},
        {"nothing at all", [](Blob& b) { b.clear(); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Blob bad = good;
        d.apply(bad);
        WritePage(m_path, 0, bad);
        EXPECT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, false), DWORD(ERROR_FILE_CORRUPT));
        EXPECT_FALSE(m_list.IsOpen());
    }
    WritePage(m_path, 0, good);
    ASSERT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, false), ERROR_SUCCESS);
    EXPECT_EQ(Names(1), (std::vector<std::string>{"0", "0/a", "0/a/first", "0/a/second", "0/b", "0/b/third"}));
}

// A list opened for reading whose stored order counts every record takes its pages
// as full; a page that holds fewer records than that (here page 1 replaced by the
// last page) is refused when it is read, not taken at the wrong records' places.
TEST_F(FileListStore, AReaderRefusesAPageThatIsNotAsFullAsItsPlaceSays)
{
    char text[32];
    for (int file = 0; file < 600; ++file) {
        std::snprintf(text, sizeof text, "0/d/f%04d", file);
        CCatArchive record(1 + 2 * file, CString(mfc::BytesToWide(text)), 512, 512, 0);
        ASSERT_EQ(m_list.Append(record), ERROR_SUCCESS);
        CCatExtent extent(2 + 2 * file, CString(mfc::BytesToWide(text)), 1, 0, 0, 1);
        ASSERT_EQ(m_list.Append(extent), ERROR_SUCCESS);
    }
    ASSERT_EQ(m_list.Close(), ERROR_SUCCESS);
    const Blob last = ReadPage(m_path, 4);
    ASSERT_FALSE(last.empty());
    ASSERT_TRUE(ReadPage(m_path, 5).empty());
    WritePage(m_path, 1, last);

    CFileListInternal reader;
    ASSERT_EQ(reader.OpenForReading(m_path, qz::AllocateCatalogueItem, &catalogue::kOrder), ERROR_SUCCESS);
    DWORD error = ERROR_SUCCESS;
    try {
        PathNames(reader);
    } catch (DWORD thrown) {
        error = thrown;
    }
    EXPECT_EQ(error, DWORD(ERROR_FILE_CORRUPT));
}

// The path index's order is stored when the list closes and taken when it opens. A
// stored order that is not a true one (reversed, a record twice, a record of the
// other index, one past the end, a length that is no count of records, none at all)
// still gives the path index in its order, and so does a list appended to after.
TEST_F(FileListStore, ThePathIndexComesBackInOrderWhateverOrderIsStored)
{
    const std::vector<std::string> byPath{"0", "0/a", "0/a/first", "0/a/second", "0/b", "0/b/third", "0/c", "0/c/z"};
    for (const char16_t* name : {u"0/b/third", u"0/a/second", u"0/c/z", u"0/a/first"}) {
        CCatExtent e(1, CString(name), 1, 0, 0, 0);
        ASSERT_EQ(m_list.Append(e), ERROR_SUCCESS);
    }
    ASSERT_EQ(m_list.Close(), ERROR_SUCCESS);
    const Blob good = ReadOrder(m_path);
    ASSERT_EQ(good.size(), 4 * byPath.size());

    struct Damage {
        const char* what;
        std::function<void(Blob&)> apply;
    };
    const Damage damages[] = {
        {"as stored", [](Blob&) {}},
        {"reversed", [](Blob& b) {
             for (std::size_t i = 0, j = b.size() / 4 - 1; i < j; ++i, --j)
                 for (int k = 0; k < 4; ++k)
                     std::swap(b[4 * i + k], b[4 * j + k]);
         }},
        {"a record twice", [](Blob& b) { std::memcpy(b.data(), b.data() + 4, 4); }},
        {"a record past the end", [](Blob& b) { PutU32(b, 0, 1000); }},
        {"a byte too many", [](Blob& b) { b.push_back(0); }},
        {"a record too few", [](Blob& b) { b.resize(b.size() - 4); }},
        {"nothing", [](Blob& b) { b.clear(); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Blob bad = good;
        d.apply(bad);
        WriteOrder(m_path, bad);
        {
            // Read with the catalogue's order, whose searches halve the stored order: a
            // search in an order that is not the index's may find nothing, never
            // another item; a walk of the index checks the order first.
            CFileListInternal reader;
            ASSERT_EQ(reader.OpenForReading(m_path, qz::AllocateCatalogueItem, &catalogue::kOrder), ERROR_SUCCESS);
            const auto found = reader.find_name(CString(u"0/b"), AnyKeys(CString(u"0/b")));
            if (found != reader.end(1) || bad == good) {
                EXPECT_EQ(found == reader.end(1) ? std::string() : NameAt(found), "0/b");
            }
            EXPECT_EQ(PathNames(reader), byPath);
        }
        ASSERT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, true), ERROR_SUCCESS);
        EXPECT_EQ(Names(1), byPath);
        ASSERT_EQ(m_list.Close(), ERROR_SUCCESS);
        // Closing a list opened for writing stores the true order again.
        EXPECT_EQ(ReadOrder(m_path), good);
    }

    // Appended to after its order was stored, and left without closing: the order
    // no longer covers every record and is not taken.
    WriteOrder(m_path, good);
    ASSERT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, true), ERROR_SUCCESS);
    CCatExtent late(1, CString(u"0/a/between"), 1, 0, 0, 0);
    ASSERT_EQ(m_list.Append(late), ERROR_SUCCESS);
    ASSERT_EQ(m_list.Commit(), ERROR_SUCCESS);
    const std::vector<std::string> withLate{"0", "0/a", "0/a/between", "0/a/first", "0/a/second", "0/b",
                                            "0/b/third", "0/c", "0/c/z"};
    for (const CFileListOrder* order : {static_cast<const CFileListOrder*>(nullptr), &catalogue::kOrder}) {
        CFileListInternal reader;
        ASSERT_EQ(reader.OpenForReading(m_path, qz::AllocateCatalogueItem, order), ERROR_SUCCESS);
        const auto found = reader.find_name(CString(u"0/a/between"), AnyKeys(CString(u"0/a/between")));
        ASSERT_NE(found, reader.end(1));
        EXPECT_EQ(NameAt(found), "0/a/between");
        EXPECT_EQ(PathNames(reader), withLate);
    }
}

// A list opened for reading with the catalogue's order searches its path index in
// the order stored when it was closed, reading only the pages it needs, and answers
// what the index built in memory answers: the same item for every search, the same
// items in the same order, the same count. Names that begin others, a name with a
// unit that weighs as "/", and names no item has are among those searched; the
// order is read in parts, and its pages are full or, with long names, not.
TEST_F(FileListStore, AListOpenedForReadingSearchesItsStoredOrderAsTheIndexWould)
{
    ASSERT_EQ(m_list.Close(), ERROR_SUCCESS);
    for (const std::string& stem : {std::string("d"), std::string(150, 'l')}) {
        SCOPED_TRACE(stem.size());
        const std::string path = m_folder + "/" + std::to_string(stem.size()) + ".db";
        CFileListInternal writer;
        ASSERT_EQ(writer.Open(path, qz::AllocateCatalogueItem, true), ERROR_SUCCESS);
        std::vector<CString> names;
        for (int folder = 0; folder < 12; ++folder) {
            char text[32];
            for (int file = 0; file < 60; ++file) {
                std::snprintf(text, sizeof text, "%02d/f%03d", folder, (file * 37) % 60);
                names.push_back(CString(mfc::BytesToWide("0/" + stem + text)));
            }
        }
        for (const char16_t* edge : {u"0/a", u"0/a/b", u"0/a\x01" u"b", u"0/ab", u"0/a/b/c", u"0/A", u"0/a/b"})
            names.push_back(CString(edge));
        ULONGLONG block = 1;
        for (const CString& name : names) {
            CCatArchive record(block, name, 512, 512, 0);
            ASSERT_EQ(writer.Append(record), ERROR_SUCCESS);
            CCatExtent extent(block + 1, name, 1, 0, 0, 1);
            ASSERT_EQ(writer.Append(extent), ERROR_SUCCESS);
            block += 2;
        }
        ASSERT_EQ(writer.Close(), ERROR_SUCCESS);

        CFileListInternal reader, built;
        ASSERT_EQ(reader.OpenForReading(path, qz::AllocateCatalogueItem, &catalogue::kOrder), ERROR_SUCCESS);
        ASSERT_EQ(built.Open(path, qz::AllocateCatalogueItem, false, &catalogue::kOrder), ERROR_SUCCESS);
        EXPECT_EQ(reader.GetCount(), built.GetCount());
        const auto where = [](CFileListInternal& list, const CFileListInternal::iterator& it) {
            return it == list.end(1) ? std::string("end") : std::to_string(it.CheckOffset().page) + ":" +
                                                                std::to_string(it.CheckOffset().offset);
        };
        std::vector<CString> searched = names;
        for (const char16_t* absent : {u"", u"0", u"0/", u"0/a/", u"0/zz", u"0/a\x01", u"1"})
            searched.push_back(CString(absent));
        searched.push_back(CString(mfc::BytesToWide("0/" + stem + "05/f999")));
        for (const CString& name : searched) {
            SCOPED_TRACE(mfc::WideToBytes(name.str()));
            const CCatSearch key = AnyKeys(name);
            EXPECT_EQ(where(reader, reader.lower_bound(key, 1)), where(built, built.lower_bound(key, 1)));
            EXPECT_EQ(where(reader, reader.find(key, 1)), where(built, built.find(key, 1)));
            EXPECT_EQ(where(reader, reader.find_name(name, key)), where(built, built.find_name(name, key)));
            // The name table alone answers as the search does, or says it cannot tell.
            bool known = true;
            const auto fromTable = reader.find_name(name.view(), known);
            if (known) {
                EXPECT_EQ(where(reader, fromTable), where(built, built.find_name(name, key)));
            }
            const CCatSearch exact(name, 0, 0, 1);
            EXPECT_EQ(where(reader, reader.find(exact, 1)), where(built, built.find(exact, 1)));
        }
        EXPECT_EQ(PathNames(reader), PathNames(built));
        // The start-block index is built when it is asked for.
        std::vector<std::string> byBlock;
        for (auto it = reader.begin(0); it != reader.end(0); ++it)
            byBlock.push_back(NameAt(it));
        std::vector<std::string> builtByBlock;
        for (auto it = built.begin(0); it != built.end(0); ++it)
            builtByBlock.push_back(NameAt(it));
        EXPECT_EQ(byBlock, builtByBlock);
    }
}
