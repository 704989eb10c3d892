/*
 * Serves a fixed test page, a pop-up target and an attachment download from a loopback server,
 * then builds a browser host whose print and speech callbacks record into the fixture. SetUp
 * registers the routes before starting the server. makeHost must run before the load, script and
 * key helpers, which all go through m_host. Each wait spins the event loop until a flag set by a
 * signal or script callback turns true, or until the time runs out. Typing moves the manual clock
 * before each key, so the host sees chosen gaps between keys.
 */
#include "BrowserFixture.h"

#include "support/EventLoopWait.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace std::chrono_literals;

namespace ktv::test {

namespace {

// Keydowns are recorded in the capture phase on the document, ahead of handlers on the input
// itself; painted turns true only after two animation frames, once a frame has been produced.
const char *kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title></head>
<body>
<input id="box" autofocus>
<a id="blank" href="/popup-target" target="_blank">new tab</a>
<script>
window.keys = [];
window.calls = [];
document.addEventListener('keydown', function (e) { window.keys.push(e.key); }, true);
window.androidCallJs = function (name, payload) { window.calls.push([name, payload]); };
document.getElementById('box').focus();
window.painted = false;
requestAnimationFrame(function () { requestAnimationFrame(function () { window.painted = true; }); });
</script>
</body></html>)html";

} // namespace

void BrowserFixture::SetUp()
{
    m_server.server().Get("/page", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kPage, "text/html; charset=utf-8");
    });
    m_server.server().Get("/popup-target", [this](const httplib::Request &, httplib::Response &res) {
        // The count lets a test tell whether a refused pop-up ever loaded.
        ++m_popupHits;
        res.set_content("<!doctype html><title>popup target</title>", "text/html");
    });
    m_server.server().Get("/download", [](const httplib::Request &, httplib::Response &res) {
        // The attachment disposition makes the browser treat this as a download suggesting
        // report.txt.
        res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
        res.set_content("downloaded body\n", "application/octet-stream");
    });
    ASSERT_GT(m_server.start(), 0);
}

void BrowserFixture::TearDown()
{
    m_host.reset();
    m_server.stop();
}

TBrowserHost &BrowserFixture::makeHost(AndroidTable table)
{
    // The old host is destroyed before the new one is built, so at most one host window exists.
    m_host.reset();
    BrowserHostContext context{
        m_sysset,
        m_api,
        m_clock,
        [this](const std::string &billType, const std::string &payload) {
            m_printed.emplace_back(billType, payload);
            // The print callback's return value is m_boundWorker, so a test can switch the bound
            // worker off.
            return m_boundWorker;
        },
        [this](const std::string &text) { m_spoken.push_back(text); },
        table,
    };
    m_host = std::make_unique<TBrowserHost>(std::move(context));
    m_host->allowOrigin(QUrl(QString::fromStdString(m_server.baseUrl())));
    m_host->resize(1024, 768);
    m_host->show();
    m_host->activateWindow();
    return *m_host;
}

bool BrowserFixture::loadAndWait(const std::string &url)
{
    bool done = false;
    bool ok = false;
    // Connected before load so a quick loadFinished is not missed, and disconnected afterwards so
    // later loads never write to these locals.
    auto connection = QObject::connect(m_host.get(), &TBrowserHost::loadFinished, [&](bool success) {
        done = true;
        ok = success;
    });
    m_host->load(QUrl(QString::fromStdString(url)));
    const bool finished = waitUntil([&] { return done; }, 30s);
    QObject::disconnect(connection);
    return finished && ok;
}

QVariant BrowserFixture::evalJs(const QString &script, QWebEnginePage *page)
{
    bool done = false;
    QVariant result;
    (page ? page : m_host->page())->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    if (!waitUntil([&] { return done; }, 10s))
        return {};
    return result;
}

bool BrowserFixture::waitReadyForInput(QWebEnginePage *page)
{
    // Re-runs the script on each poll until both focus and the painted flag hold.
    const bool ready = waitUntil(
        [&] { return evalJs(QStringLiteral("document.hasFocus() && window.painted"), page).toBool(); }, 5s);
    // The frame is drawn in the page before the browser has shown it.
    spin(100ms);
    return ready;
}

void BrowserFixture::typeKeys(const QString &text, int gapMs, bool enter)
{
    // Keys go to the focus proxy, the widget that receives input for the page.
    QWidget *target = m_host->view()->focusProxy();
    ASSERT_NE(target, nullptr);
    m_host->activateWindow();
    target->setFocus();
    ASSERT_TRUE(waitReadyForInput());
    for (QChar c : text) {
        // With gapMs 10, typing "12" moves the clock 10 ms before "1" and another 10 ms before
        // "2".
        m_clock.set(m_clock.now().addMSecs(gapMs));
        QTest::keyClicks(target, QString(c));
    }
    if (enter) {
        m_clock.set(m_clock.now().addMSecs(gapMs));
        QTest::keyClick(target, Qt::Key_Return);
    }
}

std::vector<std::pair<std::string, std::string>> BrowserFixture::pageCalls()
{
    const QVariant value = evalJs(QStringLiteral("JSON.stringify(window.calls)"));
    std::vector<std::pair<std::string, std::string>> calls;
    // An invalid or unparsable result yields an empty array and so no calls.
    const QJsonArray list = QJsonDocument::fromJson(value.toString().toUtf8()).array();
    for (const auto &call : list) {
        const QJsonArray pair = call.toArray();
        calls.emplace_back(pair.at(0).toString().toStdString(), pair.at(1).toString().toStdString());
    }
    return calls;
}

} // namespace ktv::test
