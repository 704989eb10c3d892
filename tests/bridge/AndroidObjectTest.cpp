// window.android in a real browser, on pages served from two loopback
// origins (two ports): one the host allows, one it does not. What the page
// sees is read back from the page itself; what reaches the terminal is the
// host's pageCommand signal.
#include "BrowserFixture.h"

#include "support/EventLoopWait.h"
#include "support/LocalHttpServer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineScriptCollection>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace ktv::test {
namespace {

// What the document saw before any of its own scripts ran further, and
// every page callback: [name, typeof payload, payload (objects as JSON)].
const char *kAppPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>app</title>
<script>
window.atStart = window.android ? {
  type: typeof window.android,
  mac: window.android.getMac(),
  printers: window.android.getPrinters(),
  isMaster: window.android.getIsMaster(),
  csid: window.android.getCSID(),
  password: window.android.getPosJiTuiChuMiMa()
} : { type: typeof window.android };
window.calls = [];
window.androidCallJs = function (name, payload) {
  window.calls.push([name, typeof payload, typeof payload === "string" ? payload : JSON.stringify(payload)]);
};
</script></head><body>app</body></html>)html";

// Forwarded calls made by the document's first script, long before the
// web channel can be ready.
const char *kEarlyPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>early</title>
<script>
for (var i = 0; i < 20; ++i)
  window.android.print("early " + i);
window.android.setLoginUserID("u1");
</script></head><body>early</body></html>)html";

// A page with a sub-frame of the same origin.
const char *kFramePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>frame</title></head>
<body><iframe id="f" src="/app"></iframe></body></html>)html";

// A page that talks to the terminal's web channel itself, as any script
// could, without window.android, with the token given in the query.
const char *kDirectPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>direct</title>
<script src="/qwebchannel.js"></script>
<script>
var token = new URLSearchParams(window.location.search).get("token") || "";
window.direct = { transport: typeof (window.qt && window.qt.webChannelTransport), done: false };
new QWebChannel(window.qt.webChannelTransport, function (channel) {
  var h = channel.objects.ktvAndroid;
  window.direct.object = typeof h;
  h.forward(token, "exitApp", []);
  h.forward(token, "print", ["from a stranger"]);
  h.keep(token, "setCSID", "stolen");
  h.state(token, function (s) { window.direct.state = s; window.direct.done = true; });
});
</script></head><body>direct</body></html>)html";

using Command = std::pair<std::string, std::vector<std::string>>;

// Both local HTTP servers serve the same four pages and the channel library. Only m_allowed's
// origin is given to the host, so the two differ only in origin, and each difference a test sees
// comes from the host's origin check.
class AndroidObject : public BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        // The channel's script library is read from the Qt resource and served by both servers, so
        // that kDirectPage can build a QWebChannel without window.android. The test stops if the
        // resource cannot be opened.
        QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        ASSERT_TRUE(library.open(QIODevice::ReadOnly));
        m_channelLibrary = library.readAll().toStdString();
        for (LocalHttpServer *server : {&m_allowed, &m_foreign}) {
            serve(*server, "/app", kAppPage);
            serve(*server, "/early", kEarlyPage);
            serve(*server, "/frame", kFramePage);
            serve(*server, "/direct", kDirectPage);
            // The handler captures this and answers with m_channelLibrary, so the fixture must
            // outlive the servers' handling of requests; TearDown stops both servers.
            server->server().Get("/qwebchannel.js", [this](const httplib::Request &, httplib::Response &res) {
                res.set_content(m_channelLibrary, "text/javascript");
            });
            // A server that cannot start stops the test before any page is loaded from it.
            ASSERT_GT(server->start(), 0);
        }
    }

    void TearDown() override
    {
        BrowserFixture::TearDown();
        m_allowed.stop();
        m_foreign.stop();
    }

    // page points to one of the string literals above, which live for the whole program, so
    // capturing the pointer by value stays valid for as long as the server answers.
    static void serve(LocalHttpServer &server, const std::string &path, const char *page)
    {
        server.server().Get(path, [page](const httplib::Request &, httplib::Response &res) {
            res.set_content(page, "text/html; charset=utf-8");
        });
    }

    // A new host that allows the first server's origin and records the
    // page commands.
    TBrowserHost &makeAndroidHost()
    {
        // m_commands is cleared, so a host made later in a test starts with an empty command list.
        auto &host = makeHost();
        m_commands.clear();
        // Only the origin of this URL counts; as OriginsCompareAsDocumentsReportThem shows, the
        // path "/app" plays no part, and "/frame" and "/early" on the same server are allowed too.
        host.allowOrigin(QUrl(QString::fromStdString(m_allowed.baseUrl() + "/app")));
        // Every pageCommand signal is appended as its name plus its arguments converted to
        // std::string, in arrival order. commandsUntilMarker relies on that order.
        QObject::connect(&host, &TBrowserHost::pageCommand, [this](const QString &name, const QStringList &args) {
            std::vector<std::string> list;
            for (const QString &arg : args)
                list.push_back(arg.toStdString());
            m_commands.emplace_back(name.toStdString(), list);
        });
        return host;
    }

    // The result must be checked, or a failed load would leave later checks running against the
    // previous document.
    [[nodiscard]] bool loadAllowed(const std::string &path) { return loadAndWait(m_allowed.baseUrl() + path); }
    [[nodiscard]] bool loadForeign(const std::string &path) { return loadAndWait(m_foreign.baseUrl() + path); }

    // Runs a script in the page and gives its result as text. Scripts whose value is not needed
    // end in '' so that the result is a string.
    std::string js(const std::string &script)
    {
        return evalJs(QString::fromStdString(script)).toString().toStdString();
    }
    nlohmann::json jsJson(const std::string &expression)
    {
        // Parsing without exceptions means a script that throws, or a value JSON.stringify cannot
        // turn into text, gives a discarded value instead of an exception.
        return nlohmann::json::parse(js("JSON.stringify(" + expression + ")"), nullptr, false);
    }

    // Wait until the page's channel has delivered everything sent so far: a
    // marker call sent after it comes back last.
    std::vector<Command> commandsUntilMarker()
    {
        // The counter makes every marker text unique, so a marker left over from an earlier call
        // can never satisfy this wait.
        const std::string marker = "marker " + std::to_string(++m_markers);
        // getNoPrintList is forwarded with its argument unchanged, which lets it serve as the
        // marker. The argument is JSON-quoted so the text lands in the script as a string literal.
        js("window.android.getNoPrintList(" + nlohmann::json(marker).dump() + "); ''");
        const Command expected{"getNoPrintList", {marker}};
        // Calls from one page reach the host in the order they were sent. Once the marker is the
        // last command, everything sent before it has arrived; if it never comes within 10 s, the
        // test fails with the marker's text.
        EXPECT_TRUE(waitUntil([&] { return !m_commands.empty() && m_commands.back() == expected; }, 10s))
            << "marker " << marker << " never arrived";
        // After a successful wait the marker is the last element and is cut off. An empty list is
        // returned as it is, so begin() is never passed.
        std::vector<Command> before(m_commands.begin(), m_commands.end() - (m_commands.empty() ? 0 : 1));
        m_commands.clear();
        return before;
    }

    LocalHttpServer m_allowed;
    LocalHttpServer m_foreign;
    std::string m_channelLibrary;
    std::vector<Command> m_commands;
    // Counts markers over the fixture's life, starting at 1, to keep them unique.
    int m_markers = 0;
};

// window.android's own keys in order, each written as its name and its parameter names as the page
// sees them. A key that is not a function would appear as "name is type" and fail the comparison.
TEST_F(AndroidObject, HasEveryFunctionInRegistrationOrderWithItsParameters)
{
    const std::vector<std::string> expected = {
        "windowSkin()", "getMac()", "getVer()", "skinMqtt(topic)", "setBillSize(size)", "getBillSize()",
        "setDianGeFuWuQiIP(ip)", "getDianGeFuWuQiIP()", "setLoginUserName(loginUserName)",
        "setLoginUserID(loginUserID)", "setCSID(id)", "getCSID()", "setScreenWidth(id)", "getScreenWidth()",
        "setScreenHeight(id)", "getScreenHeight()", "shuaKaPrint(id,detail)", "huaDanPrint(id,detail)",
        "getNoPrintList(diff)", "setCSName(name)", "getCSName()", "setCardDevice(name)", "getCardDevice()",
        "getPrinters()", "setPrintSet(name)", "getPrintSet()", "setPosJiTuiChuMiMa(name)",
        "getPosJiTuiChuMiMa()", "setDaTingDianDanGuanJiMiMa(name)", "getDaTingDianDanGuanJiMiMa()",
        "setRootColor(name)", "getRootColor()", "setUIS_LogoURL(name)", "getUIS_LogoURL()",
        "setShuaKaPrint(mode)", "getShuaKaPrint()", "getNetWorkState()", "exitApp()", "shutdown()", "minApp()",
        "toolWindow()", "getIsMaster()", "print(sJsonArray)", "printChuPinDan(sPrintGroup)",
        "printSettle(sSettleGroup)", "printNeiJieDan(sSettleGroup)", "printVipRecharge(sRechargeGroup)",
        "printMakeup(sMakeupGroup)", "printCredit(sCreditGroup)", "printShouYinTuiDan(sShouYinTuiDanGroup)",
        "printShouYinZengSongDan(sShouYinZengSongDanGroup)", "printShouYinZhuanFangDan(sShouYinZhuanFangDanGroup)",
        "printShouYinGaiJiShiDan(sShouYinGaiJiShiDanGroup)", "playSound(sSound)", "httpInRequire(sHttpGroup)",
        "roomCodeInRequire(sHttpGroup)", "disableZoom(sDisableZoom)", "recoveryZoom(sRecoveryZoom)",
        "connectMSSQL(sConnectMSSQL)", "queryMSSQL(sQueryMSSQL)", "readXLS(sReadXLS)", "writeXLS(sWriteXLS)",
        "writeCard(sWriteCard)",
    };
    makeAndroidHost();
    // Loaded from the allowed origin: as later tests show, only there does the main frame get
    // window.android.
    ASSERT_TRUE(loadAllowed("/app"));
    // Each key with the parameter list of its function, spaces removed.
    const auto actual = jsJson(R"js(Object.keys(window.android).map(function (k) {
        var f = window.android[k];
        if (typeof f !== "function") return k + " is " + typeof f;
        return k + "(" + f.toString().match(/^function[^(]*\(([^)]*)\)/)[1].replace(/\s+/g, "") + ")";
    }))js");
    // If the page's mapping script throws, for instance for a function whose source does not start
    // with "function", no JSON comes back and the test stops here.
    ASSERT_TRUE(actual.is_array()) << actual;
    EXPECT_EQ(actual.get<std::vector<std::string>>(), expected);
}

// All cases run in one document, one after another, so stored values carry over. "no argument
// stores nothing" reads the "42" stored by the case before it, and the numeric setScreenWidth call
// still reads the earlier "1920".
TEST_F(AndroidObject, ArgumentRulesOfGettersSettersAndForwardedCalls)
{
    struct Case {
        const char *name;
        const char *script;            // run in the page, in this order
        const char *answer;            // JSON.stringify of its result ("undefined" for none)
        std::vector<Command> commands; // what reached the terminal
    };
    // The first case must come first: it reads a getter in a fresh host, before any setter has
    // run.
    const Case cases[] = {
        // Before any set, in a fresh host: a string, not undefined.
        {"getter before any set", "window.android.getBillSize()", R"("")", {}},
        {"set then get", "window.android.setBillSize('80'), window.android.getBillSize()", R"("80")", {}},
        {"a number stores nothing", "window.android.setCSID(42), window.android.getCSID()", R"("")", {}},
        {"its string is stored", "window.android.setCSID('42'), window.android.getCSID()", R"("42")", {}},
        {"no argument stores nothing", "window.android.setCSID(), window.android.getCSID()", R"("42")", {}},
        {"a setter answers nothing", "window.android.setCSName('x')", "undefined", {}},
        {"an object forwards no argument", "window.android.print({})", "undefined", {{"print", {}}}},
        {"a string argument is forwarded", "window.android.print('[1]')", "undefined", {{"print", {"[1]"}}}},
        {"only two arguments are read", "window.android.shuaKaPrint('a', 'b', 'c')", "undefined",
         {{"shuaKaPrint", {"a", "b"}}}},
        {"argument 1 without argument 0", "window.android.huaDanPrint(7, 'd')", "undefined",
         {{"huaDanPrint", {"", "d"}}}},
        {"a second argument that is not a string", "window.android.shuaKaPrint('a', 1)", "undefined",
         {{"shuaKaPrint", {"a"}}}},
        {"skinMqtt answers 1 at once", "window.android.skinMqtt('/login/x')", R"("1")",
         {{"skinMqtt", {"/login/x"}}}},
        {"skinMqtt without a topic", "window.android.skinMqtt()", R"("1")", {{"skinMqtt", {}}}},
        {"setScreenWidth stores and forwards its name alone",
         "window.android.setScreenWidth('1920'), window.android.getScreenWidth()", R"("1920")",
         {{"setScreenWidth", {}}}},
        {"setScreenWidth with a number still forwards",
         "window.android.setScreenWidth(1366), window.android.getScreenWidth()", R"("1920")",
         {{"setScreenWidth", {}}}},
        {"windowSkin is a function", "typeof window.android.windowSkin", R"("function")", {}},
        {"windowSkin does nothing", "window.android.windowSkin('x')", "undefined", {}},
        {"a forwarded call answers nothing", "window.android.exitApp()", "undefined", {{"exitApp", {}}}},
        {"the network is up", "window.android.getNetWorkState()", R"("1")", {}},
    };
    makeAndroidHost();
    ASSERT_TRUE(loadAllowed("/app"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The script is wrapped in a function so that a comma expression answers with its last
        // value. undefined is turned into the text "undefined", because JSON.stringify(undefined)
        // gives no string.
        const std::string answer = js(std::string("(function () { var r = (") + c.script
                                      + "); return r === undefined ? 'undefined' : JSON.stringify(r); })()");
        EXPECT_EQ(answer, c.answer);
        // Each case waits for its own marker, so a late command cannot be counted under the next
        // case. Cases that expect none prove that nothing at all was forwarded.
        EXPECT_EQ(commandsUntilMarker(), c.commands);
    }
}

TEST_F(AndroidObject, ValuesAreBakedInAndReplacedInTheCurrentDocument)
{
    // Texts that would break a script they were pasted into.
    AndroidValues first;
    // Values are given to the host and read back by the page, both at its first line and after a
    // change.
    first.mac = "00-11-22-33-44-55";
    // Text that looks like the script's own placeholders stays text.
    first.ver = "@FIELDOF@ @FIELDS@ @HOST@ $& $1";
    // Quotes, a backslash and "</script>" in printer names would end a string or the script
    // element if they were pasted into the page unescaped.
    first.printers = {"Kitchen \"A\"", "Bar\\2", "厨房 </script>"};
    first.isMaster = "1";
    AndroidValues second = first;
    // The second set adds every kind of quote, a backslash and line breaks to the MAC text, and an
    // empty printer list.
    second.mac = "mac ' \" \\ \r\n \xE2\x80\xA8 end";
    second.printers = {};
    second.isMaster = "0";

    auto &host = makeAndroidHost();
    // Given before any page exists: the first document has them from its
    // first line on.
    host.setAndroidValues(first);
    // setAndroidValues ran before this load, so atStart, taken by the document's first script,
    // must already hold the first set.
    ASSERT_TRUE(loadAllowed("/app"));
    const auto atStart = jsJson("window.atStart");
    EXPECT_EQ(atStart.value("mac", ""), first.mac);
    // getPrinters answers the list as JSON text, so it is parsed before comparing it with the
    // vector.
    EXPECT_EQ(nlohmann::json::parse(atStart.value("printers", ""), nullptr, false),
              nlohmann::json(first.printers));
    EXPECT_EQ(atStart.value("isMaster", ""), "1");
    // getVer must give the placeholder-like text unchanged: none of @FIELDOF@, @FIELDS@, @HOST@,
    // $& or $1 inside a value may be expanded when the host builds its script.
    EXPECT_EQ(js("window.android.getVer()"), first.ver);

    // Changed while the page is open: the same document sees them.
    host.setAndroidValues(second);
    // A change reaches the open document asynchronously, hence the wait; on failure the message
    // shows what the page last answered.
    EXPECT_TRUE(waitUntil([&] { return js("window.android.getMac()") == second.mac; }, 10s))
        << js("window.android.getMac()");
    // An empty printer list answers "[]", not "".
    EXPECT_EQ(js("window.android.getPrinters()"), "[]");
    EXPECT_EQ(js("window.android.getIsMaster()"), "0");

    // And the next document has them from the start.
    ASSERT_TRUE(loadAllowed("/app"));
    // A new document takes the second set from its first line.
    EXPECT_EQ(jsJson("window.atStart").value("mac", ""), second.mac);
    // The script was replaced each time, not added to.
    EXPECT_EQ(host.page()->scripts().toList().size(), 1);
}

// Fields are kept by the host, not by the document: values pushed before a page exists, stored by
// the page, or pushed while it is open all reach the next document.
TEST_F(AndroidObject, FieldsOutliveTheDocument)
{
    // Quotes, a backslash and line breaks, which must come through unchanged.
    const std::string password = "p'w\"d\\ \r\n\xE2\x80\xA8";
    auto &host = makeAndroidHost();
    // Pushed before the first page, as the login does.
    host.setAndroidField("setPosJiTuiChuMiMa", password);
    // Pushed before the first page loads, so the first document must see these from its first
    // script on.
    host.setAndroidField("setCSID", "venue-1");
    ASSERT_TRUE(loadAllowed("/app"));
    auto atStart = jsJson("window.atStart");
    EXPECT_EQ(atStart.value("password", ""), password);
    EXPECT_EQ(atStart.value("csid", ""), "venue-1");

    // The page's own store and a push into the open page.
    js("window.android.setCSID('venue-2'); ''");
    // The host pushes a field into the open page; it arrives asynchronously, as the page's own
    // setCSID does in the other direction.
    host.setAndroidField("setRootColor", "blue");
    EXPECT_TRUE(waitUntil([&] { return js("window.android.getRootColor()") == "blue"; }, 10s));
    // The page's setCSID call reaches the host's field store asynchronously, so it is waited for
    // as well.
    EXPECT_TRUE(waitUntil([&] { return host.androidField("setCSID") == "venue-2"; }, 10s));
    EXPECT_EQ(js("window.android.getCSID()"), "venue-2");

    // Another document of the origin has all of them from its first line.
    ASSERT_TRUE(loadAllowed("/app?next"));
    // A document with a different URL on the same origin sees all three fields from its start.
    atStart = jsJson("window.atStart");
    EXPECT_EQ(atStart.value("csid", ""), "venue-2");
    EXPECT_EQ(atStart.value("password", ""), password);
    EXPECT_EQ(js("window.android.getRootColor()"), "blue");

    // Names that store no field are not taken.
    host.setAndroidField("getCSID", "x");
    // A text with call syntax is refused, as the getter name above is: only names of field setters
    // are kept.
    host.setAndroidField("setCSID(1);alert", "x");
    // androidField answers "" for a name that was never stored.
    EXPECT_EQ(host.androidField("getCSID"), "");
    EXPECT_EQ(host.androidField("setCSID(1);alert"), "");
}

// kEarlyPage calls window.android 21 times from its first script, before the web channel can be
// ready. All of them must arrive exactly once and in order.
TEST_F(AndroidObject, CallsMadeAtDocumentStartAreAllDeliveredInOrder)
{
    makeAndroidHost();
    ASSERT_TRUE(loadAllowed("/early"));
    std::vector<Command> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back({"print", {"early " + std::to_string(i)}});
    expected.push_back({"setLoginUserID", {"u1"}});
    EXPECT_EQ(commandsUntilMarker(), expected);
}

TEST_F(AndroidObject, PageCallbackTextsArriveUnchangedInBothForms)
{
    // Texts that would end a string, break a line, or close a script element if they were pasted
    // into a script unescaped.
    const std::string texts[] = {
        "plain",
        "single ' and double \" quotes",
        "back\\slash \\' \\\\",
        "CR\rLF\nCRLF\r\n",
        "separators \xE2\x80\xA8 and \xE2\x80\xA9",
        "');window.hacked=1;('",
        "</script><script>window.hacked=1</script>",
        "中文 ✓",
    };
    makeAndroidHost();
    ASSERT_TRUE(loadAllowed("/app"));
    for (const auto &text : texts) {
        SCOPED_TRACE(text);
        js("window.calls = []; ''");
        // The callback name carries a quote as well, so the name needs the same handling as the
        // payload.
        const std::string name = "cb '" + text;
        // The last argument picks the form: true delivers the payload as a string, false as a
        // parsed object, as the typeof checks below require.
        m_host->callPage(name, text, true);
        m_host->callPage(name, nlohmann::json({{"t", text}}).dump(), false);
        // Callbacks arrive asynchronously, so the test waits for both before reading window.calls.
        ASSERT_TRUE(waitUntil([&] { return js("String(window.calls.length)") == "2"; }, 10s));
        const auto calls = jsJson("window.calls");
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], nlohmann::json({name, "string", text}));
        EXPECT_EQ(calls[1][0], name);
        EXPECT_EQ(calls[1][1], "object");
        // The object form is compared as parsed JSON, since the page serialises it again with
        // JSON.stringify.
        EXPECT_EQ(nlohmann::json::parse(calls[1][2].get<std::string>(), nullptr, false),
                  nlohmann::json({{"t", text}}));
    }
    // No text ran as script: window.hacked is still unset after every case.
    EXPECT_EQ(js("String(window.hacked)"), "undefined");
}

TEST_F(AndroidObject, APageOfAForeignOriginReceivesNoCallback)
{
    makeAndroidHost();
    // The host allows only m_allowed's origin, so this document differs only by its port.
    ASSERT_TRUE(loadForeign("/app"));
    js("window.calls = []; window.after = 0; ''");
    // callPage returns before anything is delivered, so the absence of calls can only be judged
    // after the marker script below.
    m_host->callPage("scan", "{\"serialNo\":\"0012345678\"}", true);
    m_host->callPage("mqtt", "{\"topic\":\"/print/1\"}", false);
    // Scripts run in the order they are given: once this one has run, a
    // callback given before it would have too.
    m_host->runScript("window.after = 1");
    // Once window.after is 1, both callbacks given before it would have run as well.
    ASSERT_TRUE(waitUntil([&] { return js("String(window.after)") == "1"; }, 10s));
    EXPECT_EQ(js("String(window.calls.length)"), "0");

    // The same host, back on the allowed origin, delivers again, so the refusal above came from
    // the origin and not from a broken host.
    ASSERT_TRUE(loadAllowed("/app"));
    js("window.calls = []; ''");
    m_host->callPage("scan", "{}", true);
    EXPECT_TRUE(waitUntil([&] { return js("String(window.calls.length)") == "1"; }, 10s));
}

TEST_F(AndroidObject, OnlyTheMainFrameOfAnAllowedOriginHasTheObject)
{
    struct Case {
        const char *name;
        bool allowedServer;
        const char *path;
        const char *type; // typeof window.android at the document's start
    };
    // The third case returns to the allowed origin after the foreign one, so a refusal does not
    // stay with the host.
    const Case cases[] = {
        {"allowed origin", true, "/app", "object"},
        {"another port of the same host", false, "/app", "undefined"},
        {"back on the allowed origin", true, "/app", "object"},
    };
    makeAndroidHost();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.allowedServer ? loadAllowed(c.path) : loadForeign(c.path));
        // Checked both at the document's first script and afterwards, so the object is neither
        // missing at first nor added later.
        EXPECT_EQ(jsJson("window.atStart").value("type", ""), c.type);
        EXPECT_EQ(js("typeof window.android"), c.type);
    }

    // A sub-frame of the allowed origin gets nothing either.
    ASSERT_TRUE(loadAllowed("/frame"));
    // The sub-frame loads /app on its own after the outer page has loaded, so its atStart is
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return js("String(!!(frames[0] && frames[0].atStart))") == "true"; }, 10s));
    // The same-origin sub-frame has no object at its start, while the main frame has one.
    EXPECT_EQ(js("frames[0].atStart.type"), "undefined");
    EXPECT_EQ(js("typeof window.android"), "object");
}

TEST_F(AndroidObject, OriginsCompareAsDocumentsReportThem)
{
    // A plain host with no page: comparing origins needs nothing loaded.
    auto &host = makeHost();
    // Scheme and host compare without case, the default port 443 equals an explicit :443, and user
    // info, path, query and fragment are ignored.
    host.allowOrigin(QUrl("https://Cloud.Example.com:443/app/index.html?x=1"));
    // Port 8080 must match exactly: the same address without a port, or the name localhost, is
    // refused.
    host.allowOrigin(QUrl("http://127.0.0.1:8080/"));
    // A file URL given here still matches no URL, not even itself.
    host.allowOrigin(QUrl("file:///srv/page.html"));
    struct Case {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://cloud.example.com/other#f", true},
        {"https://cloud.example.com:443", true},
        {"HTTPS://CLOUD.EXAMPLE.COM/", true},
        {"https://user:pw@cloud.example.com/", true},
        {"http://cloud.example.com/", false},
        {"https://cloud.example.com:8443/", false},
        {"https://evil.cloud.example.com/", false},
        {"https://cloud.example.com.evil.net/", false},
        {"http://127.0.0.1:8080/page", true},
        {"http://127.0.0.1/", false},
        {"http://localhost:8080/", false},
        {"file:///srv/page.html", false},
        {"about:blank", false},
        {"", false},
    };
    // originAllowed is checked directly, with each URL printed on failure.
    for (const auto &c : cases)
        EXPECT_EQ(host.originAllowed(QUrl(c.url)), c.allowed) << c.url;
}

TEST_F(AndroidObject, AForeignPageTalkingToTheChannelItselfIsRefused)
{
    // Fields and values are set first, so the test can show that a refused page neither reads nor
    // changes them.
    auto &host = makeAndroidHost();
    host.setAndroidField("setCSID", "venue-1");
    host.setAndroidField("setPosJiTuiChuMiMa", "secret");
    AndroidValues values;
    values.mac = "00-11-22-33-44-55";
    host.setAndroidValues(values);

    // The object's own token, as an allowed page could see it on the wire:
    // with it a foreign page is still refused, for its origin.
    ASSERT_TRUE(loadAllowed("/app"));
    // Wraps the channel transport's send so that each outgoing message is recorded before it is
    // sent, then calls exitApp to produce one.
    js(R"js(window.sent = [];
        var transport = window.qt.webChannelTransport, send = transport.send;
        transport.send = function (m) { window.sent.push(m); return send.call(transport, m); };
        window.android.exitApp(); '')js");
    std::string token;
    // Finds a recorded message with three arguments whose second is "exitApp"; its first argument
    // is the token the object sends, in the same position as forward(token, name, args) in
    // kDirectPage.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto &text : jsJson("window.sent")) {
                const auto message = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
                const auto args = message.value("args", nlohmann::json::array());
                if (args.size() == 3 && args[1] == "exitApp")
                    token = args[0].get<std::string>();
            }
            return !token.empty();
        },
        10s));
    // The allowed page's own exitApp did reach the host, so the token was taken from a call that
    // works.
    EXPECT_EQ(commandsUntilMarker(), std::vector<Command>({{"exitApp", {}}}));

    struct Case {
        const char *name;
        std::string token;
    };
    const Case cases[] = {
        {"no token", ""},
        {"a guessed token", "00000000000000000000000000000000"},
        {"the object's token", token},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The token travels in the query, where kDirectPage's script reads it; an empty query
        // value gives the "no token" case.
        ASSERT_TRUE(loadForeign("/direct?token=" + c.token));
        ASSERT_TRUE(waitUntil([&] { return js("String(window.direct.done)") == "true"; }, 10s));
        const auto direct = jsJson("window.direct");
        // The channel is there and answered, so the refusal is the terminal's.
        EXPECT_EQ(direct.value("transport", ""), "object");
        EXPECT_EQ(direct.value("object", ""), "object");
        // state answered the foreign page, with an empty text; the "missing" default would show
        // that it never answered.
        EXPECT_EQ(direct.value("state", "missing"), "");
        // No marker can be sent from a page without window.android, so the test waits 200 ms for
        // any forwarded exitApp or print to arrive.
        spin(200ms);
        EXPECT_TRUE(m_commands.empty());
        // keep(token, "setCSID", ...) from the foreign page left the stored field unchanged.
        EXPECT_EQ(host.androidField("setCSID"), "venue-1");
    }

    // The next allowed document still has the terminal's own values.
    ASSERT_TRUE(loadAllowed("/app"));
    EXPECT_EQ(js("window.android.getCSID()"), "venue-1");
    // Nothing from the foreign pages arrived late: only the marker came in after them.
    EXPECT_TRUE(commandsUntilMarker().empty());
}

} // namespace
} // namespace ktv::test
