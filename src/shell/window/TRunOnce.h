#pragma once
// One terminal per desktop session. The first process registers a local
// socket under the instance name; a later start finds it, asks the first one
// to bring its window back (restored, raised, with an open modal dialog in
// front) and reports that the program already runs, so it can leave without
// showing anything.
//
// The socket lives in the user's runtime folder ($XDG_RUNTIME_DIR, else the
// temporary folder with the user id in its name) and only the user may
// connect, so two users on one PC each run their own terminal. A socket left
// behind by a crashed terminal is taken over.
//
// Main thread only; AppHasRun blocks for at most about two seconds while it
// talks to a running first instance.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

namespace ktv {

// The name every terminal registers under, followed by the deployment's
// "instanceSuffix".
inline constexpr const char *kRunOnceMappingName = "{5BBC73FF-110B-4152-BA60-1211Orvane}";
// The sequencer agent's name: one agent and one terminal may share a desktop.
inline constexpr const char *kAgentRunOnceMappingName = "{5BBC73FF-110B-4152-BA60-1211Orvane-ShiXuQi}";

class TRunOnce : public QObject {
    Q_OBJECT
public:
    // `mappingName`: the program's name (the terminal's by default).
    explicit TRunOnce(const QString &instanceSuffix, QObject *parent = nullptr,
                      const char *mappingName = kRunOnceMappingName);
    ~TRunOnce() override;

    // True when another instance is registered: it has been asked to show
    // its window, and this process should end. False: this process is the
    // first and now answers later starts (a failure to register is logged
    // and also answers false, so the terminal still starts).
    bool AppHasRun();

    // The window a later start brings back; may be set after AppHasRun.
    void setMainWindow(QWidget *window);

    // Full path of the socket (for diagnostics and tests).
    QString serverPath() const { return m_path; }

signals:
    // A later start asked for the window (emitted after it was restored).
    void restoreRequested();

private:
    void onNewConnection();
    void restoreWindow();

    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
    QPointer<QWidget> m_window;
};

} // namespace ktv
