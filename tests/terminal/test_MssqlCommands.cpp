// The page's SQL Server commands through the real ODBC path: Qt SQL's ODBC
// driver, unixODBC and Debian's SQLite ODBC driver ("SQLite3", whose
// Database attribute is the file, so the page's DBName is a path here), and
// FreeTDS for a server that is not there. The window records what the page
// is called with.

#include "terminal/TMssqlCommands.h"
#include "terminal/TPageCommands.h"

#include "support/FreePort.h"
#include "support/RecordingPageWindow.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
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
    // Opens the file with SQLite's default open flags, so a database file that does not exist yet
    // is created here; each test seeds venue.db this way before the page connects.
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char *error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    // The driver's message is copied before sqlite3_free releases it, so the assertion below can
    // still print it.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    // Checked only after the handle is closed, so a failing statement does not leave the file
    // open.
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::string connectArgument(const std::string &server, const std::string &db, const std::string &password = "pw")
{
    return Json{{"DBServer", server}, {"DBName", db}, {"UserID", "sa"}, {"Password", password}}.dump();
}

// Builds the query argument the page sends, e.g. key "k0" and sql "SELECT c0 FROM t" give
// {"key":"k0","sql":"SELECT c0 FROM t"}; the same key comes back in the answer.
std::string queryArgument(const std::string &key, const std::string &sql)
{
    return Json{{"key", key}, {"sql", sql}}.dump();
}

// The fields are, in order, server, database, user, password and driver, as the connection-string
// cases below show; the database is the SQLite file and the driver is unixODBC's "SQLite3".
SqlServerDefaults sqliteDefaults(const std::filesystem::path &db)
{
    return SqlServerDefaults{".", db.string(), "sa", "default-pw", "SQLite3"};
}

class MssqlCommandsTest : public ::testing::Test {
protected:
    // dir is declared before db, so the temporary folder exists by the time db is built from its
    // path.
    MssqlCommandsTest() : db(dir / "venue.db") {}

    // A fresh command object on the SQLite driver, connected by the page.
    std::unique_ptr<TMssqlCommands> connected()
    {
        // The defaults name unused.db while the page names venue.db, so queries that find the
        // seeded tables show that the page's DBName was used, not the default one.
        auto commands = std::make_unique<TMssqlCommands>(window, sqliteDefaults(dir / "unused.db"));
        // No pause before the final part, so tests that do not measure the pause are not slowed by
        // it.
        commands->setFinalWait(0ms);
        commands->connectMSSQL(connectArgument("192.0.2.1", db.string()));
        std::vector<std::string> answers;
        for (const PageCall &call : window.calls)
            answers.push_back(call.name + " " + call.payload);
        // Exactly one answer: the connect reply as a JSON object whose err is the string "0" and
        // whose msg is empty.
        EXPECT_EQ(answers, std::vector<std::string>{R"(connectMSSQL {"err":"0","msg":""})"});
        // Cleared so the caller's assertions see only the calls its own queries cause.
        window.calls.clear();
        return commands;
    }

    TempDir dir;
    std::filesystem::path db;
    RecordingPageWindow window;
};

// Seeds one table whose column cN has the Nth row's type and value, then reads each column alone
// and compares the exact payload text.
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
        // For the first two rows this builds "CREATE TABLE t(c0 INTEGER, c1 INTEGER" and "INSERT
        // INTO t VALUES(42, -7"; values are SQL literals, so text keeps its quotes and NULL stays
        // a keyword.
        create += (i ? ", c" : "c") + std::to_string(i) + " " + rows[i].type;
        insert += (i ? ", " : "") + std::string(rows[i].value);
    }
    // The closing parentheses are added here, and both statements run in one sqlite3_exec call.
    runSql(db, create + "); " + insert + ");");
    auto commands = connected();

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].type) + " " + rows[i].value);
        // Cleared each pass so the single call checked below is this column's answer.
        window.calls.clear();
        const std::string column = "c" + std::to_string(i);
        commands->queryMSSQL(queryArgument("k" + std::to_string(i), "SELECT " + column + " FROM t"));
        ASSERT_EQ(window.calls.size(), 1u);
        EXPECT_EQ(window.calls[0].name, "onQueryMSSQLResult");
        // The answer reaches the page as a JSON object, not as a quoted string.
        EXPECT_FALSE(window.calls[0].payloadIsString);
        // For i = 0 the expected text is {"key":"k0","err":"0","data":[{"c0":42}]}: key, err and
        // data in that order, with one row holding one field.
        EXPECT_EQ(window.calls[0].payload, R"({"key":"k)" + std::to_string(i) + R"(","err":"0","data":[{")" +
                                               column + R"(":)" + rows[i].json + "}]}");
    }

    // A whole row keeps the fields in the query's order, under their names.
    window.calls.clear();
    // c16 is the TEXT 'text' column, c0 the INTEGER 42, c13 the BOOLEAN 1 and c20 the INTEGER
    // NULL, so the row mixes a string, a number, a boolean and the empty string that NULL gives.
    commands->queryMSSQL(queryArgument("row", "SELECT c16 AS name, c0 AS id, c13 AS ok, c20 AS gone FROM t"));
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].payload,
              R"({"key":"row","err":"0","data":[{"name":"text","id":42,"ok":true,"gone":""}]})");
}

TEST_F(MssqlCommandsTest, RowsArriveInPagesOfThirtyThousandThenTheRestAfterTheWait)
{
    // Seeds ids 1 to 60005 with names "row 1" to "row 60005"; each case below reads a prefix of
    // them by id.
    runSql(db, "CREATE TABLE big(id INTEGER PRIMARY KEY, name TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60005)"
               "INSERT INTO big SELECT i, 'row ' || i FROM n;");
    auto commands = connected();
    // A pause long enough to measure, checked against the gap between the last two calls below.
    commands->setFinalWait(300ms);

    struct Row {
        const char *name;
        int count;
        std::vector<int> pageSizes; // then the rest
        // The number of rows in the final onQueryMSSQLResult call.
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
        // Each full page is one call and the remainder is one more call, e.g. 60005 rows give
        // 30000, 30000 and then 5.
        ASSERT_EQ(window.calls.size(), row.pageSizes.size() + 1);
        int nextId = 1;
        for (std::size_t i = 0; i < window.calls.size(); ++i) {
            const bool last = i + 1 == window.calls.size();
            const PageCall &call = window.calls[i];
            // Only the last call is the result; every call before it is a page.
            EXPECT_EQ(call.name, last ? "onQueryMSSQLResult" : "onQueryMSSQLResultPage");
            const Json payload = Json::parse(call.payload);
            EXPECT_EQ(payload["key"], "big");
            EXPECT_EQ(payload["err"], "0");
            const Json &data = payload["data"];
            ASSERT_TRUE(data.is_array());
            ASSERT_EQ(data.size(), std::size_t(last ? row.rest : row.pageSizes[i]));
            if (!data.empty()) {
                // Each part must start at the id after the previous part's last id; nextId carries
                // this across parts, e.g. it is 30001 after the first page of 30000.
                EXPECT_EQ(data.front(), (Json{{"id", nextId}, {"name", "row " + std::to_string(nextId)}}));
                nextId += int(data.size());
                EXPECT_EQ(data.back()["id"], nextId - 1);
            }
        }
        EXPECT_EQ(nextId, row.count + 1) << "every row once, in order";
        // The last part waits; the pages before it do not.
        if (window.calls.size() > 1) {
            // The gap is taken between the arrival times the window records for the last page and
            // for the final part.
            EXPECT_GE(window.calls.back().at - window.calls[window.calls.size() - 2].at, 300ms);
        }
    }
}

TEST_F(MssqlCommandsTest, ThePagesSqlRunsAsWritten)
{
    // The data carries a quote, a semicolon and braces, the characters that any rewriting of SQL
    // or connection text would disturb.
    runSql(db, "CREATE TABLE guests(name TEXT, note TEXT);"
               "INSERT INTO guests VALUES('O''Brien', 'a;b'), ('Li', '{x}');");
    auto commands = connected();
    // The doubled quote is SQL's own escape; the expected answer shows the statement reached
    // SQLite unchanged.
    commands->queryMSSQL(queryArgument("q", "SELECT note FROM guests WHERE name = 'O''Brien'"));
    commands->queryMSSQL(queryArgument("u", "UPDATE guests SET note = 'it''s' WHERE name = 'Li'"));
    commands->queryMSSQL(queryArgument("s", "SELECT name, note FROM guests ORDER BY name"));
    ASSERT_EQ(window.calls.size(), 3u);
    EXPECT_EQ(window.calls[0].payload, R"({"key":"q","err":"0","data":[{"note":"a;b"}]})");
    // A statement with no result set still answers with err "0" and an empty data array.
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
        ASSERT_EQ(window.calls.size(), 1u);
        EXPECT_EQ(window.calls[0].name, "onQueryMSSQLResult");
        const Json payload = Json::parse(window.calls[0].payload);
        // The error form has exactly three members, with key first, err "1" and a msg.
        ASSERT_EQ(payload.size(), 3u) << window.calls[0].payload;
        EXPECT_EQ(payload.begin().key(), "key");
        EXPECT_EQ(payload["key"], "bad");
        EXPECT_EQ(payload["err"], "1");
        // msg must contain the driver's own text, such as SQLite's "no such table".
        EXPECT_NE(payload["msg"].get<std::string>().find(row.msgHas), std::string::npos) << payload["msg"];
    }

    // Arguments that are not JSON are ignored, with no answer.
    window.calls.clear();
    // A bare SQL string and key=value text both fail JSON parsing; the connect text also leaves
    // the open connection in place, as the next query shows.
    commands->queryMSSQL("SELECT * FROM t");
    commands->connectMSSQL("DBServer=.");
    EXPECT_TRUE(window.calls.empty());

    // The connection still serves the next query.
    commands->queryMSSQL(queryArgument("ok", "SELECT id FROM t"));
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].payload, R"({"key":"ok","err":"0","data":[{"id":1}]})");
}

// No connectMSSQL here: the first query opens the connection from the defaults, which name the
// seeded file directly.
TEST_F(MssqlCommandsTest, AQueryBeforeAnyConnectOpensTheDefaults)
{
    runSql(db, "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES(7);");
    TMssqlCommands commands(window, sqliteDefaults(db));
    commands.setFinalWait(0ms);
    commands.queryMSSQL(queryArgument("d", "SELECT id FROM t"));
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].payload, R"({"key":"d","err":"0","data":[{"id":7}]})");
}

TEST_F(MssqlCommandsTest, ASqlServerThatIsNotThereFailsQuicklyWithoutThePassword)
{
    // FreeTDS towards a closed loopback port: refused at once.
    const int port = freeLoopbackPort();
    // The server is written as host,port, SQL Server's comma form for a port.
    SqlServerDefaults defaults{"127.0.0.1," + std::to_string(port), "KtvDemo", "sa", "default-pw", "FreeTDS"};
    TMssqlCommands commands(window, defaults);
    // The login timeout bounds the attempt; the check below requires the answer to arrive within
    // 10 s.
    commands.setLoginTimeout(2s);
    commands.setFinalWait(0ms);

    // The password holds what would end its attribute and start another.
    const std::string password = "Pa;ss}w{rd";
    const auto started = Steady::now();
    commands.connectMSSQL(connectArgument("127.0.0.1," + std::to_string(port), "KtvDemo", password));
    EXPECT_LT(Steady::now() - started, 10s);
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].name, "connectMSSQL");
    EXPECT_FALSE(window.calls[0].payloadIsString);
    const Json answer = Json::parse(window.calls[0].payload);
    // The connect failure has exactly two members, err first and then msg.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.begin().key(), "err");
    EXPECT_EQ(answer["err"], "1");
    const std::string msg = answer["msg"];
    // msg carries the driver's text, which names FreeTDS, but no part of the password.
    EXPECT_NE(msg.find("FreeTDS"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Pa;ss"), std::string::npos) << msg;

    // A query on the failed connection tries again and reports the failure.
    window.calls.clear();
    commands.queryMSSQL(queryArgument("k", "SELECT 1"));
    ASSERT_EQ(window.calls.size(), 1u);
    EXPECT_EQ(window.calls[0].name, "onQueryMSSQLResult");
    const Json failed = Json::parse(window.calls[0].payload);
    EXPECT_EQ(failed["key"], "k");
    EXPECT_EQ(failed["err"], "1");
    EXPECT_NE(failed["msg"].get<std::string>().find("FreeTDS"), std::string::npos) << failed["msg"];
}

// connectionString is static and takes the login plus the program's own driver attributes; these
// cases fix how each value is quoted.
TEST(MssqlConnectionString, PageValuesCannotAddAttributes)
{
    struct Row {
        const char *name;
        SqlServerDefaults login;
        std::string expected;
        // Empty by default, so nothing is appended after PWD.
        std::string driverAttributes = {};
    };
    // A value is wrapped in braces when it holds ';' or '}' or has blanks at either end, and
    // inside braces each '}' is doubled while '{' stays; an empty password stays bare as PWD=. The
    // server names "." and "(LOCAL)" become localhost and keep any \instance suffix, but ".corp"
    // is left alone.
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
