#pragma once
// TBrowserHost: the embedded browser that shows the cloud's web application
// over the whole main window, and its behaviour once it exists:
//
// - pop-ups: every request for a new tab (foreground or background), a new
//   window or a new dialog window is refused (window.open, target=_blank);
//   the page itself navigates normally;
// - no context menu is ever shown;
// - downloads continue under the suggested name after a save dialog (the
//   dialog is a seam, see setSaveDialog); a cancelled dialog cancels;
// - the zoom for the screen is chosen after every finished load (the table
//   of chooseZoomLevel, or the configured level), a level L being applied as
//   the page zoom factor 1.2^L; with the agent's table the level of the
//   table is applied at every load end, whatever the device type, the
//   configured level or the page's reported width, and level 1.0 or a keep
//   entry applies nothing;
// - a keyboard-wedge scanner is recognised in the keys typed into the page
//   (characters less than 50 ms apart ended by Enter); the keys still reach
//   the page. A code is padded to 10 characters and sent to the page as the
//   callback "scan" with {"serialNo": code}; with the agent's table a code
//   beginning with "http" is dropped; on a production device of the
//   terminal (deviceType "2") such a code is a meal ticket instead:
//   it is decoded and confirmed by the cloud, the ticket is printed on the
//   print worker bound to this device (bill type "04") and the cloud's reply
//   is spoken;
// - the native object window.android (see AndroidObject.h) is given to the
//   main frame's documents of the allowed origins only, as a script run at
//   document creation in the page's main world. Its value functions answer
//   the AndroidValues baked into that script; its fields (setCSID ...)
//   outlive a document: what the page stores and what the terminal pushes
//   are kept here and baked into the next document's object. Its forwarded
//   calls come back through the page's web channel and are emitted as
//   pageCommand, in the page's order, from the event loop; a call is taken
//   only with the secret baked into the object's script and only while the
//   main frame's current document is of an allowed origin.
//
// - the page survives its renderer (watchRenderer): a renderer that
//   crashes or is killed has the page reloaded (RendererWatch spaces the
//   reloads out when it keeps dying), and one that stops answering a ping
//   for the hang time-out is ended (RendererProcess) so the same reload
//   follows; window.android comes back with the new document, its fields
//   and values being kept here. A main-frame load that fails is tried
//   again at a steady rate until one succeeds or another load begins. Each
//   of these events is one daily-log line and, with a debug sink, one
//   record (flag "2", "where" "browser").
//
// The keys are watched on the widget Qt WebEngine gives the keyboard focus
// (the view's focus proxy, replaced when the page changes renderer) and are
// never consumed. A finished code is acted on from the event loop, after
// its Enter has reached the page.
//
// Everything here is main-thread only (the UI thread), like every widget.
// The meal-ticket flow blocks that thread for its two cloud calls (up to the
// cloud client's timeouts each). Nothing throws out of this class; cloud
// calls that fail or answer no JSON end the meal-ticket flow silently.

#include "bridge/RendererWatch.h"
#include "foundation/Clock.h"
#include "foundation/DebugSink.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "bridge/AndroidObject.h"
#include "bridge/AndroidValues.h"
#include "bridge/ScannerKeys.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWebEngineDownloadRequest;
class QWebChannel;
class QWebEngineLoadingInfo;
class QTimer;

namespace ktv {

struct BrowserHostContext {
    TSysset &sysset;                 // deviceType, URL (the cloud API base)
    HttpApi &api;                    // "/reward/qr/decode", "/ticket/meal/confirm"
    const Clock &clock;              // scanner timing (ms)
    // Queue a job on the print worker bound to this device; false when none.
    std::function<bool(const std::string &billType, const std::string &payload)> printOnBoundWorker;
    // Speak a text (the speech worker's queue); may be empty.
    std::function<void(const std::string &text)> speak;
    // Whose window.android the pages get.
    AndroidTable androidTable = AndroidTable::Terminal;
};

class AndroidChannel;
class BrowserPage;

class TBrowserHost : public QWidget {
    Q_OBJECT
public:
    // Creates the browser (its own off-the-record profile and page) filling
    // this widget. The screen width and the DPI factor are read from the
    // screen the widget is on (primary screen before it is shown).
    explicit TBrowserHost(BrowserHostContext context, QWidget *parent = nullptr);
    ~TBrowserHost() override;

    // Navigate the main frame. Nothing after closeBrowser().
    void load(const QUrl &url);
    // Run a script in the main frame's main world; the result is dropped.
    // Nothing when the browser is closed.
    void runScript(const QString &script);
    // The page callback: window.androidCallJs('name', payload). The name is
    // always sent as a JavaScript string; payloadIsString sends the payload
    // as a string too (the page receives the text), otherwise it is inserted
    // as script (a JSON object text, so the page receives the object).
    // Dropped when the browser is closed and when the page shown is not of
    // an allowed origin.
    void callPage(const std::string &name, const std::string &payload, bool payloadIsString);

    // The native object window.android. Only documents of an allowed
    // origin (scheme, host and port of `url`; http and https only) get it,
    // and only while one is in the main frame are its calls taken.
    void allowOrigin(const QUrl &url);
    bool originAllowed(const QUrl &url) const;
    // The value functions' answers: baked into the object of every later
    // document and sent to the current one (which sees them shortly after,
    // without a reload). Nothing when unchanged.
    void setAndroidValues(const AndroidValues &values);
    const AndroidValues &androidValues() const { return m_androidValues; }
    // A value the terminal pushes into one of the object's fields (setter
    // = setCSID, setPrintSet, ...): kept for every later document and sent
    // to the current one when it has the object. Works before any page
    // exists. A name that is not a setter of the object is ignored.
    void setAndroidField(const std::string &setter, const std::string &value);
    // The field kept for a setter ("" when none).
    std::string androidField(const std::string &setter) const;

    // Screen width in device pixels, taken at creation; tests set it.
    void setScreenSize(int width, int height);
    // Default: the screen's logical DPI (times its device pixel ratio) / 96.
    void setDpiFactor(double factor);
    // Sysconf "界面" "缩放比例"; above 0 replaces the zoom table.
    void setConfigZoomLevel(double level);
    // bGetScreenWidth: the page has reported its width ("setScreenWidth").
    void setScreenWidthReported(bool reported);
    bool screenWidthReported() const { return m_bGetScreenWidth; }
    int screenWidth() const { return m_screenWidth; }
    double dpiFactor() const { return m_dpiFactor; }
    double configZoomLevel() const { return m_configZoomLevel; }
    // The level chosen at the last load end (1.0 until then).
    double zoomLevel() const;
    // Set the page zoom to the level: factor 1.2^level, held within the
    // browser's range 0.25 to 5.0. Nothing when the browser is closed.
    void applyZoomLevel(double level);

    // Ask for the save path of a download; given the suggested full path,
    // return the chosen one or empty to cancel. Default: a save dialog.
    void setSaveDialog(std::function<QString(const QString &suggestedPath)> dialog);

    // Open the developer tools of the page in a window of their own.
    void openDevTools();
    // Stop and release the browser; browserClosed() follows from the event
    // loop once it is gone (at once, queued, when it already is).
    void closeBrowser();
    bool browserExists() const { return m_view != nullptr; }

    // Bring the page back when its renderer dies, stops answering or a load
    // fails, with these times (a hangTimeout of 0 leaves the hang watch
    // off; reloads and load retries are always on). Events are recorded in
    // `debug` when given (it must outlive the host). Call again to change
    // the times. Nothing after closeBrowser().
    void watchRenderer(RendererWatchSettings settings, DebugSink *debug);
    const RendererWatch &rendererWatch() const { return m_watch; }

    // Null once the browser is closed.
    QWebEnginePage *page() const;
    QWebEngineView *view() const { return m_view; }

signals:
    void loadFinished(bool ok);
    // A forwarded call of window.android from a page of an allowed origin:
    // the function's name and its string arguments (none, one or two).
    void pageCommand(const QString &name, const QStringList &args);
    void browserClosed();
    // A main-frame load failed and is tried again in `retryInMs`; the next
    // successful load (loadFinished(true)) ends the outage.
    void pageLoadFailed(const QString &url, const QString &error, int retryInMs);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onLoadFinished(bool ok);
    void chooseZoomAtLoadEnd();
    void onDownloadRequested(QWebEngineDownloadRequest *download);
    void watchFocusProxy();
    void keyCharacter(const QString &text, bool isEnter);
    void handleKeyCodes(const QString &code);
    void mealTicket(const std::string &code);
    void speak(const std::string &text);
    // False when the field already held the value.
    bool keepAndroidField(const std::string &setter, const std::string &value);
    void injectAndroidObject();
    QString androidState() const;
    bool currentPageAllowed() const;
    void onRendererGone(int status, int exitCode);
    void reloadAfterRendererGone();
    void pingTick();
    void restartHungRenderer();
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void retryFailedLoad();
    // The address to bring back: the page's own when it is of an allowed
    // origin, else the last one the program loaded.
    QUrl pageToBringBack(const QUrl &shown) const;
    void record(const std::string &event, const std::string &logLine, nlohmann::ordered_json details);
    std::int64_t monotonicMs() const { return m_monotonic.elapsed(); }

    BrowserHostContext m_context;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    BrowserPage *m_page = nullptr;
    QPointer<QWebEngineView> m_devTools;
    QPointer<QWebEngineView> m_closingView;
    QPointer<QWidget> m_keySource;
    std::function<QString(const QString &)> m_saveDialog;

    int m_screenWidth = 0;
    int m_screenHeight = 0;
    double m_dpiFactor = 1.0;
    double m_zoomLevel = 1.0;
    double m_configZoomLevel = 0;
    bool m_bGetScreenWidth = false;
    bool m_closing = false;
    bool m_closed = false;
    ScannerKeys m_scanner;
    AndroidValues m_androidValues;
    std::vector<std::pair<std::string, std::string>> m_androidFields;
    QStringList m_allowedOrigins;
    AndroidChannel *m_androidChannel = nullptr;
    QWebChannel *m_webChannel = nullptr;
    std::string m_channelLibrary;
    std::string m_channelToken;

    // Bringing the page back.
    RendererWatch m_watch;
    DebugSink *m_debug = nullptr;
    bool m_watchingRenderer = false;
    QElapsedTimer m_monotonic;
    QTimer *m_pingTimer = nullptr;
    QTimer *m_reloadTimer = nullptr;
    QTimer *m_retryTimer = nullptr;
    QUrl m_programUrl;
    QUrl m_retryUrl;
    bool m_rendererGone = false;
    // The last hang could not be ended: the watch waits for any sign of life.
    bool m_hangUnresolved = false;
};

// The zoom table: the level for a screen width in device pixels and a DPI
// factor; nullopt means keep the previous level and apply nothing.
std::optional<double> chooseZoomLevel(int screenWidth, double dpiFactor);

} // namespace ktv
