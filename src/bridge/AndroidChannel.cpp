/*
 * Checks and hands on the page's calls to window.android. Each of forward, keep and state first
 * passes allowed(), then, for calls and fields, a name check against the chosen AndroidTable,
 * before the matching hook runs. Exceptions from the checks or hooks are caught and logged, so a
 * failing hook leaves the call without effect instead of reaching Qt WebChannel. All three entry
 * points share one refusal counter.
 */
#include "bridge/AndroidChannel.h"

#include "bridge/AndroidObject.h"
#include "foundation/DailyLog.h"

#include <exception>
#include <string>

namespace ktv {

namespace {

void logRefused(const char *what, unsigned long count)
{
    Log(std::string("page bridge: refused ") + what + " without the token or from a page of a foreign origin ("
        + std::to_string(count) + " refused so far)");
}

void logFailure(const char *what, const char *error)
{
    Log(std::string("page bridge: ") + what + ": " + error);
}

} // namespace

AndroidChannel::AndroidChannel(QString token, Hooks hooks, AndroidTable table, QObject *parent)
    : QObject(parent), m_token(std::move(token)), m_hooks(std::move(hooks)), m_table(table)
{
}

// Refusals are logged at the 1st, 1000th, 2000th and so on, so a page calling in a loop adds one
// line per thousand.
bool AndroidChannel::allowed(const QString &token, const char *what) const
{
    // An empty stored token refuses every call, even one carrying an empty token, and so does a
    // missing pageAllowed hook.
    const bool ok = !m_token.isEmpty() && token == m_token && m_hooks.pageAllowed && m_hooks.pageAllowed();
    // A foreign page can call as often as it likes; the log gets a sample.
    if (!ok && (++m_refused == 1 || m_refused % 1000 == 0))
        logRefused(what, m_refused);
    return ok;
}

void AndroidChannel::forward(const QString &token, const QString &name, const QJsonArray &args)
{
    try {
        if (!allowed(token, "a call") || !isAndroidForwarded(name.toStdString(), m_table))
            return;
        QStringList strings;
        // Only the first two arguments are read, and collection stops at the first non-string:
        // ["a", 5, "b"] passes ["a"], and [5, "b"] passes nothing.
        for (qsizetype i = 0; i < args.size() && i < 2; ++i) {
            if (!args.at(i).isString())
                break;
            strings << args.at(i).toString();
        }
        if (m_hooks.forward)
            m_hooks.forward(name, strings);
    } catch (const std::exception &e) {
        logFailure("call", e.what());
    } catch (...) {
        logFailure("call", "unknown error");
    }
}

void AndroidChannel::keep(const QString &token, const QString &setter, const QString &value)
{
    try {
        if (!allowed(token, "a field") || !isAndroidSetter(setter.toStdString(), m_table))
            return;
        if (m_hooks.keep)
            m_hooks.keep(setter, value);
    } catch (const std::exception &e) {
        logFailure("field", e.what());
    } catch (...) {
        logFailure("field", "unknown error");
    }
}

QString AndroidChannel::state(const QString &token) const
{
    try {
        // A missing state hook answers "" just as a refusal does.
        if (!allowed(token, "a state request") || !m_hooks.state)
            return {};
        return m_hooks.state();
    } catch (const std::exception &e) {
        logFailure("state", e.what());
    } catch (...) {
        logFailure("state", "unknown error");
    }
    return {};
}

} // namespace ktv
