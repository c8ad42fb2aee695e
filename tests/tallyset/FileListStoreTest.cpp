// The stored form of pages: a damaged page is refused when the list opens, without
// reading outside what the database holds.
#include <sqlite3.h>

#include <cstring>
#include <functional>

#include "CatExtent.h"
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
    CFileListInternal reader;
    ASSERT_EQ(reader.OpenForReading(m_path, qz::AllocateCatalogueItem), ERROR_SUCCESS);
    std::vector<std::string> names;
    for (auto it = reader.begin(1); it != reader.end(1); ++it)
        names.push_back(NameAt(it));
    EXPECT_EQ(names, (std::vector<std::string>{"0", "0/a", "0/a/between", "0/a/first", "0/a/second", "0/b",
                                               "0/b/third", "0/c", "0/c/z"}));
    reader.Close();
}
