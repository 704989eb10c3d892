#pragma once
// TMssqlCommands: the page's "connectMSSQL" and "queryMSSQL", the venue
// back office's window onto its old SQL Server database (conMSSQL), through
// Qt SQL's ODBC driver and the ODBC driver the deployment settings name
// (FreeTDS for SQL Server).
//
// "connectMSSQL" {"DBServer","DBName","UserID","Password"} closes the
// connection, points it at the page's server and opens it; the page is
// answered "connectMSSQL" {"err":"0","msg":""} or {"err":"1","msg":text}.
// Until a page connects, the connection uses the deployment's defaults; a
// query on a closed connection opens it first, as the back office pages
// expect.
//
// "queryMSSQL" {"key","sql"} runs the page's SQL as written and sends the
// rows as objects in field order: every 30000 rows "onQueryMSSQLResultPage"
// {"key","err":"0","data":[...]}, then, after the final wait, the rest as
// "onQueryMSSQLResult" {"key","err":"0","data":[...]} (possibly empty). An
// error gives "onQueryMSSQLResult" {"key","err":"1","msg":text}. Field
// values: null -> "", bit/boolean -> true/false, integers (64-bit included)
// -> JSON integers, floating and exact numerics (decimal, numeric, money) ->
// JSON numbers (doubles), dates and times -> "yyyy-MM-dd HH:mm:ss" (with
// ".zzz" when there are milliseconds), "yyyy-MM-dd", "HH:mm:ss", binary ->
// its bytes read as UTF-8, everything else -> its text. The rows are read
// forward only and at most one page of them is held at a time.
//
// The password never reaches the page or the log: error texts are cleaned
// of it before either sees them.
//
// Main thread only (Qt SQL connections belong to the thread that made
// them). Both commands block: an open for as long as the driver takes (it
// is asked for the login timeout below; FreeTDS 1.3 does not apply it to a
// server that accepts the connection and then never answers), the final
// wait on purpose (see queryMSSQL). A JSON argument that does not parse
// does nothing. Nothing throws out.

#include "foundation/DeploymentSettings.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

class QSqlDatabase;

namespace ktv {

class PageCommandWindow;

class TMssqlCommands {
public:
    // Rows per "onQueryMSSQLResultPage".
    static constexpr std::size_t kPageRows = 30000;

    // `defaults` are the connection's until a page connects; its
    // odbcDriver is the driver of every connection.
    TMssqlCommands(PageCommandWindow &window, SqlServerDefaults defaults);
    ~TMssqlCommands();
    TMssqlCommands(const TMssqlCommands &) = delete;
    TMssqlCommands &operator=(const TMssqlCommands &) = delete;

    void connectMSSQL(const std::string &argument);
    void queryMSSQL(const std::string &argument);

    // The pause between the last row and "onQueryMSSQLResult"; 2000 ms.
    void setFinalWait(std::chrono::milliseconds wait) { m_finalWait = wait; }
    // The login timeout the driver is asked for (SQL_ATTR_LOGIN_TIMEOUT);
    // 15 s.
    void setLoginTimeout(std::chrono::seconds timeout) { m_loginTimeout = timeout; }
    // Attributes of the program's own ("StepAPI=1", "TDS_Version=7.4")
    // written after the login's, from the next open on; never page text.
    void setDriverAttributes(std::string attributes) { m_driverAttributes = std::move(attributes); }

    // The ODBC connection string of `login` on its odbcDriver: "Driver={..};
    // Server=..;Database=..;UID=..;PWD=..". A value holding ';', '{' or '}'
    // (or blanks at either end) is enclosed in braces with '}' doubled, so
    // no value can add an attribute of its own. "." and "(local)" name this
    // PC as SQL Server's own clients read them.
    static std::string connectionString(const SqlServerDefaults &login, const std::string &driverAttributes = {});

private:
    QSqlDatabase connection() const;
    bool open(std::string &error);
    std::string errorText(const QString &databaseText, const QString &driverText) const;
    void runQuery(const std::string &key, const std::string &sql);
    void answerQueryError(const std::string &key, const std::string &error);

    PageCommandWindow &m_window;
    SqlServerDefaults m_login;
    std::string m_driverAttributes;
    std::chrono::milliseconds m_finalWait{2000};
    std::chrono::seconds m_loginTimeout{15};
    // conMSSQL's name in Qt's connection registry (the handle stays out of
    // this header, so users of the commands need no Qt SQL). Made on first
    // use.
    QString m_connectionName;
};

} // namespace ktv
