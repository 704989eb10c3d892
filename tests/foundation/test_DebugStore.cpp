/*
 * Drives TDebugStore end to end against a local HTTP server and reads its SQLite file through
 * separate connections. The fixture starts the daily log on a manual clock and records every POST
 * to the log endpoint with its headers, answering with a reply the test can change. makeStore
 * wires a store to that server with short writer and upload intervals. Records go in through
 * PushRequest or PushAlwaysRequest with a one-character flag before the content, wait in memory
 * until StartDebug opens the file, and are then uploaded and deleted by the passes StartUpLogDebug
 * starts. Writing and uploading run on other threads, so tests poll with waitFor.
 */
#include "foundation/DebugStore.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "support/LocalHttpServer.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ktv::DebugStoreVariant;
using ktv::TDebugStore;
using json = nlohmann::ordered_json;

// 2024-05-01 12:00:00 UTC.
constexpr std::int64_t kLoginTime = 1714564800;

// One row of the log table as read back, in id order; time is the stored text, not converted.
struct DbRow {
    std::int64_t id = 0;
    std::string flag;
    std::string src;
    std::string time;
};

// The file is read through a connection of its own, as another program would.
// A read that meets the writer's lock is tried again, so a partial result is
// never mistaken for the file's content.
std::vector<DbRow> readRows(const std::filesystem::path &file)
{
    // Up to 100 tries 10 ms apart, each on a fresh read-only connection that waits up to 2 s on a
    // lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<DbRow> rows;
        sqlite3 *db = nullptr;
        // A read-only open fails on a missing file, so a file not created yet reads as no rows
        // rather than as a failure.
        if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return rows;
        }
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db, "select id,flag,src,time from log order by id", -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                auto text = [st](int c) {
                    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string();
                };
                rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3)});
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        // Only a step that ran to SQLITE_DONE means every row was read. A busy lock or a failed
        // prepare, such as when the table does not exist yet, discards the partial rows and tries
        // again.
        if (rc == SQLITE_DONE)
            return rows;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 100 failed tries the test is marked failed, but an empty list is still returned to the
    // caller.
    ADD_FAILURE() << "cannot read " << file;
    return {};
}

void execOn(const std::filesystem::path &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    // sqlite3_open creates a missing file, which lets a test lay down a schema before the store
    // opens it. A failing ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 2000);
    char *err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it, so it can still be reported after the
    // connection is closed.
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Keeps only src, the stored content, so order and contents can be compared as plain strings.
std::vector<std::string> contents(const std::vector<DbRow> &rows)
{
    std::vector<std::string> out;
    for (const auto &r : rows)
        out.push_back(r.src);
    return out;
}

// Polls every 10 ms. Returns true as soon as done holds, and false once limit, 10 s by default,
// has passed.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What the server saw of one upload. hasLoginUserId tells an absent header from an empty one,
// since get_header_value gives an empty string in both cases.
struct Upload {
    std::string body;
    std::string authorization;
    std::string clientVer;
    bool hasLoginUserId = false;
    std::string loginUserId;
    std::string contentType;
};

class DebugStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daily log is started before any store so that the store's messages, such as the
        // writer's failure text, land in a file the tests can read.
        ktv::startDailyLog(m_logDir.path(), m_clock);
        // The handler runs on the server's thread, so the upload list and the reply are touched
        // only under m_lock, as the helpers below also do.
        m_server.server().Post("/PROD/comm/log", [this](const httplib::Request &rq, httplib::Response &rs) {
            Upload u;
            u.body = rq.body;
            u.authorization = rq.get_header_value("Authorization");
            u.clientVer = rq.get_header_value("client-ver");
            u.hasLoginUserId = rq.has_header("login-user-id");
            u.loginUserId = rq.get_header_value("login-user-id");
            u.contentType = rq.get_header_value("Content-Type");
            std::lock_guard lock(m_lock);
            m_uploads.push_back(std::move(u));
            rs.status = 200;
            rs.set_content(m_reply, "application/json");
        });
        m_server.start();
    }

    void TearDown() override { ktv::stopDailyLog(); }

    // Short writer and upload intervals keep the polls quick. The default byte cap, 32u << 20, is
    // 33554432 bytes.
    std::unique_ptr<TDebugStore> makeStore(DebugStoreVariant variant, const std::filesystem::path &folder,
                                           std::size_t cap = 10000, std::size_t capBytes = 32u << 20)
    {
        ktv::DebugStoreOptions options;
        options.writerIdleWait = 20ms;
        options.uploadInterval = 50ms;
        options.memoryCap = cap;
        options.memoryCapBytes = capBytes;
        auto store = std::make_unique<TDebugStore>(variant, folder, m_clock, options);
        // The store adds /comm/log to this base, which is the path the handler above listens on.
        store->setHttpUrl(m_server.baseUrl() + "/PROD");
        store->setToken("tok-1");
        store->setClientVer("1.0.0.1");
        store->setLoginUserId("0");
        store->setDebugMac("AA-BB-CC-DD-EE-FF");
        store->setDebugCSID("1001");
        // kLoginTime is the reference the terminal measures row age against when it drops old
        // rows.
        store->setLoginTime(kLoginTime);
        return store;
    }

    void setReply(std::string reply)
    {
        std::lock_guard lock(m_lock);
        m_reply = std::move(reply);
    }
    std::vector<Upload> uploads()
    {
        std::lock_guard lock(m_lock);
        return m_uploads;
    }
    void clearUploads()
    {
        std::lock_guard lock(m_lock);
        m_uploads.clear();
    }
    // The daily log file is named after the manual clock's day.
    std::string dailyLog() { return ktv::test::readFile(m_logDir / "2024-05-01.txt"); }

    // A fixed local time, so the daily log's file name does not depend on when the test runs.
    ktv::test::ManualClock m_clock{QDateTime(QDate(2024, 5, 1), QTime(20, 0), Qt::LocalTime)};
    ktv::test::TempDir m_logDir;
    ktv::test::TempDir m_dir;
    ktv::test::LocalHttpServer m_server;
    std::mutex m_lock;
    // Until a test sets another reply, every upload is answered with an error, so uploaded rows
    // stay in the file.
    std::string m_reply = R"({"err":"1","msg":"busy"})";
    std::vector<Upload> m_uploads;
};

TEST_F(DebugStoreTest, RecordsPushedBeforeStartAreWrittenOnceItStarts)
{
    auto store = makeStore(DebugStoreVariant::Terminal, m_dir.path());
    const std::string failure = R"({"ThreadId":7,"Exception":"打印机缺纸"})";
    // The first character is the flag and the rest is stored as src.
    store->PushAlwaysRequest("2" + failure);
    store->PushAlwaysRequest(R"(3{"Exception":"link down"})");
    // Routine calls are kept only once the cloud has asked for debug mode.
    store->PushRequest(R"(0{"API":"/before"})");
    store->switchDebugModeOn();
    store->PushRequest(R"(0{"API":"/after"})");
    // This counts the two always-kept records plus the routine call made after debug mode was
    // switched on; /before was discarded.
    EXPECT_EQ(store->pendingCount(), 3u);
    // Nothing creates the file before StartDebug.
    EXPECT_FALSE(std::filesystem::exists(store->databasePath()));

    store->StartDebug();
    // A second StartDebug must not write the queued records again; the check below still expects
    // exactly three rows.
    store->StartDebug();
    ASSERT_TRUE(store->databaseOpen());
    ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).size() == 3; }));

    const auto rows = readRows(store->databasePath());
    EXPECT_EQ(rows[0].flag, "2");
    // Stored in the ANSI code page, not as UTF-8.
    EXPECT_EQ(rows[0].src, ktv::toAnsi(failure));
    EXPECT_NE(rows[0].src, failure);
    EXPECT_EQ(rows[1].flag, "3");
    EXPECT_EQ(rows[2].flag, "0");
    EXPECT_EQ(rows[2].src, R"({"API":"/after"})");
    EXPECT_LT(rows[0].id, rows[1].id);
    // 19 characters matches the length of the text SQLite's CURRENT_TIMESTAMP writes.
    EXPECT_EQ(rows[0].time.size(), 19u) << rows[0].time;
    // Once every record is written, the memory queue is empty and the writer keeps running.
    EXPECT_EQ(store->pendingCount(), 0u);
    EXPECT_TRUE(store->writerRunning());
}

TEST_F(DebugStoreTest, StopWritesWhatIsStillQueued)
{
    auto store = makeStore(DebugStoreVariant::Terminal, m_dir.path());
    store->StartDebug();
    for (int i = 0; i < 50; ++i)
        store->PushAlwaysRequest("2{\"n\":" + std::to_string(i) + "}");
    // stop() must not return before all 50 queued records are in the file, since they are read
    // right after without waiting.
    store->stop();
    EXPECT_EQ(readRows(store->databasePath()).size(), 50u);
    EXPECT_FALSE(store->writerRunning());
}

// What the cloud answers decides whether a row leaves the file.
TEST_F(DebugStoreTest, ReplyDecidesWhetherTheRowIsDeleted)
{
    struct Case {
        const char *name;
        const char *reply;
        bool deleted;
    };
    // Only err equal to 0, as text or as a number, counts as taken. "00", a missing err or a
    // non-JSON reply keep the row.
    const Case cases[] = {
        {"err text 0", R"({"err":"0","msg":"ok"})", true},
        {"err number 0", R"({"err":0})", true},
        {"err 1", R"({"err":"1","msg":"bad token"})", false},
        {"not json", "<html>502 Bad Gateway</html>", false},
        {"no err", R"({"msg":"ok"})", false},
        {"err 00", R"({"err":"00"})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and store, so rows and uploads from earlier cases do not
        // leak in.
        ktv::test::TempDir dir;
        setReply(c.reply);
        clearUploads();
        auto store = makeStore(DebugStoreVariant::Terminal, dir.path());
        store->PushAlwaysRequest(R"(1{"API":"/x"})");
        store->StartDebug();
        ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).size() == 1; }));
        store->StartUpLogDebug();
        if (c.deleted) {
            ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).empty(); }));
            EXPECT_GE(uploads().size(), 1u);
        } else {
            // Sent again on a later pass: the row was kept for retrying.
            ASSERT_TRUE(waitFor([&] { return uploads().size() >= 2; }));
            EXPECT_EQ(readRows(store->databasePath()).size(), 1u);
        }
    }
}

// The upload body and headers, byte for byte, for both programs.
TEST_F(DebugStoreTest, UploadBodyAndHeaders)
{
    struct Case {
        const char *name;
        DebugStoreVariant variant;
        const char *csid;
        const char *csidJson;
        bool loginUserId;
    };
    // The terminal always sends csid as a JSON string together with a login-user-id header. The
    // agent sends csid as a bare number when it reads as one, as a string otherwise, and sends no
    // such header.
    const Case cases[] = {
        {"terminal", DebugStoreVariant::Terminal, "1001", R"("1001")", true},
        {"agent numeric venue", DebugStoreVariant::Agent, "1001", "1001", false},
        {"agent non-JSON venue", DebugStoreVariant::Agent, "V-7", R"("V-7")", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ktv::test::TempDir dir;
        clearUploads();
        auto store = makeStore(c.variant, dir.path());
        store->setDebugCSID(c.csid);
        store->StartDebug();
        ASSERT_TRUE(store->databaseOpen());
        // Rows with a known time, written as the database would write them.
        execOn(store->databasePath(),
               "insert into log (flag,src,time) values ('2','{\"a\":[1,2]}','2024-05-01 03:04:05');"
               "insert into log (flag,src,time) values ('3','" + ktv::toAnsi("plain 文本") +
                   "','2024-05-01 03:04:06');");
        store->StartUpLogDebug();
        ASSERT_TRUE(waitFor([&] { return uploads().size() >= 2; }));

        // Uploads arrive in id order. Content stored in the ANSI code page is sent back as UTF-8,
        // as the second body shows.
        const auto sent = uploads();
        const std::string prefix = std::string(R"({"csid":)") + c.csidJson + R"(,"Mac":"AA-BB-CC-DD-EE-FF",)";
        // 1714532645 is kLoginTime minus 32155 s, which is 8 h 55 min 55 s before 12:00:00, so the
        // stored time text is read as UTC. Content that parses as JSON is embedded as an object
        // rather than a string.
        EXPECT_EQ(sent[0].body, prefix + R"("Flag":"2","Content":{"a":[1,2]},"Time":1714532645})");
        // Content that is not JSON still leaves a valid body.
        EXPECT_EQ(sent[1].body, prefix + R"("Flag":"3","Content":"plain 文本","Time":1714532646})");
        EXPECT_EQ(sent[0].authorization, "Bearer tok-1");
        EXPECT_EQ(sent[0].clientVer, "1.0.0.1");
        EXPECT_EQ(sent[0].contentType, "application/json");
        EXPECT_EQ(sent[0].hasLoginUserId, c.loginUserId);
        if (c.loginUserId) {
            EXPECT_EQ(sent[0].loginUserId, "0");
        }
    }
}

// Two days before the login is the limit on the terminal; the agent keeps
// every row until the cloud takes it.
TEST_F(DebugStoreTest, ExpiredRowsAreDeletedWithoutBeingSent)
{
    struct Case {
        const char *name;
        DebugStoreVariant variant;
        bool oldDeleted;
    };
    const Case cases[] = {
        {"terminal", DebugStoreVariant::Terminal, true},
        {"agent", DebugStoreVariant::Agent, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ktv::test::TempDir dir;
        clearUploads();
        auto store = makeStore(c.variant, dir.path());
        store->StartDebug();
        // 172801 s and 172800 s before the login.
        execOn(store->databasePath(),
               "insert into log (flag,src,time) values ('1','{\"n\":\"old\"}','2024-04-29 11:59:59');"
               "insert into log (flag,src,time) values ('1','{\"n\":\"edge\"}','2024-04-29 12:00:00');");
        store->StartUpLogDebug();
        // Three passes give the terminal time to drop the old row. Uploads are checked only after
        // at least one has arrived.
        ASSERT_TRUE(waitFor([&] { return store->uploadPasses() >= 3 && !uploads().empty(); }));

        std::vector<std::string> expected;
        if (!c.oldDeleted)
            expected.push_back(R"({"n":"old"})");
        expected.push_back(R"({"n":"edge"})");
        // The edge row, exactly 172800 s old, stays on both variants, so only rows strictly older
        // than two days are removed.
        EXPECT_EQ(contents(readRows(store->databasePath())), expected);
        bool oldSent = false;
        for (const auto &u : uploads())
            oldSent = oldSent || u.body.find("\"old\"") != std::string::npos;
        // On the terminal the old row must never appear in any upload, not merely be gone from the
        // file.
        EXPECT_EQ(oldSent, !c.oldDeleted);
    }
}

TEST_F(DebugStoreTest, EveryRowIsSentInOrderAcrossPages)
{
    // Every upload is accepted here, so the file empties once every row has been sent.
    setReply(R"({"err":"0"})");
    auto store = makeStore(DebugStoreVariant::Terminal, m_dir.path());
    store->StartDebug();
    // One transaction writes all 210 rows together, so the uploader never sees a partial set.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 210; ++i)
        sql += "insert into log (flag,src) values ('2','{\"n\":" + std::to_string(i) + "}');";
    sql += "COMMIT;";
    execOn(store->databasePath(), sql);
    store->StartUpLogDebug();
    // The longer limit allows for 210 separate requests.
    ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).empty(); }, 60s));

    // A row may be sent more than once; only the order in which rows are first seen must run from
    // 0 to 209.
    std::vector<int> firstSeen;
    std::vector<bool> seen(210, false);
    for (const auto &u : uploads()) {
        const int n = json::parse(u.body)["Content"]["n"].get<int>();
        if (!seen[n]) {
            seen[n] = true;
            firstSeen.push_back(n);
        }
    }
    ASSERT_EQ(firstSeen.size(), 210u);
    for (int i = 0; i < 210; ++i)
        EXPECT_EQ(firstSeen[i], i);
}

// A deletion carries a row id and nothing else; anything more is dropped.
TEST_F(DebugStoreTest, MalformedDeletionIsDroppedAndTheWriterGoesOn)
{
    auto store = makeStore(DebugStoreVariant::Terminal, m_dir.path());
    store->StartDebug();
    store->PushAlwaysRequest(R"(1{"n":1})");
    store->PushAlwaysRequest(R"(1{"n":2})");
    store->PushAlwaysRequest(R"(1{"n":3})");
    ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).size() == 3; }));
    const auto ids = readRows(store->databasePath());

    // Each entry has something other than a plain run of digits after the d, or nothing at all.
    // The expected contents show that none of them removed a row.
    for (const char *bad : {"d1 or 1=1", "d1;drop table log", "dabc", "d", "d-1", "d 2"})
        store->PushAlwaysRequest(bad);
    store->PushAlwaysRequest("d" + std::to_string(ids[1].id));
    ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).size() == 2; }));
    EXPECT_EQ(contents(readRows(store->databasePath())), (std::vector<std::string>{R"({"n":1})", R"({"n":3})"}));
    // The bad deletions neither stop the writer nor stay waiting in memory.
    EXPECT_TRUE(store->writerRunning());
    EXPECT_EQ(store->pendingCount(), 0u);
}

// A statement that fails stops the terminal's writer with the records kept
// in memory; the agent drops that record and writes the next.
TEST_F(DebugStoreTest, FailingRecordByVariant)
{
    struct Case {
        const char *name;
        DebugStoreVariant variant;
    };
    const Case cases[] = {{"terminal", DebugStoreVariant::Terminal}, {"agent", DebugStoreVariant::Agent}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ktv::test::TempDir dir;
        const auto file = dir / "debug.db";
        // The file is created first with the table and a trigger that aborts any insert whose src
        // is 'poison', so the store opens an existing file.
        execOn(file, "CREATE TABLE  IF NOT EXISTS log (  id INTEGER PRIMARY KEY AUTOINCREMENT, flag int, src "
                     "TEXT,time int DEFAULT  CURRENT_TIMESTAMP);"
                     "CREATE TRIGGER reject BEFORE INSERT ON log WHEN NEW.src = 'poison' "
                     "BEGIN SELECT RAISE(ABORT, 'rejected'); END;");
        auto store = makeStore(c.variant, dir.path());
        // Both records are queued before the file opens, so the poison record is the first write
        // attempted.
        store->PushAlwaysRequest("2poison");
        store->PushAlwaysRequest("2good");
        store->StartDebug();
        ASSERT_TRUE(store->databaseOpen());

        if (c.variant == DebugStoreVariant::Terminal) {
            ASSERT_TRUE(waitFor([&] { return !store->writerRunning(); }));
            store->PushAlwaysRequest("2later");
            EXPECT_TRUE(readRows(file).empty());
            // The terminal's stopped writer keeps poison, good and later in memory, and nothing
            // reaches the file after the failure.
            EXPECT_EQ(store->pendingCount(), 3u);
            // The daily log has a writer thread of its own.
            EXPECT_TRUE(waitFor([&] { return dailyLog().find("rejected") != std::string::npos; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return readRows(file).size() == 1; }));
            store->PushAlwaysRequest("2later");
            ASSERT_TRUE(waitFor([&] { return readRows(file).size() == 2; }));
            // The agent drops the poison record and writes the records after it, in order.
            EXPECT_EQ(contents(readRows(file)), (std::vector<std::string>{"good", "later"}));
            EXPECT_TRUE(store->writerRunning());
        }
    }
}

// Without a usable file the store is off: records wait in memory up to the
// cap, the oldest going first, and the uploader sends nothing.
TEST_F(DebugStoreTest, UnusableDatabaseLeavesRecordsBoundedInMemory)
{
    // A count cap of 5 with eight pushes drops the three oldest, leaving records 4 to 8.
    auto store = makeStore(DebugStoreVariant::Terminal, m_dir.path(), 5);
    // 4096 bytes of x are not a SQLite database, so the open fails and the store stays off.
    ktv::test::writeFile(store->databasePath(), std::string(4096, 'x'));
    store->StartDebug();
    EXPECT_FALSE(store->databaseOpen());
    EXPECT_FALSE(store->writerRunning());

    for (int i = 1; i <= 8; ++i)
        store->PushAlwaysRequest("2{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(store->pendingCount(), 5u);
    EXPECT_EQ(store->droppedCount(), 3u);

    store->StartUpLogDebug();
    ASSERT_TRUE(waitFor([&] { return store->uploadPasses() >= 3; }));
    // With no open file the uploader runs its passes but sends nothing.
    EXPECT_TRUE(uploads().empty());

    // Once the file is usable again the newest records are written.
    std::filesystem::remove(store->databasePath());
    // StartDebug can be called again after a failed open, and with the bad file gone it creates a
    // new one.
    store->StartDebug();
    ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).size() == 5; }));
    EXPECT_EQ(contents(readRows(store->databasePath())),
              (std::vector<std::string>{R"({"n":4})", R"({"n":5})", R"({"n":6})", R"({"n":7})", R"({"n":8})"}));
    store->stop();

    ktv::stopDailyLog();
    const std::string log = dailyLog();
    EXPECT_NE(log.find("Debug store off"), std::string::npos) << log;
    // One line for the burst, not one per record.
    const std::string full = "memory queue full";
    const auto first = log.find(full);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(full, first + 1), std::string::npos) << log;
}

// Records carry whole cloud replies: with the writer stopped, the count cap
// alone would let a few thousand large replies take gigabytes. The byte cap
// drops the oldest; a record bigger than the whole cap is dropped itself
// instead of emptying the queue.
TEST_F(DebugStoreTest, MemoryQueueIsBoundedInBytesToo)
{
    constexpr std::size_t kCapBytes = 1000;
    auto store = makeStore(DebugStoreVariant::Terminal, m_dir.path(), 10000, kCapBytes);
    ktv::test::writeFile(store->databasePath(), std::string(4096, 'x'));
    store->StartDebug();
    ASSERT_FALSE(store->writerRunning());

    // Each record is 301 bytes: 1 for the flag, 5 for the brace and n key, 2 for the digits, 11
    // for the RESULT key and quotes, 280 for the r characters and 2 for the close.
    auto record = [](int n) { return "1{\"n\":" + std::to_string(n) + ",\"RESULT\":\"" + std::string(280, 'r') + "\"}"; };
    // Numbers of two digits keep every record the same length.
    const std::size_t one = record(11).size();
    for (int i = 11; i <= 20; ++i)
        store->PushAlwaysRequest(record(i));
    EXPECT_LE(store->pendingBytes(), kCapBytes);
    // 1000 / 301 is 3, so three records are expected to stay and seven of the ten to be dropped.
    EXPECT_EQ(store->pendingCount(), kCapBytes / one);
    EXPECT_EQ(store->droppedCount(), 10 - kCapBytes / one);

    // Too big on its own: refused, the queue keeps what it had.
    const std::size_t kept = store->pendingCount();
    // A 1002-byte record is larger than the whole 1000-byte cap, so it alone is refused and the
    // dropped count rises by one.
    store->PushAlwaysRequest("1" + std::string(kCapBytes + 1, 'x'));
    EXPECT_EQ(store->pendingCount(), kept);
    EXPECT_EQ(store->droppedCount(), 10 - kept + 1);

    // What is kept are the newest records, written once the file works.
    std::filesystem::remove(store->databasePath());
    store->StartDebug();
    ASSERT_TRUE(waitFor([&] { return readRows(store->databasePath()).size() == kept; }));
    const auto written = contents(readRows(store->databasePath()));
    // substr(1) strips the flag. With three records kept, the file holds records 18 to 20.
    EXPECT_EQ(written.back(), record(20).substr(1));
    EXPECT_EQ(written.front(), record(static_cast<int>(20 - kept + 1)).substr(1));
    EXPECT_EQ(store->pendingBytes(), 0u);
    store->stop();

    ktv::stopDailyLog();
    const std::string log = dailyLog();
    // A single log line states both caps: the default count and the byte limit set here.
    EXPECT_NE(log.find("memory queue full (10000 records or 1000 bytes)"), std::string::npos) << log;
}

} // namespace
