#include "shell/window/TRunOnce.h"

#include "foundation/DailyLog.h"

#include <QApplication>
#include <QDir>
#include <QLocalSocket>

#include <unistd.h>

namespace ktv {

namespace {

constexpr const char *kRestoreRequest = "restore\n";
constexpr const char *kRestoreAnswer = "restored\n";
constexpr int kTalkMs = 2000;

QString socketFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime);
    return QDir::tempPath();
}

// Asks a running first instance to show its window. True when it answered.
bool askFirstInstance(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kTalkMs))
        return false;
    socket.write(kRestoreRequest);
    if (!socket.waitForBytesWritten(kTalkMs))
        return false;
    // The answer proves a live terminal holds the socket, not a stale file.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kTalkMs))
            return false;
    }
    return socket.readLine() == kRestoreAnswer;
}

} // namespace

TRunOnce::TRunOnce(const QString &instanceSuffix, QObject *parent, const char *mappingName) : QObject(parent)
{
    QString name = QString::fromUtf8(mappingName) + instanceSuffix;
    // Keep the name a single file name whatever the suffix holds.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString folder = socketFolder();
    if (folder == QDir::tempPath())
        name += QStringLiteral("-%1").arg(::getuid());
    m_path = QDir(folder).filePath(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &TRunOnce::onNewConnection);
}

TRunOnce::~TRunOnce()
{
    m_server.close();
}

bool TRunOnce::AppHasRun()
{
    if (m_server.isListening())
        return false;
    // Two terminals started at the same moment must not both take over the
    // socket: the check and the registration happen under one file lock.
    m_lock = std::make_unique<QLockFile>(m_path + QStringLiteral(".lock"));
    m_lock->setStaleLockTime(0);
    // A lock held by a dead process is taken over by QLockFile itself.
    if (!m_lock->tryLock(5000))
        Log("single-instance lock not available; checking without it");

    if (askFirstInstance(m_path)) {
        m_lock->unlock();
        return true;
    }
    // Nobody answered: whatever is left at the path belongs to a terminal
    // that ended without closing it.
    QLocalServer::removeServer(m_path);
    if (!m_server.listen(m_path))
        Log("single instance: cannot register (" + m_server.errorString().toStdString() + "); running without the guard");
    m_lock->unlock();
    return false;
}

void TRunOnce::setMainWindow(QWidget *window)
{
    m_window = window;
}

void TRunOnce::onNewConnection()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine();
            if (line != kRestoreRequest) {
                socket->disconnectFromServer();
                return;
            }
            restoreWindow();
            socket->write(kRestoreAnswer);
            socket->flush();
            socket->disconnectFromServer();
            emit restoreRequested();
        });
    }
}

void TRunOnce::restoreWindow()
{
    if (!m_window)
        return;
    // Restore from minimised and bring the window forward.
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    // A dialog the user left open goes in front of the window, as long as
    // it is visible and takes input.
    QWidget *popup = QApplication::activeModalWidget();
    if (!popup)
        popup = QApplication::activePopupWidget();
    if (popup && popup != m_window && popup->isVisible() && popup->isEnabled()) {
        popup->raise();
        popup->activateWindow();
    }
}

} // namespace ktv
