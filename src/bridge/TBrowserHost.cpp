#include "bridge/TBrowserHost.h"

#include "bridge/AndroidChannel.h"
#include "bridge/AndroidObject.h"
#include "bridge/PageScript.h"
#include "bridge/RendererProcess.h"
#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/SecretText.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace ktv {

namespace {

constexpr auto kInvalidQrCode = "无效的二维码";

// Chromium's zoom levels are steps of 20 %: level L is the factor 1.2^L.
constexpr double kZoomStep = 1.2;
constexpr double kMinZoomFactor = 0.25;
constexpr double kMaxZoomFactor = 5.0;

void logFailure(const char *where, const char *what)
{
    Log(std::string("browser host: ") + where + ": " + what);
}

const QString kAndroidScriptName = QStringLiteral("ktv-android-object");

// How often the hang watch looks at its ping; the ping itself goes out at
// the watch's own interval.
constexpr int kPingTickMs = 500;

const char *terminationName(int status)
{
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
        return "normal";
    case QWebEnginePage::AbnormalTerminationStatus:
        return "abnormal";
    case QWebEnginePage::CrashedTerminationStatus:
        return "crashed";
    case QWebEnginePage::KilledTerminationStatus:
        return "killed";
    default:
        return "unknown";
    }
}

std::string seconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
    return text;
}

// An origin as a document reports it (location.origin): scheme, host and
// port, the scheme's default port left out. Empty for anything but http and
// https, which never get the native object.
QString originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return {};
    const int defaultPort = scheme == u"https" ? 443 : 80;
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(u':'))
        host = u'[' + host + u']';
    QString origin = scheme + QStringLiteral("://") + host;
    if (url.port() != -1 && url.port() != defaultPort)
        origin += u':' + QString::number(url.port());
    return origin;
}

} // namespace

// The page of the web application. Every new-window request is refused: in
// Chromium's terms new foreground tab (WebBrowserTab), new background tab
// (WebBrowserBackgroundTab), new pop-up (WebDialog) and new window
// (WebBrowserWindow) are the four types Qt asks about here; navigations in
// the page's own frame never come here and proceed normally.
class BrowserPage final : public QWebEnginePage {
public:
    BrowserPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {}

protected:
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
};

TBrowserHost::TBrowserHost(BrowserHostContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // A profile of our own (off the record, like the runtime's default): its
    // downloads are this page's only, whatever other browsers the process has.
    m_profile = new QWebEngineProfile(this);
    connect(m_profile, &QWebEngineProfile::downloadRequested, this, &TBrowserHost::onDownloadRequested);

    m_view = new QWebEngineView(this);
    m_page = new BrowserPage(m_profile, m_view);
    m_view->setPage(m_page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_view);

    // The native object's way back: one object on the page's web channel,
    // in the main world, where the object's script runs.
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (library.open(QIODevice::ReadOnly))
        m_channelLibrary = library.readAll().toStdString();
    else
        Log("browser host: qwebchannel.js is missing; window.android cannot reach the terminal");
    // 128 random bits: the object's script has them, nothing else the page
    // can reach does.
    QByteArray token(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(token.data()), token.size() / 4);
    m_channelToken = token.toHex().toStdString();
    m_androidChannel = new AndroidChannel(
        QString::fromStdString(m_channelToken),
        AndroidChannel::Hooks{
            [this] { return currentPageAllowed(); },
            [this](const QString &name, const QStringList &args) {
                // From the event loop, not from inside the web channel's
                // message handling: a command may close the browser or
                // block for a cloud call.
                QMetaObject::invokeMethod(
                    this, [this, name, args] { emit pageCommand(name, args); }, Qt::QueuedConnection);
            },
            [this](const QString &setter, const QString &value) {
                // The page has the value already; later documents need it.
                if (keepAndroidField(setter.toStdString(), value.toStdString()))
                    injectAndroidObject();
            },
            [this] { return androidState(); },
        },
        m_context.androidTable, this);
    m_webChannel = new QWebChannel(this);
    m_webChannel->registerObject(QString::fromLatin1(kAndroidChannelObject), m_androidChannel);
    m_page->setWebChannel(m_webChannel, QWebEngineScript::MainWorld);
    injectAndroidObject();

    connect(m_page, &QWebEnginePage::loadStarted, this, &TBrowserHost::watchFocusProxy);
    connect(m_page, &QWebEnginePage::loadFinished, this, &TBrowserHost::onLoadFinished);

    // Bringing the page back (off until watchRenderer).
    m_monotonic.start();
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(kPingTickMs);
    connect(m_pingTimer, &QTimer::timeout, this, &TBrowserHost::pingTick);
    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setSingleShot(true);
    connect(m_reloadTimer, &QTimer::timeout, this, &TBrowserHost::reloadAfterRendererGone);
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &TBrowserHost::retryFailedLoad);
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                onRendererGone(static_cast<int>(status), exitCode);
            });
    connect(m_page, &QWebEnginePage::renderProcessPidChanged, this, [this](qint64 pid) {
        // A new renderer: the one the watch waited for after a restart.
        if (!m_watchingRenderer || m_closing || pid <= 0 || m_rendererGone)
            return;
        m_hangUnresolved = false;
        m_watch.resume(monotonicMs());
    });
    connect(m_page, &QWebEnginePage::urlChanged, this, [this] {
        // A navigation may leave a ping in the old document unanswered.
        if (m_watchingRenderer)
            m_watch.voidPing(monotonicMs());
    });
    connect(m_page, &QWebEnginePage::loadingChanged, this, &TBrowserHost::onLoadingChanged);
    // The widget that receives the keys is created with the page's renderer
    // and replaced when the page moves to another one.
    m_view->installEventFilter(this);

    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        // Device pixels, as the screen's own resolution; Qt's geometry is in
        // scaled pixels.
        const double ratio = screen->devicePixelRatio();
        m_screenWidth = static_cast<int>(std::lround(screen->geometry().width() * ratio));
        m_screenHeight = static_cast<int>(std::lround(screen->geometry().height() * ratio));
        // The system's scaling: with Qt's own scaling on, the logical DPI is
        // what is left after the device pixel ratio.
        m_dpiFactor = screen->logicalDotsPerInchX() * ratio / 96.0;
    }

    m_saveDialog = [this](const QString &suggested) {
        return QFileDialog::getSaveFileName(this, QString(), suggested);
    };
}

TBrowserHost::~TBrowserHost()
{
    // A ping answered while the page goes must find the watch off.
    m_watchingRenderer = false;
    // Pages must go before their profile.
    delete m_devTools.data();
    delete m_closingView.data();
    delete m_view;
    m_view = nullptr;
    m_page = nullptr;
    delete m_profile;
}

void TBrowserHost::load(const QUrl &url)
{
    if (!m_page)
        return;
    m_programUrl = url;
    m_page->load(url);
}

void TBrowserHost::runScript(const QString &script)
{
    if (m_page)
        m_page->runJavaScript(script);
}

void TBrowserHost::callPage(const std::string &name, const std::string &payload, bool payloadIsString)
{
    // Callbacks carry orders, card numbers and pushes: a page of a foreign
    // origin never receives them, as it never gets the native object.
    if (!m_page || !originAllowed(m_page->url()))
        return;
    runScript(QString::fromStdString(pageCallbackScript(name, payload, payloadIsString)));
}

void TBrowserHost::allowOrigin(const QUrl &url)
{
    const QString origin = originOf(url);
    if (origin.isEmpty() || m_allowedOrigins.contains(origin))
        return;
    m_allowedOrigins << origin;
    injectAndroidObject();
}

bool TBrowserHost::originAllowed(const QUrl &url) const
{
    const QString origin = originOf(url);
    return !origin.isEmpty() && m_allowedOrigins.contains(origin);
}

bool TBrowserHost::currentPageAllowed() const
{
    // The address the page shows. During a load the terminal started it can
    // name the new address before the old document is gone; the token the
    // channel also asks for keeps a foreign document out in that moment.
    return m_page && originAllowed(m_page->url());
}

void TBrowserHost::setAndroidValues(const AndroidValues &values)
{
    if (values == m_androidValues)
        return;
    m_androidValues = values;
    injectAndroidObject();
    emit m_androidChannel->stateChanged();
}

void TBrowserHost::setAndroidField(const std::string &setter, const std::string &value)
{
    if (!isAndroidSetter(setter, m_context.androidTable)) {
        Log("browser host: no field is stored by " + setter);
        return;
    }
    if (!keepAndroidField(setter, value))
        return;
    injectAndroidObject();
    // The current document asks for the state; a foreign one is refused.
    emit m_androidChannel->stateChanged();
}

std::string TBrowserHost::androidField(const std::string &setter) const
{
    for (const auto &[name, stored] : m_androidFields) {
        if (name == setter)
            return stored;
    }
    return {};
}

bool TBrowserHost::keepAndroidField(const std::string &setter, const std::string &value)
{
    for (auto &[name, stored] : m_androidFields) {
        if (name == setter) {
            if (stored == value)
                return false;
            stored = value;
            return true;
        }
    }
    m_androidFields.emplace_back(setter, value);
    return true;
}

QString TBrowserHost::androidState() const
{
    // Two JSON texts from the JSON writer joined into one object.
    return QString::fromStdString("{\"values\":" + androidValuesJson(m_androidValues) + ",\"fields\":"
                                  + androidFieldsJson(m_androidFields, m_context.androidTable) + "}");
}

void TBrowserHost::injectAndroidObject()
{
    if (!m_page)
        return;
    AndroidObjectConfig config;
    config.values = m_androidValues;
    config.fields = m_androidFields;
    for (const QString &origin : std::as_const(m_allowedOrigins))
        config.origins.push_back(origin.toStdString());
    config.token = m_channelToken;
    config.channelLibrary = m_channelLibrary;
    config.table = m_context.androidTable;

    QWebEngineScript script;
    script.setName(kAndroidScriptName);
    // Before any script of the page, so the page's first lines can call it;
    // the main frame only, as sub-frames may hold anyone's pages.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromStdString(androidObjectScript(config)));

    QWebEngineScriptCollection &scripts = m_page->scripts();
    for (const QWebEngineScript &old : scripts.find(kAndroidScriptName))
        scripts.remove(old);
    scripts.insert(script);
}

void TBrowserHost::setScreenSize(int width, int height)
{
    m_screenWidth = width;
    m_screenHeight = height;
}

void TBrowserHost::setDpiFactor(double factor)
{
    m_dpiFactor = factor;
}

void TBrowserHost::setConfigZoomLevel(double level)
{
    m_configZoomLevel = level;
}

void TBrowserHost::setScreenWidthReported(bool reported)
{
    m_bGetScreenWidth = reported;
}

double TBrowserHost::zoomLevel() const
{
    return m_zoomLevel;
}

void TBrowserHost::applyZoomLevel(double level)
{
    if (!m_page)
        return;
    // Qt ignores factors outside its range; the nearest end is what a level
    // that large or small means.
    m_page->setZoomFactor(std::clamp(std::pow(kZoomStep, level), kMinZoomFactor, kMaxZoomFactor));
}

void TBrowserHost::setSaveDialog(std::function<QString(const QString &)> dialog)
{
    m_saveDialog = std::move(dialog);
}

void TBrowserHost::openDevTools()
{
    if (!m_page)
        return;
    if (!m_devTools) {
        m_devTools = new QWebEngineView();
        auto *tools = new QWebEnginePage(m_profile, m_devTools);
        m_devTools->setPage(tools);
        m_devTools->setWindowTitle(QStringLiteral("DevTools"));
        m_devTools->resize(1024, 720);
        m_page->setDevToolsPage(tools);
    }
    m_devTools->show();
    m_devTools->raise();
    m_devTools->activateWindow();
}

void TBrowserHost::closeBrowser()
{
    if (m_closed) {
        QMetaObject::invokeMethod(this, &TBrowserHost::browserClosed, Qt::QueuedConnection);
        return;
    }
    if (m_closing)
        return; // the first call's signal is on its way
    m_closing = true;
    m_watchingRenderer = false;
    m_pingTimer->stop();
    m_reloadTimer->stop();
    m_retryTimer->stop();

    if (m_devTools) {
        m_page->setDevToolsPage(nullptr);
        delete m_devTools.data();
    }
    if (m_keySource)
        m_keySource->removeEventFilter(this);
    m_keySource = nullptr;
    m_page->triggerAction(QWebEnginePage::Stop);

    m_closingView = m_view;
    m_view->removeEventFilter(this);
    m_view->hide();
    m_view = nullptr;
    m_page = nullptr;
    // Deleted from the event loop, not from inside whatever signal or page
    // command asked for the close.
    QMetaObject::invokeMethod(
        this,
        [this] {
            delete m_closingView.data();
            m_closed = true;
            emit browserClosed();
        },
        Qt::QueuedConnection);
}

QWebEnginePage *TBrowserHost::page() const
{
    return m_page;
}

bool TBrowserHost::eventFilter(QObject *watched, QEvent *event)
{
    try {
        if (watched == m_view && event->type() == QEvent::ChildAdded) {
            QMetaObject::invokeMethod(this, &TBrowserHost::watchFocusProxy, Qt::QueuedConnection);
        } else if (watched == m_keySource && event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const bool isEnter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            // Character events only: keys that type nothing (shift, arrows,
            // function keys) neither extend nor break a sequence.
            if (isEnter || !key->text().isEmpty())
                keyCharacter(key->text(), isEnter);
        }
    } catch (const std::exception &e) {
        logFailure("key", e.what());
    } catch (...) {
        logFailure("key", "unknown error");
    }
    // Never consumed: the page gets every key.
    return QWidget::eventFilter(watched, event);
}

void TBrowserHost::watchFocusProxy()
{
    QWidget *proxy = m_view ? m_view->focusProxy() : nullptr;
    if (proxy == m_keySource)
        return;
    if (m_keySource)
        m_keySource->removeEventFilter(this);
    m_keySource = proxy;
    if (proxy)
        proxy->installEventFilter(this);
}

void TBrowserHost::keyCharacter(const QString &text, bool isEnter)
{
    auto code = m_scanner.character(text, isEnter, m_context.clock.now().toMSecsSinceEpoch());
    if (!code)
        return;
    // After the Enter has reached the page: the meal-ticket flow blocks.
    QMetaObject::invokeMethod(
        this,
        [this, finished = *code] {
            try {
                handleKeyCodes(finished);
            } catch (const std::exception &e) {
                logFailure("scan", e.what());
            } catch (...) {
                logFailure("scan", "unknown error");
            }
        },
        Qt::QueuedConnection);
}

void TBrowserHost::handleKeyCodes(const QString &joined)
{
    if (joined.isEmpty())
        return;
    const QString code = ScannerKeys::padCode(joined);
    const std::string text = code.toStdString();
    // The agent has no meal tickets: a scanned address means nothing to its
    // page.
    if (code.startsWith(QLatin1String("http")) && m_context.androidTable == AndroidTable::Agent)
        return;
    if (code.startsWith(QLatin1String("http")) && m_context.sysset.deviceType == "2") {
        mealTicket(text);
        return;
    }
    callPage("scan", dumpJson(nlohmann::ordered_json{{"serialNo", text}}), true);
}

void TBrowserHost::mealTicket(const std::string &code)
{
    // The bodies are built by the JSON writer: a scanned code is outside
    // input and must not be able to add or change members.
    const std::string decodeReply = m_context.api.PostWebPage(
        m_context.sysset.URL + "/reward/qr/decode", {dumpJson(nlohmann::ordered_json{{"QR", code}})});
    const auto decoded = parseJson(decodeReply);
    // A transport failure comes back as {"Exception": ...}: the cloud has not
    // judged the code, so nothing is said about it.
    if (decoded.is_discarded() || findJsonMember(decoded, "Exception"))
        return;
    const std::string mId = GetJsonValue(decoded, "M_ID");
    if (!GetJsonValue(decoded, "msg").empty() || mId.empty()) {
        speak(kInvalidQrCode);
        return;
    }

    const std::string confirmReply = m_context.api.PostWebPage(
        m_context.sysset.URL + "/ticket/meal/confirm",
        {dumpJson(nlohmann::ordered_json{{"M_ID", mId}, {"Code", GetJsonValue(decoded, "Code")}})});
    const auto confirmed = parseJson(confirmReply);
    if (confirmed.is_discarded() || findJsonMember(confirmed, "Exception"))
        return;
    const std::string ticketId = GetJsonValue(confirmed, "YGJC_ID");
    if (!ticketId.empty() && m_context.printOnBoundWorker)
        (void)m_context.printOnBoundWorker("04", dumpJson(nlohmann::ordered_json{{"YGJC_ID", ticketId}, {"M_ID", mId}}));
    speak(GetJsonValue(confirmed, "msg"));
}

void TBrowserHost::speak(const std::string &text)
{
    if (!text.empty() && m_context.speak)
        m_context.speak(text);
}

void TBrowserHost::onLoadFinished(bool ok)
{
    watchFocusProxy();
    chooseZoomAtLoadEnd();
    emit loadFinished(ok);
}

void TBrowserHost::chooseZoomAtLoadEnd()
{
    if (m_context.androidTable == AndroidTable::Agent) {
        // The sequencer page has no configured zoom, no device types and
        // never reports its width: the table alone decides, at every load
        // end. Level 1.0 is the row of screens narrower than 1600 pixels,
        // which keep what they have.
        const auto level = chooseZoomLevel(m_screenWidth, m_dpiFactor);
        if (level && *level != 1.0)
            applyZoomLevel(*level);
        return;
    }
    const std::string &deviceType = m_context.sysset.deviceType;
    if (m_configZoomLevel > 0) {
        m_zoomLevel = m_configZoomLevel;
        if (m_zoomLevel != 1.0 && !deviceType.empty())
            applyZoomLevel(m_zoomLevel);
        return;
    }
    const auto level = chooseZoomLevel(m_screenWidth, m_dpiFactor);
    if (!level)
        return;
    m_zoomLevel = *level;
    if (m_zoomLevel == 1.0 || deviceType.empty())
        return;
    // The cashier page reports its width first ("setScreenWidth"), which
    // applies the level then.
    if (deviceType == "1" && !m_bGetScreenWidth)
        return;
    applyZoomLevel(m_zoomLevel);
}

void TBrowserHost::watchRenderer(RendererWatchSettings settings, DebugSink *debug)
{
    if (!m_page || m_closing)
        return;
    m_debug = debug;
    m_watch = RendererWatch(settings);
    m_watchingRenderer = true;
    m_watch.resume(monotonicMs());
    if (settings.hangTimeout.count() > 0)
        m_pingTimer->start();
    else
        m_pingTimer->stop();
}

QUrl TBrowserHost::pageToBringBack(const QUrl &shown) const
{
    // Where the staff were, when it is the program's own site; a foreign
    // page (or none) gives way to the program's page.
    if (originAllowed(shown))
        return shown;
    return m_programUrl;
}

void TBrowserHost::record(const std::string &event, const std::string &logLine, nlohmann::ordered_json details)
{
    Log(logLine);
    if (!m_debug)
        return;
    nlohmann::ordered_json r;
    r["where"] = "browser";
    r["event"] = event;
    for (auto &[key, value] : details.items())
        r[key] = std::move(value);
    m_debug->PushAlwaysRequest("2" + dumpJson(r));
}

void TBrowserHost::onRendererGone(int status, int exitCode)
{
    if (!m_watchingRenderer || m_closing || !m_page)
        return;
    try {
        m_rendererGone = true;
        m_hangUnresolved = false;
        // The reload below brings the page back; a retry of a load the
        // dying renderer failed would only come in between.
        m_retryTimer->stop();
        const auto delay = m_watch.rendererGone(monotonicMs());
        m_reloadTimer->start(static_cast<int>(delay.count()));
        record("rendererGone",
               std::string("browser: renderer gone (") + terminationName(status) + ", exit code "
                   + std::to_string(exitCode) + "); page reloads in " + seconds(delay.count()) + " s",
               {{"status", terminationName(status)},
                {"exitCode", exitCode},
                {"reloadInMs", delay.count()},
                {"deathsInARow", m_watch.deathStreak()}});
    } catch (const std::exception &e) {
        logFailure("renderer gone", e.what());
    } catch (...) {
        logFailure("renderer gone", "unknown error");
    }
}

void TBrowserHost::reloadAfterRendererGone()
{
    if (!m_page || m_closing)
        return;
    m_rendererGone = false;
    m_watch.reloadStarted(monotonicMs());
    const QUrl url = pageToBringBack(m_page->url());
    if (url.isEmpty())
        return; // nothing was shown yet: the program's first load starts a renderer
    // A new document in a new renderer: the scripts at document creation
    // (window.android) and the web channel come with it.
    m_page->load(url);
}

void TBrowserHost::pingTick()
{
    if (!m_watchingRenderer || m_closing || !m_page)
        return;
    const auto now = monotonicMs();
    switch (m_watch.check(now)) {
    case RendererWatch::Ping::Wait:
        return;
    case RendererWatch::Ping::Send: {
        // No renderer yet (nothing loaded): nothing can hang.
        if (m_page->renderProcessPid() <= 0) {
            m_watch.voidPing(now);
            return;
        }
        const auto id = m_watch.pingSent(now);
        QPointer<TBrowserHost> self(this);
        // In a world of its own: nothing the page defines can answer or
        // break the ping; only the renderer's main thread running a script.
        m_page->runJavaScript(QStringLiteral("0"), QWebEngineScript::ApplicationWorld, [self, id](const QVariant &) {
            if (!self || !self->m_watchingRenderer)
                return;
            self->m_watch.pingAnswered(id, self->monotonicMs());
            if (self->m_hangUnresolved) {
                self->m_hangUnresolved = false;
                self->m_watch.resume(self->monotonicMs());
            }
        });
        return;
    }
    case RendererWatch::Ping::Hung:
        restartHungRenderer();
        return;
    }
}

void TBrowserHost::restartHungRenderer()
{
    const qint64 pid = m_page->renderProcessPid();
    const auto hangMs = m_watch.settings().hangTimeout.count();
    // Ended, its death comes back as renderProcessTerminated and the page
    // is reloaded like after a crash.
    const auto ended = killOwnRenderer(pid);
    if (ended) {
        record("rendererHung",
               "browser: renderer " + std::to_string(pid) + " has not answered for " + seconds(hangMs)
                   + " s; ended to restart it",
               {{"pid", pid}, {"hangMs", hangMs}, {"restart", "ended"}});
        return;
    }
    // Nothing more to try on this renderer: the watch waits for a sign of
    // life or a new renderer, so this is said once.
    m_hangUnresolved = true;
    record("rendererHung",
           "browser: renderer has not answered for " + seconds(hangMs) + " s and cannot be restarted: "
               + ended.error(),
           {{"pid", pid}, {"hangMs", hangMs}, {"restart", ended.error()}});
}

void TBrowserHost::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (!m_watchingRenderer || m_closing || !m_page)
        return;
    try {
        const auto now = monotonicMs();
        m_watch.voidPing(now);
        // The error page Chromium shows for a failed load is a load of its
        // own; it neither ends nor starts an outage.
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            if (!info.isErrorPage())
                m_retryTimer->stop();
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            if (!info.isErrorPage()) {
                m_retryUrl.clear();
                if (!m_rendererGone && m_watch.paused()) {
                    m_hangUnresolved = false;
                    m_watch.resume(now);
                }
            }
            return;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            return;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            break;
        }
        // The renderer's reload is on its way and brings the page back.
        if (m_rendererGone || m_reloadTimer->isActive())
            return;
        m_retryUrl = pageToBringBack(info.url());
        if (m_retryUrl.isEmpty())
            return;
        const auto interval = m_watch.settings().loadRetryInterval.count();
        m_retryTimer->start(static_cast<int>(interval));
        const std::string address = redactAddress(m_retryUrl.toString().toStdString());
        const std::string error = info.errorString().toStdString();
        record("loadRetry",
               "browser: page load failed (" + error + "); tried again in " + seconds(interval) + " s: " + address,
               {{"url", address}, {"error", error}, {"errorCode", info.errorCode()}, {"retryInMs", interval}});
        emit pageLoadFailed(m_retryUrl.toString(), info.errorString(), static_cast<int>(interval));
    } catch (const std::exception &e) {
        logFailure("load", e.what());
    } catch (...) {
        logFailure("load", "unknown error");
    }
}

void TBrowserHost::retryFailedLoad()
{
    if (!m_page || m_closing || m_retryUrl.isEmpty())
        return;
    m_page->load(m_retryUrl);
}

void TBrowserHost::onDownloadRequested(QWebEngineDownloadRequest *download)
{
    if (!download || download->page() != m_page)
        return;
    const QString suggested = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
    const QString chosen = m_saveDialog ? m_saveDialog(suggested) : QString();
    if (chosen.isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo target(chosen);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
}

} // namespace ktv
