// The browser host with a real browser on pages served from loopback: the
// zoom applied to the page, the scanner in the key stream, pop-ups, menus,
// downloads, DevTools and the close handshake.
#include "BrowserFixture.h"

#include "support/EventLoopWait.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

using namespace std::chrono_literals;

namespace ktv::test {
namespace {

using BrowserHost = BrowserFixture;

double factorOf(double level)
{
    return std::pow(1.2, level);
}

int visibleWindows()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        n += w->isVisible() ? 1 : 0;
    return n;
}


TEST_F(BrowserHost, ZoomTableIsAppliedToThePageAtLoadEnd)
{
    struct Case {
        const char *name;
        int width;
        double dpi;
        double level;  // zoomLevel after the load
        double factor; // the page's zoom
    };
    const Case cases[] = {
        {"1920 at 100 %", 1920, 1.0, 1.4, factorOf(1.4)},
        {"1920 at 125 % keeps", 1920, 1.25, 1.0, 1.0},
        {"3840 at 150 %", 3840, 1.5, 3.0, factorOf(3.0)},
        {"3840 at 250 % keeps", 3840, 2.5, 1.0, 1.0},
        // Level 1.0 is not applied at all (applied, it would be 1.2).
        {"1366, no zoom call", 1366, 1.0, 1.0, 1.0},
    };
    m_sysset.deviceType = "4";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto &host = makeHost();
        host.setScreenSize(c.width, c.width * 9 / 16);
        host.setDpiFactor(c.dpi);
        ASSERT_TRUE(loadPage());
        EXPECT_DOUBLE_EQ(host.zoomLevel(), c.level);
        EXPECT_NEAR(host.page()->zoomFactor(), c.factor, 1e-9);
        EXPECT_TRUE(waitUntil([&] { return std::abs(pageZoom() - c.factor) < 0.01; }, 5s))
            << "page devicePixelRatio " << pageZoom();
    }
}

TEST_F(BrowserHost, CashierZoomWaitsForThePageToReportItsWidth)
{
    m_sysset.deviceType = "1";
    auto &host = makeHost();
    host.setScreenSize(1920, 1080);
    host.setDpiFactor(1.0);
    ASSERT_TRUE(loadPage());
    EXPECT_DOUBLE_EQ(host.zoomLevel(), 1.4);
    EXPECT_DOUBLE_EQ(host.page()->zoomFactor(), 1.0);

    // Once the width is known the next load end applies the level.
    host.setScreenWidthReported(true);
    ASSERT_TRUE(loadPage());
    EXPECT_NEAR(host.page()->zoomFactor(), factorOf(1.4), 1e-9);

    // Before the login has set a device type nothing is applied at all.
    m_sysset.deviceType.clear();
    auto &fresh = makeHost();
    fresh.setScreenSize(1920, 1080);
    fresh.setDpiFactor(1.0);
    ASSERT_TRUE(loadPage());
    EXPECT_DOUBLE_EQ(fresh.zoomLevel(), 1.4);
    EXPECT_DOUBLE_EQ(fresh.page()->zoomFactor(), 1.0);
}

TEST_F(BrowserHost, ConfiguredZoomReplacesTheTableOnEveryLoad)
{
    m_sysset.deviceType = "1"; // even the cashier, without the width reported
    auto &host = makeHost();
    host.setScreenSize(1366, 768);
    host.setDpiFactor(1.0);
    host.setConfigZoomLevel(1.5);
    ASSERT_TRUE(loadPage());
    EXPECT_DOUBLE_EQ(host.zoomLevel(), 1.5);
    EXPECT_NEAR(host.page()->zoomFactor(), factorOf(1.5), 1e-9);
    EXPECT_TRUE(waitUntil([&] { return std::abs(pageZoom() - factorOf(1.5)) < 0.01; }, 5s));

    // Something else changed the zoom; the next load end sets it again.
    host.applyZoomLevel(0);
    ASSERT_TRUE(loadPage());
    EXPECT_NEAR(host.page()->zoomFactor(), factorOf(1.5), 1e-9);
}

TEST_F(BrowserHost, AgentAppliesTheTableAtEveryLoadEndWithoutConditions)
{
    struct Case {
        const char *name;
        int width;
        double dpi;
        double factor; // the page's zoom after each load
    };
    const Case cases[] = {
        {"1920 at 100 %", 1920, 1.0, factorOf(1.4)},
        {"1366, nothing applied", 1366, 1.0, 1.0},
        {"1920 at 125 %, a keep entry", 1920, 1.25, 1.0},
    };
    // No device type, no configured level, no reported width: none of the
    // terminal's conditions holds the agent back.
    m_sysset.deviceType.clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto &host = makeHost(AndroidTable::Agent);
        host.setScreenSize(c.width, c.width * 9 / 16);
        host.setDpiFactor(c.dpi);
        for (int load = 1; load <= 2; ++load) {
            SCOPED_TRACE(load);
            ASSERT_TRUE(loadPage());
            EXPECT_NEAR(host.page()->zoomFactor(), c.factor, 1e-9);
            // The page's width report is stored and changes no zoom.
            EXPECT_EQ(evalJs(QStringLiteral("window.android.setScreenWidth('800'); window.android.getScreenWidth()"))
                          .toString(),
                      QStringLiteral("800"));
            spin(100ms);
            EXPECT_NEAR(host.page()->zoomFactor(), c.factor, 1e-9);
            EXPECT_TRUE(pageCalls().empty());
            // Something else sets the zoom back; the next load end decides
            // again.
            host.applyZoomLevel(0);
        }
    }
}

TEST_F(BrowserHost, AgentScansReachThePageButAddressesAreDropped)
{
    struct Case {
        const char *name;
        const char *deviceType;
        QString keys;
        std::optional<std::string> code; // the "serialNo" sent, or no callback
    };
    const Case cases[] = {
        {"six digits", "12", "123456", "0000123456"},
        {"an address", "12", "http://a.b/c", std::nullopt},
        // No meal ticket either, whatever the device type says.
        {"an address with the production type", "2", "http://a.b/ticket", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_sysset.deviceType = c.deviceType;
        makeHost(AndroidTable::Agent);
        ASSERT_TRUE(loadPage());
        m_clock.set(m_clock.now().addSecs(10));
        typeKeys(c.keys, 10, true);
        // Every key reached the page, Enter included.
        EXPECT_TRUE(waitUntil([&] { return evalJs("window.keys").toStringList().size() == c.keys.size() + 1; }, 5s));
        if (c.code) {
            ASSERT_TRUE(waitUntil([&] { return !pageCalls().empty(); }, 5s));
            const auto calls = pageCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].first, "scan");
            EXPECT_EQ(nlohmann::ordered_json::parse(calls[0].second, nullptr, false),
                      nlohmann::ordered_json({{"serialNo", *c.code}}));
        } else {
            spin(300ms);
            EXPECT_TRUE(pageCalls().empty());
        }
        EXPECT_TRUE(m_printed.empty());
        EXPECT_TRUE(m_spoken.empty());
    }
}

TEST_F(BrowserHost, ScannerKeysReachThePageAndScansAreCalledBack)
{
    struct Case {
        const char *name;
        const char *deviceType;
        QString keys;
        int gapMs;
        std::optional<std::string> code; // the "serialNo" sent, or no callback
    };
    const Case cases[] = {
        {"six digits", "1", "123456", 10, "0000123456"},
        {"longer than ten", "4", "12345678901", 20, "12345678901"},
        {"an address on a cashier desk", "1", "http://a.b/c", 10, "http://a.b/c"},
        {"digits on a production device", "2", "123456", 10, "0000123456"},
        // Quotes and backslashes must arrive as typed, not end the script.
        {"quotes and backslashes", "1", R"(a'b\"c\)", 10, R"(000a'b\"c\)"},
        {"typed by hand", "1", "123456", 60, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_sysset.deviceType = c.deviceType;
        makeHost();
        ASSERT_TRUE(loadPage());
        // An idle period before the scan.
        m_clock.set(m_clock.now().addSecs(10));
        typeKeys(c.keys, c.gapMs, true);

        // The page's own key handler saw every key, Enter included.
        QStringList expectedKeys;
        for (QChar k : c.keys)
            expectedKeys << QString(k);
        expectedKeys << QStringLiteral("Enter");
        EXPECT_TRUE(waitUntil([&] { return evalJs("window.keys").toStringList() == expectedKeys; }, 5s))
            << evalJs("JSON.stringify(window.keys)").toString().toStdString();

        if (c.code) {
            ASSERT_TRUE(waitUntil([&] { return !pageCalls().empty(); }, 5s));
            const auto calls = pageCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].first, "scan");
            // A string that holds the JSON object.
            const auto payload = nlohmann::ordered_json::parse(calls[0].second, nullptr, false);
            ASSERT_TRUE(payload.is_object()) << calls[0].second;
            EXPECT_EQ(payload, nlohmann::ordered_json({{"serialNo", *c.code}}));
        } else {
            spin(300ms);
            EXPECT_TRUE(pageCalls().empty());
        }
        EXPECT_TRUE(m_printed.empty());
    }
}

TEST_F(BrowserHost, ScannerFollowsThePageToAnotherSite)
{
    // Another site gets another renderer, and with it another widget that
    // receives the keys.
    m_sysset.deviceType = "1";
    const std::string otherSite = "http://localhost:" + std::to_string(m_server.port());
    makeHost().allowOrigin(QUrl(QString::fromStdString(otherSite)));
    ASSERT_TRUE(loadPage());
    ASSERT_TRUE(loadAndWait(otherSite + "/page"));
    m_clock.set(m_clock.now().addSecs(10));
    typeKeys("123456", 10, true);
    ASSERT_TRUE(waitUntil([&] { return !pageCalls().empty(); }, 5s));
    EXPECT_EQ(pageCalls()[0].second, R"({"serialNo":"0000123456"})");
}

TEST_F(BrowserHost, NewWindowsAndTabsAreRefusedButThePageNavigates)
{
    makeHost();
    ASSERT_TRUE(loadPage());
    // Chromium hands the script a window at once; refused, it is closed
    // before it loads anything.
    evalJs("window.tab = window.open('/popup-target'); true");
    evalJs("window.popup = window.open('/popup-target', 'w', 'popup,width=300,height=200'); true");
    evalJs("document.getElementById('blank').click(); true");
    EXPECT_TRUE(waitUntil([&] { return evalJs("window.tab.closed && window.popup.closed").toBool(); }, 5s));
    spin(500ms);
    EXPECT_EQ(m_popupHits.load(), 0);
    EXPECT_EQ(visibleWindows(), 1);

    // Navigation in the page's own frame goes on as usual.
    EXPECT_TRUE(loadAndWait(m_server.baseUrl() + "/page"));
    bool loaded = false;
    QObject::connect(m_host.get(), &TBrowserHost::loadFinished, [&](bool) { loaded = true; });
    evalJs("window.location.href = '/popup-target'; true");
    EXPECT_TRUE(waitUntil([&] { return loaded; }, 10s));
    EXPECT_EQ(m_popupHits.load(), 1);
}

TEST_F(BrowserHost, RightClickShowsNoMenu)
{
    // A plain view shows Chromium's menu: the probe below can see one.
    {
        QWebEngineView plain;
        plain.resize(400, 300);
        plain.show();
        bool loaded = false;
        QObject::connect(&plain, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
        plain.load(QUrl(QString::fromStdString(m_server.baseUrl() + "/page")));
        ASSERT_TRUE(waitUntil([&] { return loaded && plain.focusProxy(); }, 30s));
        plain.focusProxy()->setFocus();
        ASSERT_TRUE(waitReadyForInput(plain.page()));
        QTest::mouseClick(plain.focusProxy(), Qt::RightButton, {}, QPoint(50, 50));
        EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }, 5s));
        if (QWidget *menu = QApplication::activePopupWidget())
            menu->close();
    }
    makeHost();
    ASSERT_TRUE(loadPage());
    m_host->view()->focusProxy()->setFocus();
    ASSERT_TRUE(waitReadyForInput());
    QTest::mouseClick(m_host->view()->focusProxy(), Qt::RightButton, {}, QPoint(50, 50));
    spin(500ms);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(BrowserHost, DownloadsGoWhereTheSaveDialogSays)
{
    TempDir dir;
    QString suggested;
    auto &host = makeHost();
    host.setSaveDialog([&](const QString &path) {
        suggested = path;
        return QString::fromStdString((dir / "chosen.txt").string());
    });
    ASSERT_TRUE(loadPage());
    evalJs(QString::fromStdString("window.location.href = '" + m_server.baseUrl() + "/download'; true"));
    EXPECT_TRUE(waitUntil([&] { return readFile(dir / "chosen.txt") == "downloaded body\n"; }, 15s));
    EXPECT_TRUE(suggested.endsWith("/report.txt")) << suggested.toStdString();

    // A cancelled dialog saves nothing.
    TempDir other;
    bool asked = false;
    host.setSaveDialog([&](const QString &) {
        asked = true;
        return QString();
    });
    evalJs(QString::fromStdString("window.location.href = '" + m_server.baseUrl() + "/download'; true"));
    EXPECT_TRUE(waitUntil([&] { return asked; }, 15s));
    spin(300ms);
    EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST_F(BrowserHost, DevToolsOpenInAWindowOfTheirOwn)
{
    auto &host = makeHost();
    ASSERT_TRUE(loadPage());
    host.openDevTools();
    QWebEnginePage *tools = host.page()->devToolsPage();
    ASSERT_NE(tools, nullptr);
    EXPECT_TRUE(waitUntil([&] { return tools->url().scheme() == "devtools"; }, 10s)) << tools->url().toString().toStdString();
    EXPECT_EQ(visibleWindows(), 2);
}

TEST_F(BrowserHost, CloseBrowserSignalsOnceTheBrowserIsGone)
{
    auto &host = makeHost();
    ASSERT_TRUE(loadPage());
    host.openDevTools();
    int closed = 0;
    QObject::connect(&host, &TBrowserHost::browserClosed, [&] { ++closed; });
    host.closeBrowser();
    host.closeBrowser(); // while the first is under way: one signal
    EXPECT_EQ(host.page(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return closed == 1; }, 5s));
    spin(100ms);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(host.browserExists());
    EXPECT_EQ(visibleWindows(), 1);
    // Calls after the close do nothing, and asking again answers again.
    host.runScript("1");
    host.callPage("scan", "{}", true);
    host.load(QUrl(QString::fromStdString(m_server.baseUrl() + "/page")));
    host.closeBrowser();
    EXPECT_TRUE(waitUntil([&] { return closed == 2; }, 5s));
}

} // namespace
} // namespace ktv::test
