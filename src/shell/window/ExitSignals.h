#pragma once
// The termination requests of the system (SIGTERM at logout or from a
// service manager, SIGINT from a terminal's Ctrl-C, SIGHUP when the session
// goes) become one call on the main thread, normally the orderly exit, so
// printed jobs are saved and the browser closes as it would from the page.
// The handlers only write a byte to a pipe; the call runs from the event
// loop. One object per process; main thread only.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace ktv {

class ExitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; `onExit` runs on the main thread for each
    // request (repeated requests call it again; the exit guards itself).
    explicit ExitSignals(std::function<void()> onExit, QObject *parent = nullptr);
    // Restores the default handlers.
    ~ExitSignals() override;

private:
    void readPipe();

    std::function<void()> m_onExit;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace ktv
