// The database of a list: one SQLite file in WAL mode with two tables, the user
// header (one row) and the pages (one row a page, keyed by page number). Every
// statement is prepared once and takes its values through bound parameters.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "mfc/WinTypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallyset {

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens the database; with create, makes it (and its tables) when missing.
    DWORD Open(const std::string& path, bool create);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }

    // Reads the user header into out (size bytes; a shorter stored header leaves the
    // rest as it is, a missing one leaves all of it).
    DWORD ReadHeader(BYTE* out, std::size_t size);
    // Calls visit for every page, in page-number order; a non-zero answer of visit
    // ends the walk with that answer.
    DWORD ReadPages(const std::function<DWORD(long long number, const BYTE* body, std::size_t size)>& visit);

    // One write transaction.
    DWORD Begin();
    DWORD PutPage(DWORD number, const BYTE* body, std::size_t size);
    DWORD PutHeader(const BYTE* bytes, std::size_t size);
    DWORD Commit();
    void Rollback();

    // Turns a SQLite result code into a Windows error number.
    static DWORD ErrorOf(int rc);

private:
    DWORD Exec(const char* sql);
    DWORD Prepare(sqlite3_stmt** stmt, const char* sql);
    DWORD CreateSchema();

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
    sqlite3_stmt* m_rollback = nullptr;
    sqlite3_stmt* m_putPage = nullptr;
    sqlite3_stmt* m_putHeader = nullptr;
    bool m_inTransaction = false;
};

}  // namespace tallyset
