// The page survives its renderer, in a real browser: a renderer that is
// killed or stops answering is replaced and the page comes back with a
// working window.android, a load that fails is tried again until the site
// answers, and each event is one record for the debug store.

#include "BrowserFixture.h"

#include "support/EventLoopWait.h"
#include "support/FreePort.h"
#include "support/RecordingDebugSink.h"

#include <QWebEnginePage>

#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

namespace {

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;

class RendererRecovery : public BrowserFixture {
protected:
    // Makes a host through makeHost, turns on the renderer watch with the test's settings and this
    // fixture's debug sink, and records every page command and every load result in the fixture's
    // vectors.
    TBrowserHost &watchedHost(RendererWatchSettings settings)
    {
        auto &host = makeHost();
        host.watchRenderer(settings, &m_debug);
        QObject::connect(&host, &TBrowserHost::pageCommand, [this](const QString &name, const QStringList &args) {
            // A command is kept as its name, a space and its arguments joined by commas;
            // getNoPrintList with the argument "before" becomes "getNoPrintList before".
            m_commands.push_back((name + u' ' + args.join(u',')).toStdString());
        });
        QObject::connect(&host, &TBrowserHost::loadFinished, [this](bool ok) { m_loads.push_back(ok); });
        return host;
    }

    // The browser's records ("where" "browser"), as JSON.
    std::vector<nlohmann::json> records(const std::string &event) const
    {
        std::vector<nlohmann::json> out;
        for (const std::string &r : m_debug.always()) {
            // Only records whose first character is '2' are read, and that character is cut off
            // before parsing.
            if (r.empty() || r[0] != '2')
                continue;
            // Parsing without exceptions turns a malformed record into a value that is no object,
            // so it is skipped instead of throwing.
            auto j = nlohmann::json::parse(r.substr(1), nullptr, false);
            if (j.is_object() && j.value("where", "") == "browser" && j.value("event", "") == event)
                out.push_back(j);
        }
        return out;
    }

    // window.android is there and its calls reach the host again.
    void expectNativeObjectWorks(const std::string &marker)
    {
        // The "venue-1" answer relies on the caller having set the field with setAndroidField
        // before loading the page.
        EXPECT_EQ(evalJs(QStringLiteral("window.android.getCSID()")).toString().toStdString(), "venue-1");
        evalJs(QString::fromStdString("window.android.getNoPrintList('" + marker + "'); 0"));
        // Comparing the last command with this marker keeps a command left over from an earlier
        // call with another marker from passing.
        EXPECT_TRUE(waitUntil([&] { return !m_commands.empty() && m_commands.back() == "getNoPrintList " + marker; },
                              10s))
            << "the page's call did not reach the host";
    }

    RecordingDebugSink m_debug;
    std::vector<std::string> m_commands;
    std::vector<bool> m_loads;
};

TEST_F(RendererRecovery, AKilledRendererIsReplacedAndThePageComesBackWithItsNativeObject)
{
    RendererWatchSettings settings;
    // A time-out of 0 turns the hang watch off, so only the death path can bring the page back.
    settings.hangTimeout = 0ms;
    auto &host = watchedHost(settings);
    host.setAndroidField("setCSID", "venue-1");
    ASSERT_TRUE(loadPage());
    expectNativeObjectWorks("before");
    const qint64 pid = host.page()->renderProcessPid();
    ASSERT_GT(pid, 0);
    // Loads recorded so far are dropped, so m_loads.front() below is the reload after the kill.
    m_loads.clear();

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !m_loads.empty(); }, 30s)) << "the page was not reloaded";
    EXPECT_TRUE(m_loads.front());
    EXPECT_NE(host.page()->renderProcessPid(), pid);
    EXPECT_EQ(host.page()->url().toString().toStdString(), m_server.baseUrl() + "/page");
    expectNativeObjectWorks("after");

    // One kill must give exactly one rendererGone record.
    const auto gone = records("rendererGone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].value("status", ""), "killed");
    EXPECT_EQ(gone[0].value("reloadInMs", -1), 0) << "the first death reloads at once";
    EXPECT_TRUE(records("rendererHung").empty());
}

TEST_F(RendererRecovery, ARendererThatStopsAnsweringIsEndedAndThePageReloaded)
{
    RendererWatchSettings settings;
    // A 2 s time-out gives a ping every second, so the 4 s spin has several answered pings.
    settings.hangTimeout = 2s;
    auto &host = watchedHost(settings);
    host.setAndroidField("setCSID", "venue-1");
    ASSERT_TRUE(loadPage());
    const qint64 pid = host.page()->renderProcessPid();
    ASSERT_GT(pid, 0);
    // Answered pings for a while: a page that answers is left alone.
    spin(4s);
    EXPECT_TRUE(records("rendererHung").empty());
    EXPECT_EQ(host.page()->renderProcessPid(), pid);
    m_loads.clear();

    // The endless loop runs from a timer after this script has finished, and from then on the
    // renderer answers no ping.
    host.runScript(QStringLiteral("setTimeout(function () { for (;;) {} }, 0); 0"));
    ASSERT_TRUE(waitUntil([&] { return !m_loads.empty(); }, 30s))
        << "the hung page was not brought back; records: " << testing::PrintToString(m_debug.always());
    EXPECT_TRUE(m_loads.front());
    EXPECT_NE(host.page()->renderProcessPid(), pid);
    expectNativeObjectWorks("after hang");

    // Ending the hung renderer gives one rendererHung record naming the old pid, and the ended
    // process then shows up as one rendererGone record with status killed.
    const auto hung = records("rendererHung");
    ASSERT_EQ(hung.size(), 1u);
    EXPECT_EQ(hung[0].value("pid", qint64(0)), pid);
    EXPECT_EQ(hung[0].value("restart", ""), "ended");
    const auto gone = records("rendererGone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].value("status", ""), "killed");
}

TEST_F(RendererRecovery, AFailedLoadIsTriedAgainAtASteadyRateUntilTheSiteAnswers)
{
    RendererWatchSettings settings;
    // The hang watch is off, and every failed load must report the fixed 700 ms retry, so the
    // tries never back off.
    settings.hangTimeout = 0ms;
    settings.loadRetryInterval = 700ms;
    auto &host = watchedHost(settings);
    std::vector<std::string> failures;
    QObject::connect(&host, &TBrowserHost::pageLoadFailed,
                     [&](const QString &url, const QString &, int retryInMs) {
                         failures.push_back(url.toStdString());
                         EXPECT_EQ(retryInMs, 700);
                     });
    // Nothing listens yet on the site's port.
    const int port = freeLoopbackPort();
    const std::string site = "http://127.0.0.1:" + std::to_string(port);
    host.allowOrigin(QUrl(QString::fromStdString(site)));
    host.load(QUrl(QString::fromStdString(site + "/page")));
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 3; }, 30s)) << "the failed load was not tried again";
    for (const auto &url : failures)
        EXPECT_EQ(url, site + "/page");
    const auto retries = records("loadRetry");
    EXPECT_EQ(retries.size(), failures.size()) << "one record per try";
    EXPECT_EQ(retries.front().value("retryInMs", 0), 700);

    httplib::Server server;
    server.Get("/page", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!doctype html><title>back</title><p>back", "text/html");
    });
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    // The server listens on its own thread while this thread waits for the reload.
    std::thread serving([&] { server.listen_after_bind(); });
    const bool loaded = waitUntil([&] { return !m_loads.empty() && m_loads.back(); }, 30s);
    // The count of tries when the page is back is checked again after 2 s more, nearly three retry
    // intervals of 700 ms, to show no further try was made.
    const std::size_t triesWhenBack = records("loadRetry").size();
    spin(2s);
    // The server is stopped and its thread joined before the asserts, since a failed ASSERT
    // returns early and destroying a still-joinable std::thread ends the program.
    server.stop();
    serving.join();
    ASSERT_TRUE(loaded) << "the page never came back once the site answered";
    EXPECT_EQ(evalJs(QStringLiteral("document.title")).toString(), QStringLiteral("back"));
    EXPECT_EQ(records("loadRetry").size(), triesWhenBack) << "no more tries once the page loaded";
}

} // namespace
