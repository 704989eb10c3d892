// The push channel end to end: the replacement cloud publishes on a real
// broker, a logged-in terminal's push client receives, the dispatcher acts
// with the real print workers on the printer simulators. What would reach
// the window (page callbacks, speech, monitor lines, token renewal, ping)
// is recorded through the dispatcher's functions; the later parts' workers
// are recorders.

#include "LoginRig.h"

#include "foundation/JsonValue.h"
#include "terminal/TPushDispatch.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

const std::string kVenue = "CS0001";

bool subscribedAcked(const TMQTTClient &client, const std::string &topic)
{
    for (const TMQTTSubscription &s : client.Subscriptions())
        if (s.Topic == topic && (s.Value & 0xFF00) == 0xFF00)
            return true;
    return false;
}

// What a later part's worker was handed.
struct WorkerLog {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<std::string> dianGe;
    int refreshes = 0;
};

class RecordingWorker final : public TerminalWorker {
public:
    explicit RecordingWorker(std::shared_ptr<WorkerLog> log) : m_log(std::move(log)) {}
    void stop() override {}
    void inRequire(const std::string &kind, const std::string &text) override
    {
        std::lock_guard l(m_log->lock);
        m_log->requests.emplace_back(kind, text);
    }
    void inDianGe(const std::string &text) override
    {
        std::lock_guard l(m_log->lock);
        m_log->dianGe.push_back(text);
    }
    void refreshRoomList() override
    {
        std::lock_guard l(m_log->lock);
        ++m_log->refreshes;
    }

private:
    std::shared_ptr<WorkerLog> m_log;
};

struct PageCall {
    std::string name;
    std::string payload;
    bool payloadIsString = false;
};

// A terminal of the demo venue with the dispatcher installed as the window
// installs it, its window side recorded. The song-order and server request
// workers are recorders.
class PushTerminal {
public:
    explicit PushTerminal(const std::string &mac) : rig(mac)
    {
        WorkerFactories factories;
        factories.dianGe = [log = songWorker](const WorkerLogin &) { return std::make_unique<RecordingWorker>(log); };
        factories.http = [log = serverWorker](const WorkerLogin &) { return std::make_unique<RecordingWorker>(log); };
        rig.workers->setFactories(factories);
        TPushDispatch::install(
            *rig.mqttService,
            PushDispatchContext{
                rig.sysset, rig.api, rig.workers->printWorkers(), *rig.mqttService,
                [this](const std::string &name, const std::string &payload, bool isString) {
                    pageCalls.push_back({name, payload, isString});
                },
                [this] { return browserExists; },
                [this](WorkerKind kind) { return rig.workers->worker(kind); },
                [this](const std::string &text) { spoken.push_back(text); },
                [this](const std::string &line) { monitorLines.push_back(line); },
                true,
                [this] {
                    ++tokenRenewals;
                    rig.login->setWebToken();
                },
                [this] { ++pings; },
                [this] {
                    ++catchUpPolls;
                    rig.workers->pollNow();
                }});
    }

    // Log in, then wait for every topic of the login to be subscribed and
    // for the first poll's prints (earlier tests' leftovers) to end.
    ::testing::AssertionResult login()
    {
        rig.login->deviceLogin();
        if (rig.host.pages.size() != 1)
            return ::testing::AssertionFailure() << "the login did not reach its page";
        const TMqttService &s = *rig.mqttService;
        std::vector<std::string> topics;
        for (const std::string *t : {&s.printTopic, &s.summaryTopic, &s.transferTopic, &s.settleTopic,
                                     &s.dianGeTopic, &s.roomTopic, &s.msgTopic})
            if (!t->empty())
                topics.push_back(*t);
        const bool subscribed = waitUntil(
            [&] {
                for (const std::string &t : topics)
                    if (!subscribedAcked(rig.mqtt, t))
                        return false;
                return true;
            },
            15s);
        if (!subscribed)
            return ::testing::AssertionFailure() << "the login's topics were not all subscribed";
        waitUntil([&] { return rig.workers->pollsDone() >= 1; }, 20s);
        return ::testing::AssertionSuccess();
    }

    std::vector<std::string> pageCallsNamed(const std::string &name) const
    {
        std::vector<std::string> out;
        for (const PageCall &c : pageCalls)
            if (c.name == name)
                out.push_back(c.payload);
        return out;
    }

    LoginRig rig;
    std::shared_ptr<WorkerLog> songWorker = std::make_shared<WorkerLog>();
    std::shared_ptr<WorkerLog> serverWorker = std::make_shared<WorkerLog>();
    std::vector<PageCall> pageCalls;
    std::vector<std::string> spoken;
    std::vector<std::string> monitorLines;
    bool browserExists = true;
    int tokenRenewals = 0;
    int pings = 0;
    int catchUpPolls = 0;
};

enum class Printer { none, A, B };

class PushDispatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }

    CloudProcess &cloud() { return *World::instance().cloud; }
    PrinterSimProcess &printer(Printer p)
    {
        return p == Printer::A ? *World::instance().printerA : *World::instance().printerB;
    }

    // What the cloud received of one kind after a request id.
    Json received(const std::string &kind, std::int64_t after = 0)
    {
        const auto r = cloud().adminGet("/received?kind=" + kind + "&after=" + std::to_string(after));
        return r.json.value("data", Json::array());
    }
    std::int64_t lastReceivedId()
    {
        const Json all = received("");
        return all.empty() ? 0 : all.back().value("id", std::int64_t(0));
    }
    // Records of a kind whose body names the quoted id text.
    int receivedNaming(const std::string &kind, std::int64_t after, const std::string &id)
    {
        int n = 0;
        for (const Json &r : received(kind, after))
            if (r["body"].dump().find("\"" + id + "\"") != std::string::npos)
                ++n;
        return n;
    }

    // A job in the cloud; returns its job id object (null on failure).
    Json order(const Json &request)
    {
        const auto r = cloud().admin("/order", request);
        if (r.status != 200 || r.json.value("err", "") != "0")
            return nullptr;
        return r.json["data"]["jobId"];
    }
    bool publish(const std::string &topic, const std::string &payload)
    {
        const auto r = cloud().admin("/publish", {{"topic", topic}, {"payload", payload}});
        return r.status == 200 && r.json.value("err", "") == "0";
    }

    // The jobs a printer has finished (their pictures written), counted in
    // its folder: the simulator writes the picture last.
    int jobsOn(Printer p)
    {
        int n = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(printer(p).folder(), ec))
            if (e.path().extension() == ".png")
                ++n;
        return n;
    }
    // Waits, the window's loop running (the pushes are dispatched there),
    // for the printer to finish one more job than it had; true when it did.
    bool printedOn(Printer p, std::chrono::milliseconds timeout)
    {
        const int before = m_seen[int(p)];
        const bool printed = waitUntil([&] { return jobsOn(p) > before; }, timeout);
        m_seen[int(p)] = jobsOn(p);
        return printed;
    }
    // Let what is printing end, then forget it.
    void drainPrinters()
    {
        for (Printer p : {Printer::A, Printer::B})
            while (printedOn(p, 700ms))
                ;
    }

private:
    int m_seen[3] = {0, 0, 0};
};

// Pushed bills on the master cashier: its bound printer is the demo venue's
// front desk (A); the kitchen and the bar share printer B. The online-
// payment printer address is empty in the demo venue.
TEST_F(PushDispatchTest, PushedBillsPrintOnThePrinterTheirTopicAndIdsChoose)
{
    PushTerminal t(kCashierMac);
    ASSERT_TRUE(t.login());
    drainPrinters();

    struct Case {
        const char *name;
        Json request;            // the cloud job
        std::string settleBill;  // non-empty: not pushed by the cloud, published on the settle topic with this "Bill"
        const char *idKey;       // the job id member the records name
        bool receipt;            // "/print/mqtt/confirm" expected
        Printer printer;
        bool confirmed;          // the worker's print confirmation expected
    };
    const std::vector<Case> cases = {
        {"order for the kitchen", {{"billType", "01"}, {"PFS_ID", "PFS002"}}, "", "GroupID", true, Printer::B, true},
        {"order for the bar, same printer", {{"billType", "01"}, {"PFS_ID", "PFS003"}}, "", "GroupID", true,
         Printer::B, true},
        {"order for the front desk", {{"billType", "01"}, {"PFS_ID", "PFS001"}}, "", "GroupID", true, Printer::A, true},
        {"reprint: no receipt", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"Reprint", "1"}}, "", "GroupID", false,
         Printer::B, false},
        {"unknown printer: neither receipt nor print", {{"billType", "01"}, {"PFS_ID", "PFS999"}}, "", "GroupID",
         false, Printer::none, false},
        {"summary: printed, no receipt", {{"billType", "02"}, {"PFS_ID", "PFS002"}}, "", "GroupID", false, Printer::B,
         true},
        {"transfer: printed, no receipt", {{"billType", "03"}, {"PFS_ID", "PFS001"}}, "", "TRL_ID", false, Printer::A,
         true},
        {"settlement Bill 1 without online-payment printer: own printer", {{"billType", "11"}, {"push", false}}, "1",
         "MT_ID", false, Printer::A, true},
        {"settlement Bill 3: ticket printer", {{"billType", "13"}, {"push", false}}, "3", "M_ID", false, Printer::A,
         true},
        {"settlement Bill outside the table: nothing", {{"billType", "11"}, {"push", false}}, "7", "MT_ID", false,
         Printer::none, false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t mark = lastReceivedId();
        Json id = order(c.request);
        ASSERT_TRUE(id.is_object());
        const std::string key = GetJsonValue(id, c.idKey);
        if (!c.settleBill.empty()) {
            id["Bill"] = c.settleBill;
            ASSERT_TRUE(publish("/settle/" + kVenue, id.dump()));
        }

        if (c.printer != Printer::none) {
            ASSERT_TRUE(printedOn(c.printer, 20s)) << "printed on its printer";
            if (c.confirmed) {
                EXPECT_TRUE(waitUntil([&] { return receivedNaming("confirm", mark, key) >= 1; }, 10s))
                    << "the print is confirmed";
            }
        } else {
            // A kitchen order behind it: once it has printed, the one before
            // was dispatched long ago.
            const Json sentinel = order({{"billType", "01"}, {"PFS_ID", "PFS002"}});
            ASSERT_TRUE(sentinel.is_object());
            ASSERT_TRUE(printedOn(Printer::B, 20s));
            EXPECT_FALSE(printedOn(Printer::A, 500ms)) << "nothing printed for it";
            EXPECT_FALSE(printedOn(Printer::B, 300ms)) << "nothing printed for it";
            EXPECT_EQ(receivedNaming("fetch", mark, key), 0) << "its bill never fetched";
        }
        EXPECT_EQ(receivedNaming("pushReceipt", mark, key), c.receipt ? 1 : 0);
        if (c.receipt) {
            // The receipt carries the pushed text itself.
            const Json receipts = received("pushReceipt", mark);
            ASSERT_FALSE(receipts.empty());
            EXPECT_EQ(GetJsonValue(receipts[0]["body"], "PFS_ID"), GetJsonValue(id, "PFS_ID"));
        }
        drainPrinters();
    }
}

// Meal tickets (flag "6") act only on the production terminal they were
// scanned at; a ticket id holding quotes still makes a valid job id.
TEST_F(PushDispatchTest, MealTicketActsOnlyOnItsOwnProductionTerminal)
{
    struct Case {
        const char *name;
        const char *terminalMac;
        const char *messageMac;
        bool acts;
    };
    const std::vector<Case> cases = {
        {"production terminal, its own MAC", kProductionMac, kProductionMac, true},
        {"production terminal, another MAC", kProductionMac, kCashierMac, false},
        {"cashier, its own MAC", kCashierMac, kCashierMac, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PushTerminal t(c.terminalMac);
        ASSERT_TRUE(t.login());
        drainPrinters();
        const std::int64_t mark = lastReceivedId();

        const Json id = order({{"billType", "04"}, {"Mac", c.messageMac}, {"Note", "取餐提醒"}});
        ASSERT_TRUE(id.is_object());
        const std::string ticket = GetJsonValue(id, "YGJC_ID");
        // A flag outside the table behind it: it reaches the page on both
        // terminal types, so once it is there the ticket was dispatched.
        ASSERT_TRUE(publish("/msg/" + kVenue, R"({"Flag":"99"})"));
        ASSERT_TRUE(waitUntil([&] { return !t.pageCallsNamed("mqtt").empty(); }, 10s));

        if (c.acts) {
            EXPECT_EQ(t.spoken, std::vector<std::string>{"取餐提醒"});
            EXPECT_TRUE(printedOn(Printer::B, 20s)) << "printed on the terminal's own printer";
            EXPECT_TRUE(waitUntil([&] { return receivedNaming("confirm", mark, ticket) >= 1; }, 10s));
        } else {
            EXPECT_TRUE(t.spoken.empty());
            spin(500ms);
            EXPECT_EQ(receivedNaming("fetch", mark, ticket), 0) << "no job for it";
        }
        drainPrinters();
    }

    // The ids are copied into the job as JSON strings: quotes and a
    // backslash arrive at the cloud as they were sent.
    PushTerminal t(kProductionMac);
    ASSERT_TRUE(t.login());
    const std::int64_t mark = lastReceivedId();
    Json message = {{"Mac", kProductionMac}, {"Flag", "6"}, {"Note", ""},
                    {"YGJC_ID", "YG\"1\\"}, {"M_ID", "M\"2"}};
    ASSERT_TRUE(publish("/msg/" + kVenue, message.dump()));
    Json fetched;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &r : received("fetch", mark))
                if (r["path"].get<std::string>().find("/ticket/meal/print/item") != std::string::npos)
                    fetched = r["body"];
            return fetched.is_object();
        },
        20s))
        << "the worker took the job and asked the cloud for the ticket";
    EXPECT_EQ(GetJsonValue(fetched, "YGJC_ID"), "YG\"1\\");
    drainPrinters();
}

// A message flag the terminal has no rule for goes to the page on the
// cashier, hall-ordering and production terminals, as {"topic","msg"}.
TEST_F(PushDispatchTest, UnknownFlagReachesThePageOnlyOnPageTerminals)
{
    struct Case {
        const char *name;
        const char *mac;
        bool toPage;
    };
    const std::vector<Case> cases = {
        {"cashier", kCashierMac, true},
        {"hall ordering", kHallMac, true},
        {"production", kProductionMac, true},
        {"makeup", kMakeupMac, false},
    };
    const std::string topic = "/msg/" + kVenue;
    const std::string payload = R"({"Flag":"99","Note":"say \"hi\"\\ now"})";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PushTerminal t(c.mac);
        ASSERT_TRUE(t.login());
        ASSERT_TRUE(publish(topic, payload));
        if (c.toPage) {
            ASSERT_TRUE(waitUntil([&] { return !t.pageCallsNamed("mqtt").empty(); }, 10s));
            ASSERT_EQ(t.pageCalls.size(), 1u);
            EXPECT_FALSE(t.pageCalls[0].payloadIsString) << "the object form";
            const Json object = parseJson(t.pageCalls[0].payload);
            ASSERT_TRUE(object.is_object()) << t.pageCalls[0].payload;
            EXPECT_EQ(object.dump(), Json({{"topic", topic}, {"msg", payload}}).dump()) << "topic first, then msg";
        } else {
            // The makeup terminal's own flag behind it shows the unknown one
            // was dispatched, and dropped.
            const Json id = order({{"billType", "14"}, {"Mac", c.mac}});
            ASSERT_TRUE(id.is_object());
            ASSERT_TRUE(waitUntil([&] { return !t.pageCallsNamed("makeuppay").empty(); }, 10s));
            EXPECT_TRUE(t.pageCallsNamed("mqtt").empty());
            ASSERT_EQ(t.pageCalls.size(), 1u);
            EXPECT_TRUE(t.pageCalls[0].payloadIsString) << "makeuppay is the string form";
            EXPECT_EQ(t.pageCalls[0].payload, R"({"p1":")" + GetJsonValue(id, "MRXY_ID") + R"("})");
            drainPrinters();
        }
    }
}

// The first connection of a run is no reconnection; the online event after
// the broker came back renews the token, polls the unprinted lists at once
// (pushes published meanwhile never come), pings and refreshes the room
// list.
TEST_F(PushDispatchTest, OnlyTheOnlineEventAfterAnOutageRenewsTheToken)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.lastError();
    PushTerminal t(kCashierMac);
    t.rig.deployment.mqttPort = broker.port();
    TMQTTTimings timings = t.rig.mqtt.Timings();
    timings.ReconnectDelay = 200ms;
    t.rig.mqtt.SetTimings(timings);
    ASSERT_TRUE(t.login());
    ASSERT_TRUE(t.rig.mqtt.Online());
    const std::string loginToken = t.rig.api.token();
    spin(300ms);
    EXPECT_EQ(t.tokenRenewals, 0);
    EXPECT_EQ(t.pings, 0);
    EXPECT_EQ(t.catchUpPolls, 0);
    EXPECT_EQ(t.songWorker->refreshes, 0);
    EXPECT_EQ(t.rig.api.token(), loginToken);

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return !t.rig.mqtt.Online(); }, 10s));
    EXPECT_TRUE(t.rig.mqttService->mqttOffline());
    EXPECT_EQ(t.tokenRenewals, 0) << "nothing while the link is down";

    const std::int64_t beforeReturn = lastReceivedId();
    ASSERT_TRUE(broker.start()) << broker.lastError();
    ASSERT_TRUE(waitUntil([&] { return t.rig.mqtt.Online() && t.tokenRenewals > 0; }, 15s));
    EXPECT_FALSE(t.rig.mqttService->mqttOffline());
    EXPECT_EQ(t.tokenRenewals, 1);
    EXPECT_EQ(t.catchUpPolls, 1);
    // Well before the minute's tick, the lists were asked for with the
    // renewed token.
    ASSERT_TRUE(waitUntil([&] { return !received("list", beforeReturn).empty(); }, 10s))
        << "no unprinted list was polled after the link came back";
    const Json firstList = received("list", beforeReturn).front();
    EXPECT_EQ(firstList["headers"].value("Authorization", ""), "Bearer " + t.rig.api.token());
    EXPECT_EQ(t.pings, 1);
    EXPECT_EQ(t.songWorker->refreshes, 1);
    EXPECT_NE(t.rig.api.token(), loginToken) << "the renewed token is in use";
    t.rig.mqtt.Activate(false);
}

// The cashier is the demo venue's master device: the message flags for the
// master reach the server request worker and the bound printer; song
// control reaches the song-order worker; room and login topics the page.
TEST_F(PushDispatchTest, MasterMessagesReachTheirWorkersAndThePage)
{
    PushTerminal t(kCashierMac);
    ASSERT_TRUE(t.login());
    drainPrinters();
    const std::string msgTopic = "/msg/" + kVenue;
    // The page's own topic ("skinMqtt"), subscribed at once.
    t.rig.mqttService->loginTopic = "/login/" + kVenue + "/page";
    t.rig.mqttService->subscribeTopic(t.rig.mqttService->loginTopic);
    ASSERT_TRUE(waitUntil([&] { return subscribedAcked(t.rig.mqtt, t.rig.mqttService->loginTopic); }, 10s));

    // Fetches of one cloud path after a request id, their bodies in order.
    auto fetches = [&](std::int64_t after, const std::string &path) {
        std::vector<Json> out;
        for (const Json &r : received("fetch", after))
            if (r["path"].get<std::string>().find(path) != std::string::npos)
                out.push_back(r["body"]);
        return out;
    };
    auto requests = [&] {
        std::lock_guard l(t.serverWorker->lock);
        return t.serverWorker->requests;
    };

    // Subtitle: the server request worker gets the text as it came, and the
    // on-screen log shows it.
    {
        SCOPED_TRACE("flag 13");
        const std::string payload = R"({"Flag":"13","Note":"生日快乐","R_ID":"R1"})";
        ASSERT_TRUE(publish(msgTopic, payload));
        ASSERT_TRUE(waitUntil([&] { return !requests().empty(); }, 10s));
        EXPECT_EQ(requests(), (std::vector<std::pair<std::string, std::string>>{{"02", payload}}));
        EXPECT_EQ(t.monitorLines, std::vector<std::string>{"字幕：" + payload});
    }
    // Room screens: one request per room, room members first, then the
    // screen's; a quote in a value still gives valid JSON.
    {
        SCOPED_TRACE("flag 16");
        t.serverWorker->requests.clear();
        const Json payload = {{"Flag", "16"},
                              {"Room_List", Json::array({{{"R_ID", "R1"}, {"R_IP", "10.0.0.1"}},
                                                         {{"R_ID", "R\"2"}, {"R_IP", "10.0.0.2"}}})},
                              {"pic", "p.png"}, {"main_title", "欢迎"}, {"sub_title", "sub"},
                              {"qr_code", "qr"}, {"show_time", "30"}};
        ASSERT_TRUE(publish(msgTopic, payload.dump()));
        ASSERT_TRUE(waitUntil([&] { return requests().size() >= 2; }, 10s));
        const auto got = requests();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].first, "04");
        EXPECT_EQ(got[0].second, R"({"R_ID":"R1","R_IP":"10.0.0.1","pic":"p.png","main_title":"欢迎",)"
                                 R"("sub_title":"sub","qr_code":"qr","show_time":"30"})");
        const Json second = parseJson(got[1].second);
        ASSERT_TRUE(second.is_object()) << got[1].second;
        EXPECT_EQ(GetJsonValue(second, "R_ID"), "R\"2");
    }
    // Bills of a group (14 and 22): one job on the bound printer whose id
    // carries the group list as JSON.
    for (const char *billType : {"16", "23"}) {
        SCOPED_TRACE(std::string("bill of a group, job ") + billType);
        const std::int64_t mark = lastReceivedId();
        const Json id = order({{"billType", billType}});
        ASSERT_TRUE(id.is_object());
        std::vector<Json> got;
        ASSERT_TRUE(waitUntil(
            [&] {
                got = fetches(mark, "/front/bill");
                return !got.empty();
            },
            20s));
        EXPECT_EQ(GetJsonValue(got[0], "MT_ID"), GetJsonValue(id, "MT_ID"));
        EXPECT_EQ(GetJsonValue(got[0], "Flag"), "1");
        EXPECT_EQ(GetJsonValue(got[0], "Hand"), "1");
        EXPECT_EQ(got[0]["GroupIDList"], id["GroupIDList"]);
        drainPrinters();
    }
    // Liquor taken out: one job per record on the product's printer and one
    // per record on the liquor printer.
    {
        SCOPED_TRACE("flag 19");
        const Json first = order({{"billType", "18"}, {"PFS_ID", "PFS002"}, {"push", false}});
        const Json second = order({{"billType", "18"}, {"PFS_ID", "PFS002"}, {"push", false}});
        ASSERT_TRUE(first.is_object() && second.is_object());
        const std::int64_t mark = lastReceivedId();
        const Json payload = {{"Flag", "19"}, {"PFS_ID", "PFS002"}, {"PFS_QuJiuPrinter", "PFS001"},
                              {"data", Json::array({first, second})}};
        ASSERT_TRUE(publish(msgTopic, payload.dump()));
        std::vector<Json> got;
        ASSERT_TRUE(waitUntil(
            [&] {
                got = fetches(mark, "/wine/query/store/info");
                return got.size() >= 4;
            },
            20s));
        spin(300ms);
        got = fetches(mark, "/wine/query/store/info");
        ASSERT_EQ(got.size(), 4u) << "each record on each of the two printers";
        int firstCount = 0;
        for (const Json &body : got)
            firstCount += GetJsonValue(body, "No") == GetJsonValue(first, "No") ? 1 : 0;
        EXPECT_EQ(firstCount, 2);
        drainPrinters();
    }
    // Song control goes to the song-order worker as it came.
    {
        SCOPED_TRACE("song control");
        const std::string payload = R"({"R_ID":"R1","Song":"月亮代表我的心"})";
        ASSERT_TRUE(publish("/control/" + kVenue, payload));
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard l(t.songWorker->lock);
                return !t.songWorker->dianGe.empty();
            },
            10s));
        std::lock_guard l(t.songWorker->lock);
        EXPECT_EQ(t.songWorker->dianGe, std::vector<std::string>{payload});
    }
    // Room and login topics reach the page whatever the payload is.
    for (const std::string &topic : {"/room/" + kVenue, t.rig.mqttService->loginTopic}) {
        SCOPED_TRACE(topic);
        t.pageCalls.clear();
        const std::string payload = "not JSON \"quoted\"";
        ASSERT_TRUE(publish(topic, payload));
        ASSERT_TRUE(waitUntil([&] { return !t.pageCalls.empty(); }, 10s));
        EXPECT_EQ(t.pageCalls[0].name, "mqtt");
        EXPECT_EQ(t.pageCalls[0].payload, Json({{"topic", topic}, {"msg", payload}}).dump());
    }
}

} // namespace
