// The page's SQL Server commands through the real ODBC path: Qt SQL's ODBC
// driver, unixODBC and Debian's SQLite ODBC driver ("SQLite3", whose
// Database attribute is the file, so the page's DBName is a path here), and
// FreeTDS for a server that is not there or never answers. The window
// records what the page is called with; the answers come from the commands'
// own thread through the event loop, which the tests run until every
// command has been answered.

#include "terminal/data/TMssqlCommands.h"
#include "terminal/TPageCommands.h"

#include "support/EventLoopWait.h"
#include "support/FreePort.h"
#include "support/RecordingPageWindow.h"
#include "support/SilentServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

namespace {

using PageCall = RecordingPageWindow::Call;

// Runs SQL on a SQLite file with SQLite's own library (not the path under
// test).
void runSql(const std::filesystem::path &db, const std::string &sql)
{
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char *error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::string connectArgument(const std::string &server, const std::string &db, const std::string &password = "pw")
{
    return Json{{"DBServer", server}, {"DBName", db}, {"UserID", "sa"}, {"Password", password}}.dump();
}

std::string queryArgument(const std::string &key, const std::string &sql)
{
    return Json{{"key", key}, {"sql", sql}}.dump();
}

SqlServerDefaults sqliteDefaults(const std::filesystem::path &db)
{
    return SqlServerDefaults{".", db.string(), "sa", "default-pw", "SQLite3"};
}

// Runs the event loop until every command given has been answered.
void settle(const TMssqlCommands &commands)
{
    ASSERT_TRUE(waitUntil([&] { return commands.idle(); }, 60s)) << "the commands were not answered";
}

// Counts the turns of the event loop of the test's thread (the window's)
// while it lives, and the longest time between two.
class LoopTicks {
public:
    LoopTicks()
    {
        m_timer.setInterval(20ms);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Steady::now();
            longest = std::max(longest, now - m_last);
            m_last = now;
            ++ticks;
        });
        m_timer.start();
    }
    int ticks = 0;
    Steady::duration longest{};

private:
    QTimer m_timer;
    Steady::time_point m_last = Steady::now();
};

class MssqlCommandsTest : public ::testing::Test {
protected:
    MssqlCommandsTest() : db(dir / "venue.db") {}

    // A fresh command object on the SQLite driver, connected by the page.
    std::unique_ptr<TMssqlCommands> connected()
    {
        auto commands = std::make_unique<TMssqlCommands>(window, sqliteDefaults(dir / "unused.db"));
        commands->setFinalWait(0ms);
        commands->connectMSSQL(connectArgument("192.0.2.1", db.string()));
        settle(*commands);
        std::vector<std::string> answers;
        for (const PageCall &call : window.calls)
            answers.push_back(call.name + " " + call.payload);
        EXPECT_EQ(answers, std::vector<std::string>{R"(connectMSSQL {"err":"0","msg":""})"});
        window.calls.clear();
        return commands;
    }

    TempDir dir;
    std::filesystem::path db;
    RecordingPageWindow window;
};

TEST_F(MssqlCommandsTest, EachColumnTypeGivesItsJson)
{
    // What the SQLite ODBC driver reports for each declared type, and the
    // JSON the page receives for it.
    struct Row {
        const char *type;
        const char *value;
        const char *json;
    };
    const std::vector<Row> rows{
        {"INTEGER", "42", "42"},
        {"INTEGER", "-7", "-7"},
        {"SMALLINT", "7", "7"},
        {"TINYINT", "3", "3"},
        {"BIGINT", "5000000000", "5000000000"},
        {"BIGINT", "-9223372036854775808", "-9223372036854775808"},
        {"REAL", "1.5", "1.5"},
        {"DOUBLE", "0.1", "0.1"},
        {"FLOAT", "-2.25", "-2.25"},
        {"NUMERIC(10,2)", "12.34", "12.34"},
        // Exact numerics travel as JSON numbers, read as doubles, as the
        // page's own JSON reader would read them.
        {"NUMERIC(18,0)", "123456789012345678", "1.2345678901234568e+17"},
        // The driver reports DECIMAL and MONEY as text columns.
        {"DECIMAL(12,4)", "3.1416", R"("3.1416")"},
        {"MONEY", "12.5", R"("12.5")"},
        {"BOOLEAN", "1", "true"},
        {"BOOLEAN", "0", "false"},
        {"BIT", "1", "true"},
        {"TEXT", "'text'", R"("text")"},
        {"NVARCHAR(10)", "'包厢''1'", R"("包厢'1")"},
        {"VARCHAR(20)", R"('say "hi"\')", R"("say \"hi\"\\")"},
        {"TEXT", "''", R"("")"},
        {"INTEGER", "NULL", R"("")"},
        {"TEXT", "NULL", R"("")"},
        {"BOOLEAN", "NULL", R"("")"},
        {"DATETIME", "'2024-01-02 03:04:05'", R"("2024-01-02 03:04:05")"},
        {"TIMESTAMP", "'2024-01-02 03:04:05.123'", R"("2024-01-02 03:04:05.123")"},
        {"DATE", "'2024-01-02'", R"("2024-01-02")"},
        {"TIME", "'23:04:05'", R"("23:04:05")"},
        {"BLOB", "x'414243'", R"("ABC")"},
    };
    std::string create = "CREATE TABLE t(";
    std::string insert = "INSERT INTO t VALUES(";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        create += (i ? ", c" : "c") + std::to_string(i) + " " + rows[i].type;
        insert += (i ? ", " : "") + std::string(rows[i].value);
    }
    runSql(db, create + "); " + insert + ");");
    auto commands = connected();

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].type) + " " + rows[i].value);
        window.calls.clear();
        const std::string column = "c" + std::to_string(i);
        commands->queryMSSQL(queryArgument("k" + std::to_string(i), "SELECT " + column + " FROM t"));
        settle(*commands);
        ASSERT_EQ(window.calls.size(), 1u);
        EXPECT_EQ(window.calls[0].name, "onQueryMSSQLResult");
        EXPECT_FALSE(window.calls[0].payloadIsString);
        EXPECT_EQ(window.calls[0].payload, R"({"key":"k)" + std::to_string(i) + R"(","err":"0","data":[{")" +
                                               column + R"(":)" + rows[i].json + "}]}");
    }

    // A whole row keeps the fields in the query's order, under their names.
    window.calls.clear();
    commands->queryMSSQL(queryArgument("row", "SELECT c16 AS name, c0 AS id, c13 AS ok, c20 AS gone FROM t"));
    settle(*commands);
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].payload,
              R"({"key":"row","err":"0","data":[{"name":"text","id":42,"ok":true,"gone":""}]})");
}

TEST_F(MssqlCommandsTest, RowsArriveInPagesOfThirtyThousandThenTheRestAfterTheWait)
{
    runSql(db, "CREATE TABLE big(id INTEGER PRIMARY KEY, name TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60005)"
               "INSERT INTO big SELECT i, 'row ' || i FROM n;");
    auto commands = connected();
    commands->setFinalWait(300ms);

    struct Row {
        const char *name;
        int count;
        std::vector<int> pageSizes; // then the rest
        int rest;
    };
    const std::vector<Row> rows{
        {"two full pages, nothing left", 60000, {30000, 30000}, 0},
        {"two pages and five more", 60005, {30000, 30000}, 5},
        {"one row short of a page", 29999, {}, 29999},
        {"no rows", 0, {}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        window.calls.clear();
        commands->queryMSSQL(queryArgument(
            "big", "SELECT id, name FROM big WHERE id <= " + std::to_string(row.count) + " ORDER BY id"));
        settle(*commands);
        ASSERT_EQ(window.calls.size(), row.pageSizes.size() + 1);
        int nextId = 1;
        for (std::size_t i = 0; i < window.calls.size(); ++i) {
            const bool last = i + 1 == window.calls.size();
            const PageCall &call = window.calls[i];
            EXPECT_EQ(call.name, last ? "onQueryMSSQLResult" : "onQueryMSSQLResultPage");
            const Json payload = Json::parse(call.payload);
            EXPECT_EQ(payload["key"], "big");
            EXPECT_EQ(payload["err"], "0");
            const Json &data = payload["data"];
            ASSERT_TRUE(data.is_array());
            ASSERT_EQ(data.size(), std::size_t(last ? row.rest : row.pageSizes[i]));
            if (!data.empty()) {
                EXPECT_EQ(data.front(), (Json{{"id", nextId}, {"name", "row " + std::to_string(nextId)}}));
                nextId += int(data.size());
                EXPECT_EQ(data.back()["id"], nextId - 1);
            }
        }
        EXPECT_EQ(nextId, row.count + 1) << "every row once, in order";
        // The last part waits; the pages before it do not.
        if (window.calls.size() > 1) {
            EXPECT_GE(window.calls.back().at - window.calls[window.calls.size() - 2].at, 300ms);
        }
    }
}

TEST_F(MssqlCommandsTest, ThePagesSqlRunsAsWritten)
{
    runSql(db, "CREATE TABLE guests(name TEXT, note TEXT);"
               "INSERT INTO guests VALUES('O''Brien', 'a;b'), ('Li', '{x}');");
    auto commands = connected();
    commands->queryMSSQL(queryArgument("q", "SELECT note FROM guests WHERE name = 'O''Brien'"));
    commands->queryMSSQL(queryArgument("u", "UPDATE guests SET note = 'it''s' WHERE name = 'Li'"));
    commands->queryMSSQL(queryArgument("s", "SELECT name, note FROM guests ORDER BY name"));
    settle(*commands);
    ASSERT_EQ(window.calls.size(), 3u);
    EXPECT_EQ(window.calls[0].payload, R"({"key":"q","err":"0","data":[{"note":"a;b"}]})");
    EXPECT_EQ(window.calls[1].payload, R"({"key":"u","err":"0","data":[]})");
    EXPECT_EQ(window.calls[2].payload,
              R"({"key":"s","err":"0","data":[{"name":"Li","note":"it's"},{"name":"O'Brien","note":"a;b"}]})");
}

TEST_F(MssqlCommandsTest, FailuresReachThePageAsTheErrorForm)
{
    runSql(db, "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES(1);");
    auto commands = connected();

    struct Row {
        const char *name;
        std::string sql;
        std::string msgHas;
    };
    const std::vector<Row> rows{
        {"missing table", "SELECT * FROM missing_table", "no such table: missing_table"},
        {"not SQL", "SELEKT 1", "syntax error"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        window.calls.clear();
        commands->queryMSSQL(queryArgument("bad", row.sql));
        settle(*commands);
        ASSERT_EQ(window.calls.size(), 1u);
        EXPECT_EQ(window.calls[0].name, "onQueryMSSQLResult");
        const Json payload = Json::parse(window.calls[0].payload);
        ASSERT_EQ(payload.size(), 3u) << window.calls[0].payload;
        EXPECT_EQ(payload.begin().key(), "key");
        EXPECT_EQ(payload["key"], "bad");
        EXPECT_EQ(payload["err"], "1");
        EXPECT_NE(payload["msg"].get<std::string>().find(row.msgHas), std::string::npos) << payload["msg"];
    }

    // Arguments that are not JSON are ignored, with no answer.
    window.calls.clear();
    commands->queryMSSQL("SELECT * FROM t");
    commands->connectMSSQL("DBServer=.");
    settle(*commands);
    EXPECT_TRUE(window.calls.empty());

    // The connection still serves the next query.
    commands->queryMSSQL(queryArgument("ok", "SELECT id FROM t"));
    settle(*commands);
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].payload, R"({"key":"ok","err":"0","data":[{"id":1}]})");
}

TEST_F(MssqlCommandsTest, AQueryBeforeAnyConnectOpensTheDefaults)
{
    runSql(db, "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES(7);");
    TMssqlCommands commands(window, sqliteDefaults(db));
    commands.setFinalWait(0ms);
    commands.queryMSSQL(queryArgument("d", "SELECT id FROM t"));
    settle(commands);
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].payload, R"({"key":"d","err":"0","data":[{"id":7}]})");
}

TEST_F(MssqlCommandsTest, ASqlServerThatIsNotThereFailsQuicklyWithoutThePassword)
{
    // FreeTDS towards a closed loopback port: refused at once.
    const int port = freeLoopbackPort();
    SqlServerDefaults defaults{"127.0.0.1," + std::to_string(port), "KtvDemo", "sa", "default-pw", "FreeTDS"};
    TMssqlCommands commands(window, defaults);
    commands.setConnectTimeout(2s);
    commands.setFinalWait(0ms);

    // The password holds what would end its attribute and start another.
    const std::string password = "Pa;ss}w{rd";
    const auto started = Steady::now();
    commands.connectMSSQL(connectArgument("127.0.0.1," + std::to_string(port), "KtvDemo", password));
    settle(commands);
    EXPECT_LT(Steady::now() - started, 10s);
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].name, "connectMSSQL");
    EXPECT_FALSE(window.calls[0].payloadIsString);
    const Json answer = Json::parse(window.calls[0].payload);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.begin().key(), "err");
    EXPECT_EQ(answer["err"], "1");
    const std::string msg = answer["msg"];
    EXPECT_NE(msg.find("FreeTDS"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Pa;ss"), std::string::npos) << msg;

    // A query on the failed connection tries again and reports the failure.
    window.calls.clear();
    commands.queryMSSQL(queryArgument("k", "SELECT 1"));
    settle(commands);
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].name, "onQueryMSSQLResult");
    const Json failed = Json::parse(window.calls[0].payload);
    EXPECT_EQ(failed["key"], "k");
    EXPECT_EQ(failed["err"], "1");
    EXPECT_NE(failed["msg"].get<std::string>().find("FreeTDS"), std::string::npos) << failed["msg"];
}

// A server that takes the connection and never answers: FreeTDS ends its
// first login at the time-out it was given, tries a second one, and then
// waits inside the driver for good (even after the server has gone). The
// page is answered all the same, in order, while the window's loop goes on.
TEST_F(MssqlCommandsTest, ASqlServerThatNeverAnswersGetsTheErrorFormWhileTheWindowGoesOn)
{
    SilentServer sql;
    ASSERT_TRUE(sql.start());
    const std::string server = "127.0.0.1," + std::to_string(sql.port());
    SqlServerDefaults defaults{server, "KtvDemo", "sa", "default-pw", "FreeTDS"};
    defaults.connectTimeoutSeconds = 1;
    TMssqlCommands commands(window, defaults);
    commands.setFinalWait(0ms);

    LoopTicks loop;
    commands.connectMSSQL(connectArgument(server, "KtvDemo", "Pa;ss}w{rd"));
    // Behind the stuck login: its own login (the connection never opened)
    // meets the same server.
    commands.queryMSSQL(queryArgument("k", "SELECT 1"));
    EXPECT_TRUE(window.calls.empty()) << "the commands must not run on the window's thread";
    ASSERT_TRUE(waitUntil([&] { return window.calls.size() == 2; }, 30s));
    std::cout << "longest pause of the window's loop: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(loop.longest).count() << " ms over "
              << loop.ticks << " turns\n";

    EXPECT_EQ(window.calls[0].name, "connectMSSQL");
    EXPECT_EQ(window.calls[0].payload, R"({"err":"1","msg":"SQL Server did not answer within 1 s"})");
    EXPECT_EQ(window.calls[1].name, "onQueryMSSQLResult");
    EXPECT_EQ(window.calls[1].payload, R"({"key":"k","err":"1","msg":"SQL Server did not answer within 1 s"})");
    EXPECT_GE(sql.accepted(), 2) << "both logins must have reached the server";
    EXPECT_GT(loop.ticks, 10) << "the window's loop stood still while the logins hung";
    EXPECT_EQ(commands.stuckLogins(), 2);

    // Whatever the stuck logins do when the server goes, the page has had
    // its answers.
    sql.stop();
    spin(300ms);
    EXPECT_EQ(window.calls.size(), 2u) << "a login given up on must not answer later";
}

TEST_F(MssqlCommandsTest, CommandsBeyondTheLimitsAreAnsweredAtOnce)
{
    SilentServer sql;
    ASSERT_TRUE(sql.start());
    const std::string server = "127.0.0.1," + std::to_string(sql.port());
    SqlServerDefaults defaults{server, "KtvDemo", "sa", "default-pw", "FreeTDS"};
    defaults.connectTimeoutSeconds = 1;
    TMssqlCommands commands(window, defaults);
    commands.setFinalWait(0ms);

    // A login that hangs and the queries behind it fill the queue.
    commands.connectMSSQL(connectArgument(server, "KtvDemo"));
    for (std::size_t i = 1; i < TMssqlCommands::kMaxWaitingCommands; ++i)
        commands.queryMSSQL(queryArgument("q" + std::to_string(i), "SELECT 1"));
    EXPECT_TRUE(window.calls.empty());
    commands.queryMSSQL(queryArgument("over", "SELECT 1"));
    ASSERT_EQ(window.calls.size(), 1u) << "a command over the limit is answered at once";
    EXPECT_EQ(window.calls[0].payload,
              R"({"key":"over","err":"1","msg":"SQL Server is busy: 16 commands are waiting for it"})");

    // Each waiting command's login hangs in turn until four are stuck; the
    // rest are answered at once, in their order.
    ASSERT_TRUE(waitUntil([&] { return window.calls.size() == 1 + TMssqlCommands::kMaxWaitingCommands; }, 60s));
    const std::string late = R"("err":"1","msg":"SQL Server did not answer within 1 s"})";
    const std::string refused = R"("err":"1","msg":"SQL Server does not answer: 4 logins are still waiting for it"})";
    EXPECT_EQ(window.calls[1].name, "connectMSSQL");
    EXPECT_EQ(window.calls[1].payload, "{" + late);
    for (std::size_t i = 1; i < TMssqlCommands::kMaxWaitingCommands; ++i) {
        SCOPED_TRACE("q" + std::to_string(i));
        const PageCall &call = window.calls[1 + i];
        EXPECT_EQ(call.name, "onQueryMSSQLResult");
        const std::string key = R"({"key":"q)" + std::to_string(i) + R"(",)";
        EXPECT_EQ(call.payload, key + (i < std::size_t(TMssqlCommands::kMaxStuckLogins) ? late : refused));
    }
    EXPECT_EQ(commands.stuckLogins(), TMssqlCommands::kMaxStuckLogins);

    // While they stay stuck, a connect is answered at once too.
    window.calls.clear();
    commands.connectMSSQL(connectArgument(server, "KtvDemo"));
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].name, "connectMSSQL");
    EXPECT_EQ(window.calls[0].payload, "{" + refused);
    EXPECT_EQ(commands.stuckLogins(), TMssqlCommands::kMaxStuckLogins) << "no further login may be tried";
}

// The exit (the commands' destruction) goes on while the database holds the
// commands' thread, and nothing reaches the page afterwards.
TEST_F(MssqlCommandsTest, TheExitLeavesAHungLoginOrQueryBehind)
{
    {
        SCOPED_TRACE("a login to a server that never answers");
        SilentServer sql;
        ASSERT_TRUE(sql.start());
        const std::string server = "127.0.0.1," + std::to_string(sql.port());
        auto commands = std::make_unique<TMssqlCommands>(window, SqlServerDefaults{server, "KtvDemo", "sa", "pw", "FreeTDS"});
        commands->connectMSSQL(connectArgument(server, "KtvDemo"));
        ASSERT_TRUE(waitUntil([&] { return sql.accepted() > 0; }, 10s));
        commands.reset();
        sql.stop();
        spin(200ms);
        EXPECT_TRUE(window.calls.empty());
    }
    {
        SCOPED_TRACE("a query held by another connection's lock");
        runSql(db, "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES(1);");
        auto commands = connected();
        sqlite3 *holder = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        commands->queryMSSQL(queryArgument("held", "SELECT id FROM t"));
        LoopTicks loop;
        spin(500ms);
        EXPECT_TRUE(window.calls.empty()) << "the query must wait for the lock";
        EXPECT_GT(loop.ticks, 5) << "the window's loop stood still while the query waited";
        commands.reset();
        // The query gets its rows now, with nobody left to send them to.
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        spin(500ms);
        EXPECT_TRUE(window.calls.empty());
    }
}

TEST(MssqlConnectionString, PageValuesCannotAddAttributes)
{
    struct Row {
        const char *name;
        SqlServerDefaults login;
        std::string expected;
        std::string driverAttributes = {};
    };
    const std::vector<Row> rows{
        {"plain values stay plain (SQLite's driver reads no braces)",
         {"10.0.0.5", "/var/lib/ktv/venue.db", "sa", "secret", "SQLite3"},
         "Driver={SQLite3};Server=10.0.0.5;Database=/var/lib/ktv/venue.db;UID=sa;PWD=secret"},
        {"a semicolon cannot start another attribute",
         {"10.0.0.5", "KtvDemo", "sa", "x;Database=master", "FreeTDS"},
         "Driver={FreeTDS};Server=10.0.0.5;Database=KtvDemo;UID=sa;PWD={x;Database=master}"},
        {"a closing brace is doubled inside braces",
         {"10.0.0.5;Port=1", "K}t{v", "s}a", "p}w", "FreeTDS"},
         "Driver={FreeTDS};Server={10.0.0.5;Port=1};Database={K}}t{v};UID={s}}a};PWD={p}}w}"},
        {"blanks at the ends are kept", {"host", " db", "sa ", "", "ODBC Driver 18 for SQL Server"},
         "Driver={ODBC Driver 18 for SQL Server};Server=host;Database={ db};UID={sa };PWD="},
        {"SQL Server's names for this PC", {".", "KtvDemo", "sa", "pw", "FreeTDS"},
         "Driver={FreeTDS};Server=localhost;Database=KtvDemo;UID=sa;PWD=pw"},
        {"a named instance on this PC", {"(LOCAL)\\SQLEXPRESS", "KtvDemo", "sa", "pw", "FreeTDS"},
         "Driver={FreeTDS};Server=localhost\\SQLEXPRESS;Database=KtvDemo;UID=sa;PWD=pw"},
        {"a host name that starts with a dot is left alone", {".corp", "KtvDemo", "sa", "pw", "FreeTDS"},
         "Driver={FreeTDS};Server=.corp;Database=KtvDemo;UID=sa;PWD=pw"},
        {"the program's own attributes come last", {"host", "KtvDemo", "sa", "p;w", "FreeTDS"},
         "Driver={FreeTDS};Server=host;Database=KtvDemo;UID=sa;PWD={p;w};TDS_Version=7.4", "TDS_Version=7.4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TMssqlCommands::connectionString(row.login, row.driverAttributes), row.expected);
    }
}

} // namespace
