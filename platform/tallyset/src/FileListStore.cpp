/*
 * Keeps a list in an SQLite database: numbered page rows, one header row, named values and a saved
 * order of records. Open tells a list from an empty or foreign file, brings its tables up to date
 * and prepares the statements that the Put methods reuse until Close. Writes belong between Begin
 * and Commit, which makes them one transaction. Reads use statements or blob handles of their own,
 * and most hand the bytes to a visitor, for which they are valid only during the call. The
 * connection is opened without SQLite's mutex, so two threads must not use one store at the same
 * time.
 */
#include "FileListStore.h"

#include "Record.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

namespace tallyset {

namespace {

// The layout of the tables below; a database of another layout is not opened.
constexpr int kFormat = 1;

}  // namespace

Store::~Store()
{
    Close();
}

// The low byte of an extended code is its primary code: 266 (0x10A, a failed read) becomes 10, the
// general I/O error, and ends in the default case. ROW and DONE both count as success, so a caller
// that needs a row must look at rc itself. A busy database has no case of its own and is a general
// failure too.
DWORD Store::ErrorOf(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_FILE_CORRUPT;
    case SQLITE_CANTOPEN:
        return ERROR_PATH_NOT_FOUND;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_DATABASE_FAILURE;
    }
}

DWORD Store::Exec(const char* sql)
{
    return ErrorOf(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

// The persistent flag tells SQLite that the statement will be kept for long and used often, so it
// does not take up the small memory pool meant for short-lived ones.
DWORD Store::Prepare(sqlite3_stmt** stmt, const char* sql)
{
    return ErrorOf(sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr));
}

DWORD Store::CreateSchema()
{
    // Database pages stay at SQLite's 4 KiB: a list page (tens of KiB) then lies in
    // overflow pages that are written straight through, which measured fewer
    // instructions per record and a smaller file than large database pages.
    DWORD error = Exec("PRAGMA journal_mode = WAL");
    if (!error)
        error = Exec("BEGIN IMMEDIATE");
    if (error)
        return error;
    // The layout number is written in the same transaction as the tables, so a creation that fails
    // halfway leaves neither. It must equal kFormat, or Open would refuse the lists made here.
    error = Exec(
        "CREATE TABLE list_header(id INTEGER PRIMARY KEY, bytes BLOB NOT NULL);"
        "CREATE TABLE list_pages(number INTEGER PRIMARY KEY, body BLOB NOT NULL);"
        "CREATE TABLE list_values(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "PRAGMA user_version = 1;");
    if (!error)
        error = Exec("COMMIT");
    // Reached after a failed COMMIT as well, which can leave the transaction open. The result of
    // the ROLLBACK is dropped so that the first error is the one reported.
    if (error)
        Exec("ROLLBACK");
    return error;
}

// Opens or creates the list at path, closing whatever was open before. On any failure the store
// ends up closed again, so m_db is null exactly when there is no usable list.
DWORD Store::Open(const std::string& path, Access access)
{
    Close();
    const bool create = access == Access::Create;
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && !create)
        return ERROR_FILE_NOT_FOUND;
    // A directory or a device is turned away here, before SQLite touches it.
    if (exists && !S_ISREG(st.st_mode))
        return ERROR_ACCESS_DENIED;

    const int flags = SQLITE_OPEN_NOMUTEX | (access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                      (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const DWORD error = ErrorOf(rc);
        // SQLite usually gives a handle even when opening fails, and that handle has to be closed
        // too.
        Close();
        return error;
    }
    // A lock held by another connection is waited for up to 5 seconds before a call answers busy.
    sqlite3_busy_timeout(m_db, 5000);

    // What is there: our tables (and their layout number), nothing, or something else.
    int tables = 0;
    int format = 0;
    sqlite3_stmt* probe = nullptr;
    // Counts our two basic tables and everything in the schema, which tells an empty database from
    // a foreign one. SQLite reads the file only now, so a file that is no database at all fails
    // here and not in the open above.
    rc = sqlite3_prepare_v2(m_db,
                            "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                            "name IN ('list_header', 'list_pages')), "
                            "(SELECT count(*) FROM sqlite_master)",
                            -1, &probe, nullptr);
    int anything = 0;
    if (rc == SQLITE_OK && (rc = sqlite3_step(probe)) == SQLITE_ROW) {
        tables = sqlite3_column_int(probe, 0);
        anything = sqlite3_column_int(probe, 1);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(probe);
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &probe, nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(probe)) == SQLITE_ROW) {
            format = sqlite3_column_int(probe, 0);
            rc = SQLITE_OK;
        }
        sqlite3_finalize(probe);
    }
    DWORD error = ErrorOf(rc);
    if (!error) {
        // An empty file counts as nothing there: Create makes a list of it, the other modes call
        // it corrupt. A foreign database with one table gives tables 0 and anything 1 and is
        // refused unchanged. An existing list gives 2 and format 1, and is used as it stands even
        // under Create, without being emptied.
        if (tables == 0 && anything == 0 && format == 0)
            error = create ? CreateSchema() : ERROR_FILE_CORRUPT;
        else if (tables != 2 || format != kFormat)
            error = ERROR_FILE_CORRUPT;
    }
    // A list that is written: WAL keeps every committed transaction through a crash
    // of the process; NORMAL synchronisation leaves out the sync at each commit (a
    // power cut may lose the last commits, never the database). Checkpoints (each
    // with its syncs) come after every 64 MiB of log rather than every 4 MiB: a list
    // is written in bulk, and on a busy disk the syncs cost more than the writing.
    // A list that is only read is left as it is.
    if (access != Access::ReadOnly) {
        // Needed for existing lists too, since Seal takes a list out of WAL mode and that setting
        // stays in the file.
        if (!error)
            error = Exec("PRAGMA journal_mode = WAL");
        if (!error)
            error = Exec("PRAGMA synchronous = NORMAL");
        if (!error)
            error = Exec("PRAGMA wal_autocheckpoint = 16384");
        // Named values came later than the other tables.
        if (!error)
            error = Exec("CREATE TABLE IF NOT EXISTS list_values(name TEXT PRIMARY KEY, value TEXT NOT NULL)");
        // So did the stored order of the path index.
        if (!error)
            error = Exec("CREATE TABLE IF NOT EXISTS list_order(id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    }
    // A list that is only read reads each database page about once (its pages are
    // kept in memory as records): a small cache is reused instead of grown.
    if (!error)
        error = Exec(access == Access::ReadOnly ? "PRAGMA cache_size = -1024" : "PRAGMA cache_size = -16384");
    // Statements are compiled against the schema, so they are prepared only once the tables are
    // sure to exist.
    if (!error)
        error = Prepare(&m_begin, "BEGIN IMMEDIATE");
    if (!error)
        error = Prepare(&m_commit, "COMMIT");
    if (!error)
        error = Prepare(&m_rollback, "ROLLBACK");
    if (!error)
        error = Prepare(&m_putPage, "INSERT OR REPLACE INTO list_pages(number, body) VALUES (?1, ?2)");
    if (!error)
        error = Prepare(&m_putHeader, "INSERT OR REPLACE INTO list_header(id, bytes) VALUES (0, ?1)");
    // A list opened for reading may lack this table, and preparing would then fail. The statement
    // stays null instead, which PutValue answers with access denied; m_putOrder is treated alike.
    if (!error && access != Access::ReadOnly)
        error = Prepare(&m_putValue, "INSERT OR REPLACE INTO list_values(name, value) VALUES (?1, ?2)");
    if (!error && access != Access::ReadOnly)
        error = Prepare(&m_putOrder, "INSERT OR REPLACE INTO list_order(id, body) VALUES (0, ?1)");
    if (error)
        Close();
    return error;
}

// Ends everything that hangs on the connection before the connection itself. Also cleans up after
// an Open that failed halfway: statements not yet prepared are null, and finalising null does
// nothing.
void Store::Close()
{
    if (!m_db)
        return;
    EndOrderReads();
    // Must come before the loop below, which finalises the ROLLBACK statement that this uses.
    if (m_inTransaction)
        Rollback();
    for (sqlite3_stmt** stmt : {&m_begin, &m_commit, &m_rollback, &m_putPage, &m_putHeader, &m_putValue, &m_putOrder}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Copies at most size bytes. A shorter row leaves the rest of out as it was, and a missing row
// leaves all of it and still answers success, so the caller must fill out beforehand.
DWORD Store::ReadHeader(BYTE* out, std::size_t size)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT bytes FROM list_header WHERE id = 0", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* bytes = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 0));
            const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
            if (bytes)
                std::memcpy(out, bytes, n < size ? n : size);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return ErrorOf(rc);
}

// Visits the pages in ascending number. The first error a visitor returns ends the walk and
// becomes the result.
DWORD Store::ReadPages(const std::function<DWORD(long long, const BYTE*, std::size_t)>& visit)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT number, body FROM list_pages ORDER BY number", -1, &raw, nullptr);
    // Finalised however the walk ends, a visitor's exception included.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    DWORD error = ErrorOf(rc);
    while (!error && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* body = static_cast<const BYTE*>(sqlite3_column_blob(stmt.get(), 1));
        // Asked for after the blob, so that the length belongs to the form just fetched. An empty
        // body arrives as a null pointer with length 0.
        const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
        error = visit(sqlite3_column_int64(stmt.get(), 0), body, n);
    }
    // The loop also ends when a step fails, and only DONE means that every row was seen.
    if (!error && rc != SQLITE_DONE)
        error = ErrorOf(rc);
    return error;
}

// Answers an SQLite code, not a DWORD error, and sets present to false on failure.
int Store::HasTable(const char* name, bool& present)
{
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                                &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    present = false;
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
        if ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            present = sqlite3_column_int(stmt.get(), 0) != 0;
            rc = SQLITE_OK;
        }
    }
    return rc;
}

DWORD Store::ReadValues(const std::function<void(const std::string&, const std::string&)>& visit)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    bool present = false;
    int rc = HasTable("list_values", present);
    // A list from before this table existed simply has no values: success, without a visit.
    if (rc != SQLITE_OK || !present)
        return ErrorOf(rc);
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(m_db, "SELECT name, value FROM list_values", -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    DWORD error = ErrorOf(rc);
    while (!error && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
        visit(name ? name : "", value ? value : "");
    }
    if (!error && rc != SQLITE_DONE)
        error = ErrorOf(rc);
    return error;
}

// Runs a query for the single row of the saved order. Without the table or the row, visit is not
// called and the result is still success, so callers reset their output first.
DWORD Store::ReadOrderRow(const char* sql, const std::function<void(sqlite3_stmt*)>& visit)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    bool present = false;
    int rc = HasTable("list_order", present);
    if (rc != SQLITE_OK || !present)
        return ErrorOf(rc);
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        visit(stmt.get());
        rc = SQLITE_OK;
    }
    return ErrorOf(rc);
}

DWORD Store::ReadOrder(std::vector<std::uint32_t>& order)
{
    order.clear();
    return ReadOrderRow("SELECT body FROM list_order WHERE id = 0", [&](sqlite3_stmt* stmt) {
        const auto* body = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 0));
        const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
        // Record numbers as records hold them; a body of another length is not an order.
        if (body && n % 4 == 0) {
            order.resize(n / 4);
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = record::ReadU32(body + 4 * i);
        }
    });
}

// Reads how many records each page holds without loading the pages: counts[i] is the number at the
// head of page i.
DWORD Store::ReadPageCounts(std::vector<std::uint32_t>& counts)
{
    counts.clear();
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT count(*), coalesce(max(number), -1) FROM list_pages", -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    long long pages = 0, last = -1;
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        pages = sqlite3_column_int64(stmt.get(), 0);
        last = sqlite3_column_int64(stmt.get(), 1);
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK)
        return ErrorOf(rc);
    // Pages must be numbered from 0 without gaps. Rows 0, 1, 2 give last 2 and pages 3 and pass;
    // rows 0, 1, 3 give last 3 and fail. An empty table gives -1 and 0, which passes with no
    // counts.
    if (last != pages - 1 || pages > 0xFFFFFFFFLL)
        return ERROR_FILE_CORRUPT;
    counts.resize(static_cast<std::size_t>(pages));
    // Only the first four bytes of each row: the rest of a page lies in overflow
    // pages that are not read.
    sqlite3_blob* blob = nullptr;
    for (long long number = 0; number < pages; ++number) {
        // One handle is opened for page 0 and then moved from row to row, which is cheaper than
        // opening one for each page.
        rc = number == 0 ? sqlite3_blob_open(m_db, "main", "list_pages", "body", 0, 0, &blob)
                         : sqlite3_blob_reopen(blob, number);
        BYTE head[4];
        if (rc == SQLITE_OK)
            rc = sqlite3_blob_bytes(blob) >= 4 ? sqlite3_blob_read(blob, head, 4, 0) : SQLITE_CORRUPT;
        if (rc != SQLITE_OK) {
            sqlite3_blob_close(blob);
            counts.clear();
            // SQLite reports a missing row as its generic error, which ErrorOf would turn into a
            // database failure; here it means a hole in the numbering.
            return rc == SQLITE_ERROR ? ERROR_FILE_CORRUPT : ErrorOf(rc);
        }
        // The count lies at the front of the body, lowest byte first: 2C 01 00 00 is 0x12C, so 300
        // records.
        counts[static_cast<std::size_t>(number)] = static_cast<std::uint32_t>(head[0]) |
                                                  static_cast<std::uint32_t>(head[1]) << 8 |
                                                  static_cast<std::uint32_t>(head[2]) << 16 |
                                                  static_cast<std::uint32_t>(head[3]) << 24;
    }
    sqlite3_blob_close(blob);
    return ERROR_SUCCESS;
}

// The highest page number plus one, or 0 for an empty table (-1 + 1). Unlike ReadPageCounts, this
// does not look for gaps.
DWORD Store::ReadPageCount(long long& pages)
{
    pages = 0;
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT coalesce(max(number), -1) FROM list_pages", -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        pages = sqlite3_column_int64(stmt.get(), 0) + 1;
        rc = SQLITE_OK;
    }
    return ErrorOf(rc);
}

DWORD Store::ReadOrderSize(std::size_t& entries)
{
    entries = 0;
    // length() of a column is answered from the row's head, without its overflow pages.
    return ReadOrderRow("SELECT length(body) FROM list_order WHERE id = 0", [&](sqlite3_stmt* stmt) {
        const long long bytes = sqlite3_column_int64(stmt, 0);
        // 4000 bytes are 1000 entries. A length that is no multiple of 4 leaves 0, just as
        // ReadOrder leaves its vector empty.
        if (bytes > 0 && bytes % 4 == 0)
            entries = static_cast<std::size_t>(bytes / 4);
    });
}

// Reads count entries of the saved order starting at entry first. The blob handle opened by the
// first call is kept for the next ranges until EndOrderReads, Close or a failure.
DWORD Store::ReadOrderRange(std::size_t first, std::size_t count, std::uint32_t* out)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    int rc = SQLITE_OK;
    if (!m_orderBlob)
        rc = sqlite3_blob_open(m_db, "main", "list_order", "body", 0, 0, &m_orderBlob);
    if (rc == SQLITE_OK) {
        const auto bytes = static_cast<std::size_t>(sqlite3_blob_bytes(m_orderBlob));
        // Compared by subtraction, since first + count could wrap around. A body of 400 bytes has
        // 100 entries: first 90 with count 10 passes, with count 11 it does not. The check also
        // keeps the byte offsets below within an int, as the blob's own size is one.
        if (first > bytes / 4 || count > bytes / 4 - first)
            rc = SQLITE_CORRUPT;
    }
    if (rc == SQLITE_OK && count)
        rc = sqlite3_blob_read(m_orderBlob, out, static_cast<int>(4 * count), static_cast<int>(4 * first));
    if (rc != SQLITE_OK) {
        // A handle expires when its row is rewritten, and all later reads through it fail.
        // Dropping it lets the next call open a fresh one.
        EndOrderReads();
        return rc == SQLITE_ERROR ? ERROR_FILE_CORRUPT : ErrorOf(rc);
    }
    // Stored as records store numbers (little-endian, the host's order): read as they lie.
    return ERROR_SUCCESS;
}

// An open blob handle keeps a read transaction going, so this should be called once the ranges are
// read. Calling it with no handle open does nothing.
void Store::EndOrderReads()
{
    if (m_orderBlob)
        sqlite3_blob_close(m_orderBlob);
    m_orderBlob = nullptr;
}

// Sets how much of the file SQLite may read through a memory map. 0 turns mapping off, and a
// negative number is taken as 0.
DWORD Store::MapForReading(long long bytes)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    const std::string sql = "PRAGMA mmap_size = " + std::to_string(bytes < 0 ? 0 : bytes);
    return Exec(sql.c_str());
}

// Hands one page to visit. The bytes lie in m_pageBuffer, which the next ReadPage overwrites, so a
// visitor must copy what it keeps and must not read another page while it still needs this one.
DWORD Store::ReadPage(DWORD number, const std::function<DWORD(const BYTE*, std::size_t)>& visit)
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    // Read into one buffer kept for the next page, not into memory of its own. The
    // handle is closed at once.
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(m_db, "main", "list_pages", "body", number, 0, &blob);
    if (rc == SQLITE_OK) {
        const int size = sqlite3_blob_bytes(blob);
        try {
            m_pageBuffer.resize(static_cast<std::size_t>(size));
            rc = sqlite3_blob_read(blob, m_pageBuffer.data(), size, 0);
        } catch (const std::bad_alloc&) {
            // Only a failure to grow the buffer is caught; the visitor runs outside this block,
            // and its exceptions reach the caller.
            rc = SQLITE_NOMEM;
        }
    }
    sqlite3_blob_close(blob);
    if (rc == SQLITE_ERROR)
        return ERROR_FILE_CORRUPT;  // no such page
    if (rc != SQLITE_OK)
        return ErrorOf(rc);
    return visit(m_pageBuffer.data(), m_pageBuffer.size());
}

namespace {

// Runs a prepared statement once and readies it for the next use. The reset lets it run again, and
// clearing the bindings drops the pointers to the caller's buffers, which may be gone by then.
DWORD StepOnce(sqlite3_stmt* stmt)
{
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return Store::ErrorOf(rc == SQLITE_DONE ? SQLITE_OK : rc);
}

}  // namespace

DWORD Store::Begin()
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    // BEGIN IMMEDIATE takes the write lock at once, so another writer makes this call fail and not
    // a later Put.
    const DWORD error = StepOnce(m_begin);
    m_inTransaction = !error;
    return error;
}

// Writes the page, replacing a row of the same number. The body is bound without a copy, which
// works because StepOnce is finished with it before this returns.
DWORD Store::PutPage(DWORD number, const BYTE* body, std::size_t size)
{
    sqlite3_bind_int64(m_putPage, 1, number);
    sqlite3_bind_blob64(m_putPage, 2, body, size, SQLITE_STATIC);
    return StepOnce(m_putPage);
}

DWORD Store::PutHeader(const BYTE* bytes, std::size_t size)
{
    sqlite3_bind_blob64(m_putHeader, 1, bytes, size, SQLITE_STATIC);
    return StepOnce(m_putHeader);
}

DWORD Store::PutValue(const std::string& name, const std::string& value)
{
    if (!m_putValue)
        return ERROR_ACCESS_DENIED;
    sqlite3_bind_text(m_putValue, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_putValue, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    return StepOnce(m_putValue);
}

// Entry i goes to byte 4 * i of one body, the layout ReadOrderRange counts on when it reads a
// part. The whole order is replaced each time.
DWORD Store::PutOrder(const std::vector<std::uint32_t>& order)
{
    if (!m_putOrder)
        return ERROR_ACCESS_DENIED;
    std::vector<BYTE> body(order.size() * 4);
    for (std::size_t i = 0; i < order.size(); ++i)
        record::WriteU32(body.data() + 4 * i, order[i]);
    sqlite3_bind_blob64(m_putOrder, 1, body.data(), body.size(), SQLITE_STATIC);
    return StepOnce(m_putOrder);
}

// Takes the list out of WAL mode, so that the log is folded into the database and the file can
// stand alone. No transaction may be open, because the mode cannot change inside one.
DWORD Store::Seal()
{
    if (!m_db)
        return ERROR_INVALID_HANDLE;
    // The pragma answers the mode in force: it stays "wal" when the log could not be
    // folded in (another connection still reads it).
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode = DELETE", -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        // Getting a row is not yet success: SQLite answers "wal" here, without an error code, when
        // it had to keep the old mode.
        return mode && std::strcmp(mode, "delete") == 0 ? ERROR_SUCCESS : ERROR_BUSY;
    }
    // No row at all is a failure, though ErrorOf would count DONE as success.
    return rc == SQLITE_OK || rc == SQLITE_DONE ? ERROR_DATABASE_FAILURE : ErrorOf(rc);
}

// A COMMIT that fails, for instance because the database is busy, can leave the transaction open.
// It is rolled back here, so the writes since Begin are lost and the next Begin can start anew.
DWORD Store::Commit()
{
    const DWORD error = StepOnce(m_commit);
    if (error)
        Rollback();
    m_inTransaction = false;
    return error;
}

void Store::Rollback()
{
    // SQLite ends a transaction by itself after some errors, such as a full disk. Autocommit is
    // then on again, and a ROLLBACK would only fail.
    if (m_db && !sqlite3_get_autocommit(m_db))
        StepOnce(m_rollback);
    m_inTransaction = false;
}

}  // namespace tallyset
