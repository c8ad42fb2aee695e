// The database of a list: one SQLite file with four tables, the user header (one
// row), the pages (one row a page, keyed by page number), named values (one row a
// name) and the order of the path index as it was when the list was last closed
// (one row; it saves placing every item again when the list is opened). A list being written keeps a write-ahead log beside the file; a sealed list
// has none, so readers open it without creating or changing a file. Every statement
// is prepared once and takes its values through bound parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mfc/WinTypes.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace tallyset {

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    enum class Access { ReadOnly, ReadWrite, Create };

    // Opens the database. Create makes it (and its tables) when missing; ReadOnly
    // never writes to it, and opens a sealed list without making a file beside it.
    DWORD Open(const std::string& path, Access access);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }

    // Reads the user header into out (size bytes; a shorter stored header leaves the
    // rest as it is, a missing one leaves all of it).
    DWORD ReadHeader(BYTE* out, std::size_t size);
    // Calls visit for every page, in page-number order; a non-zero answer of visit
    // ends the walk with that answer.
    DWORD ReadPages(const std::function<DWORD(long long number, const BYTE* body, std::size_t size)>& visit);
    // Calls visit for every named value (none in a list made before there were any).
    DWORD ReadValues(const std::function<void(const std::string& name, const std::string& value)>& visit);
    // The stored order of the path index: record numbers (counted over the pages in
    // page order), first to last. Empty when none is stored.
    DWORD ReadOrder(std::vector<std::uint32_t>& order);
    // The number of records of each page, first to last, read from the head of each
    // page's row without the rest of it. ERROR_FILE_CORRUPT when the pages are not
    // numbered 0, 1, 2, ... or a head is short.
    DWORD ReadPageCounts(std::vector<std::uint32_t>& counts);
    // The number of pages: one more than the highest page number, read without the
    // rows themselves.
    DWORD ReadPageCount(long long& pages);
    // The number of record numbers in the stored order (0 when none is stored, or
    // when what is stored is not an order), without reading them.
    DWORD ReadOrderSize(std::size_t& entries);
    // count record numbers of the stored order from position first on. The handle
    // used stays open, and with it a read of the database (no writer of the file
    // commits meanwhile), until EndOrderReads or Close: the reads that follow it do
    // not walk the order's storage from its start again.
    DWORD ReadOrderRange(std::size_t first, std::size_t count, std::uint32_t* out);
    void EndOrderReads();
    // Reads the database through a memory map of up to bytes (0: through reads into
    // SQLite's cache, as it does unless told). Outside a read.
    DWORD MapForReading(long long bytes);
    // One page's stored form; ERROR_FILE_CORRUPT when there is no such page.
    DWORD ReadPage(DWORD number, const std::function<DWORD(const BYTE* body, std::size_t size)>& visit);

    // One write transaction.
    DWORD Begin();
    DWORD PutPage(DWORD number, const BYTE* body, std::size_t size);
    DWORD PutHeader(const BYTE* bytes, std::size_t size);
    DWORD PutValue(const std::string& name, const std::string& value);
    DWORD PutOrder(const std::vector<std::uint32_t>& order);
    DWORD Commit();
    void Rollback();

    // Folds the log into the database and keeps none from now on (outside a
    // transaction).
    DWORD Seal();

    // Turns a SQLite result code into a Windows error number.
    static DWORD ErrorOf(int rc);

private:
    DWORD Exec(const char* sql);
    DWORD Prepare(sqlite3_stmt** stmt, const char* sql);
    DWORD CreateSchema();
    // Whether the database has a table of that name (a list made before it came
    // has none); answers SQLite's result code.
    int HasTable(const char* name, bool& present);
    // Runs a query of the stored order's row and hands visit the row, if there is one.
    DWORD ReadOrderRow(const char* sql, const std::function<void(sqlite3_stmt*)>& visit);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
    sqlite3_stmt* m_rollback = nullptr;
    sqlite3_stmt* m_putPage = nullptr;
    sqlite3_stmt* m_putHeader = nullptr;
    sqlite3_stmt* m_putValue = nullptr;
    sqlite3_stmt* m_putOrder = nullptr;
    std::vector<BYTE> m_pageBuffer;  // ReadPage's
    sqlite3_blob* m_orderBlob = nullptr;  // ReadOrderRange's
    bool m_inTransaction = false;
};

}  // namespace tallyset
