#pragma once
// A browser host on a test page served from loopback. The page records every
// keydown it sees (window.keys) and every page callback (window.calls, as
// [name, payload] pairs), so a test sees what reached the page itself.

#include "bridge/TBrowserHost.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"

#include "support/LocalHttpServer.h"
#include "support/ManualClock.h"

#include <QVariant>

class QWebEnginePage;

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ktv::test {

class BrowserFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new host (the previous one goes) with the program's window.android
    // table, shown at 1024 x 768 with focus.
    TBrowserHost &makeHost(AndroidTable table = AndroidTable::Terminal);
    // Load and wait for the load end; false on timeout or a failed load.
    [[nodiscard]] bool loadAndWait(const std::string &url);
    [[nodiscard]] bool loadPage() { return loadAndWait(m_server.baseUrl() + "/page"); }
    // Run a script in the page (the host's by default) and wait for its
    // result (invalid on timeout).
    QVariant evalJs(const QString &script, QWebEnginePage *page = nullptr);
    // Wait until the test page has the focus and has shown its first frame:
    // Chromium drops input events before that.
    [[nodiscard]] bool waitReadyForInput(QWebEnginePage *page = nullptr);
    // The zoom the page itself lays out with: Chromium's zoom shows in the
    // page's device pixel ratio (the offscreen screen's own ratio is 1).
    double pageZoom() { return evalJs(QStringLiteral("window.devicePixelRatio")).toDouble(); }
    // Type text into the page one character at a time, the clock moved on
    // by gapMs before each key; enter adds a Return key the same way.
    void typeKeys(const QString &text, int gapMs, bool enter);
    // The page callbacks recorded by the page.
    std::vector<std::pair<std::string, std::string>> pageCalls();

    ManualClock m_clock{QDateTime(QDate(2026, 5, 1), QTime(20, 0), Qt::LocalTime)};
    TSysset m_sysset;
    HttpApi m_api;
    LocalHttpServer m_server;
    std::atomic<int> m_popupHits{0};
    std::vector<std::pair<std::string, std::string>> m_printed;
    bool m_boundWorker = true;
    std::vector<std::string> m_spoken;
    std::unique_ptr<TBrowserHost> m_host;
};

} // namespace ktv::test
