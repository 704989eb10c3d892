/*
 * These tests cover TSysset's static helpers, the defaults initPara sets, ERP URL signing, the
 * values it takes from Sysconf, the replaceable process-wide instance, and the RecordingMsgbox
 * double. Network-dependent results such as the MAC address are compared with the same rule
 * applied to Qt's interface list, rather than with fixed values. Delay is checked both with and
 * without a QCoreApplication. The test without one asserts that none exists, and the test with one
 * creates it locally, so it is gone when that test ends.
 */
#include "foundation/DeploymentSettings.h"
#include "foundation/SysUtils.h"
#include "foundation/TSysset.h"

#include "support/LocalDeployment.h"
#include "support/ManualClock.h"
#include "support/RecordingMsgbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <set>

using namespace ktv;

namespace {

bool matches(const std::string &text, const char *pattern)
{
    // anchoredPattern makes the whole text match the pattern, not just a part of it; Latin-1 is
    // enough because every pattern is ASCII.
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(QString::fromStdString(text))
        .hasMatch();
}

TEST(TSyssetUtils, GuidIs32UpperCaseHexDigitsAndNew)
{
    std::set<std::string> seen;
    // Fifty GUIDs must each be 32 uppercase hex digits, and the set size of 50 shows that none
    // repeats.
    for (int i = 0; i < 50; ++i) {
        const std::string g = TSysset::getGUID();
        EXPECT_TRUE(matches(g, "[0-9A-F]{32}")) << g;
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TSyssetUtils, Md5IsLowerCaseHex)
{
    EXPECT_EQ(TSysset::StrtoMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(TSysset::StrtoMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The three-byte string holds an embedded NUL, so this digest shows that every byte is hashed
    // and the input is not cut off at the NUL.
    EXPECT_EQ(TSysset::StrtoMd5(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(TSyssetUtils, BuildInfoIsTheBuildNumberOnly)
{
    // The fourth number of the version, not the dotted version itself.
    EXPECT_TRUE(matches(TSysset::GetBuildInfo(), "[0-9]+")) << TSysset::GetBuildInfo();
}

TEST(TSyssetUtils, MacIsTheFirstRealAdapter)
{
    const std::string mac = TSysset::getMac();
    std::string expected;
    // Picks the first interface in Qt's order that is not loopback and has a 17-character,
    // non-zero hardware address, in uppercase; if there is none, expected stays empty.
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const QString hw = iface.hardwareAddress().toUpper();
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack) || hw.size() != 17 || hw == "00:00:00:00:00:00")
            continue;
        expected = hw.toStdString();
        break;
    }
    EXPECT_EQ(mac, expected);
    if (!mac.empty()) {
        EXPECT_TRUE(matches(mac, "([0-9A-F]{2}:){5}[0-9A-F]{2}")) << mac;
    }
}

TEST(TSyssetUtils, IpIsANonLoopbackIpv4)
{
    const std::string ip = TSysset::getIp();
    if (ip.empty())
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    EXPECT_TRUE(matches(ip, "\\d{1,3}(\\.\\d{1,3}){3}")) << ip;
    // rfind with position 0 tests only the prefix, so the address must not start with "127.".
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

TEST(TSyssetUtils, DelayWithoutApplicationWaits)
{
    // This test must run without an application object; Delay still waits at least the requested
    // 30 ms, and 0 or a negative time must return.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    QElapsedTimer t;
    t.start();
    TSysset::Delay(30);
    EXPECT_GE(t.elapsed(), 30);
    TSysset::Delay(0);
    TSysset::Delay(-5);
}

TEST(TSyssetUtils, DelayKeepsTheEventLoopRunning)
{
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    int fired = 0;
    // Timers at 10 and 20 ms both fire during an 80 ms Delay, which shows that Delay processes
    // events while it waits.
    QTimer::singleShot(10, &app, [&] { ++fired; });
    QTimer::singleShot(20, &app, [&] { ++fired; });
    QElapsedTimer t;
    t.start();
    TSysset::Delay(80);
    EXPECT_GE(t.elapsed(), 80);
    EXPECT_EQ(fired, 2);
}

TEST(TSysset, InitParaSetsEveryDefault)
{
    DeploymentSettings deployment = test::localDeployment();
    deployment.loginServer = "http://127.0.0.1:18080";
    deployment.environment = "PROD";
    deployment.yinChuangAccessCode = "0a1b2c3d";
    test::ManualClock clock(QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0), Qt::LocalTime));

    TSysset s;
    // Each field is preset to a value other than its default, so the checks show that initPara
    // overwrites it.
    s.regFinish = false;
    s.deviceLoginTime = 99;
    s.PrintSet = nlohmann::ordered_json::array({1});
    s.sDianGeFuWuQiIP = "left over";
    s.initPara(deployment, clock);

    // URL is loginServer, then "/", then environment.
    EXPECT_EQ(s.URL, "http://127.0.0.1:18080/PROD");
    EXPECT_TRUE(s.regFinish);
    EXPECT_TRUE(s.checkFinish);
    EXPECT_EQ(s.deviceLoginTime, 0);
    EXPECT_EQ(s.deviceMac, TSysset::getMac());
    EXPECT_EQ(s.clientVer, TSysset::GetBuildInfo());
    EXPECT_TRUE(s.PrintSet.is_null());
    // 1714536000 is the clock's noon on 2024-05-01 read as UTC+8 Unix seconds, the same value
    // test_TimeConv expects.
    EXPECT_EQ(s.nChuPinDaYinTime, 1714536000);
    EXPECT_EQ(s.sYinChuangCode, "0a1b2c3d");
    EXPECT_EQ(s.dpiZoom, 0.0);
    EXPECT_FALSE(s.bNewErp);
    EXPECT_TRUE(s.deviceLoginResult.is_null());
    EXPECT_TRUE(s.billFormat.is_null());

    const std::vector<std::pair<const char *, std::int32_t>> ints{
        {"nVipRechargePrintCount", s.nVipRechargePrintCount},
        {"nImmePayPrintCount", s.nImmePayPrintCount},
        {"nYuShouYaJinDanDaYinCiShu", s.nYuShouYaJinDanDaYinCiShu},
        {"nTaiPiaoDaYinCiShu", s.nTaiPiaoDaYinCiShu},
        {"nTaiPiaoDaYinCiShuLinShi", s.nTaiPiaoDaYinCiShuLinShi},
        {"nHuaZhuangMeiFaXiaoPiaoDaYinCiShu", s.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu},
        {"nYuanGongCanDaYinCiShu", s.nYuanGongCanDaYinCiShu},
        {"nLiangFanZhuanFangDanDaYinCiShu", s.nLiangFanZhuanFangDanDaYinCiShu},
        {"nLiangFanGengHuanJiShiDanDaYinCiShu", s.nLiangFanGengHuanJiShiDanDaYinCiShu},
        {"nCunJiuDanDaYinCiShu", s.nCunJiuDanDaYinCiShu},
        {"nQuJiuDanDaYinCiShu", s.nQuJiuDanDaYinCiShu},
        {"nShouYinDaYinZengSongDanCiShu", s.nShouYinDaYinZengSongDanCiShu},
    };
    for (const auto &[name, value] : ints)
        EXPECT_EQ(value, 1) << name;
    EXPECT_EQ(s.nChuPinDaYinYuYinTiXingXianZhiFenZhong, 0);

    const std::vector<std::pair<const char *, std::string>> texts{
        {"sTaiPiaoDaYinJiIP", ""}, {"sXianShangZhiFuJiFuKuanDaYin", ""}, {"sDianGeDaYinJiIP", ""},
        {"sCunJiuDanDaYin", "0"}, {"sCunJiuKaiPingDanWei", "0"}, {"sDianGeFuWuQiIP", ""},
        {"sNeiJieDanDuLiDaYinIP", ""}, {"sHuaDanTiHuanMing", "花单"},
        {"sZongHeChaXunJinZhiWangYeDengLu", "0"}, {"sCangKuXiTongJinZhiWangYeDengLu", "0"},
        {"sYinYueBanQuanJiaoFei", "0"}, {"sSysDate", ""},
    };
    // actual is built in the same order as texts and compared by index, so both lists must stay
    // aligned.
    const std::vector<std::string> actual{
        s.sTaiPiaoDaYinJiIP, s.sXianShangZhiFuJiFuKuanDaYin, s.sDianGeDaYinJiIP, s.sCunJiuDanDaYin,
        s.sCunJiuKaiPingDanWei, s.sDianGeFuWuQiIP, s.sNeiJieDanDuLiDaYinIP, s.sHuaDanTiHuanMing,
        s.sZongHeChaXunJinZhiWangYeDengLu, s.sCangKuXiTongJinZhiWangYeDengLu, s.sYinYueBanQuanJiaoFei, s.sSysDate,
    };
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(actual[i], texts[i].second) << texts[i].first;

    EXPECT_FALSE(s.bXiaMenShiSHouMoShi);
    EXPECT_FALSE(s.bZhangDanShangDaYinChangSuoMing);
    EXPECT_FALSE(s.bDianGeShouKaiGuanFangKongZhi);
    EXPECT_FALSE(s.bDianGeIsYinChuang);
    EXPECT_FALSE(s.bDianGeIsShiYi);
    // Among these switches, it is the only one that defaults to true.
    EXPECT_TRUE(s.bShouKuanZhangDanShangDaYinHuaDanXiang);

    // The USB printer lock exists from the start.
    EXPECT_TRUE(s.usbPrinterLock.try_lock());
    s.usbPrinterLock.unlock();
}

TEST(TSysset, ErpUrlIsSignedWithTheDeploymentKey)
{
    DeploymentSettings deployment = test::localDeployment(); // the local world's song-server key
    test::ManualClock clock(QDateTime::currentDateTime());
    TSysset s;
    s.initPara(deployment, clock);
    s.sDianGeFuWuQiIP = "192.168.1.20";
    const std::string param = "appid=8c1f3a5e9b2d4f60a7e8c3b1d5f2a9e4&room_ip=192.168.1.31&stime=1714536000";
    EXPECT_EQ(s.getErpUrl("/room/open", param),
              "http://192.168.1.20:8008/room/open?" + param + "&sign=b6d0fc648e7884e808310c582b0ca31a");
}

TEST(TSysset, TakesSysconfValues)
{
    TSysset s;
    SysconfValues v;
    v.yinChuangFoodApiUrl = "http://10.0.0.9/api";
    v.debugWebUrl = "http://127.0.0.1:9000/";
    v.laiDianDevice = "1";
    v.cardDevice = "2";
    // applySysconf needs no initPara first; it copies the four values into their s-prefixed
    // fields.
    s.applySysconf(v);
    EXPECT_EQ(s.sYinChuangFoodApiUrl, "http://10.0.0.9/api");
    EXPECT_EQ(s.sDebugWebUrl, "http://127.0.0.1:9000/");
    EXPECT_EQ(s.sLaiDianDevice, "1");
    EXPECT_EQ(s.sCardDevice, "2");
}

TEST(TSysset, ProcessWideInstanceCanBeReplaced)
{
    TSysset &builtIn = Sysset();
    EXPECT_EQ(&Sysset(), &builtIn);
    TSysset mine;
    // Passing a pointer redirects Sysset() to that object, and passing nullptr restores the
    // built-in instance.
    setSysset(&mine);
    EXPECT_EQ(&Sysset(), &mine);
    setSysset(nullptr);
    EXPECT_EQ(&Sysset(), &builtIn);
}

TEST(TSysset, RecordingMsgboxAnswersFromItsScript)
{
    // The constructor argument is the fallback answer; answerNext queues one answer, and it is
    // used up by the next question.
    test::RecordingMsgbox box(IDNO);
    IMsgbox &asked = box;
    box.answerNext(IDYES);
    EXPECT_EQ(asked.Msgbox("确定退出吗?", MB_YESNO), IDYES);
    EXPECT_EQ(asked.Msgbox("确定退出吗?", MB_YESNO), IDNO);
    // An MB_OK box answers IDOK, not the fallback IDNO, and each call records its text and type.
    EXPECT_EQ(asked.Msgbox("未获取到mac地址!", MB_OK), IDOK);
    ASSERT_EQ(box.calls().size(), 3u);
    EXPECT_EQ(box.calls()[2].info, "未获取到mac地址!");
    EXPECT_EQ(box.calls()[2].type, MB_OK);
}

} // namespace
