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
// The commands run on a worker thread of their own (MssqlWorker), one at a
// time in the order the page gave them, and their answers reach the page
// through the window in that order. Nothing the database does holds the
// main thread:
// - a login has the deployment's connect time-out (the driver is asked for
//   it as its login time-out); when the driver has not ended the login
//   kLoginGrace after it, the page gets the error form ("SQL Server did not
//   answer within N s") and the stuck login is left to its thread (with
//   FreeTDS 1.3, for the life of the process);
// - a query has no time-out (reports may run long); the next database
//   command waits behind it, the window does not;
// - at most kMaxWaitingCommands commands wait unanswered and at most
//   kMaxStuckLogins logins are left stuck: beyond either, a command is
//   answered at once with the error form, and the daily log says so once
//   per episode;
// - at exit (destruction) the worker is given kStopWait to end; one still
//   inside the driver is left behind, and the exit goes on.
//
// Main thread only, with the application's event loop running (the answers
// and the login watch come through it). Nothing here blocks but the
// destructor, for at most kStopWait. A JSON argument that does not parse
// does nothing. Nothing throws out.

#include "foundation/DeploymentSettings.h"
#include "foundation/LimitEpisode.h"
#include "terminal/data/MssqlWorker.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace ktv {

class PageCommandWindow;

class TMssqlCommands {
public:
    // Rows per "onQueryMSSQLResultPage".
    static constexpr std::size_t kPageRows = 30000;
    // Commands given and not yet answered in full; the page sends one and
    // waits for its answer, so more means a page gone wrong.
    static constexpr std::size_t kMaxWaitingCommands = 16;
    // Logins left stuck in the driver, each holding a sleeping thread and
    // its connection (FreeTDS's never come back; a restart frees them).
    static constexpr int kMaxStuckLogins = 4;
    // The worker's time to end at exit (a query in the driver ends at its
    // next row; a login or a hung query does not).
    static constexpr std::chrono::milliseconds kStopWait{2000};
    // How often the main thread looks at the login in progress.
    static constexpr std::chrono::milliseconds kWatchInterval{200};

    // `defaults` are the connection's until a page connects; its
    // odbcDriver is the driver of every connection, its
    // connectTimeoutSeconds the connect time-out.
    TMssqlCommands(PageCommandWindow &window, SqlServerDefaults defaults);
    ~TMssqlCommands();
    TMssqlCommands(const TMssqlCommands &) = delete;
    TMssqlCommands &operator=(const TMssqlCommands &) = delete;

    void connectMSSQL(const std::string &argument);
    void queryMSSQL(const std::string &argument);

    // True when every command given has been answered in full.
    bool idle() const;
    // Logins given up on whose threads are still inside the driver
    // (diagnostics and tests).
    int stuckLogins() const { return *m_stuckLogins; }

    // These apply to the commands given after the call.
    // The pause between the last row and "onQueryMSSQLResult"; 2000 ms.
    void setFinalWait(std::chrono::milliseconds wait) { m_finalWait = wait; }
    // The connect time-out; the deployment's sqlServer.connectTimeoutSeconds.
    void setConnectTimeout(std::chrono::seconds timeout) { m_connectTimeout = timeout; }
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
    MssqlWorker::Command command(MssqlWorker::Command::Kind kind) const;
    void submit(MssqlWorker::Command command);
    void answerError(const MssqlWorker::Command &command, const std::string &error);
    void watchLogin();

    PageCommandWindow &m_window;
    SqlServerDefaults m_login;
    std::string m_driverAttributes;
    std::chrono::milliseconds m_finalWait{2000};
    std::chrono::seconds m_connectTimeout;
    // Made on the first command: most terminals never query.
    std::unique_ptr<MssqlWorker> m_worker;
    // Given-up workers whose threads are still inside the driver.
    std::shared_ptr<std::atomic<int>> m_stuckLogins = std::make_shared<std::atomic<int>>(0);
    QTimer m_watch;
    LimitEpisode m_waitingEpisode;
    LimitEpisode m_stuckEpisode;
};

} // namespace ktv
