// The member card reader as a cashier's login starts it: the page's
// "writeCard" reaches the card through the worker, a card laid on the reader
// reaches the page as "scan" in UTF-8, and a missing library or reader is
// told to the desk in the window's box while the login goes on without it.

#include "LoginRig.h"
#include "shell/window/PageMessenger.h"
#include "terminal/TCardSide.h"
#include "terminal/TPageCommands.h"

#include "support/EventLoopWait.h"
#include "support/RecordingPageWindow.h"
#include "support/RfReaderSim.h"

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;

namespace {

// Records only the serial numbers handed to scanCard, in arrival order. Every other callback of
// the page target does nothing, so a test sees exactly what reached the page as a scan.
class ScanTarget final : public PageMessageTarget {
public:
    void onPrinterState(int) override {}
    void addWaitPrint(const std::string &) override {}
    void MonitorLine(const QString &) override {}
    void callPhone(const std::string &) override {}
    void callEnd(const std::string &) override {}
    void scanCard(const std::string &serialNo) override { scans.push_back(serialNo); }
    void onQueryRoomCodeResult(const std::string &) override {}
    void onOrderVerifyResult(const std::string &) override {}

    std::vector<std::string> scans;
};

class CardReaderTest : public ::testing::Test {
protected:
    // Every test needs the shared World started. On failure its error text is reported and the
    // test body does not run.
    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }
};

// A login of `mac` whose Sysconf.ini names the card reader, with the real
// card factory and the window's messenger and box.
struct CardLogin {
    // The factories, messenger and box are handed to the workers here, before any deviceLogin, so
    // the card worker a cashier's login starts is built by the card factory and reports through
    // them. A library path other than the simulator's stands for a machine without the reader
    // library.
    explicit CardLogin(const std::string &mac, std::string library = RfReaderSim::libraryPath()) : rig(mac)
    {
        rig.deployment.memberCardLibrary = std::move(library);
        rig.sysset.sCardDevice = "1";
        WorkerFactories factories;
        fillMissingCardReader(factories);
        rig.workers->setFactories(factories);
        rig.workers->setPageMessenger(&messenger);
        rig.workers->setMsgbox(&rig.host.box);
    }
    // Stops the workers before the members go, so no card worker still runs against the simulator,
    // messenger or target. The members are then destroyed in reverse order, rig first.
    ~CardLogin() { rig.workers->stopWorkers(); }

    RfReaderSim sim;
    ScanTarget target;
    // Built from target, so it must be declared after target. Reordering these members would hand
    // the messenger a target not yet constructed.
    PageMessenger messenger{target};
    LoginRig rig;
};

// The card is written first, then lifted and laid again so that the same card is read back as a
// scan.
TEST_F(CardReaderTest, ThePageWritesACardAndReadsItBackAsScan)
{
    CardLogin login(kCashierMac);
    login.rig.login->deviceLogin();
    ASSERT_EQ(login.rig.sysset.deviceType, "1");
    // A cashier login with the reader configured must leave a card worker running and show no
    // message box.
    ASSERT_NE(login.rig.workers->worker(WorkerKind::huiJinCard), nullptr);
    EXPECT_TRUE(login.rig.host.box.calls().empty());

    RecordingPageWindow window;
    TPageCommands commands(PageCommandParts{login.rig.sysset, login.rig.api, login.rig.debug, *login.rig.workers,
                                            *login.rig.mqttService, window});
    const std::string number = "会员0001";
    // The write is asked for before any card lies on the reader. It is carried out once lay puts
    // one there.
    commands.dispatch("writeCard", {number});
    login.sim.lay(0x9001);
    // The test takes the second rf_beep call as the point where the write has finished.
    ASSERT_TRUE(waitUntil([&] { return login.sim.calls("rf_beep").size() >= 2; }, 20s));
    // The card holds the number in the PC's code page (GBK): 8 bytes, two
    // blocks of ciphertext text.
    EXPECT_EQ(login.sim.calls("rf_write").size(), 3u);

    // The poll count is taken before lifting. The wait below then accepts only an rf_card call
    // made after the lift whose rc is non-zero, so the worker has seen the card gone and treats
    // the next lay as a new card.
    const std::size_t polls = login.sim.polls();
    login.sim.lift();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto cards = login.sim.calls("rf_card");
            return cards.size() > polls && cards.back()["rc"] != 0;
        },
        20s));
    login.sim.lay(0x9001);
    ASSERT_TRUE(waitUntil([&] { return !login.target.scans.empty(); }, 20s));
    // There must be exactly one scan, carrying the same UTF-8 text that was written, so the round
    // trip through the card's code page gives the number back unchanged.
    EXPECT_EQ(login.target.scans, std::vector<std::string>{number});

    // Stopping removes the card worker and closes the reader library exactly once. The
    // destructor's second stop comes only after these checks.
    login.rig.workers->stopWorkers();
    EXPECT_EQ(login.rig.workers->worker(WorkerKind::huiJinCard), nullptr);
    ASSERT_EQ(login.sim.calls("rf_exit").size(), 1u);
}

TEST_F(CardReaderTest, AMissingLibraryOrReaderIsToldAndTheLoginGoesOn)
{
    struct Row {
        const char *name;
        const char *mac;
        std::string library;
        bool reader;
        std::optional<RecordingMsgbox::Call> box;
    };
    // An empty info in a row stands for the library-missing text, which names the rig's folder and
    // so is built per rig below. The production row passes a missing library to show that a
    // non-cashier login never opens it.
    const std::vector<Row> rows{
        {"library missing", kCashierMac, "/nonexistent/libmwrf32.so", true,
         RecordingMsgbox::Call{"", MB_ICONWARNING, "注意"}},
        {"reader missing", kCashierMac, RfReaderSim::libraryPath(), false,
         RecordingMsgbox::Call{"明华读卡器初始化失败：请先正确连接读卡器设备后再重新打开程序", MB_ICONERROR, "错误"}},
        {"not a cashier: no reader", kProductionMac, "/nonexistent/libmwrf32.so", true, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CardLogin login(row.mac, row.library);
        // With false, the simulator reports no reader attached while its library still loads.
        login.sim.setReader(row.reader);
        const std::string libraryMissing = "明华读卡器初始化失败：请先将mwrf32.dll文件拷贝到" +
                                           login.rig.dir.path().string() + "目录后再重新打开程序";
        login.rig.login->deviceLogin();

        // In every row the login goes on: no card worker, the page loaded once, speech running, no
        // exit.
        EXPECT_EQ(login.rig.workers->worker(WorkerKind::huiJinCard), nullptr);
        EXPECT_EQ(login.rig.host.pages.size(), 1u) << "the login loads the page all the same";
        EXPECT_TRUE(login.rig.workers->speechRunning());
        EXPECT_EQ(login.rig.host.exits, 0);
        const auto calls = login.rig.host.box.calls();
        if (!row.box) {
            EXPECT_TRUE(calls.empty());
            // Not a cashier: no box and not a single call into the reader library.
            EXPECT_TRUE(login.sim.calls().empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].info, row.box->info.empty() ? libraryMissing : row.box->info);
        EXPECT_EQ(calls[0].caption, row.box->caption);
        EXPECT_EQ(calls[0].type, row.box->type);
    }
}

} // namespace
