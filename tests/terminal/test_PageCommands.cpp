// The page's commands against the terminal's real workers: print workers on
// the printer simulators of the replacement world, the push service on a
// real broker, the cloud clients against the replacement cloud. Later
// workers (server requests, room codes, member cards) and the window are
// recorders; the page messenger is the real one.

#include "LoginRig.h"

#include "foundation/Encoding.h"
#include "shell/window/PageMessenger.h"
#include "terminal/PagePrintReports.h"
#include "terminal/data/TMssqlCommands.h"
#include "terminal/TPageCommands.h"

#include "support/EventLoopWait.h"
#include "support/LocalDeployment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

using Events = std::vector<std::string>;

// Records each window action as one text entry in the shared events list, so a test compares the
// window's effects and the recording workers' effects as one ordered list.
class RecordingWindow final : public PageCommandWindow {
public:
    explicit RecordingWindow(Events &events) : m_events(events) {}
    void setScreenWidthReported() override { m_events.push_back("screen width reported"); }
    // Returns whatever zoom the test set; the zoom commands read it to decide what to apply.
    double zoomLevel() const override { return zoom; }
    // QString::number prints 1.0 as "1" and 1.4 as "1.4", which is the form the expected events
    // use.
    void applyZoomLevel(double level) override { m_events.push_back("zoom " + QString::number(level).toStdString()); }
    void exitApp() override { m_events.push_back("exitApp"); }
    void shutDown() override { m_events.push_back("shutDown"); }
    void minApp() override { m_events.push_back("minApp"); }
    void toolWindow() override { m_events.push_back("toolWindow"); }
    void callPage(const std::string &name, const std::string &payload, bool payloadIsString) override
    {
        // The marker tells whether the payload went to the page as a JSON string or as an object.
        m_events.push_back("callPage " + name + (payloadIsString ? " string " : " object ") + payload);
    }
    // The dialogs are recorded and answered with `chosenFile` (empty:
    // cancelled).
    std::string chooseOpenFile(const std::string &filter) override
    {
        m_events.push_back("chooseOpenFile " + filter);
        return chosenFile;
    }
    std::string chooseSaveFile(const std::string &presetFileName, const std::string &filter) override
    {
        m_events.push_back("chooseSaveFile " + presetFileName + " " + filter);
        return chosenFile;
    }
    // Empty by default, so every dialog counts as cancelled.
    std::string chosenFile;
    double zoom = 1.0;

private:
    // A reference: the events list must outlive this window, which holds in the rig because events
    // is declared before window.
    Events &m_events;
};

// Stands in for the http, room code and card workers; each input is logged with the worker's name
// first, e.g. http 01 "R1".
class RecordingWorker final : public TerminalWorker {
public:
    RecordingWorker(std::string name, Events &events) : m_name(std::move(name)), m_events(events) {}
    // Nothing runs, so there is nothing to stop.
    void stop() override {}
    void inRequire(const std::string &kind, const std::string &text) override
    {
        m_events.push_back(m_name + " " + kind + " " + text);
    }
    // The text is logged as the bytes received, which lets the card case check the GBK conversion.
    void inWriteCard(const std::string &ansiText) override { m_events.push_back(m_name + " " + ansiText); }

private:
    std::string m_name;
    Events &m_events;
};

// A voice that always reports success; speak runs on the speech worker's thread, so the list is
// guarded by a mutex.
class RecordingVoice final : public SpeechVoice {
public:
    bool speak(const std::string &text) override
    {
        std::lock_guard lock(m_lock);
        m_spoken.push_back(text);
        return true;
    }
    Events spoken() const
    {
        std::lock_guard lock(m_lock);
        // Returns a copy taken under the lock, so a test can search it while the worker keeps
        // speaking.
        return m_spoken;
    }

private:
    mutable std::mutex m_lock;
    Events m_spoken;
};

// The main window's page messages, recorded with the thread they ran on.
class RecordingTarget final : public PageMessageTarget {
public:
    void onPrinterState(int state) override { note("printer " + std::to_string(state)); }
    void addWaitPrint(const std::string &notice) override { note("addWaitPrint " + notice); }
    void MonitorLine(const QString &text) override { note("monitor " + text.toStdString()); }
    void callPhone(const std::string &call) override { note("callPhone " + call); }
    void callEnd(const std::string &call) override { note("callEnd " + call); }
    void scanCard(const std::string &serialNo) override { note("scan " + serialNo); }
    void onQueryRoomCodeResult(const std::string &r) override { note("roomCode " + r); }
    void onOrderVerifyResult(const std::string &r) override { note("orderVerify " + r); }

    Events events;
    bool allOnMainThread = true;

private:
    void note(std::string event)
    {
        // Latches to false once any handler runs off the main thread; a later main-thread call
        // cannot set it back.
        allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        events.push_back(std::move(event));
    }
};

// A short upload interval and short timeouts, so an uploaded record reaches the cloud well within
// the tests' waits.
DebugStoreOptions quickUploads()
{
    DebugStoreOptions o;
    o.uploadInterval = 200ms;
    o.connectTimeout = 5s;
    o.responseTimeout = 5s;
    return o;
}

// A cashier terminal after its login as far as the commands see it: the
// bound network printer at 127.0.0.2 with logical printer "PFS-A", a second
// one at 127.0.0.3 ("PFS-B"), no liquor printer, the later workers present.
class PageCommandRig {
public:
    // The initializers use earlier members (dir, debug, sysset, api, mqtt, target, events,
    // messenger); this works because members are built in declaration order and each of those is
    // declared before the member that uses it.
    PageCommandRig()
        : world(World::instance()), deployment(worldDeployment(world)),
          debug(DebugStoreVariant::Terminal, dir.path(), SystemClock::instance(), quickUploads()),
          api(HttpApiOptions::terminal(), &debug),
          context{sysset,      api,   debug,        deployment, SystemClock::instance(), mqtt, SysconfValues{},
                  dir.path(), "cash", dir.path() / "autoupdate"},
          messenger(target), window(events)
    {
        // Installs this settings object as the global one; the destructor clears it again.
        setSysset(&sysset);
        sysset.initPara(deployment);
        // Cloud calls and log uploads go to the replacement cloud's API.
        sysset.URL = world.cloud->apiUrl();
        sysset.deviceMac = kCashierMac;
        sysset.deviceType = "1";
        sysset.CurrentID = "CS0001";
        sysset.sYinYueBanQuanJiaoFei = "1";
        sysset.sCardDevice = "1";
        sysset.Print = {{"ID", "P-BOUND"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
        sysset.PrintSet = Json::array({{{"ID", "PFS-A"}, {"Mode", "1"}, {"IP", "127.0.0.2"}},
                                       {{"ID", "PFS-B"}, {"Mode", "1"}, {"IP", "127.0.0.3"}}});
        sysset.voice = voice;
        api.setDeviceMac(kCashierMac);
        api.setToken("page-commands-token");
        debug.setDebugMac(kCashierMac);
        debug.setHttpUrl(sysset.URL);

        PrintWorkerSeams seams;
        // Network printers are reached on the simulator's port.
        seams.network.port = world.printerA->port();
        // State reports and card-swipe notices both go through printReports, which forwards them
        // to the messenger.
        seams.stateReport = &printReports;
        seams.shuaKaNotice = &printReports;
        WorkerFactories factories;
        // Makes one factory per worker name; the name is a string literal, so capturing its
        // pointer is enough.
        auto recorder = [this](const char *name) {
            return [this, name](const WorkerLogin &) -> std::unique_ptr<TerminalWorker> {
                return std::make_unique<RecordingWorker>(name, events);
            };
        };
        factories.http = recorder("http");
        factories.roomCode = recorder("roomCode");
        factories.huiJinCard = recorder("card");
        workers = std::make_unique<TTerminalWorkers>(context, seams, factories);
        // Page messages from the workers go through the real messenger to the recording target.
        workers->setPageMessenger(&messenger);
        mqttService = std::make_unique<TMqttService>(context, host);
        // Built last, from the parts constructed above.
        commands = std::make_unique<TPageCommands>(
            PageCommandParts{sysset, api, debug, *workers, *mqttService, window});
    }

    // Tears down in reverse order: the commands refer to the workers and the push service, so they
    // go first; then the MQTT link is deactivated, the debug store is stopped and the global
    // settings are cleared.
    ~PageCommandRig()
    {
        commands.reset();
        mqttService.reset();
        workers.reset();
        mqtt.Activate(false);
        debug.stop();
        setSysset(nullptr);
    }

    // The worker whose printer ids hold the id ("" the bound one).
    std::shared_ptr<TPrintThread> printer(const std::string &id)
    {
        PrintWorkers &p = workers->printWorkers();
        return p.at(p.findPrintThread(id));
    }

    World &world;
    TempDir dir;
    DeploymentSettings deployment;
    TSysset sysset;
    TDebugStore debug;
    HttpApi api;
    TMQTTClient mqtt;
    TerminalContext context;
    RecordingHost host;
    RecordingTarget target;
    PageMessenger messenger;
    PagePrintReports printReports{messenger};
    Events events;
    RecordingWindow window;
    std::shared_ptr<RecordingVoice> voice = std::make_shared<RecordingVoice>();
    std::unique_ptr<TTerminalWorkers> workers;
    std::unique_ptr<TMqttService> mqttService;
    std::unique_ptr<TPageCommands> commands;
};

class PageCommandsTest : public ::testing::Test {
protected:
    // Starts the shared world once for the suite; SetUp checks it before each test and prints its
    // error if it is down.
    static void SetUpTestSuite() { World::instance().start(); }
    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }
    CloudProcess &cloud() { return *World::instance().cloud; }
};

// Lines of a queue that are not in `before`.
Events newLines(const TPrintThread &worker, const Events &before)
{
    Events added;
    // Lines are matched by their text, so the result is what the dispatch added to the queue.
    for (const std::string &line : worker.queue().Lines())
        if (std::find(before.begin(), before.end(), line) == before.end())
            added.push_back(line);
    return added;
}

// The print workers stay stopped, so each dispatched job stays in its worker's queue, where the
// test reads the bill type at the front of its line.
TEST_F(PageCommandsTest, PrintCommandsQueueOnTheWorkerTheirRuleChooses)
{
    PageCommandRig rig;
    (void)rig.workers->startWorkers(); // the print workers stay stopped: their queues keep the jobs
    const auto bound = rig.printer("");
    const auto second = rig.printer("PFS-B");
    ASSERT_TRUE(bound && second && bound != second);
    ASSERT_EQ(rig.printer("PFS-A"), bound);

    enum class To { none, bound, second };
    struct Row {
        const char *name;
        std::string command;
        std::vector<std::string> args;
        To to;
        // The first two characters of the queued line, e.g. "11" for a settlement.
        std::string billType;
        // The internal-loan printer IP for this row; empty means none is configured.
        std::string neiJieIp;
        std::string lineHas; // a part of the queued line
    };
    // Rows chosen by PFS_ID go to the worker with that printer id; an unknown id, a missing
    // argument, non-JSON text, the page's production ticket, a database command or an unknown
    // command queue nothing.
    const std::vector<Row> rows{
        {"struck items by printer id", "huaDanPrint", {R"({"PFS_ID":"PFS-B","GroupID":"G1"})"}, To::second, "01"},
        {"struck items on the bound printer's id", "huaDanPrint", {R"({"PFS_ID":"PFS-A","GroupID":"G2"})"},
         To::bound, "01", "", R"("YiShuaKa":"")"},
        {"struck items for an unknown printer", "huaDanPrint", {R"({"PFS_ID":"PFS-X","GroupID":"G3"})"}, To::none},
        {"struck items not JSON", "huaDanPrint", {"PFS_ID=PFS-B"}, To::none},
        {"card swipe done", "shuaKaPrint", {R"({"PFS_ID":"PFS-B","GroupID":"G5"})"}, To::second, "01", "",
         R"("YiShuaKa":"1")"},
        {"page content", "print", {R"([{"flag":"text","value":"bound"}])"}, To::bound, "00"},
        {"fixed production printer", "print",
         {R"([{"printFlag_fixedChuPinID":"PFS-B","flag":"text","value":"fixed"}])"}, To::second, "00"},
        {"liquor bill without a liquor printer", "print",
         {R"([{"printFlag_cunJiu":"1","flag":"text","value":"wine"}])"}, To::bound, "00"},
        {"production ticket from the page", "printChuPinDan", {R"({"GroupID":"G6"})"}, To::none},
        {"settlement", "printSettle", {R"({"MT_ID":"MT1"})"}, To::bound, "11"},
        {"member recharge", "printVipRecharge", {R"({"VCM_ID":"V1"})"}, To::bound, "12"},
        {"makeup", "printMakeup", {R"({"MRXY_ID":"MR1"})"}, To::bound, "14"},
        {"credit recovery", "printCredit", {R"({"id":"C1"})"}, To::bound, "15"},
        {"refund", "printShouYinTuiDan", {R"({"id":"T1"})"}, To::bound, "16"},
        {"room transfer", "printShouYinZhuanFangDan", {R"({"id":"Z1"})"}, To::bound, "17"},
        {"timing change", "printShouYinGaiJiShiDan", {R"({"id":"J1"})"}, To::bound, "20"},
        {"gift", "printShouYinZengSongDan", {R"({"id":"S1"})"}, To::bound, "23"},
        {"internal loan, no printer of its own", "printNeiJieDan", {R"({"MT_ID":"NJ1"})"}, To::bound, "22"},
        {"internal loan on its own printer", "printNeiJieDan", {R"({"MT_ID":"NJ2"})"}, To::second, "22",
         "127.0.0.3"},
        {"internal loan, its own printer missing", "printNeiJieDan", {R"({"MT_ID":"NJ3"})"}, To::none, "",
         "127.0.0.9"},
        {"settlement without its argument", "printSettle", {}, To::none},
        {"database command", "connectMSSQL", {"DBServer=."}, To::none},
        {"unknown command", "printAll", {R"({"MT_ID":"MT9"})"}, To::none},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Set for every row, so a previous row's internal-loan printer never carries over.
        rig.sysset.sNeiJieDanDuLiDaYinIP = row.neiJieIp;
        // The queues are snapshotted before the dispatch, so only this row's job is compared.
        const Events boundBefore = bound->queue().Lines();
        const Events secondBefore = second->queue().Lines();
        rig.commands->dispatch(row.command, row.args);
        const Events toBound = newLines(*bound, boundBefore);
        const Events toSecond = newLines(*second, secondBefore);

        // For To::none these references go unused; the branch below only checks that both lists
        // are empty.
        const Events &chosen = row.to == To::bound ? toBound : toSecond;
        const Events &other = row.to == To::bound ? toSecond : toBound;
        if (row.to == To::none) {
            EXPECT_TRUE(toBound.empty() && toSecond.empty());
            continue;
        }
        EXPECT_TRUE(other.empty());
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen[0].substr(0, 2), row.billType) << chosen[0];
        EXPECT_EQ(chosen[0].back(), '0') << "queued as new";
        if (!row.lineHas.empty()) {
            EXPECT_NE(chosen[0].find(row.lineHas), std::string::npos) << chosen[0];
        }
    }
    EXPECT_TRUE(rig.events.empty()) << "print commands touch nothing else";
}

TEST_F(PageCommandsTest, OtherCommandsReachTheirWorkerOrTheWindow)
{
    struct Row {
        const char *name;
        std::string command;
        std::vector<std::string> args;
        Events events;
        // The terminal type for the row; "2" is used in the production-terminal cases.
        std::string deviceType = "1";
        // The zoom level the window reports: 1.4 unless the row says otherwise.
        double zoom = 1.4;
    };
    // Server and room code requests pass the id as its JSON text, so a string keeps its quotes, an
    // object stays JSON and null stays null; without an id, or without JSON, nothing reaches the
    // worker.
    const std::vector<Row> rows{
        {"server request, string id keeps its quotes", "httpInRequire", {R"({"apiType":"01","id":"R1"})"},
         {R"(http 01 "R1")"}},
        {"server request, object id", "httpInRequire", {R"({"apiType":"03","id":{"R_ID":"7","R_IP":"a"}})"},
         {R"(http 03 {"R_ID":"7","R_IP":"a"})"}},
        {"server request without an id", "httpInRequire", {R"({"apiType":"01"})"}, {}},
        {"server request not JSON", "httpInRequire", {"apiType=01"}, {}},
        {"room code request, numeric id", "roomCodeInRequire", {R"({"apiType":"00","id":5})"}, {"roomCode 00 5"}},
        {"room code request, null id", "roomCodeInRequire", {R"({"apiType":"02","id":null})"},
         {"roomCode 02 null"}},
        // The card library takes the PC's code page (GBK here): 会员卡 in GBK.
        {"card text", "writeCard", {"会员卡123"}, {"card \xBB\xE1\xD4\xB1\xBF\xA8" "123"}},
        {"card text without an argument", "writeCard", {}, {}},
        {"no card worker on a production terminal", "writeCard", {"x"}, {}, "2"},
        {"cashier reports its width", "setScreenWidth", {}, {"screen width reported", "zoom 1.4"}},
        {"cashier at level 1.0 is never zoomed", "setScreenWidth", {}, {"screen width reported"}, "1", 1.0},
        {"production terminal reports its width", "setScreenWidth", {}, {"screen width reported"}, "2"},
        {"cashier disables its zoom", "disableZoom", {}, {"zoom 1"}},
        {"cashier restores its zoom", "recoveryZoom", {"x"}, {"zoom 1.4"}},
        {"production terminal keeps its zoom", "disableZoom", {}, {}, "2"},
        {"exit", "exitApp", {}, {"exitApp"}},
        {"power off", "shutdown", {}, {"shutDown"}},
        {"minimise", "minApp", {}, {"minApp"}},
        {"tool window", "toolWindow", {}, {"toolWindow"}},
        // Cancelled dialogs: no file, no callback.
        {"spreadsheet import", "readXLS", {R"({"key":"k"})"}, {"chooseOpenFile xls文件 (*.xls *.xlsx)"}},
        {"spreadsheet export, the page's folder left out", "writeXLS",
         {R"({"fileName":"../报表","headers":[],"data":[]})"}, {"chooseSaveFile 报表.xlsx xlsx文件 (*.xlsx)"}},
        {"spreadsheet import not JSON", "readXLS", {"key=k"}, {}},
    };
    // Each row gets a fresh rig, so no events or workers carry over between rows.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PageCommandRig rig;
        // Set before startWorkers, so the worker set matches the row's terminal type, e.g. no card
        // worker for "2".
        rig.sysset.deviceType = row.deviceType;
        (void)rig.workers->startWorkers();
        rig.window.zoom = row.zoom;
        rig.commands->dispatch(row.command, row.args);
        EXPECT_EQ(rig.events, row.events);
    }

    // "playSound" goes to the speech worker's queue and is spoken.
    PageCommandRig rig;
    (void)rig.workers->startWorkers();
    // Asynchronous: the worker speaks on its own thread, so the test polls the voice for up to 5
    // s.
    rig.commands->dispatch("playSound", {"请到前台取餐"});
    EXPECT_TRUE(waitUntil(
        [&] {
            const Events spoken = rig.voice->spoken();
            return std::find(spoken.begin(), spoken.end(), "请到前台取餐") != spoken.end();
        },
        5s));
    // Speech is not recorded in events, so the empty list shows that nothing else was touched.
    EXPECT_TRUE(rig.events.empty());
}

TEST_F(PageCommandsTest, DatabaseCommandsAnswerThePageThroughTheWindow)
{
    // The SQLite ODBC driver stands in for SQL Server's: the page's DBName
    // is the database file.
    PageCommandRig rig;
    // A second command set with SQLite defaults; the rig's own commands are not used here.
    TPageCommands commands(PageCommandParts{rig.sysset, rig.api, rig.debug, *rig.workers, *rig.mqttService,
                                            rig.window,
                                            SqlServerDefaults{".", "", "sa", "pw", "SQLite3"}});
    const std::string db = (rig.dir / "back-office.db").string();
    commands.dispatch("connectMSSQL", {Json{{"DBServer", "."}, {"DBName", db}, {"UserID", "sa"},
                                            {"Password", "pw"}}.dump()});
    // Set after the connect is dispatched but before any query, so the setup answers come without
    // a pause.
    commands.mssql().setFinalWait(0ms);
    for (const char *sql : {"CREATE TABLE rooms(id INTEGER, name TEXT)", "INSERT INTO rooms VALUES(1, 'V01')"})
        commands.dispatch("queryMSSQL", {Json{{"key", "setup"}, {"sql", sql}}.dump()});
    // A query with no argument gives no answer, as the expected events show.
    commands.dispatch("queryMSSQL", {});
    // The commands run on their own thread; idle means every dispatched command has been answered.
    ASSERT_TRUE(waitUntil([&] { return commands.mssql().idle(); }, 30s));
    EXPECT_EQ(rig.events, (Events{R"(callPage connectMSSQL object {"err":"0","msg":""})",
                                  R"(callPage onQueryMSSQLResult object {"key":"setup","err":"0","data":[]})",
                                  R"(callPage onQueryMSSQLResult object {"key":"setup","err":"0","data":[]})"}));

    // The product's pause before the last part is two seconds, and only
    // the commands' own thread waits it out: the window's loop turns.
    rig.events.clear();
    commands.mssql().setFinalWait(2000ms);
    int turns = 0;
    // The timer ticks every 50 ms only while the main loop runs, so a 2 s wait allows about 40
    // ticks, and more than 5 show that the loop was not blocked.
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    turn.start(50);
    const auto started = std::chrono::steady_clock::now();
    commands.dispatch("queryMSSQL", {R"({"key":"r","sql":"SELECT id, name FROM rooms"})"});
    // dispatch returns before the answer, which comes only after the pause.
    EXPECT_TRUE(rig.events.empty());
    ASSERT_TRUE(waitUntil([&] { return commands.mssql().idle(); }, 30s));
    EXPECT_GT(turns, 5) << "the window's loop stood still during the pause";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_EQ(rig.events,
              Events{R"(callPage onQueryMSSQLResult object {"key":"r","err":"0","data":[{"id":1,"name":"V01"}]})"});
}

TEST_F(PageCommandsTest, LoginUserGoesToSettingsAndBothCloudPaths)
{
    PageCommandRig rig;
    // These are the records the cloud already holds; the lookups below consider only later ones.
    const auto since = cloud().adminGet("/received").json["data"];
    // With no records yet, 0 lets every record count.
    const std::int64_t after = since.empty() ? 0 : since.back().value("id", std::int64_t(0));

    rig.commands->dispatch("setLoginUserName", {"前台小王"});
    rig.commands->dispatch("setLoginUserID", {"U-42"});
    EXPECT_EQ(rig.sysset.loginUserName, "前台小王");

    // A cloud call and an uploaded record, both after the command.
    (void)rig.api.PostWebPage(rig.sysset.URL + "/comm/sysDate", {"{}"});
    rig.debug.StartDebug();
    rig.debug.StartUpLogDebug();
    const std::string marker = "page command test " + freshMac();
    // The record carries a fresh marker, so the lookup finds this rig's upload and not another
    // test's.
    rig.debug.PushAlwaysRequest("2" + Json{{"Exception", marker}}.dump());

    // The login-user-id of this rig's request to the path (the one whose
    // recorded headers and body hold `mine`).
    auto headerOf = [&](const std::string &path, const std::string &mine) -> std::optional<std::string> {
        const auto reply = cloud().adminGet("/received?path=" + path + "&after=" + std::to_string(after));
        for (const Json &r : reply.json.value("data", Json::array()))
            if ((r["headers"].dump() + r["body"].dump()).find(mine) != std::string::npos)
                return r["headers"].value("login-user-id", "<none>");
        return std::nullopt;
    };
    // The API request is found by the cashier MAC in its headers or body.
    EXPECT_EQ(headerOf("/comm/sysDate", kCashierMac), "U-42");
    std::optional<std::string> uploaded;
    // Uploads run on the debug store's interval, so the test polls for the record.
    ASSERT_TRUE(waitUntil([&] { return (uploaded = headerOf("/comm/log", marker)).has_value(); }, 10s))
        << "the record was not uploaded";
    EXPECT_EQ(uploaded, "U-42");
}

TEST_F(PageCommandsTest, SkinMqttSubscribesThePageTopicAndAgainWithoutOne)
{
    PageCommandRig rig;
    std::vector<std::pair<std::string, std::string>> received;
    rig.mqttService->setMessageHandler(
        [&](const std::string &topic, const std::string &payload) { received.emplace_back(topic, payload); });
    // After binding with an empty argument, the link must come online within 10 s.
    rig.mqttService->bindMqttService({});
    ASSERT_TRUE(waitUntil([&] { return rig.mqtt.Online(); }, 10s)) << "no link to the broker";

    // A fresh topic for each run, so no earlier message can match.
    const std::string topic = "/login/" + freshMac();
    // Publishes through the cloud's admin endpoint and reports whether this exact topic and
    // payload pair arrived within 3 s.
    auto publishAndWait = [&](const std::string &payload) {
        const auto r = cloud().admin("/publish", {{"topic", topic}, {"payload", payload}});
        EXPECT_EQ(r.status, 200) << r.body;
        return waitUntil([&] {
            return std::find(received.begin(), received.end(), std::pair{topic, payload}) != received.end();
        }, 3s);
    };

    rig.commands->dispatch("skinMqtt", {topic});
    // The page's topic is stored; the later call without a topic reuses it.
    EXPECT_EQ(rig.mqttService->loginTopic, topic);
    EXPECT_TRUE(publishAndWait("first")) << "the page's topic was not subscribed";

    // The link forgets it (as a broker does for a new session) ...
    ASSERT_TRUE(rig.mqtt.Unsubscribe(topic));
    // False here means three seconds passed with no delivery.
    EXPECT_FALSE(publishAndWait("while unsubscribed"));

    // ... and the page asks again without naming it.
    rig.commands->dispatch("skinMqtt", {});
    EXPECT_EQ(rig.mqttService->loginTopic, topic);
    EXPECT_TRUE(publishAndWait("again")) << "the stored topic was not subscribed again";
}

TEST_F(PageCommandsTest, LiquorBillWithoutALiquorPrinterPrintsOnTheBoundPrinterAndReportsItsState)
{
    PageCommandRig rig;
    (void)rig.workers->startWorkers();
    // Unlike in the queueing test, the print workers run, so the job reaches the printer
    // simulator.
    rig.workers->printWorkers().startWorkers();
    const std::string marker = "CunJiu-" + freshMac();
    const Json content = Json::array(
        {{{"printFlag_cunJiu", "1"}, {"flag", "textNewLine"}, {"value", marker}}});
    rig.commands->dispatch("print", {content.dump()});

    // The bound printer (127.0.0.2) prints the page's lines as they are.
    std::optional<PrinterSimProcess::Job> job;
    // Polls the bound printer for up to 10 s and skips jobs without the marker; processEvents lets
    // the messenger deliver on this main thread in the meantime.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && !job;) {
        auto next = rig.world.printerA->waitJob(500ms);
        if (next && next->transcript().find(marker) != std::string::npos)
            job = next;
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(job) << "nothing printed on the bound printer";

    // Its state report reached the main window's handler on the main thread.
    EXPECT_TRUE(waitUntil([&] { return !rig.target.events.empty(); }, 5s));
    // Exactly one state report, carrying the state the worker reported.
    EXPECT_EQ(rig.target.events, Events{"printer 3"});
    EXPECT_TRUE(rig.target.allOnMainThread);
}

// Watches a step the main thread must finish; a deadlock ends the test
// program instead of hanging it.
class DeadlockGuard {
public:
    // The watcher thread waits up to the limit for the destructor; if it times out, it prints what
    // deadlocked and _Exit ends the process at once, without unwinding.
    explicit DeadlockGuard(const char *what, std::chrono::seconds limit)
        : m_thread([this, what, limit] {
              std::unique_lock lock(m_lock);
              if (!m_cond.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "deadlock: %s\n", what);
                  std::_Exit(3);
              }
          })
    {
    }
    // The flag is set under the lock before the notify, so the watcher cannot miss it between its
    // check and its wait.
    ~DeadlockGuard()
    {
        {
            std::lock_guard lock(m_lock);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_done = false;
    // Declared last, so the mutex, the condition and the flag exist before the thread starts using
    // them.
    std::thread m_thread;
};

TEST_F(PageCommandsTest, AWorkerWaitingOnTheMainThreadIsReleasedWhenTheWorkersStop)
{
    PageCommandRig rig;
    (void)rig.workers->startWorkers();
    rig.workers->printWorkers().startWorkers();
    const std::string marker = "Stop-" + freshMac();
    rig.commands->dispatch("print", {Json::array({{{"flag", "textNewLine"}, {"value", marker}}}).dump()});

    // The main thread runs no events: the worker prints and then waits in
    // its state report for the main thread.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The main thread only sleeps and runs no events, so the worker's state report stays blocked
    // in the messenger.
    while (rig.messenger.waitingSenders() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.messenger.waitingSenders(), 1u) << "the worker never reported";

    {
        DeadlockGuard guard("stopWorkers with a worker waiting in a page message", 20s);
        // stopWorkers must close the messenger to release the blocked worker; if it does not, the
        // guard ends the program after 20 s.
        rig.workers->stopWorkers();
    }
    // The messenger is closed and no sender is left waiting.
    EXPECT_FALSE(rig.messenger.isOpen());
    EXPECT_EQ(rig.messenger.waitingSenders(), 0u);
    // The released report is dropped, not delivered late.
    spin(200ms);
    EXPECT_TRUE(rig.target.events.empty());

    // The next start opens it again.
    (void)rig.workers->startWorkers();
    EXPECT_TRUE(rig.messenger.isOpen());
}

TEST(PageMessengerTest, DeliversInOrderOnTheMainThreadAndDropsWhileClosed)
{
    RecordingTarget target;
    PageMessenger messenger(target);
    // Polls a future without blocking.
    auto ready = [](const auto &future) { return future.wait_for(0s) == std::future_status::ready; };

    // A worker's messages: each handled on the main thread before its send
    // returns, so they arrive in order.
    auto worker = std::async(std::launch::async, [&] {
        std::vector<bool> sent{messenger.printerState(2), messenger.callPhone(R"({"phone":"8001","index":"1"})"),
                               messenger.scanCard("0012345678")};
        // The return value of addWaitPrint is not collected; the event list still shows that it
        // arrived last.
        messenger.addWaitPrint(R"({"id":"G1","detail":{}})");
        return sent;
    });
    ASSERT_TRUE(waitUntil([&] { return ready(worker); }, 10s));
    EXPECT_EQ(worker.get(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(target.events, (Events{"printer 2", R"(callPhone {"phone":"8001","index":"1"})", "scan 0012345678",
                                     R"(addWaitPrint {"id":"G1","detail":{}})"}));
    EXPECT_TRUE(target.allOnMainThread);

    // On the main thread itself the handler runs in place.
    EXPECT_TRUE(messenger.monitorLine("在线"));
    EXPECT_EQ(target.events.back(), "monitor 在线");

    // A sender waiting when the messenger closes is released; its message
    // is dropped, and so is every later one, from any thread.
    target.events.clear();
    // Sent from another thread while the main thread runs no events, so this send stays blocked.
    auto waiting = std::async(std::launch::async, [&] { return messenger.callEnd("{}"); });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (messenger.waitingSenders() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(messenger.waitingSenders(), 1u);
    // Closing releases the waiting sender.
    messenger.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the sender was not released";
    // A released send reports false.
    EXPECT_FALSE(waiting.get());
    // After close, a send from another thread returns false without blocking.
    auto late = std::async(std::launch::async, [&] { return messenger.orderVerifyResult("{}"); });
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(late.get());
    // The same holds for a send made on the main thread.
    EXPECT_FALSE(messenger.queryRoomCodeResult("{}"));
    // Turns the loop so that any message still queued would show up.
    spin(100ms);
    EXPECT_TRUE(target.events.empty());

    // Once reopened, the messenger delivers again.
    messenger.open();
    auto again = std::async(std::launch::async, [&] { return messenger.queryRoomCodeResult(R"({"code":"1"})"); });
    ASSERT_TRUE(waitUntil([&] { return ready(again); }, 10s));
    EXPECT_TRUE(again.get());
    EXPECT_EQ(target.events, Events{R"(roomCode {"code":"1"})"});
}

} // namespace
