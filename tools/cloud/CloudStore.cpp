/*
 * Keeps the cloud's devices, tokens, print jobs, meal codes and received requests in one SQLite
 * database, reached through the single connection m_db that open sets up. Every public method
 * other than the destructor holds m_mutex for its whole run. The private helpers exec and
 * queryJobs rely on their caller already holding it. Each query goes through the local Statement
 * wrapper, which binds by position, steps and finalises when it leaves scope. JSON columns are
 * written with dump and read back through parseOr.
 */
#include "CloudStore.h"

#include "foundation/JsonValue.h"

#include <sqlite3.h>

#include <cstdio>

namespace ktv::cloud {

namespace {

// Prepared statement that finalises itself on every path out.
class Statement {
public:
    // On a failed prepare the error and the SQL go to stderr and the handle stays null; step then
    // reports SQLITE_ERROR, so a caller's check of the step result sees the failure without
    // testing ok().
    Statement(sqlite3 *db, const std::string &sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "ktv-cloud: sql error: %s (%s)\n", sqlite3_errmsg(db), sql.c_str());
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as a dump() result may be
    // bound and destroyed before step; the explicit length keeps embedded NUL bytes.
    void bind(int i, const std::string &s) { sqlite3_bind_text(m_stmt, i, s.data(), int(s.size()), SQLITE_TRANSIENT); }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    std::string text(int col) const
    {
        // The text is fetched before the byte count so the count describes the text form; a SQL
        // NULL gives an empty string.
        auto p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, size_t(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

// Parses with exceptions off, so text that is not JSON gives fallback instead of throwing; this
// includes the empty string stored for a null printer object.
Json parseOr(const std::string &text, Json fallback)
{
    auto j = Json::parse(text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

} // namespace

CloudStore::~CloudStore()
{
    if (m_db)
        sqlite3_close(m_db);
}

tl::expected<void, std::string> CloudStore::open(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    // sqlite3_open can return a handle even when it fails; that handle carries the error message
    // and still has to be closed. A null handle means none could be allocated.
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
        std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        return tl::unexpected("cannot open " + path + ": " + err);
    }
    // Waits up to 2000 ms on a lock held by another connection to the file instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 2000);
    // Every table is IF NOT EXISTS, so reopening an existing file keeps its rows; jobs and
    // sequence use AUTOINCREMENT, so their ids are not reused.
    const char *schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS devices (mac TEXT PRIMARY KEY, type TEXT, is_master TEXT,"
        " is_debug TEXT, print_json TEXT);"
        "CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, mac TEXT, issued INTEGER,"
        " revoked INTEGER DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, bill_type TEXT,"
        " lookup_value TEXT, job_json TEXT, detail_json TEXT, created INTEGER,"
        " confirmed INTEGER DEFAULT 0, confirm_count INTEGER DEFAULT 0, push_receipts INTEGER DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS sequence (id INTEGER PRIMARY KEY AUTOINCREMENT, x INTEGER);"
        "CREATE TABLE IF NOT EXISTS meal_redeemed (code TEXT PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS received (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER,"
        " kind TEXT, path TEXT, body TEXT, headers TEXT);";
    if (!exec(schema))
        return tl::unexpected(std::string("cannot create tables: ") + sqlite3_errmsg(m_db));
    return {};
}

// Runs one or more semicolon-separated statements whose results are not needed; the caller must
// hold m_mutex. The error string SQLite allocates is freed after it is logged.
bool CloudStore::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "ktv-cloud: sql error: %s\n", err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool CloudStore::upsertDevice(const Device &d, bool overwrite)
{
    std::lock_guard lock(m_mutex);
    // With overwrite, a row with the same mac is replaced; without it, the existing row is kept
    // and the insert still ends with SQLITE_DONE, so the result is true either way.
    Statement st(m_db, std::string(overwrite ? "INSERT OR REPLACE" : "INSERT OR IGNORE") +
                           " INTO devices (mac, type, is_master, is_debug, print_json) VALUES (?,?,?,?,?)");
    st.bind(1, d.mac);
    st.bind(2, d.type);
    st.bind(3, d.isMaster);
    st.bind(4, d.isDebug);
    // A null printer object is stored as an empty string, which parseOr reads back as null.
    st.bind(5, d.print.is_null() ? std::string() : d.print.dump());
    return st.step() == SQLITE_DONE;
}

std::optional<Device> CloudStore::device(const std::string &mac)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT mac, type, is_master, is_debug, print_json FROM devices WHERE mac = ?");
    st.bind(1, mac);
    if (st.step() != SQLITE_ROW)
        return std::nullopt;
    return Device{st.text(0), st.text(1), st.text(2), st.text(3), parseOr(st.text(4), Json())};
}

std::vector<Device> CloudStore::devices()
{
    std::lock_guard lock(m_mutex);
    std::vector<Device> out;
    Statement st(m_db, "SELECT mac, type, is_master, is_debug, print_json FROM devices ORDER BY mac");
    while (st.step() == SQLITE_ROW)
        out.push_back(Device{st.text(0), st.text(1), st.text(2), st.text(3), parseOr(st.text(4), Json())});
    return out;
}

bool CloudStore::setDeviceType(const std::string &mac, const std::string &type)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "UPDATE devices SET type = ? WHERE mac = ?");
    st.bind(1, type);
    st.bind(2, mac);
    // An UPDATE that matches no row still ends with SQLITE_DONE, so the change count is what makes
    // an unknown mac give false.
    return st.step() == SQLITE_DONE && sqlite3_changes(m_db) > 0;
}

bool CloudStore::addToken(const std::string &token, const std::string &mac, std::int64_t now)
{
    std::lock_guard lock(m_mutex);
    // token is the primary key, so inserting a token that already exists fails and returns false.
    Statement st(m_db, "INSERT INTO tokens (token, mac, issued) VALUES (?,?,?)");
    st.bind(1, token);
    st.bind(2, mac);
    st.bind(3, now);
    return st.step() == SQLITE_DONE;
}

bool CloudStore::tokenValid(const std::string &token)
{
    std::lock_guard lock(m_mutex);
    // Unknown and revoked tokens both produce no row, hence false.
    Statement st(m_db, "SELECT 1 FROM tokens WHERE token = ? AND revoked = 0");
    st.bind(1, token);
    return st.step() == SQLITE_ROW;
}

bool CloudStore::revokeAllTokens()
{
    std::lock_guard lock(m_mutex);
    // Only flags the rows; tokens added later with addToken are valid again.
    return exec("UPDATE tokens SET revoked = 1");
}

std::optional<std::int64_t> CloudStore::nextSequence()
{
    std::lock_guard lock(m_mutex);
    // Each call inserts one placeholder row and answers its AUTOINCREMENT row id, so a fresh table
    // gives 1, then 2, 3 and so on.
    Statement st(m_db, "INSERT INTO sequence (x) VALUES (0)");
    if (st.step() != SQLITE_DONE)
        return std::nullopt;
    // Read under the same lock as the insert, so another insert on the shared connection cannot
    // change the last row id first.
    return sqlite3_last_insert_rowid(m_db);
}

std::optional<std::int64_t> CloudStore::addJob(const Job &job)
{
    std::lock_guard lock(m_mutex);
    // confirmed, confirm_count and push_receipts take their defaults of 0; job.id is not written
    // because the row id is assigned here.
    Statement st(m_db, "INSERT INTO jobs (bill_type, lookup_value, job_json, detail_json, created)"
                       " VALUES (?,?,?,?,?)");
    st.bind(1, job.billType);
    st.bind(2, job.lookupValue);
    st.bind(3, job.jobId.dump());
    st.bind(4, job.detail.dump());
    st.bind(5, job.created);
    if (st.step() != SQLITE_DONE)
        return std::nullopt;
    return sqlite3_last_insert_rowid(m_db);
}

// The caller must hold m_mutex. where is appended to the SELECT as given, and args are bound as
// text to placeholders 1..n in order. JSON columns that fail to parse come back as empty objects.
std::vector<Job> CloudStore::queryJobs(const std::string &where, const std::vector<std::string> &args)
{
    std::vector<Job> out;
    Statement st(m_db, "SELECT id, bill_type, lookup_value, job_json, detail_json, created, confirmed,"
                       " confirm_count, push_receipts FROM jobs " + where);
    for (size_t i = 0; i < args.size(); ++i)
        st.bind(int(i + 1), args[i]);
    while (st.step() == SQLITE_ROW) {
        Job j;
        j.id = st.integer(0);
        j.billType = st.text(1);
        j.lookupValue = st.text(2);
        j.jobId = parseOr(st.text(3), Json::object());
        j.detail = parseOr(st.text(4), Json::object());
        j.created = st.integer(5);
        j.confirmed = st.integer(6) != 0;
        j.confirmCount = int(st.integer(7));
        j.pushReceipts = int(st.integer(8));
        out.push_back(std::move(j));
    }
    return out;
}

std::optional<Job> CloudStore::findJob(const std::vector<std::string> &billTypes, const std::string &lookupValue)
{
    std::lock_guard lock(m_mutex);
    // This also keeps the IN list from being empty, which would not be valid SQL.
    if (billTypes.empty() || lookupValue.empty())
        return std::nullopt;
    std::string where = "WHERE lookup_value = ? AND bill_type IN (";
    std::vector<std::string> args{lookupValue};
    // For types {A, B} and lookup L, the clause becomes lookup_value = ? AND bill_type IN (?,?)
    // with args [L, A, B], matching the placeholder order.
    for (size_t i = 0; i < billTypes.size(); ++i) {
        where += i ? ",?" : "?";
        args.push_back(billTypes[i]);
    }
    where += ") ORDER BY id DESC LIMIT 1";
    auto found = queryJobs(where, args);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::vector<Job> CloudStore::unconfirmedJobs(const std::string &billType, std::int64_t createdSince)
{
    std::lock_guard lock(m_mutex);
    // createdSince goes in as text; because created has INTEGER affinity, SQLite turns the bound
    // value into a number before comparing.
    return queryJobs("WHERE bill_type = ? AND confirmed = 0 AND created >= ? ORDER BY id",
                     {billType, std::to_string(createdSince)});
}

std::vector<Job> CloudStore::jobs()
{
    std::lock_guard lock(m_mutex);
    return queryJobs("ORDER BY id", {});
}

bool CloudStore::markConfirmed(std::int64_t jobId)
{
    std::lock_guard lock(m_mutex);
    // Confirming again leaves confirmed at 1 but raises confirm_count, so repeats are counted; an
    // id with no row still gives true.
    Statement st(m_db, "UPDATE jobs SET confirmed = 1, confirm_count = confirm_count + 1 WHERE id = ?");
    st.bind(1, jobId);
    return st.step() == SQLITE_DONE;
}

bool CloudStore::markPushReceipt(std::int64_t jobId)
{
    std::lock_guard lock(m_mutex);
    // Counts each push acknowledgement for the job; as with markConfirmed, an unknown id still
    // returns true.
    Statement st(m_db, "UPDATE jobs SET push_receipts = push_receipts + 1 WHERE id = ?");
    st.bind(1, jobId);
    return st.step() == SQLITE_DONE;
}

bool CloudStore::redeemMealCode(const std::string &code)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT OR IGNORE INTO meal_redeemed (code) VALUES (?)");
    st.bind(1, code);
    // The code is the primary key and duplicates are ignored, so only the first redemption of a
    // code changes a row and returns true; every later call returns false.
    return st.step() == SQLITE_DONE && sqlite3_changes(m_db) > 0;
}

void CloudStore::record(std::int64_t now, const std::string &kind, const std::string &path,
                        const std::string &body, const Json &headers)
{
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO received (time, kind, path, body, headers) VALUES (?,?,?,?,?)");
    st.bind(1, now);
    st.bind(2, kind);
    st.bind(3, path);
    st.bind(4, body);
    // Header values are whatever bytes a client sent; one that is not UTF-8
    // is kept with replacement characters rather than lose the record.
    st.bind(5, headers.dump(-1, ' ', false, Json::error_handler_t::replace));
    // The step result is not checked, and record reports nothing to its caller.
    st.step();
}

Json CloudStore::received(const std::string &kind, const std::string &path, std::int64_t afterId)
{
    std::lock_guard lock(m_mutex);
    // An empty kind or path matches every row because ? = '' is then true, which is why each is
    // bound twice. afterId lets a caller fetch only rows newer than the last id it saw.
    Statement st(m_db, "SELECT id, time, kind, path, body, headers FROM received WHERE id > ?"
                       " AND (? = '' OR kind = ?) AND (? = '' OR path = ?) ORDER BY id");
    st.bind(1, afterId);
    st.bind(2, kind);
    st.bind(3, kind);
    st.bind(4, path);
    st.bind(5, path);
    Json out = Json::array();
    while (st.step() == SQLITE_ROW) {
        Json row;
        row["id"] = st.integer(0);
        row["time"] = st.integer(1);
        row["kind"] = st.text(2);
        row["path"] = st.text(3);
        std::string body = st.text(4);
        // Bodies that are JSON are shown as JSON so tests can read members;
        // anything else is kept as the text that arrived.
        auto parsed = ktv::parseJson(body);
        row["body"] = parsed.is_discarded() ? Json(body) : parsed;
        row["headers"] = parseOr(st.text(5), Json::object());
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace ktv::cloud
