#include "terminal/data/MssqlWorker.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "terminal/data/TMssqlCommands.h"
#include "terminal/TPageCommands.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QMetaType>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTime>
#include <QVariant>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;

// ODBC's SQL_BIT. Qt's ODBC driver hands bit columns over as integers, so
// SQL Server's booleans are known only by the column's SQL type.
constexpr int kSqlBit = -7;

std::atomic<int> g_connections{0};

// An attribute value as ODBC's connection string grammar carries it: plain
// when it cannot be misread, else in braces with '}' doubled. Some drivers
// (SQLite's) do not read braces at all, so plain values stay plain.
std::string odbcValue(const std::string &value)
{
    const bool blankEdge = !value.empty() && (value.front() == ' ' || value.back() == ' ');
    if (value.find_first_of(";{}") == std::string::npos && !blankEdge)
        return value;
    std::string quoted = "{";
    for (char c : value) {
        quoted += c;
        if (c == '}')
            quoted += '}';
    }
    return quoted + "}";
}

// "." and "(local)" (alone or before "\INSTANCE") are SQL Server's names for
// this PC; FreeTDS would look them up as host names and fail.
std::string serverName(const std::string &server)
{
    for (const std::string local : {".", "(local)"}) {
        if (QString::fromStdString(server.substr(0, local.size())).compare(QString::fromStdString(local),
                                                                           Qt::CaseInsensitive) != 0)
            continue;
        const std::string rest = server.substr(local.size());
        if (rest.empty() || rest.front() == '\\')
            return "localhost" + rest;
    }
    return server;
}

std::string replaceAll(std::string text, const std::string &what, const std::string &with)
{
    if (what.empty())
        return text;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// How a column's values become JSON, decided once per query.
enum class Kind { boolean, integer, unsignedInteger, number, dateTime, date, time, bytes, text };

Kind kindOf(const QSqlField &field)
{
    if (field.typeID() == kSqlBit)
        return Kind::boolean;
    switch (field.metaType().id()) {
    case QMetaType::Bool:
        return Kind::boolean;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return Kind::integer;
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return Kind::unsignedInteger;
    case QMetaType::Float:
    case QMetaType::Double:
        return Kind::number;
    case QMetaType::QDateTime:
        return Kind::dateTime;
    case QMetaType::QDate:
        return Kind::date;
    case QMetaType::QTime:
        return Kind::time;
    case QMetaType::QByteArray:
        return Kind::bytes;
    default:
        return Kind::text;
    }
}

json fieldValue(Kind kind, const QVariant &value)
{
    if (value.isNull())
        return "";
    switch (kind) {
    case Kind::boolean:
        return value.toLongLong() != 0;
    case Kind::integer:
        return value.toLongLong();
    case Kind::unsignedInteger:
        return value.toULongLong();
    case Kind::number:
        return value.toDouble();
    case Kind::dateTime: {
        const QDateTime at = value.toDateTime();
        return at.toString(at.time().msec() ? "yyyy-MM-dd HH:mm:ss.zzz" : "yyyy-MM-dd HH:mm:ss").toStdString();
    }
    case Kind::date:
        return value.toDate().toString("yyyy-MM-dd").toStdString();
    case Kind::time: {
        const QTime at = value.toTime();
        return at.toString(at.msec() ? "HH:mm:ss.zzz" : "HH:mm:ss").toStdString();
    }
    case Kind::bytes:
        return QString::fromUtf8(value.toByteArray()).toStdString();
    case Kind::text:
        break;
    }
    return value.toString().toStdString();
}

// One callback's payload, written as the rows arrive so that only the text
// of the current page is held, never a tree of all its rows.
class RowsPayload {
public:
    explicit RowsPayload(const std::string &key)
        : m_head(R"({"key":)" + dumpJson(key) + R"(,"err":"0","data":[)")
    {
        reset();
    }
    void add(const json &row)
    {
        if (m_rows++)
            m_text += ',';
        m_text += dumpJson(row);
    }
    std::size_t rows() const { return m_rows; }
    std::string take()
    {
        std::string done = std::move(m_text);
        done += "]}";
        reset();
        return done;
    }

private:
    void reset()
    {
        m_text = m_head;
        m_rows = 0;
    }
    std::string m_head;
    std::string m_text;
    std::size_t m_rows = 0;
};

} // namespace

struct MssqlWorker::State {
    PageCommandWindow *window = nullptr;
    std::shared_ptr<MainThreadChannel> channel;
    std::shared_ptr<std::atomic<int>> leftRunning;
    // conMSSQL's name in Qt's connection registry, this thread's own.
    QString connectionName;

    mutable std::mutex lock;
    std::condition_variable cond;
    std::deque<Command> queue;
    std::optional<Command> inHand;
    // Set while a login runs.
    std::optional<Clock::time_point> loginDeadline;
    bool stopping = false;
    // Counted in leftRunning until the thread ends.
    bool givenUp = false;
    bool ended = false;
    // The row loop's cheap look at `stopping`.
    std::atomic<bool> stopRequested{false};
};

namespace {

using State = MssqlWorker::State;
using Command = MssqlWorker::Command;

enum class Opened { yes, no, givenUp };

class Session {
public:
    explicit Session(State &state) : m_state(state) {}

    void run(const Command &command)
    {
        if (command.kind == Command::Kind::connect)
            connect(command);
        else
            query(command);
    }

private:
    QSqlDatabase connection() const
    {
        // Made on the first command: most terminals never query, and they
        // need not load the ODBC libraries at all.
        if (!QSqlDatabase::contains(m_state.connectionName))
            return QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_state.connectionName);
        return QSqlDatabase::database(m_state.connectionName, false);
    }

    // Hands one callback to the page and waits until the window has made
    // it; false once the worker is stopped or given up (nothing is sent).
    bool answer(const std::string &name, std::string payload)
    {
        if (m_state.stopRequested)
            return false;
        PageCommandWindow *const window = m_state.window;
        return m_state.channel->send(
            [window, name, payload = std::move(payload)] { window->callPage(name, payload, false); });
    }

    void answerQueryError(const std::string &key, const std::string &error)
    {
        (void)answer("onQueryMSSQLResult", dumpJson(json{{"key", key}, {"err", "1"}, {"msg", error}}));
    }

    static std::string errorText(const SqlServerDefaults &login, const QString &databaseText,
                                 const QString &driverText)
    {
        // The driver's own message says what went wrong; Qt's is the fallback.
        std::string text = (databaseText.trimmed().isEmpty() ? driverText : databaseText).trimmed().toStdString();
        // Some drivers quote the connection string in their messages.
        text = replaceAll(std::move(text), odbcValue(login.password), "******");
        return replaceAll(std::move(text), login.password, "******");
    }

    Opened open(QSqlDatabase &conMSSQL, const Command &command, std::string &error)
    {
        // The whole login travels in the connection string, quoted there: Qt
        // would append a user name and password unquoted.
        conMSSQL.setDatabaseName(
            QString::fromStdString(MssqlWorker::connectionString(command.login, command.driverAttributes)));
        conMSSQL.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(command.connectTimeout.count()));
        {
            std::lock_guard lock(m_state.lock);
            m_state.loginDeadline = MssqlWorker::Clock::now() + command.connectTimeout + MssqlWorker::kLoginGrace;
        }
        const bool opened = conMSSQL.open();
        {
            std::lock_guard lock(m_state.lock);
            m_state.loginDeadline.reset();
            // The page has had its answer from the main thread.
            if (m_state.givenUp)
                return Opened::givenUp;
        }
        if (opened)
            return Opened::yes;
        const QSqlError e = conMSSQL.lastError();
        error = errorText(command.login, e.databaseText(), e.driverText());
        if (error.empty())
            error = "connection failed";
        Log("SQL Server connection failed: " + error);
        return Opened::no;
    }

    void connect(const Command &command)
    {
        QSqlDatabase conMSSQL = connection();
        conMSSQL.close();
        std::string error;
        const Opened opened = open(conMSSQL, command, error);
        if (opened == Opened::givenUp)
            return;
        (void)answer("connectMSSQL",
                     dumpJson(json{{"err", opened == Opened::yes ? "0" : "1"}, {"msg", error}}));
    }

    void query(const Command &command)
    {
        // Whatever breaks on the way (memory for a page included) still
        // ends the page's wait with the error form.
        try {
            runQuery(command);
        } catch (const std::exception &e) {
            Log("queryMSSQL: " + std::string(e.what()));
            answerQueryError(command.key, e.what());
        }
    }

    void runQuery(const Command &command)
    {
        const std::string &key = command.key;
        QSqlDatabase conMSSQL = connection();
        if (!conMSSQL.isOpen()) {
            std::string error;
            const Opened opened = open(conMSSQL, command, error);
            if (opened == Opened::givenUp)
                return;
            if (opened == Opened::no) {
                answerQueryError(key, error);
                return;
            }
        }

        RowsPayload payload(key);
        {
            QSqlQuery query(conMSSQL);
            // Forward only: the driver keeps no rows behind the cursor, so a
            // large result costs one page of memory, not the whole result.
            query.setForwardOnly(true);
            query.setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
            if (!query.exec(QString::fromStdString(command.sql))) {
                const QSqlError e = query.lastError();
                const std::string text = errorText(command.login, e.databaseText(), e.driverText());
                answerQueryError(key, text.empty() ? "query failed" : text);
                return;
            }
            const QSqlRecord record = query.record();
            std::vector<std::pair<std::string, Kind>> columns;
            columns.reserve(static_cast<std::size_t>(record.count()));
            for (int i = 0; i < record.count(); ++i)
                columns.emplace_back(record.fieldName(i).toStdString(), kindOf(record.field(i)));

            while (query.next()) {
                // A stop leaves the rest of a large result unread.
                if (m_state.stopRequested)
                    return;
                json row = json::object();
                for (std::size_t i = 0; i < columns.size(); ++i)
                    row[columns[i].first] = fieldValue(columns[i].second, query.value(static_cast<int>(i)));
                payload.add(row);
                if (payload.rows() == TMssqlCommands::kPageRows &&
                    !answer("onQueryMSSQLResultPage", payload.take()))
                    return;
            }
            // next() also ends on a failed fetch.
            if (const QSqlError e = query.lastError(); e.type() != QSqlError::NoError) {
                answerQueryError(key, errorText(command.login, e.databaseText(), e.driverText()));
                return;
            }
        }

        // The page is given time to take in the pages already sent before
        // the last part arrives. Only this thread waits: the window goes on,
        // and the page's next database command waits its turn behind this
        // one.
        if (command.finalWait.count() > 0) {
            std::unique_lock lock(m_state.lock);
            if (m_state.cond.wait_for(lock, command.finalWait, [&] { return m_state.stopping; }))
                return;
        }
        (void)answer("onQueryMSSQLResult", payload.take());
    }

    State &m_state;
};

} // namespace

std::string MssqlWorker::connectionString(const SqlServerDefaults &login, const std::string &driverAttributes)
{
    // The driver name always goes in braces: names such as "ODBC Driver 18
    // for SQL Server" hold blanks.
    return "Driver={" + replaceAll(login.odbcDriver, "}", "}}") + "};Server=" +
           odbcValue(serverName(login.dataSource)) + ";Database=" + odbcValue(login.catalog) +
           ";UID=" + odbcValue(login.user) + ";PWD=" + odbcValue(login.password) +
           (driverAttributes.empty() ? "" : ";" + driverAttributes);
}

MssqlWorker::MssqlWorker(PageCommandWindow &window, std::shared_ptr<std::atomic<int>> leftRunning)
    : m_state(std::make_shared<State>())
{
    m_state->window = &window;
    m_state->channel = MainThreadChannel::create();
    m_state->leftRunning = std::move(leftRunning);
    m_state->connectionName = QStringLiteral("ktv-mssql-%1").arg(++g_connections);
    m_thread = std::thread(&MssqlWorker::work, m_state);
}

MssqlWorker::~MssqlWorker()
{
    (void)stop(std::chrono::milliseconds(0));
}

void MssqlWorker::work(const std::shared_ptr<State> &state)
{
    Session session(*state);
    for (;;) {
        Command command;
        {
            std::unique_lock lock(state->lock);
            state->cond.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                break;
            command = std::move(state->queue.front());
            state->queue.pop_front();
            state->inHand = command;
        }
        try {
            session.run(command);
        } catch (const std::exception &e) {
            Log("SQL Server command: " + std::string(e.what()));
        } catch (...) {
            Log("SQL Server command: unknown error");
        }
        std::lock_guard lock(state->lock);
        state->inHand.reset();
    }

    try {
        if (QSqlDatabase::contains(state->connectionName)) {
            QSqlDatabase::database(state->connectionName, false).close();
            // Only once no handle refers to it may the connection leave the
            // registry.
            QSqlDatabase::removeDatabase(state->connectionName);
        }
    } catch (...) {
        Log("SQL Server connection: unknown error while closing");
    }
    {
        std::lock_guard lock(state->lock);
        state->ended = true;
        if (state->givenUp)
            --*state->leftRunning;
    }
    state->cond.notify_all();
}

void MssqlWorker::post(Command command)
{
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->stopping)
            return;
        m_state->queue.push_back(std::move(command));
    }
    m_state->cond.notify_all();
}

std::size_t MssqlWorker::outstanding() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->queue.size() + (m_state->inHand ? 1 : 0);
}

std::optional<MssqlWorker::Command> MssqlWorker::claimOverdueLogin(Clock::time_point now)
{
    std::optional<Command> claimed;
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->givenUp || !m_state->loginDeadline || now < *m_state->loginDeadline || !m_state->inHand)
            return std::nullopt;
        claimed = std::move(m_state->inHand);
        m_state->inHand.reset();
        m_state->stopping = true;
        m_state->stopRequested = true;
        m_state->givenUp = true;
        ++*m_state->leftRunning;
    }
    m_state->channel->close();
    m_state->cond.notify_all();
    return claimed;
}

std::deque<MssqlWorker::Command> MssqlWorker::takeQueued()
{
    std::lock_guard lock(m_state->lock);
    return std::exchange(m_state->queue, {});
}

bool MssqlWorker::stop(std::chrono::milliseconds wait)
{
    if (!m_thread.joinable())
        return true;
    {
        std::lock_guard lock(m_state->lock);
        m_state->stopping = true;
        m_state->stopRequested = true;
        m_state->queue.clear();
    }
    // A sender waiting for the window goes on, and sends nothing more.
    m_state->channel->close();
    m_state->cond.notify_all();

    std::unique_lock lock(m_state->lock);
    if (m_state->cond.wait_for(lock, wait, [&] { return m_state->ended; })) {
        lock.unlock();
        m_thread.join();
        return true;
    }
    // Still inside the driver: the thread ends by itself when the driver
    // returns, holding its state; nothing it touches goes with this object.
    if (!m_state->givenUp) {
        m_state->givenUp = true;
        ++*m_state->leftRunning;
    }
    lock.unlock();
    m_thread.detach();
    return false;
}

} // namespace ktv
