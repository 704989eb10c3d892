/*
 * Turns the page's connect and query calls into worker commands, each stamped with the current
 * login and settings, and hands them to a single MssqlWorker made on first use. submit enforces
 * the limits on waiting commands and stuck logins, answering a refused command at once with the
 * error form. A timer, started by submit, runs watchLogin every kWatchInterval while anything is
 * outstanding. When the worker's login passes its deadline, the stuck command is answered here,
 * the worker is dropped, and its queued commands go to a fresh worker in their order.
 * m_stuckLogins is shared with every worker, which counts its own thread while it is left running.
 */
#include "terminal/data/TMssqlCommands.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "terminal/TPageCommands.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;
using Command = MssqlWorker::Command;

} // namespace

// m_login must be initialised before m_connectTimeout, which reads it; the episode texts name the
// limits.
TMssqlCommands::TMssqlCommands(PageCommandWindow &window, SqlServerDefaults defaults)
    : m_window(window), m_login(std::move(defaults)), m_connectTimeout(m_login.connectTimeoutSeconds),
      m_waitingEpisode("SQL Server commands over " + std::to_string(kMaxWaitingCommands) + " waiting"),
      m_stuckEpisode("SQL Server logins left stuck over " + std::to_string(kMaxStuckLogins))
{
    m_watch.setInterval(kWatchInterval);
    QObject::connect(&m_watch, &QTimer::timeout, [this] { watchLogin(); });
}

TMssqlCommands::~TMssqlCommands()
{
    m_watch.stop();
    // stop waits at most kStopWait; false means the thread is still inside the driver.
    if (m_worker && !m_worker->stop(kStopWait))
        Log("SQL Server: the connection's thread is still inside the driver at exit; it is left behind");
}

std::string TMssqlCommands::connectionString(const SqlServerDefaults &login, const std::string &driverAttributes)
{
    return MssqlWorker::connectionString(login, driverAttributes);
}

bool TMssqlCommands::idle() const
{
    return !m_worker || m_worker->outstanding() == 0;
}

// Settings are copied into the command when it is given, so a later setter never changes a command
// already queued.
Command TMssqlCommands::command(Command::Kind kind) const
{
    Command c;
    c.kind = kind;
    c.login = m_login;
    c.driverAttributes = m_driverAttributes;
    c.finalWait = m_finalWait;
    c.connectTimeout = m_connectTimeout;
    return c;
}

void TMssqlCommands::connectMSSQL(const std::string &argument)
{
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    // The page's login is the connection's from here on, whether or not
    // its open succeeds: later queries open with it.
    m_login.dataSource = GetJsonValue(doc, "DBServer");
    m_login.catalog = GetJsonValue(doc, "DBName");
    m_login.user = GetJsonValue(doc, "UserID");
    m_login.password = GetJsonValue(doc, "Password");
    submit(command(Command::Kind::connect));
}

void TMssqlCommands::queryMSSQL(const std::string &argument)
{
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    Command c = command(Command::Kind::query);
    c.key = GetJsonValue(doc, "key");
    c.sql = GetJsonValue(doc, "sql");
    submit(std::move(c));
}

void TMssqlCommands::answerError(const Command &command, const std::string &error)
{
    // On the main thread: the window is called in place.
    if (command.kind == Command::Kind::connect)
        m_window.callPage("connectMSSQL", dumpJson(json{{"err", "1"}, {"msg", error}}), false);
    else
        m_window.callPage("onQueryMSSQLResult",
                          dumpJson(json{{"key", command.key}, {"err", "1"}, {"msg", error}}), false);
}

void TMssqlCommands::submit(Command command)
{
    // The busy limit applies only to a live worker. With none, the stuck-login limit is checked
    // before one is made, so a refused command never starts a thread.
    if (m_worker && m_worker->outstanding() >= kMaxWaitingCommands) {
        m_waitingEpisode.refuse();
        answerError(command, "SQL Server is busy: " + std::to_string(kMaxWaitingCommands) +
                                 " commands are waiting for it");
        return;
    }
    if (!m_worker) {
        if (*m_stuckLogins >= kMaxStuckLogins) {
            m_stuckEpisode.refuse();
            answerError(command, "SQL Server does not answer: " + std::to_string(kMaxStuckLogins) +
                                     " logins are still waiting for it");
            return;
        }
        // The new worker shares the counter, so it can count itself if it is later given up.
        m_worker = std::make_unique<MssqlWorker>(m_window, m_stuckLogins);
    }
    m_worker->post(std::move(command));
    if (!m_watch.isActive())
        m_watch.start();
}

void TMssqlCommands::watchLogin()
{
    // Nothing outstanding: polling stops, and the next submit restarts it.
    if (!m_worker || m_worker->outstanding() == 0) {
        m_watch.stop();
        return;
    }
    std::optional<Command> overdue = m_worker->claimOverdueLogin(MssqlWorker::Clock::now());
    if (!overdue)
        return;
    // The worker is left inside the driver; the page hears from here, and
    // the commands behind the stuck one go to a new worker, in their order.
    std::deque<Command> waiting = m_worker->takeQueued();
    // Destroying the worker stops it with no wait, leaving its thread inside the driver.
    m_worker.reset();
    const std::string error =
        "SQL Server did not answer within " + std::to_string(overdue->connectTimeout.count()) + " s";
    Log("SQL Server connection failed: " + error + "; the login is left to its thread");
    answerError(*overdue, error);
    // Resubmitting goes back through submit, so the limits apply again: with kMaxStuckLogins
    // logins stuck, each waiting command gets the error form instead of a new worker.
    for (Command &c : waiting)
        submit(std::move(c));
}

} // namespace ktv
