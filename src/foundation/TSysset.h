#pragma once
// TSysset: the terminal's settings module. One per program, created first at
// start-up, filled by initPara and then by the login, the system parameters
// and Sysconf.ini; every part of the program reads it through Sysset().
//
// Fields are public and named as the rest of the program reads them. They are
// written on the main thread before the workers start (login) and only read
// by the workers afterwards; the one lock is usbPrinterLock, which the print
// workers hold around USB printing. Texts are UTF-8.
//
// The speech engine is installed in `voice` by the program (TTS speaks
// through it); the UDP listeners and the YinChuang link belong to the parts
// that use them and are not held here.

#include "foundation/Clock.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/SpeechVoice.h"
#include "foundation/SysconfIni.h"

#include <nlohmann/json.hpp>

#include <QDateTime>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ktv {

class TSysset {
public:
    TSysset() = default;
    TSysset(const TSysset &) = delete;
    TSysset &operator=(const TSysset &) = delete;

    // Base address of the cloud API; every endpoint path is appended to it.
    std::string URL;

    std::string deviceMac;
    std::string deviceIp;
    std::string clientVer;
    std::string loginUserName;
    std::string deviceType;
    std::int32_t deviceLoginTime = 0;
    nlohmann::ordered_json deviceLoginResult;
    std::string CurrentID;
    std::string CurrentName;
    std::string CSF_YinChuangDianDan;
    nlohmann::ordered_json billFormat;
    nlohmann::ordered_json topTitleInfo;
    nlohmann::ordered_json roomSumInfo;
    nlohmann::ordered_json timeDetail;
    nlohmann::ordered_json cuXiaoDetail;
    nlohmann::ordered_json billDetail;
    nlohmann::ordered_json billSumInfo;
    nlohmann::ordered_json settleBillSumInfo;
    nlohmann::ordered_json paymentBillSumInfo;
    nlohmann::ordered_json vipPayDetail;
    nlohmann::ordered_json vipCiKaDetail;
    nlohmann::ordered_json bottomSumInfo;
    std::string sMasterDevice;
    // The sequencer agent: the venue's sequencer make, "1" to "5" (the
    // "ShiXuQi" parameter); empty until the agent has asked.
    std::string sSXQType;
    nlohmann::ordered_json redirectResult;
    nlohmann::ordered_json Print;
    std::string PrintID;
    std::string PrintBillSize;
    nlohmann::ordered_json PrintSet;
    bool regFinish = false;
    bool checkFinish = false;
    double dpiZoom = 0;

    // Print counts, printer addresses and bill switches (system parameters).
    std::int32_t nVipRechargePrintCount = 0;
    std::int32_t nImmePayPrintCount = 0;
    std::int32_t nYuShouYaJinDanDaYinCiShu = 0;
    std::string sTaiPiaoDaYinJiIP;
    std::string sXianShangZhiFuJiFuKuanDaYin;
    std::string sDianGeDaYinJiIP;
    std::int32_t nTaiPiaoDaYinCiShu = 0;
    std::int32_t nTaiPiaoDaYinCiShuLinShi = 0;
    std::int32_t nHuaZhuangMeiFaXiaoPiaoDaYinCiShu = 0;
    std::int32_t nYuanGongCanDaYinCiShu = 0;
    std::int32_t nLiangFanZhuanFangDanDaYinCiShu = 0;
    std::int32_t nLiangFanGengHuanJiShiDanDaYinCiShu = 0;
    std::int32_t nCunJiuDanDaYinCiShu = 0;
    std::int32_t nQuJiuDanDaYinCiShu = 0;
    std::int32_t nShouYinDaYinZengSongDanCiShu = 0;
    std::int32_t nChuPinDaYinYuYinTiXingXianZhiFenZhong = 0;
    // Unix time of the last production ticket.
    std::int32_t nChuPinDaYinTime = 0;
    std::string sCunJiuDanDaYin;
    std::string sCunJiuKaiPingDanWei;
    bool bXiaMenShiSHouMoShi = false;
    bool bZhangDanShangDaYinChangSuoMing = false;

    std::string sDianGeFuWuQiIP;
    bool bDianGeShouKaiGuanFangKongZhi = false;
    bool bDianGeIsYinChuang = false;
    bool bDianGeIsShiYi = false;
    std::string sYinChuangCode;
    // From Sysconf.ini.
    std::string sYinChuangFoodApiUrl;
    std::string sLaiDianDevice;
    std::string sCardDevice;
    std::string sDebugWebUrl;
    bool bShouKuanZhangDanShangDaYinHuaDanXiang = false;
    std::string sNeiJieDanDuLiDaYinIP;
    std::string sHuaDanTiHuanMing;
    std::string sZongHeChaXunJinZhiWangYeDengLu;
    std::string sCangKuXiTongJinZhiWangYeDengLu;
    std::string sYinYueBanQuanJiaoFei;
    // The venue's business date from the cloud.
    std::string sSysDate;
    bool bNewErp = false;
    std::mutex usbPrinterLock;

    // The song server's application id and signing key, from the deployment
    // settings; never logged.
    std::string sDianGeAppId;
    std::string sDianGeSignKey;

    // The speech engine; null: nothing is spoken. Installed once at start-up,
    // before other threads call TTS.
    std::shared_ptr<SpeechVoice> voice;
    // Speak the text and return when it has been spoken; blocks the calling
    // thread (the speech worker's, normally). An empty text, a missing engine
    // or an engine error: nothing is spoken and nothing is reported.
    void TTS(const std::string &TempStr);

    // Set every default: the API base, identity, switches and the system
    // parameter table. Main thread, once after creation (again is harmless).
    // Blocks while the host name is looked up.
    void initPara(const DeploymentSettings &deployment, const Clock &clock = SystemClock::instance());
    // Store the Sysconf.ini values this module holds.
    void applySysconf(const SysconfValues &values);

    // Signed song-server address: "http://<sDianGeFuWuQiIP>:8008<apiName>?
    // <apiParam>&sign=<md5(apiParam + signing key)>". apiName begins with "/".
    std::string getErpUrl(const std::string &apiName, const std::string &apiParam) const;

    // The shared utilities, under the names the program uses for them.
    static std::string getMac();
    static std::string getIp();
    static std::string GetBuildInfo();
    static std::string getGUID();
    static std::string StrtoMd5(const std::string &text);
    static void Delay(int ms);
    static std::int32_t DateTimeToUnixDate(const QDateTime &d);
    static QDateTime UnixDateToDateTime(std::int32_t s);
    static std::int64_t GetJavaTime(const QDateTime &d);
    static std::string GetJsonValue(const nlohmann::ordered_json &value, std::string_view name);
    static std::string GetJsonValue(const std::string &jsonText, std::string_view name);
    static std::string GetJsonValue(std::string_view jsonText, std::string_view name);
    static std::string GetJsonValue(const char *jsonText, std::string_view name);
    static nlohmann::ordered_json GetJsonObject(const nlohmann::ordered_json &value, std::string_view name);

private:
    void setParameterDefaults(const Clock &clock);
};

// The process's settings module. Until setSysset installs another, this is
// one instance owned by the process (not yet initialised).
TSysset &Sysset();
// Make `sysset` the process's settings module (null: back to the built-in
// one). Call before any other thread starts reading it.
void setSysset(TSysset *sysset);

} // namespace ktv
