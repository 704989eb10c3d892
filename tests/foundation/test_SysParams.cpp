/*
 * These tests drive getSysParams against a real loopback HTTP server that answers the sysDate and
 * syspara/list endpoints with replies each test sets, and records every request path and body.
 * snapshot turns every TSysset field the parameter list can change into text. A test therefore
 * copies the defaults taken right after initPara, patches only the fields it expects to change,
 * and compares whole maps, so any stray change fails. The callback given to getSysParams collects
 * the setter and value pairs meant for pages, and logText reads the day's log file once the log is
 * stopped.
 */
#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/HttpApi.h"
#include "foundation/SysParams.h"
#include "foundation/TSysset.h"

#include "support/LocalDeployment.h"
#include "support/LocalHttpServer.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace ktv;
using json = nlohmann::ordered_json;
using ktv::test::LocalHttpServer;

namespace {

// Everything the parameter list can change, as text, so a whole state can be
// compared at once.
std::map<std::string, std::string> snapshot(const TSysset &s)
{
    // Booleans become "true" or "false", so bool fields compare as text next to the integer and
    // string fields in one map.
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return {
        {"nVipRechargePrintCount", std::to_string(s.nVipRechargePrintCount)},
        {"nImmePayPrintCount", std::to_string(s.nImmePayPrintCount)},
        {"nYuShouYaJinDanDaYinCiShu", std::to_string(s.nYuShouYaJinDanDaYinCiShu)},
        {"sTaiPiaoDaYinJiIP", s.sTaiPiaoDaYinJiIP},
        {"sXianShangZhiFuJiFuKuanDaYin", s.sXianShangZhiFuJiFuKuanDaYin},
        {"sDianGeDaYinJiIP", s.sDianGeDaYinJiIP},
        {"nTaiPiaoDaYinCiShu", std::to_string(s.nTaiPiaoDaYinCiShu)},
        {"nTaiPiaoDaYinCiShuLinShi", std::to_string(s.nTaiPiaoDaYinCiShuLinShi)},
        {"nHuaZhuangMeiFaXiaoPiaoDaYinCiShu", std::to_string(s.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu)},
        {"nYuanGongCanDaYinCiShu", std::to_string(s.nYuanGongCanDaYinCiShu)},
        {"nLiangFanZhuanFangDanDaYinCiShu", std::to_string(s.nLiangFanZhuanFangDanDaYinCiShu)},
        {"nLiangFanGengHuanJiShiDanDaYinCiShu", std::to_string(s.nLiangFanGengHuanJiShiDanDaYinCiShu)},
        {"nCunJiuDanDaYinCiShu", std::to_string(s.nCunJiuDanDaYinCiShu)},
        {"nQuJiuDanDaYinCiShu", std::to_string(s.nQuJiuDanDaYinCiShu)},
        {"nShouYinDaYinZengSongDanCiShu", std::to_string(s.nShouYinDaYinZengSongDanCiShu)},
        {"nChuPinDaYinYuYinTiXingXianZhiFenZhong", std::to_string(s.nChuPinDaYinYuYinTiXingXianZhiFenZhong)},
        {"nChuPinDaYinTime", std::to_string(s.nChuPinDaYinTime)},
        {"sCunJiuDanDaYin", s.sCunJiuDanDaYin},
        {"sCunJiuKaiPingDanWei", s.sCunJiuKaiPingDanWei},
        {"bXiaMenShiSHouMoShi", b(s.bXiaMenShiSHouMoShi)},
        {"bZhangDanShangDaYinChangSuoMing", b(s.bZhangDanShangDaYinChangSuoMing)},
        {"sDianGeFuWuQiIP", s.sDianGeFuWuQiIP},
        {"bDianGeShouKaiGuanFangKongZhi", b(s.bDianGeShouKaiGuanFangKongZhi)},
        {"bDianGeIsYinChuang", b(s.bDianGeIsYinChuang)},
        {"bDianGeIsShiYi", b(s.bDianGeIsShiYi)},
        {"bShouKuanZhangDanShangDaYinHuaDanXiang", b(s.bShouKuanZhangDanShangDaYinHuaDanXiang)},
        {"sNeiJieDanDuLiDaYinIP", s.sNeiJieDanDuLiDaYinIP},
        {"sHuaDanTiHuanMing", s.sHuaDanTiHuanMing},
        {"sZongHeChaXunJinZhiWangYeDengLu", s.sZongHeChaXunJinZhiWangYeDengLu},
        {"sCangKuXiTongJinZhiWangYeDengLu", s.sCangKuXiTongJinZhiWangYeDengLu},
        {"sYinYueBanQuanJiaoFei", s.sYinYueBanQuanJiaoFei},
        {"sSysDate", s.sSysDate},
    };
}

// SP_Value is taken as json rather than text, so a test can send a number or null where the cloud
// normally sends a string.
json row(const std::string &id, const json &value)
{
    return json{{"SP_ID", id}, {"SP_Value", value}};
}

// The cloud's two endpoints on a real loopback server; the replies are set by
// each test, the requests are recorded.
class SysParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        startDailyLog(m_logDir.path(), m_clock);
        // One handler serves both routes; the server answers on its own thread, so the request
        // record is appended and the replies and status are read under m_lock.
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard l(m_lock);
            m_requests.emplace_back(req.path, req.body);
            // The sysDate path gets m_dateReply and every other path, here only syspara/list, gets
            // m_listReply.
            const std::string &body = req.path == "/PROD/comm/sysDate" ? m_dateReply : m_listReply;
            // The status applies to both endpoints alike, so a case cannot fail one request and
            // pass the other.
            res.status = m_status;
            res.set_content(body, "application/json");
        };
        m_server.server().Post("/PROD/comm/sysDate", handler);
        m_server.server().Post("/PROD/system/syspara/list", handler);
        m_server.start();
        // cpp-httplib 0.11 ignores stop() until its listen loop runs, so a
        // server stopped before it ever ran would hang the fixture's end.
        for (int i = 0; i < 5000 && !m_server.server().is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // After 5000 waits of 1 ms with the server still not running, the fixture stops here
        // rather than blocking later in teardown.
        ASSERT_TRUE(m_server.server().is_running());
        // initPara comes first because it sets URL from the deployment; the next line then points
        // URL at the loopback server.
        m_sysset.initPara(test::localDeployment(), m_clock);
        m_sysset.URL = m_server.baseUrl() + "/PROD";
        // Taken after initPara and the URL change but before any load, this is the baseline every
        // expected map starts from.
        m_defaults = snapshot(m_sysset);
    }

    void TearDown() override { stopDailyLog(); }

    // Wraps the rows in the reply envelope with err "0" and an empty msg, and puts the rows under
    // data.
    void setList(const json &data) { m_listReply = json{{"err", "0"}, {"msg", ""}, {"data", data}}.dump(); }

    // Each call sends both requests again and appends to m_values without clearing it; tests that
    // load more than once clear it themselves.
    void load()
    {
        getSysParams(m_sysset, m_api,
                     [this](const std::string &setter, const std::string &value) { m_values.emplace_back(setter, value); });
    }

    // The log is stopped before the file is read, so the text returned is what was written up to
    // this point.
    std::string logText()
    {
        stopDailyLog();
        return fromAnsi(test::readFile(m_logDir / "2024-05-01.txt"));
    }

    test::TempDir m_logDir;
    // Noon local time on 2024-05-01 names the log file that logText reads, 2024-05-01.txt.
    test::ManualClock m_clock{QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0), Qt::LocalTime)};
    LocalHttpServer m_server;
    HttpApi m_api;
    TSysset m_sysset;
    std::map<std::string, std::string> m_defaults;
    std::vector<std::pair<std::string, std::string>> m_values;

    std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_requests;
    // The default date reply; AppliesTheWholeTable expects this date to end up in sSysDate.
    std::string m_dateReply = R"({"err":"0","msg":"","date":"2024-05-01"})";
    std::string m_listReply;
    int m_status = 200;
};

// Every known SP_ID lands in its field. Worked cases: ShouYinDaYinZengSongDanCiShu arrives as the
// number 13 and is still applied; DianGeShouKaiGuanFangKongZhi "3" turns on both
// bDianGeShouKaiGuanFangKongZhi and bDianGeIsYinChuang but leaves bDianGeIsShiYi false;
// ShouKuanZhangDanShangDaYinHuaDanXiang "0" turns a default true into false; the unknown
// SomethingNew changes nothing.
TEST_F(SysParamsTest, AppliesTheWholeTable)
{
    setList(json::array({
        row("HuiYuanKaChongZhiDanDaYinCiShu", "2"),
        row("JiFuKuanDanDaYinCiShu", "3"),
        row("YuShouYaJinDanDaYinCiShu", "4"),
        row("TaiPiaoDaYinJiIP", "192.168.1.50"),
        row("XianShangZhiFuJiFuKuanDaYin", "192.168.1.51"),
        row("GeShouDianGeWangLuoDaYinJiIP", "192.168.1.52"),
        row("TaiPiaoDaYinCiShu", "5"),
        row("TaiPiaoDaYinCiShu_LinShi", "6"),
        row("HuaZhuangMeiFaXiaoPiaoDaYinCiShu", "7"),
        row("YuanGongCanDaYinCiShu", "8"),
        row("LiangFanZhuanFangDanDaYinCiShu", "9"),
        row("LiangFanGengHuanJiShiDanDaYinCiShu", "10"),
        row("CunJiuDanDaYinCiShu", "11"),
        row("QuJiuDanDaYinCiShu", "12"),
        row("ShouYinDaYinZengSongDanCiShu", 13), // a number instead of a text
        row("ChuPinDaYinYuYinTiXingXianZhiFenZhong", "15"),
        row("CunJiuDanDaYin", "1"),
        row("CunJiuKaiPingDanWei", "瓶"),
        row("XiaMenShiSHouMoShi", "1"),
        row("ZhangDanShangDaYinChangSuoMing", "1"),
        row("DianGeFuWuQiIP", "192.168.1.20"),
        row("DianGeShouKaiGuanFangKongZhi", "3"),
        row("HuaDanTiHuanMing", "赠送"),
        row("ZongHeChaXunJinZhiWangYeDengLu", "1"),
        row("CangKuXiTongJinZhiWangYeDengLu", "1"),
        row("YinYueBanQuanJiaoFei", "1"),
        row("PosJiTuiChuMiMa", "8888"),
        row("DaTingDianDanGuanJiMiMa", "6666"),
        row("ShouKuanZhangDanShangDaYinHuaDanXiang", "0"),
        row("NeiJieDanDuLiDaYinIP", "192.168.1.53"),
        row("SomethingNew", "1"),
    }));
    load();

    auto expected = m_defaults;
    const std::map<std::string, std::string> changed{
        {"nVipRechargePrintCount", "2"}, {"nImmePayPrintCount", "3"}, {"nYuShouYaJinDanDaYinCiShu", "4"},
        {"sTaiPiaoDaYinJiIP", "192.168.1.50"}, {"sXianShangZhiFuJiFuKuanDaYin", "192.168.1.51"},
        {"sDianGeDaYinJiIP", "192.168.1.52"}, {"nTaiPiaoDaYinCiShu", "5"}, {"nTaiPiaoDaYinCiShuLinShi", "6"},
        {"nHuaZhuangMeiFaXiaoPiaoDaYinCiShu", "7"}, {"nYuanGongCanDaYinCiShu", "8"},
        {"nLiangFanZhuanFangDanDaYinCiShu", "9"}, {"nLiangFanGengHuanJiShiDanDaYinCiShu", "10"},
        {"nCunJiuDanDaYinCiShu", "11"}, {"nQuJiuDanDaYinCiShu", "12"}, {"nShouYinDaYinZengSongDanCiShu", "13"},
        {"nChuPinDaYinYuYinTiXingXianZhiFenZhong", "15"}, {"sCunJiuDanDaYin", "1"},
        {"sCunJiuKaiPingDanWei", "瓶"}, {"bXiaMenShiSHouMoShi", "true"},
        {"bZhangDanShangDaYinChangSuoMing", "true"}, {"sDianGeFuWuQiIP", "192.168.1.20"},
        {"bDianGeShouKaiGuanFangKongZhi", "true"}, {"bDianGeIsYinChuang", "true"},
        {"sHuaDanTiHuanMing", "赠送"}, {"sZongHeChaXunJinZhiWangYeDengLu", "1"},
        {"sCangKuXiTongJinZhiWangYeDengLu", "1"}, {"sYinYueBanQuanJiaoFei", "1"},
        {"bShouKuanZhangDanShangDaYinHuaDanXiang", "false"}, {"sNeiJieDanDuLiDaYinIP", "192.168.1.53"},
        {"sSysDate", "2024-05-01"},
    };
    // Asserting that each key already exists means a misspelled name fails the test instead of
    // quietly adding a key that snapshot never produces.
    for (const auto &[k, v] : changed) {
        ASSERT_TRUE(expected.count(k)) << k;
        expected[k] = v;
    }
    EXPECT_EQ(snapshot(m_sysset), expected);
    // Only three rows reach the callback, in list order: DianGeFuWuQiIP, which is also stored in
    // its field, and the two passwords, which have no field in the snapshot.
    EXPECT_EQ(m_values, (std::vector<std::pair<std::string, std::string>>{
                            {"setDianGeFuWuQiIP", "192.168.1.20"},
                            {"setPosJiTuiChuMiMa", "8888"},
                            {"setDaTingDianDanGuanJiMiMa", "6666"},
                        }));
    std::lock_guard l(m_lock);
    // The date request goes before the list request, and each sends the body "{}".
    EXPECT_EQ(m_requests, (std::vector<std::pair<std::string, std::string>>{
                              {"/PROD/comm/sysDate", "{}"}, {"/PROD/system/syspara/list", "{}"}}));
}

// The integers "两张", "2.5" and "99999999999" (beyond 32 bits), the null, and the empty string all
// keep their default of 1, while "-1" is accepted. Empty text for TaiPiaoDaYinJiIP and
// HuaDanTiHuanMing keeps those defaults too, and the last row still applies.
TEST_F(SysParamsTest, BadIntegerKeepsItsDefaultAndTheLoginGoesOn)
{
    setList(json::array({
        row("TaiPiaoDaYinCiShu", "两张"),
        row("CunJiuDanDaYinCiShu", ""),
        row("QuJiuDanDaYinCiShu", "2.5"),
        row("YuanGongCanDaYinCiShu", "99999999999"),
        row("JiFuKuanDanDaYinCiShu", nullptr),
        row("HuiYuanKaChongZhiDanDaYinCiShu", "-1"),
        row("TaiPiaoDaYinJiIP", ""),
        row("HuaDanTiHuanMing", ""),
        row("DianGeFuWuQiIP", "192.168.1.20"), // rows after the bad ones still apply
    }));
    load();

    auto expected = m_defaults;
    expected["nVipRechargePrintCount"] = "-1";
    expected["sDianGeFuWuQiIP"] = "192.168.1.20";
    expected["sSysDate"] = "2024-05-01";
    EXPECT_EQ(snapshot(m_sysset), expected);

    // Each rejected value is logged under its SP_ID. An empty value keeps the default without a
    // log entry; the substring search is exact, so QuJiuDanDaYinCiShu does not count as a match
    // for CunJiuDanDaYinCiShu.
    const std::string log = logText();
    EXPECT_NE(log.find("TaiPiaoDaYinCiShu"), std::string::npos) << log;
    EXPECT_NE(log.find("QuJiuDanDaYinCiShu"), std::string::npos) << log;
    EXPECT_NE(log.find("YuanGongCanDaYinCiShu"), std::string::npos) << log;
    EXPECT_EQ(log.find("CunJiuDanDaYinCiShu"), std::string::npos) << "an empty value is not a fault: " << log;
}

// The sysDate column is the expected sSysDate: the reply's date when it carries one, empty for the
// err "0" date reply without a date, and the preset 2024-04-30 for a reply that is not JSON, is
// empty, or has err "1".
TEST_F(SysParamsTest, RepliesWithoutAListLeaveEveryDefault)
{
    struct Case {
        const char *label;
        std::string dateReply;
        std::string listReply;
        int status;
        std::string sysDate;
    };
    const std::vector<Case> cases{
        {"empty list", R"({"date":"2024-05-02"})", R"({"err":"0","data":[]})", 200, "2024-05-02"},
        {"not JSON", "<html>502</html>", "<html>502 Bad Gateway</html>", 502, "2024-04-30"},
        {"data is an object", R"({"err":"0"})", R"({"err":"0","data":{"SP_ID":"TaiPiaoDaYinCiShu","SP_Value":"3"}})",
         200, ""},
        {"no data", R"({"err":"1","msg":"x"})", R"({"err":"1","msg":"服务器异常"})", 200, "2024-04-30"},
        {"empty body", "", "", 200, "2024-04-30"},
    };
    for (const Case &c : cases) {
        // Each case resets the state and presets sSysDate to a date no reply sends, so a kept date
        // can be told apart from a new one.
        m_sysset.initPara(test::localDeployment(), m_clock);
        m_sysset.URL = m_server.baseUrl() + "/PROD";
        m_sysset.sSysDate = "2024-04-30";
        {
            std::lock_guard l(m_lock);
            m_dateReply = c.dateReply;
            m_listReply = c.listReply;
            m_status = c.status;
        }
        // Cleared here because load appends, so each case checks only its own callback calls.
        m_values.clear();
        load();
        auto expected = m_defaults;
        // Apart from the date, the state must equal the defaults: no row from these replies is
        // applied.
        expected["sSysDate"] = c.sysDate;
        EXPECT_EQ(snapshot(m_sysset), expected) << c.label;
        EXPECT_TRUE(m_values.empty()) << c.label;
    }
}

// A loopback port with nothing listening: take a free one and let it go.
int closedLoopbackPort()
{
    // Binding to port 0 lets the system choose a free port, and getsockname reads it back. The
    // socket never listens, so after close nothing answers on that port. If bind or getsockname
    // fails, the function returns 0, which the test rejects.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The connection to the closed port is refused, so nothing is applied and the preset business date
// survives unchanged.
TEST_F(SysParamsTest, UnreachableCloudKeepsTheBusinessDate)
{
    const int port = closedLoopbackPort();
    ASSERT_GT(port, 0);
    m_sysset.URL = "http://127.0.0.1:" + std::to_string(port) + "/PROD";
    m_sysset.sSysDate = "2024-04-30";
    load();
    auto expected = m_defaults;
    expected["sSysDate"] = "2024-04-30";
    EXPECT_EQ(snapshot(m_sysset), expected);
}

// On the loaded state, "2" turns on the main switch and bDianGeIsShiYi, and a later "0" clears
// nothing. On a fresh state, "0" leaves the main switch off and "1" turns on only the main switch.
// applySysParam applies one row directly, here with a null callback.
TEST_F(SysParamsTest, SongSystemSwitchesOnlyTurnOn)
{
    setList(json::array({row("DianGeShouKaiGuanFangKongZhi", "2")}));
    load();
    EXPECT_TRUE(m_sysset.bDianGeShouKaiGuanFangKongZhi);
    EXPECT_TRUE(m_sysset.bDianGeIsShiYi);
    EXPECT_FALSE(m_sysset.bDianGeIsYinChuang);

    setList(json::array({row("DianGeShouKaiGuanFangKongZhi", "0")}));
    load();
    EXPECT_TRUE(m_sysset.bDianGeShouKaiGuanFangKongZhi) << "a later 0 clears nothing";
    EXPECT_TRUE(m_sysset.bDianGeIsShiYi);
    EXPECT_FALSE(m_sysset.bDianGeIsYinChuang);

    TSysset fresh;
    fresh.initPara(test::localDeployment(), m_clock);
    applySysParam(fresh, "DianGeShouKaiGuanFangKongZhi", "0", nullptr);
    EXPECT_FALSE(fresh.bDianGeShouKaiGuanFangKongZhi);
    applySysParam(fresh, "DianGeShouKaiGuanFangKongZhi", "1", nullptr);
    EXPECT_TRUE(fresh.bDianGeShouKaiGuanFangKongZhi);
    EXPECT_FALSE(fresh.bDianGeIsShiYi);
    EXPECT_FALSE(fresh.bDianGeIsYinChuang);
}

TEST_F(SysParamsTest, PageValuesAreTheTextsAsTheyCame)
{
    m_sysset.sDianGeFuWuQiIP = "10.0.0.1";
    setList(json::array({
        row("DianGeFuWuQiIP", ""),
        row("PosJiTuiChuMiMa", "it's"),
        row("DaTingDianDanGuanJiMiMa", "a\\'+alert(1)//\n"),
    }));
    load();
    EXPECT_EQ(m_sysset.sDianGeFuWuQiIP, "") << "stored even when empty";
    EXPECT_EQ(m_values, (std::vector<std::pair<std::string, std::string>>{
                            {"setDianGeFuWuQiIP", ""},
                            {"setPosJiTuiChuMiMa", "it's"},
                            {"setDaTingDianDanGuanJiMiMa", "a\\'+alert(1)//\n"},
                        }));
}

} // namespace
