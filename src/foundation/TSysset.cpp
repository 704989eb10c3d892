/*
 * Implements the settings module. initPara fills the API base, the PC identity and the deployment
 * keys, and calls setParameterDefaults to reset the system-parameter fields; applySysconf then
 * copies the four Sysconf.ini values this module keeps. The static members forward to the shared
 * utilities in the ktv namespace. Sysset returns the module stored by setSysset, or a built-in
 * instance while none is stored.
 */
#include "foundation/TSysset.h"

#include "foundation/JsonValue.h"
#include "foundation/SysUtils.h"
#include "foundation/TimeConv.h"

#include <atomic>

namespace ktv {

void TSysset::TTS(const std::string &TempStr)
{
    // The bool returned by speak is discarded; nothing is spoken for an empty text or when no
    // engine is installed.
    if (TempStr.empty() || !voice)
        return;
    // Speech is a courtesy: a missing sound device or a failing engine must
    // never disturb the caller (a print worker, the push dispatch).
    try {
        (void)voice->speak(TempStr);
    } catch (...) {
    }
}

void TSysset::initPara(const DeploymentSettings &deployment, const Clock &clock)
{
    URL = deployment.loginServer + "/" + deployment.environment;
    regFinish = true;
    checkFinish = true;
    deviceLoginTime = 0;
    deviceMac = ktv::getMac();
    // getIp blocks while the host name is looked up, which is why initPara blocks.
    deviceIp = ktv::getIp();
    clientVer = ktv::GetBuildInfo();
    PrintSet = nullptr;
    // setParameterDefaults leaves the song-server and YinChuang fields alone, so the deployment
    // values stored next are not overwritten.
    setParameterDefaults(clock);
    sYinChuangCode = deployment.yinChuangAccessCode;
    sDianGeAppId = deployment.songServerAppId;
    sDianGeSignKey = deployment.songServerSignKey;
    bShouKuanZhangDanShangDaYinHuaDanXiang = true;
}

void TSysset::setParameterDefaults(const Clock &clock)
{
    nVipRechargePrintCount = 1;
    nImmePayPrintCount = 1;
    nYuShouYaJinDanDaYinCiShu = 1;
    sTaiPiaoDaYinJiIP.clear();
    sXianShangZhiFuJiFuKuanDaYin.clear();
    sDianGeDaYinJiIP.clear();
    nTaiPiaoDaYinCiShu = 1;
    nTaiPiaoDaYinCiShuLinShi = 1;
    nHuaZhuangMeiFaXiaoPiaoDaYinCiShu = 1;
    nYuanGongCanDaYinCiShu = 1;
    nLiangFanZhuanFangDanDaYinCiShu = 1;
    nLiangFanGengHuanJiShiDanDaYinCiShu = 1;
    nCunJiuDanDaYinCiShu = 1;
    nQuJiuDanDaYinCiShu = 1;
    nShouYinDaYinZengSongDanCiShu = 1;
    nChuPinDaYinYuYinTiXingXianZhiFenZhong = 0;
    // Seeds the last production-ticket time with the given clock's current time.
    nChuPinDaYinTime = ktv::DateTimeToUnixDate(clock.now());
    sCunJiuDanDaYin = "0";
    sCunJiuKaiPingDanWei = "0";
    bXiaMenShiSHouMoShi = false;
    bZhangDanShangDaYinChangSuoMing = false;
    sDianGeFuWuQiIP.clear();
    bDianGeShouKaiGuanFangKongZhi = false;
    bDianGeIsYinChuang = false;
    bDianGeIsShiYi = false;
    sNeiJieDanDuLiDaYinIP.clear();
    sHuaDanTiHuanMing = "花单";
    sZongHeChaXunJinZhiWangYeDengLu = "0";
    sCangKuXiTongJinZhiWangYeDengLu = "0";
    sYinYueBanQuanJiaoFei = "0";
    sSysDate.clear();
}

void TSysset::applySysconf(const SysconfValues &values)
{
    // showLog, showDevTools and configZoomLevel are read from the file but are not held by this
    // module.
    sYinChuangFoodApiUrl = values.yinChuangFoodApiUrl;
    sDebugWebUrl = values.debugWebUrl;
    sLaiDianDevice = values.laiDianDevice;
    sCardDevice = values.cardDevice;
}

std::string TSysset::getErpUrl(const std::string &apiName, const std::string &apiParam) const
{
    // The song server checks the signature over the query text exactly as
    // sent, so the query goes out without any encoding.
    return "http://" + sDianGeFuWuQiIP + ":8008" + apiName + "?" + apiParam +
           "&sign=" + ktv::StrtoMd5(apiParam + sDianGeSignKey);
}

std::string TSysset::getMac() { return ktv::getMac(); }
std::string TSysset::getIp() { return ktv::getIp(); }
std::string TSysset::GetBuildInfo() { return ktv::GetBuildInfo(); }
std::string TSysset::getGUID() { return ktv::getGUID(); }
std::string TSysset::StrtoMd5(const std::string &text) { return ktv::StrtoMd5(text); }
void TSysset::Delay(int ms) { ktv::Delay(ms); }
std::int32_t TSysset::DateTimeToUnixDate(const QDateTime &d) { return ktv::DateTimeToUnixDate(d); }
QDateTime TSysset::UnixDateToDateTime(std::int32_t s) { return ktv::UnixDateToDateTime(s); }
std::int64_t TSysset::GetJavaTime(const QDateTime &d) { return ktv::GetJavaTime(d); }

std::string TSysset::GetJsonValue(const nlohmann::ordered_json &value, std::string_view name)
{
    return ktv::GetJsonValue(value, name);
}

std::string TSysset::GetJsonValue(const std::string &jsonText, std::string_view name)
{
    return ktv::GetJsonValue(jsonText, name);
}

std::string TSysset::GetJsonValue(std::string_view jsonText, std::string_view name)
{
    return ktv::GetJsonValue(jsonText, name);
}

std::string TSysset::GetJsonValue(const char *jsonText, std::string_view name)
{
    return ktv::GetJsonValue(jsonText, name);
}

nlohmann::ordered_json TSysset::GetJsonObject(const nlohmann::ordered_json &value, std::string_view name)
{
    return ktv::GetJsonObject(value, name);
}

namespace {
std::atomic<TSysset *> g_installed{nullptr};
} // namespace

TSysset &Sysset()
{
    // The acquire load pairs with the release store in setSysset, so fields filled before
    // installing are visible to the reader.
    if (TSysset *installed = g_installed.load(std::memory_order_acquire))
        return *installed;
    // A function-local static is built on the first call, and C++ makes that first construction
    // thread-safe.
    static TSysset builtIn;
    return builtIn;
}

void setSysset(TSysset *sysset)
{
    // Storing null makes Sysset fall back to the built-in instance.
    g_installed.store(sysset, std::memory_order_release);
}

} // namespace ktv
