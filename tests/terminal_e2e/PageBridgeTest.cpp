// The page's side of the terminal, seen from the demo venue page inside the
// real `cash`: the native object's functions and values, its argument
// rules, page commands that print, texts that reach the page unchanged, and
// a page of another origin that gets no native object. The page reports
// what it saw to the cloud and takes its calls from there
// (tools/cloud/www/app.js).

#include "TerminalWorld.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace ktv::test;

// window.android's functions in the order the terminal declares them.
const std::vector<std::string> kFunctions = {
    "windowSkin", "getMac", "getVer", "skinMqtt", "setBillSize", "getBillSize", "setDianGeFuWuQiIP",
    "getDianGeFuWuQiIP", "setLoginUserName", "setLoginUserID", "setCSID", "getCSID", "setScreenWidth",
    "getScreenWidth", "setScreenHeight", "getScreenHeight", "shuaKaPrint", "huaDanPrint", "getNoPrintList",
    "setCSName", "getCSName", "setCardDevice", "getCardDevice", "getPrinters", "setPrintSet", "getPrintSet",
    "setPosJiTuiChuMiMa", "getPosJiTuiChuMiMa", "setDaTingDianDanGuanJiMiMa", "getDaTingDianDanGuanJiMiMa",
    "setRootColor", "getRootColor", "setUIS_LogoURL", "getUIS_LogoURL", "setShuaKaPrint", "getShuaKaPrint",
    "getNetWorkState", "exitApp", "shutdown", "minApp", "toolWindow", "getIsMaster", "print", "printChuPinDan",
    "printSettle", "printNeiJieDan", "printVipRecharge", "printMakeup", "printCredit", "printShouYinTuiDan",
    "printShouYinZengSongDan", "printShouYinZhuanFangDan", "printShouYinGaiJiShiDan", "playSound",
    "httpInRequire", "roomCodeInRequire", "disableZoom", "recoveryZoom", "connectMSSQL", "queryMSSQL",
    "readXLS", "writeXLS", "writeCard"};

// Each test starts its own `cash` against the world's cloud. The page is driven through that
// cloud: a command goes out, then the page's report comes back in the cloud's log. SetUp also
// starts the cashier printer, so print tests can read its jobs.
class PageBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.start();
        // A failed world start ends SetUp here, before a printer is started for a world that is
        // not there; gtest then skips the test body.
        ASSERT_FALSE(HasFatalFailure());
        printer = world.startPrinter(TerminalWorld::kCashierPrinter);
    }

    // Has the page call window.android.<fn>(args) and returns what the page
    // reported: "result" (absent when undefined), "resultType", "error".
    Json pageCall(const std::string &fn, const Json &args)
    {
        // Only reports recorded after this id count, so an earlier report of the same function is
        // not taken for this call's answer.
        const auto after = world.cloud->lastRecordId();
        const auto sent = world.cloud->pageCall(kCashierMac, fn, args);
        EXPECT_EQ(sent.json.value("err", ""), "0") << sent.body;
        // Takes the first "call" report for this function name after the mark, waiting up to 20 s.
        const auto entry = world.cloud->waitPageLog(
            kCashierMac, [&](const Json &e) { return e.value("event", "") == "call" && e.value("fn", "") == fn; },
            20s, after);
        EXPECT_TRUE(entry.has_value()) << "the page did not report its call of " << fn;
        // On timeout an empty object comes back. Callers' value() lookups then give their
        // defaults, and the missing report is reported once, above.
        return entry.value_or(Json::object());
    }

    std::string getter(const std::string &fn)
    {
        const Json r = pageCall(fn, Json::array());
        // Every getter is held to answering a string. If "result" is absent, the getter yields ""
        // and the type check fails.
        EXPECT_EQ(r.value("resultType", ""), "string") << fn << " must answer a string: " << r.dump();
        return r.value("result", "");
    }

    // The next callback of this name the page reports after `after`.
    std::optional<Json> callback(const std::string &name, std::int64_t after, std::chrono::milliseconds timeout = 20s)
    {
        // Same mark-then-wait pattern as pageCall, matched on "callback" reports by name instead
        // of call reports.
        return world.cloud->waitPageLog(
            kCashierMac,
            [&](const Json &e) { return e.value("event", "") == "callback" && e.value("name", "") == name; },
            timeout, after);
    }

    TerminalWorld world;
    std::unique_ptr<PrinterSimProcess> printer;
};

TEST_F(PageBridgeTest, NativeObjectFollowsItsArgumentRulesAndPrintsWhatThePageGives)
{
    CashProcess cash(world.terminal(kCashierMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    // The page's load report carries "native" (whether window.android existed) and "functions"
    // (its function names in declaration order).
    const Json load = TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    ASSERT_TRUE(load.value("native", false)) << "the cloud's own page must get window.android: " << load.dump();
    // Compared as an ordered list, so an added, dropped, renamed or reordered function fails.
    EXPECT_EQ(load["functions"].get<std::vector<std::string>>(), kFunctions);

    {
        SCOPED_TRACE("values from the terminal: value functions at once, login values pushed");
        EXPECT_EQ(getter("getMac"), kCashierMac);
        EXPECT_FALSE(getter("getVer").empty());
        EXPECT_EQ(getter("getNetWorkState"), "1");
        const Json printers = Json::parse(getter("getPrinters"), nullptr, false);
        EXPECT_TRUE(printers.is_array()) << "getPrinters answers a JSON array text";
        // The login's values reach the page a moment after the load.
        std::string csid;
        // Polls up to 50 times, 200 ms apart (about 10 s), because the login values are pushed
        // after the page has loaded.
        for (int i = 0; i < 50 && csid.empty(); ++i, std::this_thread::sleep_for(200ms))
            csid = getter("getCSID");
        EXPECT_EQ(csid, kVenueId);
        EXPECT_EQ(getter("getCSName"), kVenueName);
        EXPECT_EQ(getter("getIsMaster"), "1") << "the demo cashier is the venue's master";
        const Json printSet = Json::parse(getter("getPrintSet"), nullptr, false);
        ASSERT_TRUE(printSet.is_array());
        EXPECT_EQ(printSet.size(), 4u);
    }
    {
        SCOPED_TRACE("setters store strings only; getters answer \"\" before any set");
        struct Row {
            const char *name;
            const char *setter;
            Json argument;
            const char *getter;
            const char *expected;
        };
        // The rows run in order against one terminal and share its state. "never set" must come
        // first. Both setCSID rows before the last one expect the venue id that the login pushed
        // to survive.
        const Row rows[] = {
            {"never set", nullptr, {}, "getScreenHeight", ""},
            {"a number stores nothing", "setScreenHeight", 42, "getScreenHeight", ""},
            {"an object stores nothing", "setScreenHeight", Json{{"h", "1"}}, "getScreenHeight", ""},
            {"a string is stored", "setScreenHeight", "42", "getScreenHeight", "42"},
            {"a number leaves the pushed venue id", "setCSID", 42, "getCSID", kVenueId},
            {"no argument leaves it too", "setCSID", nullptr, "getCSID", kVenueId},
            {"the string of that number is stored", "setCSID", "42", "getCSID", "42"},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            if (row.setter) {
                // A null argument in a row means calling the setter with no argument at all, not
                // with JSON null.
                const Json args = row.argument.is_null() ? Json::array() : Json::array({row.argument});
                const Json r = pageCall(row.setter, args);
                // A setter that stores nothing must still not throw into the page.
                EXPECT_FALSE(r.contains("error")) << r.dump();
            }
            EXPECT_EQ(getter(row.getter), row.expected);
        }
    }
    {
        SCOPED_TRACE("skinMqtt answers \"1\" at once; windowSkin exists and does nothing");
        EXPECT_EQ(pageCall("skinMqtt", Json::array({"/login/CS0001/e2e"})).value("result", ""), "1");
        const Json skin = pageCall("windowSkin", Json::array());
        EXPECT_FALSE(skin.contains("error")) << skin.dump();
        // An undefined result leaves "result" absent, so only resultType shows it.
        EXPECT_EQ(skin.value("resultType", ""), "undefined");
    }
    {
        SCOPED_TRACE("print: an object prints nothing, a liquor text without a liquor printer goes to the bound one");
        const Json text = Json::array({{{"flag", "text"}, {"value", "E2E-PRINT-1"}}, {{"flag", "cut"}, {"value", ""}}});
        const Json liquor = Json::array(
            {{{"flag", "text"}, {"value", "E2E-CUNJIU"}, {"printFlag_cunJiu", "1"}}, {{"flag", "cut"}, {"value", ""}}});
        // Three prints in this order: the array as an object (expected to print nothing), the same
        // array as text, then the liquor text. An extra job from the object would shift E2E-CUNJIU
        // out of the second job.
        pageCall("print", Json::array({text}));
        pageCall("print", Json::array({text.dump()}));
        // No liquor printer is configured, so this job is expected on the cashier's bound printer.
        pageCall("print", Json::array({liquor.dump()}));
        // One job per print; the object, had it printed anything, would come first.
        auto first = printer->waitJob(30s);
        ASSERT_TRUE(first.has_value()) << "the page's print reached no printer";
        EXPECT_NE(first->transcript().find("E2E-PRINT-1"), std::string::npos) << first->transcript();
        auto second = printer->waitJob(30s);
        ASSERT_TRUE(second.has_value()) << "the liquor print reached no printer";
        EXPECT_NE(second->transcript().find("E2E-CUNJIU"), std::string::npos) << second->transcript();
        // A 2 s quiet window catches a third job, such as one printed from the object.
        EXPECT_FALSE(printer->waitJob(2s).has_value()) << "nothing else may print";
    }
}

TEST_F(PageBridgeTest, PushedTextsReachThePageUnchangedAndSkinMqttResubscribes)
{
    CashProcess cash(world.terminal(kCashierMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);

    const std::string topic = "/login/CS0001/e2e";
    // The message-topic row below publishes on /msg/; waiting for that subscription first keeps
    // the publish from going unheard.
    ASSERT_TRUE(world.waitSubscribed(std::string("/msg/") + kVenueId)) << world.broker.log();
    EXPECT_EQ(pageCall("skinMqtt", Json::array({topic})).value("result", ""), "1");
    ASSERT_TRUE(world.waitSubscribed(topic)) << world.broker.log();
    // Without a topic the stored one is subscribed again.
    pageCall("skinMqtt", Json::array());
    // Waits for the topic's subscription count to reach 2: the one from the call with the topic,
    // and this repeat.
    EXPECT_TRUE(world.waitSubscriptions(topic, 2, 20s)) << "skinMqtt() must subscribe the stored topic again";

    // Texts a script would break on: quotes of both kinds, a backslash, a
    // line break, the JavaScript line separators, a closing script tag.
    const std::string hostile = "it's \"quoted\" \\ back\nslash \u2028 \u2029 </script><!-- ');alert(1);//";
    struct Row {
        const char *name;
        std::string topic;
        std::string payload;
    };
    // The second payload is JSON whose note holds escaped quotes, a backslash and U+2028, with a
    // raw line break between fields. Flag 99 is not acted on, so the text is only passed to the
    // page.
    const Row rows[] = {
        {"login topic, any text", topic, hostile},
        {"message topic, a flag the terminal does not act on",
         std::string("/msg/") + kVenueId, "{\"Flag\":\"99\",\n\"Note\":\"" + std::string("it's \\\"q\\\" \\\\ \u2028") + "\"}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Marked before publishing, so only the callback for this publish matches.
        const auto after = world.cloud->lastRecordId();
        const auto sent = world.cloud->admin("/publish", {{"topic", row.topic}, {"payload", row.payload}});
        ASSERT_EQ(sent.json.value("err", ""), "0") << sent.body;
        const auto cb = callback("mqtt", after);
        ASSERT_TRUE(cb.has_value()) << "no mqtt callback reached the page";
        // The page receives an object whose topic and msg are compared byte for byte with what was
        // published.
        EXPECT_EQ((*cb)["payloadType"], "object");
        EXPECT_EQ((*cb)["payload"]["topic"], row.topic);
        EXPECT_EQ((*cb)["payload"]["msg"], row.payload);
    }
}

TEST_F(PageBridgeTest, PageOfAnotherOriginFindsNoNativeObject)
{
    // The same pages from a second cloud on another port: another origin,
    // one the terminal was never configured with.
    auto foreign = world.startCloud({});
    ASSERT_FALSE(HasFatalFailure());
    CashProcess cash(world.terminal(kCashierMac));
    ASSERT_TRUE(cash.start()) << cash.lastError();
    // The page must first have the native object on the configured origin, so its absence below
    // comes from the origin change.
    ASSERT_TRUE(TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac).value("native", false));

    const std::string elsewhere = foreign->baseUrl() + "/?type=ZKSY";
    // The navigate command goes through the configured cloud, which still reaches the page while
    // it sits on that origin.
    ASSERT_EQ(world.cloud->admin("/pagecmd", {{"mac", kCashierMac}, {"action", "navigate"}, {"url", elsewhere}})
                  .json.value("err", ""),
              "0");
    // Without the native object the page knows no MAC and reports under "".
    const auto load = foreign->waitPageLog("", [](const Json &e) { return e.value("event", "") == "load"; }, 60s);
    ASSERT_TRUE(load.has_value()) << "the foreign page did not load";
    EXPECT_FALSE((*load)["native"].get<bool>()) << load->dump();
    EXPECT_EQ((*load)["href"], elsewhere);

    // Back on the cloud's own origin the object is there again.
    const auto after = world.cloud->lastRecordId();
    // The foreign page takes commands from its own cloud, so the test waits for its "ready" before
    // sending it anything.
    ASSERT_TRUE(foreign->waitPageLog("", [](const Json &e) { return e.value("event", "") == "ready"; }, 30s));
    // No mac is given, since the foreign page reports and is addressed under "".
    foreign->admin("/pagecmd", {{"action", "navigate"}, {"url", world.cloud->baseUrl() + "/?type=ZKSY"}});
    const auto back = world.cloud->waitPageLog(
        kCashierMac, [](const Json &e) { return e.value("event", "") == "load"; }, 60s, after);
    ASSERT_TRUE(back.has_value());
    // Returning to the configured origin brings the native object back in the same running
    // terminal.
    EXPECT_TRUE((*back)["native"].get<bool>());
}

} // namespace
