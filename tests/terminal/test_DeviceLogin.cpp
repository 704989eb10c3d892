// The device login against the replacement cloud and a real broker: every
// device type reaches its page, refusals and failed replies end the program,
// an unknown PC registers by its QR code and then chooses its type, and the
// updater is started after each login that knows its venue.

#include "LoginRig.h"

#include "foundation/TSysset.h"
#include "shell/login/TfrmScanRegDevice.h"
#include "shell/login/TfrmSelectDeviceType.h"

#include "support/EventLoopWait.h"
#include "support/FreePort.h"

#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

class DeviceLoginTest : public ::testing::Test {
protected:
    // Starts the shared World once for the suite and ignores the result. Each test's SetUp calls
    // start again and asserts it, so a failed start is reported per test with its error.
    static void SetUpTestSuite() { World::instance().start(); }
    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }

    // Dereferences the world's cloud, which is only there once start has succeeded.
    CloudProcess &cloud() { return *World::instance().cloud; }

    // The login requests the cloud received from one MAC.
    int loginsReceived(const std::string &mac)
    {
        // Counts the received login records whose JSON text contains the MAC anywhere. A reply
        // without "data" is read as an empty array and gives 0.
        int n = 0;
        const auto reply = cloud().adminGet("/received?kind=login");
        for (const Json &r : reply.json.value("data", Json::array()))
            if (r.dump().find(mac) != std::string::npos)
                ++n;
        return n;
    }

    static std::string updaterCall(const std::string &venue)
    {
        // The expected start of one updater log line. Tests compare only the part before its first
        // tab.
        return "program=cash product=QV_EXE build=" + TSysset::GetBuildInfo() + " venue=" + venue;
    }

    // Waits for the updater's log to hold `n` calls (it runs detached).
    static std::vector<std::string> waitUpdaterCalls(const LoginRig &rig, std::size_t n)
    {
        // The wait's result is ignored: after at most 10 s the calls seen so far are returned, and
        // the caller's size check reports any shortfall.
        waitUntil([&] { return rig.updaterCalls().size() >= n; }, 10s);
        return rig.updaterCalls();
    }

    void scriptCloud(const std::string &path, const Json &reply)
    {
        // The cloud answers the next request on path with this one reply. An ASSERT failure here
        // returns only from this helper, not from the calling test.
        auto r = cloud().admin("/script", {{"path", path}, {"replies", Json::array({reply})}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

TEST_F(DeviceLoginTest, EachDeviceTypeShowsItsPage)
{
    struct Row {
        const char *name;
        const char *mac;
        std::string page; // after the login server address
    };
    const std::vector<Row> rows = {
        {"cashier", kCashierMac, "?type=ZKSY"},
        {"production", kProductionMac, "?type=CPGL"},
        {"hall ordering", kHallMac, "?type=DTDD"},
        {"back office", kBackOfficeMac, "?type=HTGL"},
        {"makeup", kMakeupMac, std::string("/makeup?Mac=") + kMakeupMac + "&IP=127.0.0.1"},
    };
    // Each row gets a fresh rig and login against the same cloud. The makeup page differs from the
    // others in carrying the MAC and the loopback IP in its query.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoginRig rig(row.mac);
        rig.login->deviceLogin();

        ASSERT_EQ(rig.host.pages.size(), 1u);
        EXPECT_EQ(rig.host.pages[0], cloud().baseUrl() + row.page);
        EXPECT_EQ(rig.host.exits, 0);
        EXPECT_TRUE(rig.host.box.calls().empty());
        // The page learns its venue before anything else.
        ASSERT_FALSE(rig.host.values.empty());
        EXPECT_EQ(rig.host.values[0], (std::pair<std::string, std::string>{"setCSID", "CS0001"}));
        EXPECT_EQ(rig.valuesPushed("setCSName").size(), 1u);
        EXPECT_EQ(rig.valuesPushed("setPrintSet").size(), 1u);
        EXPECT_EQ(rig.sysset.URL, cloud().apiUrl()) << "the redirect's environment";
        EXPECT_TRUE(rig.workers->speechRunning());
        const auto calls = waitUpdaterCalls(rig, 1);
        ASSERT_EQ(calls.size(), 1u);
        // The substring runs up to the first tab. With no tab, find gives npos and the whole line
        // is compared.
        EXPECT_EQ(calls[0].substr(0, calls[0].find('\t')), updaterCall("CS0001"));
    }
}

TEST_F(DeviceLoginTest, HallOrderingPrintsOnTheDefaultDriverPrinterWhateverTheCloudSaid)
{
    const std::string mac = freshMac();
    // Registers a new MAC as type 4 with a network printer in mode 1. The checks below show that
    // the login keeps none of that printer setup.
    ASSERT_EQ(cloud().admin("/device", {{"Mac", mac}, {"Type", "4"}, {"IsMaster", "0"},
                                                {"Print", {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", "127.0.0.2"}}}})
                  .status,
              200);
    LoginRig rig(mac);
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.pages.size(), 1u);
    EXPECT_EQ(rig.sysset.Print.dump(), R"({"Number":1,"Mode":0,"IP":"","FontSize":0,"BillSize":0})");
    // at throws if findPrintThread gives an index outside the workers, so the test would then fail
    // on an exception rather than on the null check.
    const auto bound = rig.workers->printWorkers().at(rig.workers->printWorkers().findPrintThread());
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->PrinterMode, "0");
    EXPECT_TRUE(rig.workers->printOnBoundWorker("04", R"({"YGJC_ID":"YG1","M_ID":"M1"})"));
}

TEST_F(DeviceLoginTest, RedirectSwitchesTheApiBaseOnlyWhenItNamesAnEnvironment)
{
    struct Row {
        const char *name;
        std::string body;
        std::string url;      // after the login server address
        std::string mqttHost; // the redirect's broker host as kept
    };
    const std::vector<Row> rows = {
        {"new environment", R"({"err":"0","API":"TEST","MQTT_Host":"127.0.0.9"})", "/TEST", "127.0.0.9"},
        {"no environment", R"({"err":"0"})", "/PROD", ""},
        {"not JSON", "<html></html>", "/PROD", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoginRig rig(kBackOfficeMac);
        // Replaces the cloud's redirect answer for this login. A reply that cannot be read leaves
        // the default /PROD base and no broker host, exactly as a reply naming no environment
        // does.
        scriptCloud("/redirect", {{"kind", "raw"}, {"body", row.body}});
        rig.login->deviceLogin();
        EXPECT_EQ(rig.sysset.URL, cloud().baseUrl() + row.url);
        EXPECT_EQ(rig.login->mqttHost(), row.mqttHost);
        ASSERT_EQ(rig.host.pages.size(), 1u) << "the page shows whatever the redirect said";
        // The broker of a run is the first login's: the redirect's host, else
        // the deployment's.
        EXPECT_EQ(rig.mqtt.Host(), row.mqttHost.empty() ? rig.deployment.mqttHost : row.mqttHost);
        EXPECT_EQ(rig.mqtt.Port(), rig.deployment.mqttPort);
        // rfind at position 0 tests that the client ID starts with the venue and the MAC. Whatever
        // follows the last underscore is not checked.
        EXPECT_EQ(rig.mqtt.ClientID().rfind("QVEXE_CS0001_" + std::string(kBackOfficeMac) + "_", 0), 0u);
    }
}

TEST_F(DeviceLoginTest, SetTopBoxIsRefusedAndTheProgramExits)
{
    LoginRig rig(kSetTopBoxMac);
    // A set-top box's MAC gets one box, one exit and no page.
    rig.login->deviceLogin();
    EXPECT_EQ(rig.host.box.texts(), std::vector<std::string>{"该设备为包房机顶盒，不能用于管理设备！"});
    EXPECT_EQ(rig.host.exits, 1);
    EXPECT_TRUE(rig.host.pages.empty());
}

TEST_F(DeviceLoginTest, FailedLoginRepliesAreShownAndTheProgramExits)
{
    struct Row {
        const char *name;
        Json reply;
        std::string shown;
    };
    // Per reply, the text shown is a non-JSON body verbatim, an empty text when err 1 has neither
    // msg nor Exception, msg as it is, or Exception wrapped in the network hint.
    const std::vector<Row> rows = {
        {"not JSON", {{"kind", "raw"}, {"body", "<html>502 Bad Gateway</html>"}, {"status", 502}},
         "<html>502 Bad Gateway</html>"},
        {"err 1 without msg or Exception", {{"kind", "raw"}, {"body", R"({"err":"1"})"}}, ""},
        {"err 1 with msg", {{"kind", "error"}, {"msg", "设备已停用"}}, "设备已停用"},
        {"err 1 with Exception", {{"kind", "raw"}, {"body", R"({"err":"1","Exception":"timed out"})"}},
         "请检查网络连接！【timed out】"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoginRig rig(kCashierMac);
        scriptCloud("/oauth/device", row.reply);
        rig.login->deviceLogin();
        // Each failed login shows exactly one box with the row's text, then exits with no page.
        EXPECT_EQ(rig.host.box.texts(), std::vector<std::string>{row.shown});
        EXPECT_EQ(rig.host.exits, 1);
        EXPECT_TRUE(rig.host.pages.empty());
    }
}

TEST_F(DeviceLoginTest, ALoginThatReachesNothingWaitsAndRunsAgainInsteadOfExiting)
{
    // A counter PC whose network comes up after the program: nothing
    // listens where the cloud should be.
    LoginRig rig(kCashierMac);
    const std::string cloudUrl = rig.sysset.URL;
    // freeLoopbackPort names a port nothing listens on, so the login's request fails at
    // connection.
    rig.sysset.URL = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/PROD";
    rig.login->deviceLogin();
    ASSERT_EQ(rig.host.waits.size(), 1u);
    EXPECT_EQ(rig.host.waits[0].rfind("请检查网络连接！【", 0), 0u) << rig.host.waits[0];
    // The wait text must hold something between the brackets, namely the connection failure's
    // reason.
    EXPECT_GT(rig.host.waits[0].size(), std::string("请检查网络连接！【】").size()) << "the reason is missing";
    EXPECT_TRUE(rig.host.box.calls().empty()) << "no box while waiting";
    EXPECT_EQ(rig.host.exits, 0);
    EXPECT_TRUE(rig.host.pages.empty());
    EXPECT_TRUE(rig.host.values.empty()) << "nothing of a reply that never came reaches the page";

    // The network is back: the wait's retry is the whole login.
    rig.sysset.URL = cloudUrl;
    // The wait leaves a retry callback. Calling it reruns the login synchronously, and this time
    // it succeeds without adding a second wait.
    ASSERT_TRUE(rig.host.retry);
    rig.host.retry();
    ASSERT_EQ(rig.host.pages.size(), 1u);
    EXPECT_EQ(rig.host.pages[0], cloud().baseUrl() + "?type=ZKSY");
    EXPECT_EQ(rig.host.waits.size(), 1u);
    EXPECT_EQ(rig.host.exits, 0);
}

// The registration window as a phone sees it: the QR code drawn in the
// window, read back by a barcode reader.
std::string decodeWindowQr(TfrmScanRegDevice *window, const std::filesystem::path &folder)
{
    // The grab is saved in the rig's folder and read with zbarimg, which must be on the PATH. Each
    // failure returns a bracketed marker, so the later comparison with qrText fails with a
    // readable value. trimmed drops the trailing newline.
    const QString png = QString::fromStdString((folder / "scanreg.png").string());
    if (!window->grab().save(png))
        return "<grab failed>";
    QProcess zbar;
    zbar.start("zbarimg", {"--quiet", "--raw", png});
    if (!zbar.waitForFinished(20000))
        return "<zbarimg did not finish>";
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString();
}

bool subscribedAcked(const TMQTTClient &client, const std::string &topic)
{
    // Returns true on the first subscription to topic whose Value has every bit of 0xFF00 set, and
    // false when the client holds none such.
    for (const TMQTTSubscription &s : client.Subscriptions())
        if (s.Topic == topic && (s.Value & 0xFF00) == 0xFF00)
            return true;
    return false;
}

TEST_F(DeviceLoginTest, UnknownPcRegistersByItsQrCodeThenChoosesItsType)
{
    const std::string mac = freshMac();
    LoginRig rig(mac);
    std::string topic, qrText, decoded, caption;
    bool subscribed = false;
    bool registered = false;

    // These callbacks run while deviceLogin holds each window open, so every captured value is set
    // by the time deviceLogin returns.
    auto registration = ModalWatch::on<TfrmScanRegDevice>([&](TfrmScanRegDevice *window) {
        topic = window->topic();
        qrText = window->qrText();
        caption = window->windowTitle().toStdString();
        decoded = decodeWindowQr(window, rig.dir.path());
        // The topic must be subscribed before the cloud registers the PC; otherwise the message
        // that closes the window could be published before anyone listens.
        subscribed = waitUntil([&] { return subscribedAcked(rig.mqtt, topic); }, 10s);
        // What the phone does after the scan: the cloud registers the PC and
        // tells the window on its topic.
        const auto r = rig.world.cloud->admin("/register",
                                              {{"Flag", "0"}, {"Mac", mac}, {"IP", "127.0.0.1"}, {"Topic", topic}});
        registered = r.status == 200 && r.json.value("err", "") == "0";
        // The message on the topic closes the window; never hang the test
        // when it does not come.
        if (!waitUntil([&] { return !window->isVisible(); }, 10s))
            window->reject();
    });
    std::vector<std::string> typeButtons;
    std::string typeCaption;
    auto deviceType = ModalWatch::on<TfrmSelectDeviceType>([&](TfrmSelectDeviceType *window) {
        typeCaption = window->windowTitle().toStdString();
        // Records which of the five type buttons are visible, then chooses type 1, whose page
        // ?type=ZKSY is expected below.
        for (const char *type : {"1", "2", "4", "9", "21"})
            if (window->typeButton(type)->isVisibleTo(window))
                typeButtons.push_back(type);
        window->typeButton("1")->click();
    });

    rig.login->deviceLogin();

    ASSERT_TRUE(registration->seen());
    EXPECT_EQ(caption, "扫码注册设备(本机Mac:<" + mac + ">)");
    ASSERT_EQ(topic.rfind("/device/", 0), 0u);
    // The QR text is the cloud's registration page with the window's topic URL-encoded. decoded
    // must equal it, so the code drawn in the window carries exactly that text.
    EXPECT_EQ(qrText.rfind(cloud().baseUrl() + "/scanregdevice.html?Topic=%2Fdevice%2F", 0), 0u)
        << "the /oauth/miniQR url: " << qrText;
    EXPECT_EQ(decoded, qrText);
    EXPECT_TRUE(subscribed) << "the window's topic is subscribed on the push channel";
    EXPECT_TRUE(registered);

    ASSERT_TRUE(deviceType->seen()) << "a registered PC without a type chooses one";
    EXPECT_EQ(typeCaption, "选择设备类型(场所名称:<星光KTV(演示店)> 本机Mac:<" + mac + ">)");
    // The demo venue keeps its query system out of the web login.
    EXPECT_EQ(typeButtons, (std::vector<std::string>{"1", "2", "4", "9", "21"}));

    ASSERT_EQ(rig.host.pages.size(), 1u);
    EXPECT_EQ(rig.host.pages[0], cloud().baseUrl() + "?type=ZKSY");
    EXPECT_EQ(rig.host.exits, 0);
    EXPECT_TRUE(rig.sysset.regFinish) << "the window has gone";
    EXPECT_EQ(loginsReceived(mac), 3) << "unknown, then without a type, then typed";
    // The unknown PC has no venue yet: the updater starts with the second
    // and the third login.
    const auto calls = waitUpdaterCalls(rig, 2);
    // Exactly two calls are expected, since the unknown PC's first login starts no updater.
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(DeviceLoginTest, ClosingEitherWindowExits)
{
    {
        SCOPED_TRACE("registration window");
        LoginRig rig(freshMac());
        // Clicking the close button of the registration window ends the program with no page.
        auto watch = ModalWatch::on<TfrmScanRegDevice>([](TfrmScanRegDevice *w) { w->closeButton()->click(); });
        rig.login->deviceLogin();
        EXPECT_TRUE(watch->seen());
        EXPECT_EQ(rig.host.exits, 1);
        EXPECT_TRUE(rig.host.pages.empty());
    }
    {
        SCOPED_TRACE("device type window");
        const std::string mac = freshMac();
        // A PC registered as type 7 gets a login that opens the type window.
        ASSERT_EQ(cloud().admin("/device", {{"Mac", mac}, {"Type", "7"}}).status, 200);
        LoginRig rig(mac);
        auto watch = ModalWatch::on<TfrmSelectDeviceType>([](TfrmSelectDeviceType *w) { w->closeButton()->click(); });
        rig.login->deviceLogin();
        EXPECT_TRUE(watch->seen());
        EXPECT_EQ(rig.host.exits, 1);
        EXPECT_TRUE(rig.host.pages.empty());
    }
}

TEST_F(DeviceLoginTest, BackOfficeQueryIsOfferedOnlyWhereAQuerySystemKeepsOutOfTheWebLogin)
{
    LoginRig rig(freshMac());
    // Type 21 is offered when either query flag is "1", and type 9 in every row. One rig serves
    // all rows, and each window reads the flags as they stand when it is built.
    const struct {
        const char *zongHe;
        const char *cangKu;
        bool offered;
    } rows[] = {{"0", "0", false}, {"1", "0", true}, {"0", "1", true}};
    for (const auto &row : rows) {
        rig.sysset.sZongHeChaXunJinZhiWangYeDengLu = row.zongHe;
        rig.sysset.sCangKuXiTongJinZhiWangYeDengLu = row.cangKu;
        TfrmSelectDeviceType window(rig.context, rig.host.box, rig.host.dialogParent());
        EXPECT_EQ(window.typeButton("21")->isVisibleTo(&window), row.offered) << row.zongHe << row.cangKu;
        EXPECT_TRUE(window.typeButton("9")->isVisibleTo(&window));
    }
}

TEST_F(DeviceLoginTest, FallbackQrCodeIsTheAuthorisationAddressWhenTheCloudGivesNoUrl)
{
    LoginRig rig(freshMac());
    scriptCloud("/oauth/miniQR", {{"kind", "error"}, {"msg", "小程序码生成失败"}});
    // When the cloud's miniQR call returns an error, the address falls back to the deployment's
    // authorisation URL with state appended unencoded.
    const std::string state = "mac=" + rig.sysset.deviceMac + ";ip=127.0.0.1;flag=0;topic=/device/x;windowSkin=1";
    EXPECT_EQ(getWxPubNumUrl(rig.context, "scanregdevice", state, "/device/x"),
              rig.deployment.wechatAuthUrl + "%23/scanregdevice&state=" + state +
                  "&response_type=code&scope=snsapi_userinfo#wechat_redirect");
}

TEST_F(DeviceLoginTest, SetWebTokenRenewsTheBearerToken)
{
    LoginRig rig(kCashierMac);
    rig.login->deviceLogin();
    const std::string first = rig.api.token();
    ASSERT_FALSE(first.empty());
    // setWebToken logs in again, and the token it stores must differ from the first login's.
    rig.login->setWebToken();
    EXPECT_FALSE(rig.api.token().empty());
    EXPECT_NE(rig.api.token(), first) << "each login reply carries a new token";
}

} // namespace
