// The caller-id monitor as a login starts it: on a cashier whose settings
// say the card is fitted, the voice card simulator's ringing line reaches
// the page through the main window's messenger; elsewhere there is no
// monitor, and a driver that is missing is reported while the login goes
// on.

#include "LoginRig.h"
#include "shell/window/PageMessenger.h"
#include "terminal/CallPhoneWorker.h"

#include "support/EventLoopWait.h"
#include "support/VoiceCardSim.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The main window's page messages; every one runs on the main thread.
class CallRecordingTarget final : public PageMessageTarget {
public:
    void onPrinterState(int) override {}
    void addWaitPrint(const std::string &) override {}
    void MonitorLine(const QString &) override {}
    void callPhone(const std::string &call) override { events.push_back("callPhone " + call); }
    void callEnd(const std::string &call) override { events.push_back("callEnd " + call); }
    void scanCard(const std::string &) override {}
    void onQueryRoomCodeResult(const std::string &) override {}
    void onOrderVerifyResult(const std::string &) override {}

    bool seen(const std::string &event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::vector<std::string> events;
};

Json ringing(const std::string &number)
{
    return {{"channels", 2}, {"lines", {{{"channel", 0}, {"state", "ringing"}, {"callerId", number}}}}};
}

// A terminal of the demo venue with the real caller-id factory and the
// messenger of a main window.
struct CallPhoneRig {
    explicit CallPhoneRig(const std::string &mac, const std::string &library) : rig(mac)
    {
        rig.deployment.callerIdLibrary = library;
        WorkerFactories factories;
        fillCallPhoneFactory(factories);
        rig.workers->setFactories(factories);
        rig.workers->setPageMessenger(&messenger);
        rig.workers->setMsgbox(&rig.host.box);
    }

    std::vector<std::string> voiceCardBoxes() const
    {
        std::vector<std::string> out;
        for (const auto &call : rig.host.box.calls())
            if (call.info.find("语音卡") != std::string::npos)
                out.push_back(call.caption + " " + call.info);
        return out;
    }

    CallRecordingTarget target;
    PageMessenger messenger{target};
    LoginRig rig;
};

class CallPhoneWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }
    VoiceCardSim sim;
};

TEST_F(CallPhoneWorkerTest, ACashierWithTheCardFittedTellsThePageWhoIsCalling)
{
    sim.write(ringing("13812345678"));
    CallPhoneRig desk(kCashierMac, VoiceCardSim::libraryPath());
    desk.rig.sysset.sLaiDianDevice = "1";
    desk.rig.login->deviceLogin();
    ASSERT_EQ(desk.rig.sysset.deviceType, "1");
    ASSERT_NE(desk.rig.workers->worker(WorkerKind::callPhone), nullptr);
    EXPECT_TRUE(desk.voiceCardBoxes().empty());

    EXPECT_TRUE(waitUntil([&] { return desk.target.seen(R"(callPhone {"phone":13812345678,"index":0})"); }, 20s))
        << ::testing::PrintToString(desk.target.events);
    sim.write({{"channels", 2}});
    EXPECT_TRUE(waitUntil([&] { return desk.target.seen(R"(callEnd {"phone":13812345678,"index":0})"); }, 20s))
        << ::testing::PrintToString(desk.target.events);

    // The next login stops this monitor (the card is closed) and starts a
    // new one on the card again.
    desk.rig.login->deviceLogin();
    ASSERT_NE(desk.rig.workers->worker(WorkerKind::callPhone), nullptr);
    EXPECT_EQ(sim.count("close"), 1u);
    EXPECT_EQ(sim.count("start"), 2u);
    sim.write(ringing("13900001111"));
    EXPECT_TRUE(waitUntil([&] { return desk.target.seen(R"(callPhone {"phone":13900001111,"index":0})"); }, 20s))
        << ::testing::PrintToString(desk.target.events);

    desk.rig.workers->stopWorkers();
    EXPECT_EQ(desk.rig.workers->worker(WorkerKind::callPhone), nullptr);
    ASSERT_FALSE(sim.calls().empty());
    EXPECT_EQ(sim.calls().back().name, "close");
}

TEST_F(CallPhoneWorkerTest, NoMonitorWithoutTheCardAndAMissingDriverIsReportedWhileTheLoginGoesOn)
{
    sim.write(ringing("13812345678"));
    struct Case {
        const char *name;
        const char *mac;
        const char *fitted;
        bool libraryThere;
        std::vector<std::string> boxes;
    };
    const std::vector<Case> cases = {
        {"card not fitted", kCashierMac, "0", true, {}},
        {"not a cashier", kProductionMac, "1", true, {}},
        {"driver missing", kCashierMac, "1", false, {"注意 未找到语音卡DLL文件:SHP_A3.dll"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir empty;
        CallPhoneRig desk(c.mac, c.libraryThere ? VoiceCardSim::libraryPath() : (empty / "libSHP_A3.so").string());
        desk.rig.sysset.sLaiDianDevice = c.fitted;
        desk.rig.login->deviceLogin();
        ASSERT_EQ(desk.rig.host.pages.size(), 1u) << "the login goes on";
        EXPECT_EQ(desk.rig.host.exits, 0);
        EXPECT_EQ(desk.rig.workers->worker(WorkerKind::callPhone), nullptr);
        EXPECT_EQ(desk.voiceCardBoxes(), c.boxes);
        EXPECT_TRUE(desk.rig.workers->speechRunning());
    }
    EXPECT_TRUE(sim.calls().empty()) << "the card was never started";
}

} // namespace
