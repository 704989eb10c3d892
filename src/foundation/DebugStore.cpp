#include "foundation/DebugStore.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/HttpTransport.h"
#include "foundation/JsonValue.h"
#include "foundation/ScopeGuard.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <tl/expected.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;

// The file layout is shared with every installed copy: these texts must not
// change.
constexpr const char *kPragmas =
    "PRAGMA journal_mode=TRUNCATE;PRAGMA page_size=8192;PRAGMA temp_store = DEFAULT;PRAGMA auto_vacuum = 1;";
constexpr const char *kCreateTable =
    "CREATE TABLE  IF NOT EXISTS log (  id INTEGER PRIMARY KEY AUTOINCREMENT, flag int, src TEXT,time int DEFAULT  "
    "CURRENT_TIMESTAMP)";
constexpr const char *kInsert = "insert into log (flag,src) values (?,?)";
// The row id is bound, never pasted into the statement: a malformed "d"
// record must not be able to run SQL of its own.
constexpr const char *kDelete = "delete from log where id=?";
// Rows are read a page at a time and the statement is finalised before any
// upload, so no statement holds the file while the network is slow.
constexpr const char *kSelectPage = "select id,flag,src,time from log where id>? order by id limit 200";
constexpr int kPageSize = 200;

constexpr int kNoticeIntervalSeconds = 60;
constexpr int kBusyTimeoutMs = 5000;

using Statement = CHandle<sqlite3_stmt, sqlite3_finalize>;

std::string format(const char *fmt, const std::string &a, const std::string &b = {})
{
    const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, a.c_str(), b.c_str());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

[[nodiscard]] tl::expected<void, std::string> execSQL(sqlite3 *conn, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(conn, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(conn);
        sqlite3_free(err);
        return tl::unexpected(format("Could not prepare SQL statement,sql:%s,error:%s", sql, msg));
    }
    return {};
}

[[nodiscard]] tl::expected<Statement, std::string> openSQL(sqlite3 *conn, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return tl::unexpected(format("Could not prepare SQL statement,sql:%s,error:%s", sql, sqlite3_errmsg(conn)));
    }
    return Statement(stmt);
}

// Open (creating when missing) the file and give it the store's layout.
[[nodiscard]] tl::expected<sqlite3 *, std::string> getDb(const std::filesystem::path &path)
{
    sqlite3 *conn = nullptr;
    const int rc = sqlite3_open_v2(path.string().c_str(), &conn,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
        sqlite3_close(conn);
        return tl::unexpected(std::move(msg));
    }
    // Another program reading the file (a support tool, a copy being taken)
    // holds it briefly; waiting a moment beats ending the writer on "database
    // is locked".
    sqlite3_busy_timeout(conn, kBusyTimeoutMs);
    for (const char *sql : {kPragmas, kCreateTable}) {
        auto done = execSQL(conn, sql);
        if (!done) {
            sqlite3_close(conn);
            return tl::unexpected(done.error());
        }
    }
    return conn;
}

std::string columnText(sqlite3_stmt *stmt, int col)
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
    if (!p)
        return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

// The database writes CURRENT_TIMESTAMP, UTC as "yyyy-MM-dd hh:mm:ss".
std::optional<std::int64_t> parseUtcTime(const std::string &text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6)
        return std::nullopt;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm));
}

// A row id as the writer hands it back: decimal digits only.
std::optional<std::int64_t> parseRowId(const std::string &text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Length of the first UTF-8 character, so a flag is never cut in half.
std::size_t firstCharLength(const std::string &s)
{
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = 1;
    if ((c & 0xE0) == 0xC0)
        n = 2;
    else if ((c & 0xF0) == 0xE0)
        n = 3;
    else if ((c & 0xF8) == 0xF0)
        n = 4;
    return std::min(n, s.size());
}

// A member read the way every reply is read: a string's content or a
// number's decimal text, empty for anything else.
std::string memberText(const json &reply, const char *name)
{
    if (!reply.is_object())
        return {};
    auto it = reply.find(name);
    if (it == reply.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number_unsigned())
        return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_float())
        return it->dump();
    return {};
}

// Some content is not JSON (a truncated record, a plain message); sending it
// as a string keeps the upload body valid for the cloud's parser.
json asJsonValue(const std::string &text)
{
    // A call record wraps a reply of the accepted depth in one object of its
    // own; anything deeper did not come from a record and goes as a string.
    auto v = parseOutsideJson(text, kMaxJsonDepth + 1);
    if (!v)
        return json(text);
    return std::move(*v);
}

// Header values come from the cloud; a line break would start a header of
// its own.
std::string headerValue(std::string v)
{
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    return v;
}

} // namespace

TDebugStore::TDebugStore(DebugStoreVariant variant, std::filesystem::path folder, const Clock &clock,
                         DebugStoreOptions options)
    : m_variant(variant), m_folder(std::move(folder)), m_clock(clock), m_options(options)
{
}

TDebugStore::~TDebugStore()
{
    stop();
}

void TDebugStore::PushRequest(std::string record)
{
    if (m_debugMode.load())
        push(std::move(record));
}

void TDebugStore::PushAlwaysRequest(std::string record)
{
    push(std::move(record));
}

void TDebugStore::push(std::string record)
{
    if (record.empty())
        return;
    const std::size_t dropped = req.PushBounded(std::move(record), m_options.memoryCap, m_options.memoryCapBytes);
    if (dropped > 0) {
        m_dropped += dropped;
        notice(m_dropNotice, dropped,
               "Debug store: memory queue full (" + std::to_string(m_options.memoryCap) + " records or " +
                   std::to_string(m_options.memoryCapBytes) + " bytes), records dropped");
    }
}

void TDebugStore::notice(Notice &n, std::size_t events, const std::string &text)
{
    try {
        std::lock_guard lock(m_noticeLock);
        n.count += events;
        const QDateTime now = m_clock.now();
        if (n.last.isValid()) {
            const qint64 since = n.last.secsTo(now);
            // A clock set back must not silence the notices for good.
            if (since >= 0 && since < kNoticeIntervalSeconds)
                return;
        }
        Log(text + ": " + std::to_string(n.count));
        n.count = 0;
        n.last = now;
    } catch (...) {
        // A notice is never worth losing the record path for.
    }
}

void TDebugStore::StartDebug()
{
    std::lock_guard life(m_lifeLock);
    if (m_stopped || wt.joinable())
        return;
    try {
        auto conn = getDb(databasePath());
        if (!conn) {
            LogFmt("Debug store off, %s: %s", databasePath().string().c_str(), conn.error().c_str());
            return;
        }
        {
            std::lock_guard lock(m_dbLock);
            db = *conn;
        }
        m_writerRunning = true;
        wt = std::thread([this] { writerLoop(); });
    } catch (...) {
        m_writerRunning = false;
        {
            std::lock_guard lock(m_dbLock);
            if (db)
                sqlite3_close(db);
            db = nullptr;
        }
        Log("Debug store off: the writer could not start");
    }
}

void TDebugStore::StartUpLogDebug()
{
    std::lock_guard life(m_lifeLock);
    if (m_stopped || rd.joinable())
        return;
    try {
        m_uploaderRunning = true;
        rd = std::thread([this] { uploaderLoop(); });
    } catch (...) {
        m_uploaderRunning = false;
        Log("Debug store: the uploader could not start");
    }
}

void TDebugStore::stop()
{
    std::lock_guard life(m_lifeLock);
    if (m_stopped)
        return;
    m_stopped = true;
    // The uploader goes first so the deletions it queued are still written.
    {
        std::lock_guard lock(m_waitLock);
        m_stopUploader = true;
    }
    m_waitCond.notify_all();
    if (rd.joinable())
        rd.join();
    req.Close();
    if (wt.joinable())
        wt.join();
    std::lock_guard lock(m_dbLock);
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

bool TDebugStore::databaseOpen() const
{
    std::lock_guard lock(m_dbLock);
    return db != nullptr;
}

void TDebugStore::setHttpUrl(std::string url)
{
    std::lock_guard lock(m_identityLock);
    m_identity.httpUrl = std::move(url);
}

void TDebugStore::setToken(std::string token)
{
    std::lock_guard lock(m_identityLock);
    m_identity.token = std::move(token);
}

void TDebugStore::setClientVer(std::string clientVer)
{
    std::lock_guard lock(m_identityLock);
    m_identity.clientVer = std::move(clientVer);
}

void TDebugStore::setLoginUserId(std::string id)
{
    std::lock_guard lock(m_identityLock);
    m_identity.loginUserId = std::move(id);
}

void TDebugStore::setDebugMac(std::string mac)
{
    std::lock_guard lock(m_identityLock);
    m_identity.mac = std::move(mac);
}

void TDebugStore::setDebugCSID(std::string csid)
{
    std::lock_guard lock(m_identityLock);
    m_identity.csid = std::move(csid);
}

void TDebugStore::setLoginTime(std::int64_t unixSeconds)
{
    std::lock_guard lock(m_identityLock);
    m_identity.loginTime = unixSeconds;
}

void TDebugStore::setAcceptAnyCertificate(bool accept)
{
    std::lock_guard lock(m_identityLock);
    m_identity.acceptAnyCertificate = accept;
}

TDebugStore::Identity TDebugStore::identity() const
{
    std::lock_guard lock(m_identityLock);
    return m_identity;
}

void TDebugStore::writerLoop()
{
    for (;;) {
        std::string record;
        if (!req.WaitPop(record, m_options.writerIdleWait)) {
            // Closed and empty: everything queued before stop() is written.
            if (req.Closed())
                break;
            continue;
        }
        std::optional<std::string> error;
        try {
            error = writeRecord(record);
        } catch (const std::exception &e) {
            error = e.what();
        } catch (...) {
            error = "unknown failure";
        }
        if (!error)
            continue;
        if (m_variant == DebugStoreVariant::Terminal) {
            // The file is failing; keep the record with the others in memory
            // rather than losing it, and write nothing more this run.
            req.Insert(std::move(record));
            LogFmt("Debug store writer stopped: %s", error->c_str());
            break;
        }
        notice(m_failNotice, 1, "Debug store: record dropped, " + *error);
    }
    m_writerRunning = false;
}

std::optional<std::string> TDebugStore::writeRecord(const std::string &record)
{
    const std::size_t flagLen = firstCharLength(record);
    const std::string flag = record.substr(0, flagLen);
    const std::string content = record.substr(flagLen);

    std::optional<std::int64_t> deleteId;
    if (flag == "d") {
        deleteId = parseRowId(content);
        if (!deleteId) {
            notice(m_failNotice, 1, "Debug store: deletion of a malformed row id dropped");
            return std::nullopt;
        }
    }

    std::lock_guard lock(m_dbLock);
    if (!db)
        return std::string("no database");

    if (auto begun = execSQL(db, "BEGIN"); !begun)
        return begun.error();
    auto fail = [this](std::string error) {
        // Leave no transaction open for the next record.
        (void)execSQL(db, "ROLLBACK");
        return std::optional<std::string>(std::move(error));
    };

    auto stmt = openSQL(db, deleteId ? kDelete : kInsert);
    if (!stmt)
        return fail(stmt.error());
    sqlite3_stmt *s = stmt->get();
    sqlite3_reset(s);
    if (deleteId) {
        sqlite3_bind_int64(s, 1, *deleteId);
    } else {
        const std::string ansiFlag = toAnsi(flag);
        const std::string ansiContent = toAnsi(content);
        sqlite3_bind_text(s, 1, ansiFlag.data(), static_cast<int>(ansiFlag.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, ansiContent.data(), static_cast<int>(ansiContent.size()), SQLITE_TRANSIENT);
    }
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    std::string stepError = done ? std::string() : format("step SQL statement,error:%s", sqlite3_errmsg(db));
    stmt->reset();
    if (!done)
        return fail(std::move(stepError));
    if (auto committed = execSQL(db, "COMMIT"); !committed)
        return fail(committed.error());
    return std::nullopt;
}

void TDebugStore::uploaderLoop()
{
    for (;;) {
        try {
            uploadPass();
        } catch (...) {
            // A failed pass is retried by the next one.
        }
        ++m_passes;
        std::unique_lock lock(m_waitLock);
        if (m_waitCond.wait_for(lock, m_options.uploadInterval, [this] { return m_stopUploader; }))
            break;
    }
    m_uploaderRunning = false;
}

void TDebugStore::uploadPass()
{
    // Without a working writer the deletions would never be applied and the
    // same rows would be sent again every pass.
    if (!databaseOpen() || !m_writerRunning.load())
        return;
    if (identity().httpUrl.empty())
        return;
    std::int64_t lastId = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        std::vector<Row> rows;
        if (!readPage(lastId, rows))
            return;
        for (const Row &row : rows) {
            {
                std::lock_guard lock(m_waitLock);
                if (m_stopUploader)
                    return;
            }
            try {
                uploadRow(row, identity());
            } catch (...) {
                // One bad row must not hold back the rows after it.
            }
            lastId = row.id;
        }
        if (rows.size() < static_cast<std::size_t>(kPageSize))
            return;
    }
}

bool TDebugStore::readPage(std::int64_t afterId, std::vector<Row> &rows)
{
    std::lock_guard lock(m_dbLock);
    if (!db)
        return false;
    auto stmt = openSQL(db, kSelectPage);
    if (!stmt)
        return false;
    sqlite3_stmt *s = stmt->get();
    sqlite3_bind_int64(s, 1, afterId);
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW)
            return false;
        Row row;
        row.id = sqlite3_column_int64(s, 0);
        row.flag = columnText(s, 1);
        row.src = columnText(s, 2);
        row.time = columnText(s, 3);
        rows.push_back(std::move(row));
    }
}

void TDebugStore::uploadRow(const Row &row, const Identity &id)
{
    const auto rowTime = parseUtcTime(row.time);
    if (!rowTime)
        return;
    const std::string deletion = "d" + std::to_string(row.id);
    if (m_variant == DebugStoreVariant::Terminal && id.loginTime - *rowTime >= kExpirySeconds) {
        PushAlwaysRequest(deletion);
        return;
    }

    json body;
    if (m_variant == DebugStoreVariant::Agent)
        body["csid"] = asJsonValue(id.csid);
    else
        body["csid"] = id.csid;
    body["Mac"] = id.mac;
    body["Flag"] = fromAnsi(row.flag);
    body["Content"] = asJsonValue(fromAnsi(row.src));
    body["Time"] = *rowTime;

    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = id.httpUrl + "/comm/log";
    request.headers.push_back("Authorization: Bearer " + headerValue(id.token));
    request.headers.push_back("client-ver: " + headerValue(id.clientVer));
    if (m_variant == DebugStoreVariant::Terminal)
        request.headers.push_back("login-user-id: " + headerValue(id.loginUserId));
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    request.contentType = "application/json";
    request.connectTimeout = m_options.connectTimeout;
    request.responseTimeout = m_options.responseTimeout;
    request.verifyPeer = !id.acceptAnyCertificate;

    auto reply = httpPerform(request);
    if (!reply)
        return;
    const json answer = parseJson(reply->body);
    if (!answer.is_discarded() && memberText(answer, "err") == "0")
        PushAlwaysRequest(deletion);
}

} // namespace ktv
