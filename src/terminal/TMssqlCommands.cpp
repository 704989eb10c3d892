#include "terminal/TMssqlCommands.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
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

#include <atomic>
#include <exception>
#include <thread>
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

TMssqlCommands::TMssqlCommands(PageCommandWindow &window, SqlServerDefaults defaults)
    : m_window(window), m_login(std::move(defaults)),
      m_connectionName(QStringLiteral("ktv-mssql-%1").arg(++g_connections))
{
}

TMssqlCommands::~TMssqlCommands()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    QSqlDatabase::database(m_connectionName, false).close();
    // Only once no handle refers to it may the connection leave the registry.
    QSqlDatabase::removeDatabase(m_connectionName);
}

QSqlDatabase TMssqlCommands::connection() const
{
    // Made on first use: most terminals never query, and they need not load
    // the ODBC libraries at start-up.
    if (!QSqlDatabase::contains(m_connectionName))
        return QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_connectionName);
    return QSqlDatabase::database(m_connectionName, false);
}

std::string TMssqlCommands::connectionString(const SqlServerDefaults &login, const std::string &driverAttributes)
{
    // The driver name always goes in braces: names such as "ODBC Driver 18
    // for SQL Server" hold blanks.
    return "Driver={" + replaceAll(login.odbcDriver, "}", "}}") + "};Server=" +
           odbcValue(serverName(login.dataSource)) + ";Database=" + odbcValue(login.catalog) +
           ";UID=" + odbcValue(login.user) + ";PWD=" + odbcValue(login.password) +
           (driverAttributes.empty() ? "" : ";" + driverAttributes);
}

std::string TMssqlCommands::errorText(const QString &databaseText, const QString &driverText) const
{
    // The driver's own message says what went wrong; Qt's is the fallback.
    std::string text = (databaseText.trimmed().isEmpty() ? driverText : databaseText).trimmed().toStdString();
    // Some drivers quote the connection string in their messages.
    const std::string &password = m_login.password;
    text = replaceAll(std::move(text), odbcValue(password), "******");
    return replaceAll(std::move(text), password, "******");
}

bool TMssqlCommands::open(std::string &error)
{
    QSqlDatabase conMSSQL = connection();
    // The whole login travels in the connection string, quoted there: Qt
    // would append a user name and password unquoted.
    conMSSQL.setDatabaseName(QString::fromStdString(connectionString(m_login, m_driverAttributes)));
    // A server that does not answer should not hold the window for long.
    conMSSQL.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(m_loginTimeout.count()));
    if (conMSSQL.open())
        return true;
    const QSqlError e = conMSSQL.lastError();
    error = errorText(e.databaseText(), e.driverText());
    if (error.empty())
        error = "connection failed";
    Log("SQL Server connection failed: " + error);
    return false;
}

void TMssqlCommands::connectMSSQL(const std::string &argument)
{
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    connection().close();
    m_login.dataSource = GetJsonValue(doc, "DBServer");
    m_login.catalog = GetJsonValue(doc, "DBName");
    m_login.user = GetJsonValue(doc, "UserID");
    m_login.password = GetJsonValue(doc, "Password");
    std::string error;
    const bool opened = open(error);
    m_window.callPage("connectMSSQL", dumpJson(json{{"err", opened ? "0" : "1"}, {"msg", error}}), false);
}

void TMssqlCommands::answerQueryError(const std::string &key, const std::string &error)
{
    m_window.callPage("onQueryMSSQLResult", dumpJson(json{{"key", key}, {"err", "1"}, {"msg", error}}), false);
}

void TMssqlCommands::queryMSSQL(const std::string &argument)
{
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    const std::string key = GetJsonValue(doc, "key");
    const std::string sql = GetJsonValue(doc, "sql");
    // Whatever breaks on the way (memory for a page included) still ends
    // the page's wait with the error form.
    try {
        runQuery(key, sql);
    } catch (const std::exception &e) {
        Log("queryMSSQL: " + std::string(e.what()));
        answerQueryError(key, e.what());
    }
}

void TMssqlCommands::runQuery(const std::string &key, const std::string &sql)
{
    QSqlDatabase conMSSQL = connection();
    std::string error;
    if (!conMSSQL.isOpen() && !open(error)) {
        answerQueryError(key, error);
        return;
    }

    RowsPayload payload(key);
    {
        QSqlQuery query(conMSSQL);
        // Forward only: the driver keeps no rows behind the cursor, so a
        // large result costs one page of memory, not the whole result.
        query.setForwardOnly(true);
        query.setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
        if (!query.exec(QString::fromStdString(sql))) {
            const QSqlError e = query.lastError();
            const std::string text = errorText(e.databaseText(), e.driverText());
            answerQueryError(key, text.empty() ? "query failed" : text);
            return;
        }
        const QSqlRecord record = query.record();
        std::vector<std::pair<std::string, Kind>> columns;
        columns.reserve(static_cast<std::size_t>(record.count()));
        for (int i = 0; i < record.count(); ++i)
            columns.emplace_back(record.fieldName(i).toStdString(), kindOf(record.field(i)));

        while (query.next()) {
            json row = json::object();
            for (std::size_t i = 0; i < columns.size(); ++i)
                row[columns[i].first] = fieldValue(columns[i].second, query.value(static_cast<int>(i)));
            payload.add(row);
            if (payload.rows() == kPageRows)
                m_window.callPage("onQueryMSSQLResultPage", payload.take(), false);
        }
        // next() also ends on a failed fetch.
        if (const QSqlError e = query.lastError(); e.type() != QSqlError::NoError) {
            answerQueryError(key, errorText(e.databaseText(), e.driverText()));
            return;
        }
    }

    // The page is given time to take in the pages already sent before the
    // last part arrives. The wait blocks this thread on purpose: an event
    // loop here would let the page's next command, or the exit, run inside
    // this one (a second query or connect on the same connection, the
    // window torn down under this call). The browser's page runs in its own
    // process and goes on meanwhile.
    if (m_finalWait.count() > 0)
        std::this_thread::sleep_for(m_finalWait);
    m_window.callPage("onQueryMSSQLResult", payload.take(), false);
}

} // namespace ktv
