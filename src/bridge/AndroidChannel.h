#pragma once
// The terminal's end of window.android: the one object the page's web
// channel publishes. Everything it offers is reachable by any script of
// whatever document the main frame holds, so a call is refused (does
// nothing, answers nothing) unless
// - it carries the token, which only the object's script knows (it is
//   baked into the script, which runs only in documents of an allowed
//   origin): a foreign document cannot pass even while a load away from it
//   is under way, and
// - `pageAllowed` says the main frame's current document is of an allowed
//   origin.
//
// Called by Qt WebChannel on the main thread, in the order the page sent.
// Nothing throws out of it.

#include "bridge/AndroidObject.h"

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace ktv {

class AndroidChannel final : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> pageAllowed;
        // A forwarded call: the function's name and its string arguments.
        std::function<void(const QString &name, const QStringList &args)> forward;
        // A field the page stored (setter name, value).
        std::function<void(const QString &setter, const QString &value)> keep;
        // The state as JSON text (see AndroidObject.h).
        std::function<QString()> state;
    };

    AndroidChannel(QString token, Hooks hooks, AndroidTable table = AndroidTable::Terminal,
                   QObject *parent = nullptr);

    // Only names of forwarded functions and string arguments (the first two)
    // are passed on; anything else is dropped.
    Q_INVOKABLE void forward(const QString &token, const QString &name, const QJsonArray &args);
    // Only setters of the object are kept.
    Q_INVOKABLE void keep(const QString &token, const QString &setter, const QString &value);
    // "" when refused.
    Q_INVOKABLE QString state(const QString &token) const;

signals:
    // The host's values or fields changed: the page asks for state() again.
    // Carries nothing, so it tells a refused page nothing.
    void stateChanged();

private:
    bool allowed(const QString &token, const char *what) const;

    QString m_token;
    Hooks m_hooks;
    AndroidTable m_table;
    mutable unsigned long m_refused = 0;
};

} // namespace ktv
