/*
 * Keeps the known volumes and the file systems' stored values in one SQLite database, service.db.
 * A StoredNode holds the values of one volume and format in memory; LoadNode fills it and SaveNode
 * writes it back as a whole, so a written value lasts only once the node is saved. Open comes
 * first and settles whether the store can be written. Without a connection the loads give empty
 * results and the saves are refused.
 */
#include "StateStore.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>

#include <chrono>
#include <thread>

static const char kSourceUnit[] = "StateStore";

namespace qzhost {

namespace {

std::string Utf8(const CString& s)
{
    return mfc::WideToBytes(s.str());
}

CString Wide(const unsigned char* text)
{
    // An SQL NULL arrives as a null pointer and becomes an empty string.
    return text ? CString(mfc::BytesToWide(reinterpret_cast<const char*>(text),
                                           std::char_traits<char>::length(reinterpret_cast<const char*>(text))))
                : CString();
}

// A prepared statement that finalises itself.
class Statement {
public:
    // A failed prepare leaves m_stmt null, which Ok reports; finalising a null statement does
    // nothing.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    bool Ok() const { return m_stmt != nullptr; }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text at once: callers pass
    // temporaries such as Utf8(volume.id), which are gone before Step runs.
    void Bind(int i, const std::string& s) { sqlite3_bind_text(m_stmt, i, s.c_str(), -1, SQLITE_TRANSIENT); }
    void Bind(int i, long long v) { sqlite3_bind_int64(m_stmt, i, v); }
    int Step() { return sqlite3_step(m_stmt); }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace

bool StoredNode::HasValue(const CString& name) const
{
    return m_values.count(name) != 0;
}

CStatus StoredNode::WriteText(CSystem*, const CString& name, const char16_t* value)
{
    // Replaces an earlier value of that name, even one stored as a number.
    m_values[name] = Value{true, CString(value), 0};
    return CStatus();
}

CStatus StoredNode::WriteText(CSystem* system, const CString& name, const CString& value)
{
    return WriteText(system, name, value.GetString());
}

CStatus StoredNode::WriteDword(const CString& name, DWORD value)
{
    m_values[name] = Value{false, CString(), value};
    return CStatus();
}

// A number is given as decimal text, so a stored 512 reads as "512". A missing name leaves value
// untouched.
CStatus StoredNode::ReadText(CSystem*, const CString& name, CString& value)
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND);
    if (it->second.isText)
        value = it->second.text;
    else
        value.Format(u"%lu", it->second.number);
    return CStatus();
}

// Does not convert the other way: a value stored as the text "512" gives ERROR_INVALID_PARAMETER,
// not 512.
CStatus StoredNode::ReadDword(const CString& name, DWORD& value)
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND);
    if (it->second.isText)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    value = it->second.number;
    return CStatus();
}

StateStore::~StateStore()
{
    if (m_db)
        sqlite3_close(m_db);
}

CStatus StateStore::Fail(int rc) const
{
    // The low byte of an extended result code is its primary code: SQLITE_IOERR_READ is 266, and
    // 266 & 0xFF is 10, SQLITE_IOERR.
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return CErrorGenMessage(QZ_SITE, qz::kCodeStateStoreDamaged, CString(mfc::BytesToWide(m_path).c_str()));
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return CErrorNumber::OsError(QZ_SITE, ERROR_ACCESS_DENIED);
    case SQLITE_FULL:
        return CErrorNumber::OsError(QZ_SITE, ERROR_DISK_FULL);
    case SQLITE_NOMEM:
        return CErrorNumber::OsError(QZ_SITE, ERROR_NOT_ENOUGH_MEMORY);
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
        // The system's own error is more exact, but it can be asked for only while the connection
        // is open, so callers that close m_db call Fail first.
        if (const int error = m_db ? sqlite3_system_errno(m_db) : 0)
            return CErrorNumber::OsError(QZ_SITE, qz::WindowsErrorOfErrno(error));
        return CErrorNumber::OsError(QZ_SITE, rc == SQLITE_CANTOPEN ? ERROR_PATH_NOT_FOUND : ERROR_IO_DEVICE);
    default:
        return CErrorNumber::OsError(QZ_SITE, ERROR_DATABASE_FAILURE);
    }
}

namespace {

// A path as a file: URI names it, every byte but the plainest escaped.
std::string UriOf(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // The bytes are unsigned so that one above 127 is neither a negative argument to isalnum nor a
    // negative index into hex. A '?' in the path is 0x3F and becomes "%3F", which keeps it from
    // starting the URI's query part.
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

bool Writable(const std::string& path)
{
    return ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

CStatus StateStore::OpenReadOnly()
{
    // From here on SaveVolume and SaveNode refuse with ERROR_ACCESS_DENIED.
    m_readOnly = true;
    if (::access(m_path.c_str(), F_OK) != 0)
        return CStatus();  // nothing stored: an empty store
    // A database in WAL mode is read through its shared-memory file, which a folder
    // that cannot be written cannot get: then it is read as a file no one changes.
    int rc = SQLITE_OK;
    // The second way is tried only when the first fails for a reason other than damage.
    // SQLITE_OPEN_URI is what makes SQLite read these endings as parameters and not as part of the
    // file name.
    for (const char* how : {"?mode=ro", "?immutable=1"}) {
        rc = sqlite3_open_v2((UriOf(m_path) + how).c_str(), &m_db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(m_db, 5000);
            // Opening alone does not read the database; counting both tables shows here, while
            // another way can still be tried, whether it can be read.
            rc = sqlite3_exec(m_db, "SELECT count(*) FROM volumes; SELECT count(*) FROM node_values", nullptr, nullptr,
                              nullptr);
            if (rc == SQLITE_OK)
                return CStatus();
        }
        const CStatus failure = Fail(rc);
        // SQLite usually hands out a connection even when the open fails, so it is closed in
        // either case before the next try overwrites m_db.
        sqlite3_close(m_db);
        m_db = nullptr;
        if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB)
            return failure;
    }
    return Fail(rc);
}

CStatus StateStore::Open(const std::string& folder, bool forWriting)
{
    m_path = folder + "/service.db";
    const bool exists = ::access(m_path.c_str(), F_OK) == 0;
    // The folder counts as well as the file, since WAL mode keeps its extra files beside the
    // database. A reading run in a writable folder goes on below and makes the database if there
    // is none.
    if (!forWriting && (!Writable(folder) || (exists && !Writable(m_path))))
        return OpenReadOnly();
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite may open a write-protected file for reading although writing was asked for. Treating
    // that as an error stops a writing run here and sends a reading one to OpenReadOnly.
    if (rc == SQLITE_OK && sqlite3_db_readonly(m_db, "main") == 1)
        rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        const CStatus failure = Fail(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        return forWriting ? failure : OpenReadOnly();
    }
    sqlite3_busy_timeout(m_db, 5000);
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS volumes(id TEXT PRIMARY KEY, name TEXT, format TEXT, image TEXT);"
        "CREATE TABLE IF NOT EXISTS node_values(volume TEXT, format TEXT, name TEXT, is_text INTEGER,"
        " text_value TEXT, number_value INTEGER, PRIMARY KEY(volume, format, name));";
    // Another process making the database at the same moment holds it for a while;
    // turning on WAL does not wait through SQLite's busy handler, so this waits here.
    rc = SQLITE_BUSY;
    // Repeating the whole schema does no harm, as it creates only what is not there. The pauses
    // add up to at most 200 x 25 ms = 5 seconds, besides any waiting inside SQLite.
    for (int attempt = 0; attempt < 200; ++attempt) {
        rc = sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (rc != SQLITE_OK)
        return Fail(rc);
    return CStatus();
}

std::vector<KnownVolume> StateStore::LoadVolumes()
{
    std::vector<KnownVolume> out;
    if (!m_db)
        return out;
    Statement st(m_db, "SELECT id, name, format, image FROM volumes ORDER BY id");
    while (st.Ok() && st.Step() == SQLITE_ROW) {
        KnownVolume v;
        v.id = Wide(sqlite3_column_text(st.get(), 0));
        v.name = Wide(sqlite3_column_text(st.get(), 1));
        v.format = Wide(sqlite3_column_text(st.get(), 2));
        const unsigned char* image = sqlite3_column_text(st.get(), 3);
        // The path stays as the bytes that were stored, with no conversion to wide text.
        v.image = image ? reinterpret_cast<const char*>(image) : "";
        out.push_back(v);
    }
    return out;
}

CStatus StateStore::SaveVolume(const KnownVolume& volume)
{
    if (m_readOnly || !m_db)
        return CErrorNumber::OsError(QZ_SITE, ERROR_ACCESS_DENIED);
    // A row with the same id is replaced whole, so the caller must give all four fields, not just
    // the changed one.
    Statement st(m_db, "INSERT OR REPLACE INTO volumes(id, name, format, image) VALUES(?, ?, ?, ?)");
    if (!st.Ok())
        return Fail(sqlite3_errcode(m_db));
    st.Bind(1, Utf8(volume.id));
    st.Bind(2, Utf8(volume.name));
    st.Bind(3, Utf8(volume.format));
    st.Bind(4, volume.image);
    const int rc = st.Step();
    return rc == SQLITE_DONE ? CStatus() : Fail(rc);
}

CStatus StateStore::LoadNode(const CString& volumeID, const CString& format, StoredNode& node)
{
    // Cleared before anything can fail, so values of an earlier volume never remain. A failure
    // midway leaves the rows read so far in the node.
    node.Clear();
    if (!m_db)
        return CStatus();
    Statement st(m_db, "SELECT name, is_text, text_value, number_value FROM node_values WHERE volume = ? AND format = ?");
    if (!st.Ok())
        return Fail(sqlite3_errcode(m_db));
    st.Bind(1, Utf8(volumeID));
    st.Bind(2, Utf8(format));
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        StoredNode::Value v;
        v.isText = sqlite3_column_int(st.get(), 1) != 0;
        v.text = Wide(sqlite3_column_text(st.get(), 2));
        v.number = static_cast<DWORD>(sqlite3_column_int64(st.get(), 3));
        node.Set(Wide(sqlite3_column_text(st.get(), 0)), v);
    }
    return rc == SQLITE_DONE ? CStatus() : Fail(rc);
}

CStatus StateStore::SaveNode(const CString& volumeID, const CString& format, const StoredNode& node)
{
    if (m_readOnly || !m_db)
        return CErrorNumber::OsError(QZ_SITE, ERROR_ACCESS_DENIED);
    // Takes the write lock at the start, so waiting for another writer happens here and not
    // halfway through the changes.
    int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return Fail(rc);
    bool ok = true;
    {
        // The old rows go first, so a name no longer in the node also disappears from the
        // database. The transaction keeps the old set if a later step fails.
        Statement del(m_db, "DELETE FROM node_values WHERE volume = ? AND format = ?");
        del.Bind(1, Utf8(volumeID));
        del.Bind(2, Utf8(format));
        ok = del.Ok() && del.Step() == SQLITE_DONE;
    }
    for (const auto& [name, value] : node.Values()) {
        if (!ok)
            break;
        Statement ins(m_db,
                      "INSERT INTO node_values(volume, format, name, is_text, text_value, number_value)"
                      " VALUES(?, ?, ?, ?, ?, ?)");
        ins.Bind(1, Utf8(volumeID));
        ins.Bind(2, Utf8(format));
        ins.Bind(3, Utf8(name));
        ins.Bind(4, static_cast<long long>(value.isText ? 1 : 0));
        ins.Bind(5, Utf8(value.text));
        // Widened to 64 bits, so 0xFFFFFFFF is stored as 4294967295 and not as -1; LoadNode
        // narrows it back.
        ins.Bind(6, static_cast<long long>(value.number));
        ok = ins.Ok() && ins.Step() == SQLITE_DONE;
    }
    if (ok) {
        rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        ok = rc == SQLITE_OK;
    } else {
        // Read before the rollback, which would replace the connection's last error with its own
        // result.
        rc = sqlite3_errcode(m_db);
    }
    // Needed after a failed COMMIT too: one refused as busy leaves the transaction open, and the
    // next BEGIN would then fail.
    if (!ok)
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok ? CStatus() : Fail(rc);
}

}  // namespace qzhost
