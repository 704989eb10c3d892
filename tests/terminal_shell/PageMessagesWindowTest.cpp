// The main window and its page, in this process with a real browser: the
// cashier of the demo venue starts against the replacement cloud, a broker
// and the printer simulators; the page prints through window.android, and
// the print worker's state report and a worker's card swipe reach the
// page's callback as strings.

#include "terminal/TfrmMain.h"

#include "bridge/TBrowserHost.h"
#include "foundation/ProgramFolder.h"
#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/EventLoopWait.h"
#include "support/LocalDeployment.h"
#include "support/MosquittoBroker.h"
#include "support/PrinterSimProcess.h"
#include "support/TempDir.h"

#include <QWebEnginePage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include <unistd.h>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kCashierMac = "02:4B:54:56:00:01";

// The page's callbacks as the page saw them: [name, typeof payload, payload].
constexpr const char *kRecordCallbacks =
    "window.seenCalls = [];"
    "window.androidCallJs = function (name, payload) {"
    "  window.seenCalls.push([name, typeof payload, payload]);"
    "};";

// SetUp starts the broker, the cloud on the broker's port and both printer simulators. It then
// fills the program folder and points the deployment at the cloud and broker. Each test calls
// startCashier to show the window, and TearDown closes the window only if one was built.
class PageMessagesWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.lastError();
        CloudProcess::Options options;
        options.mqttPort = broker.port();
        cloud = std::make_unique<CloudProcess>(options);
        ASSERT_TRUE(cloud->start()) << cloud->lastError();
        ASSERT_TRUE(printerA.start()) << printerA.lastError();
        // The second printer listens on the first one's port, so the single port given to the
        // window's print setup reaches both the .2 and the .3 printer.
        printerB = std::make_unique<PrinterSimProcess>("127.0.0.3", printerA.port());
        ASSERT_TRUE(printerB->start()) << printerB->lastError();

        const std::filesystem::path tools(ChildProcess::toolsBinDir());
        // The window's program folder needs the loading animation and the updater. The folder is a
        // fresh TempDir, so copy_file does not meet an existing file, which it would refuse by
        // default.
        std::filesystem::copy_file(tools / "loading.gif", folder.path() / "loading.gif");
        std::filesystem::copy_file(programFolder() / "ktv-autoupdate", autoUpdateExePathIn(folder.path()));

        deployment = localDeployment();
        deployment.loginServer = cloud->baseUrl();
        deployment.environment = cloud->env();
        deployment.mqttHost = MosquittoBroker::host();
        deployment.mqttPort = broker.port();
        deployment.unattendedMsgbox = true;
        // "true" exits successfully and does nothing, so the window's exit path runs its shutdown
        // step without affecting the host.
        deployment.shutdownCommand = "true";
        sysset.initPara(deployment);
        // Set after initPara, so these values hold whatever initPara assigned from the deployment.
        sysset.deviceMac = kCashierMac;
        sysset.deviceIp = "127.0.0.1";
    }

    void TearDown() override
    {
        if (window) {
            window->doExitApp();
            // Waits up to 20 seconds for the closed signal before destroying the window, so it is
            // not destroyed while still closing.
            waitUntil([&] { return closed; }, 20s);
            window.reset();
        }
    }

    // Shows the window and waits until the cashier page has loaded.
    void startCashier()
    {
        TfrmMainSetup setup;
        setup.programFolder = folder.path();
        setup.printSeams.network.port = printerA.port();
        window = std::make_unique<TfrmMain>(sysset, deployment, std::move(setup));
        QObject::connect(window.get(), &TfrmMain::closed, [this] { closed = true; });
        QObject::connect(window.get(), &TfrmMain::pageLoaded, [this](const QString &url, bool ok) {
            // Only a successful load of the cashier page (URL containing "type=ZKSY") counts;
            // other page loads are ignored.
            if (ok && url.contains(QStringLiteral("type=ZKSY")))
                loaded = true;
        });
        window->show();
        ASSERT_TRUE(waitUntil([&] { return loaded; }, 60s)) << "the cashier page did not load";
        // The recorder replaces window.androidCallJs only after the load, so callbacks made before
        // this point are not recorded.
        evalJs(QString::fromLatin1(kRecordCallbacks));
    }

    QVariant evalJs(const QString &script)
    {
        QVariant result;
        bool done = false;
        // runJavaScript answers asynchronously; waitUntil keeps the event loop running for up to
        // 10 seconds, and on timeout an empty QVariant is returned.
        window->browser()->page()->runJavaScript(script, [&](const QVariant &v) {
            result = v;
            done = true;
        });
        waitUntil([&] { return done; }, 10s);
        return result;
    }

    Json seenCalls()
    {
        const QVariant text = evalJs(QStringLiteral("JSON.stringify(window.seenCalls || [])"));
        // Parsing without exceptions yields a discarded value on bad text, which waitForCall
        // rejects through is_array.
        return Json::parse(text.toString().toStdString(), nullptr, false);
    }

    bool waitForCall(const Json &call)
    {
        return waitUntil(
            [&] {
                const Json calls = seenCalls();
                // A match needs the whole triple: name, payload type as the page saw it, and
                // payload.
                return calls.is_array() && std::find(calls.begin(), calls.end(), call) != calls.end();
            },
            15s);
    }

    MosquittoBroker broker;
    std::unique_ptr<CloudProcess> cloud;
    PrinterSimProcess printerA{"127.0.0.2"};
    std::unique_ptr<PrinterSimProcess> printerB;
    TempDir folder;
    DeploymentSettings deployment;
    TSysset sysset;
    std::unique_ptr<TfrmMain> window;
    bool loaded = false;
    bool closed = false;
};

TEST_F(PageMessagesWindowTest, PagePrintsAndWorkersCallThePageBackWithStrings)
{
    startCashier();
    if (HasFatalFailure())
        return;

    // The values the page's value functions answer are this login's.
    const AndroidValues &values = window->browser()->androidValues();
    EXPECT_EQ(values.mac, kCashierMac);
    EXPECT_EQ(values.isMaster, sysset.sMasterDevice);
    EXPECT_FALSE(values.isMaster.empty()) << "the login says whether this is the master terminal";
    EXPECT_TRUE(window->browser()->originAllowed(QUrl(QString::fromStdString(cloud->baseUrl() + "/x"))));
    EXPECT_FALSE(window->browser()->originAllowed(QUrl(QStringLiteral("http://127.0.0.9:1/"))));

    // The page's own "print" through window.android: the bound printer
    // prints it, and its state comes back to the page as the string form.
    const std::string marker = "PAGE-PRINT-" + std::to_string(::getpid());
    const Json content = Json::array({{{"flag", "textNewLine"}, {"value", marker}}});
    // Dumping twice turns the array into a JSON string literal, e.g. [1] becomes "\"[1]\"", so
    // print receives its content as a string argument.
    evalJs(QString::fromStdString("window.android.print(" + Json(content.dump()).dump() + ")"));
    bool printed = false;
    // Polls the bound printer in 200 ms waits for up to 20 seconds, skipping jobs without the
    // marker. The 10 ms spin between waits lets the window keep handling events while the print is
    // in flight.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && !printed;) {
        if (auto job = printerA.waitJob(200ms); job && job->transcript().find(marker) != std::string::npos)
            printed = true;
        spin(10ms);
    }
    ASSERT_TRUE(printed) << "the page's print did not reach the bound printer";
    EXPECT_TRUE(waitForCall(Json::array({"printer", "string", R"({"state":"3"})"})));

    // A worker thread's card swipe: a JSON text the page receives as a
    // string, whatever the serial holds.
    const std::string serial = "12'\"\\34";
    auto sent = std::async(std::launch::async, [&] { return window->pageMessenger().scanCard(serial); });
    // Polls the future instead of calling get so the event loop keeps turning while the worker's
    // call is outstanding.
    ASSERT_TRUE(waitUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(waitForCall(Json::array({"scan", "string", Json{{"serialNo", serial}}.dump()})));
}

TEST_F(PageMessagesWindowTest, PageExportsAndImportsSpreadsheetsThroughTheWindowsDialogs)
{
    startCashier();
    if (HasFatalFailure())
        return;
    TempDir files;
    const QString chosen = QString::fromStdString((files / "班次.xlsx").string());
    QStringList asked;
    // Both dialogs are replaced so no real dialog opens. Each records what it was asked and
    // returns the same path, so the import reads back the file the export just wrote.
    window->setSaveFileDialog([&](const QString &preset, const QString &filter) {
        asked << "save " + preset + " " + filter;
        return chosen;
    });
    window->setOpenFileDialog([&](const QString &filter) {
        asked << "open " + filter;
        return chosen;
    });

    const Json command{{"fileName", "班次"},
                       {"headers", {{{"title", "房间"}, {"key", "room"}}}},
                       {"data", {{{"room", "V01"}}, {{"room", "V02"}}}}};
    evalJs(QString::fromStdString("window.android.writeXLS(" + Json(command.dump()).dump() + ")"));
    // waitForCall checks only that a call is present, so these two lines do not check the order of
    // the begin and end calls.
    EXPECT_TRUE(waitForCall(Json::array({"loadingEnd", "object", {{"msg", "导出成功！"}}})));
    EXPECT_TRUE(waitForCall(Json::array({"loadingBegin", "object", {{"msg", "正在导出..."}}})));

    evalJs(QStringLiteral("window.android.readXLS('{\"key\":\"r1\"}')"));
    // The rows come back keyed by the header title, with an added ID column numbered from 1.
    EXPECT_TRUE(waitForCall(Json::array(
        {"onReadXLSResult", "object",
         {{"key", "r1"}, {"err", "0"}, {"data", {{{"ID", "1"}, {"房间", "V01"}}, {{"ID", "2"}, {"房间", "V02"}}}}}})));
    // The save dialog is preset with the command's fileName plus ".xlsx".
    EXPECT_EQ(asked, QStringList({"save 班次.xlsx xlsx文件 (*.xlsx)", "open xls文件 (*.xls *.xlsx)"}));
}

} // namespace
