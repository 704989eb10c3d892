#include "foundation/SysParams.h"

#include "foundation/DailyLog.h"
#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "foundation/ReplyEnvelope.h"

#include <cstdint>

namespace ktv {

namespace {

// The integer parameters arrive as decimal texts typed in by the venue's
// staff; a value that is not a number must not stop the login, so it keeps
// the field as it was.
void setInteger(std::int32_t &field, const std::string &id, const std::string &value)
{
    if (value.empty())
        return;
    std::int32_t parsed = 0;
    if (!parseDecimal(value, parsed)) {
        Log("系统参数" + id + "不是整数，保留原值");
        return;
    }
    field = parsed;
}

void setText(std::string &field, const std::string &value)
{
    if (!value.empty())
        field = value;
}

void tellPage(const PageValueSink &push, const char *setter, const std::string &value)
{
    if (push)
        push(setter, value);
}

} // namespace

void applySysParam(TSysset &s, const std::string &id, const std::string &value, const PageValueSink &run)
{
    if (id == "HuiYuanKaChongZhiDanDaYinCiShu") setInteger(s.nVipRechargePrintCount, id, value);
    else if (id == "JiFuKuanDanDaYinCiShu") setInteger(s.nImmePayPrintCount, id, value);
    else if (id == "YuShouYaJinDanDaYinCiShu") setInteger(s.nYuShouYaJinDanDaYinCiShu, id, value);
    else if (id == "TaiPiaoDaYinJiIP") setText(s.sTaiPiaoDaYinJiIP, value);
    else if (id == "XianShangZhiFuJiFuKuanDaYin") setText(s.sXianShangZhiFuJiFuKuanDaYin, value);
    else if (id == "GeShouDianGeWangLuoDaYinJiIP") setText(s.sDianGeDaYinJiIP, value);
    else if (id == "TaiPiaoDaYinCiShu") setInteger(s.nTaiPiaoDaYinCiShu, id, value);
    else if (id == "TaiPiaoDaYinCiShu_LinShi") setInteger(s.nTaiPiaoDaYinCiShuLinShi, id, value);
    else if (id == "HuaZhuangMeiFaXiaoPiaoDaYinCiShu") setInteger(s.nHuaZhuangMeiFaXiaoPiaoDaYinCiShu, id, value);
    else if (id == "YuanGongCanDaYinCiShu") setInteger(s.nYuanGongCanDaYinCiShu, id, value);
    else if (id == "LiangFanZhuanFangDanDaYinCiShu") setInteger(s.nLiangFanZhuanFangDanDaYinCiShu, id, value);
    else if (id == "LiangFanGengHuanJiShiDanDaYinCiShu") setInteger(s.nLiangFanGengHuanJiShiDanDaYinCiShu, id, value);
    else if (id == "CunJiuDanDaYinCiShu") setInteger(s.nCunJiuDanDaYinCiShu, id, value);
    else if (id == "QuJiuDanDaYinCiShu") setInteger(s.nQuJiuDanDaYinCiShu, id, value);
    else if (id == "ShouYinDaYinZengSongDanCiShu") setInteger(s.nShouYinDaYinZengSongDanCiShu, id, value);
    else if (id == "ChuPinDaYinYuYinTiXingXianZhiFenZhong") setInteger(s.nChuPinDaYinYuYinTiXingXianZhiFenZhong, id, value);
    else if (id == "CunJiuDanDaYin") setText(s.sCunJiuDanDaYin, value);
    else if (id == "CunJiuKaiPingDanWei") setText(s.sCunJiuKaiPingDanWei, value);
    else if (id == "XiaMenShiSHouMoShi") s.bXiaMenShiSHouMoShi = value == "1";
    else if (id == "ZhangDanShangDaYinChangSuoMing") s.bZhangDanShangDaYinChangSuoMing = value == "1";
    else if (id == "DianGeFuWuQiIP") {
        // Stored even when empty: clearing the address in the cloud must
        // stop the terminal calling the old server.
        s.sDianGeFuWuQiIP = value;
        tellPage(run, "setDianGeFuWuQiIP", value);
    } else if (id == "DianGeShouKaiGuanFangKongZhi") {
        // Switches only ever turn on during a run; a later "0" row does not
        // undo an earlier one.
        if (value != "0")
            s.bDianGeShouKaiGuanFangKongZhi = true;
        if (value == "2")
            s.bDianGeIsShiYi = true;
        if (value == "3")
            s.bDianGeIsYinChuang = true;
    } else if (id == "HuaDanTiHuanMing") setText(s.sHuaDanTiHuanMing, value);
    else if (id == "ZongHeChaXunJinZhiWangYeDengLu") setText(s.sZongHeChaXunJinZhiWangYeDengLu, value);
    else if (id == "CangKuXiTongJinZhiWangYeDengLu") setText(s.sCangKuXiTongJinZhiWangYeDengLu, value);
    else if (id == "YinYueBanQuanJiaoFei") setText(s.sYinYueBanQuanJiaoFei, value);
    else if (id == "PosJiTuiChuMiMa") tellPage(run, "setPosJiTuiChuMiMa", value);
    else if (id == "DaTingDianDanGuanJiMiMa") tellPage(run, "setDaTingDianDanGuanJiMiMa", value);
    else if (id == "ShouKuanZhangDanShangDaYinHuaDanXiang") {
        if (value == "0")
            s.bShouKuanZhangDanShangDaYinHuaDanXiang = false;
    } else if (id == "NeiJieDanDuLiDaYinIP") {
        // The cashier's separate printer for internal settlements: printer
        // set-up and the bill routing read this field, so keep the address.
        setText(s.sNeiJieDanDuLiDaYinIP, value);
    }
}

void getSysParams(TSysset &sysset, HttpApi &api, const PageValueSink &pushPageValue)
{
    const ReplyEnvelope date(api.PostWebPage(sysset.URL + "/comm/sysDate", {"{}"}));
    // A failed call keeps the business date already known: the saved
    // unconfirmed print jobs are matched against it after a restart.
    if (!date.failed())
        sysset.sSysDate = date.value("date");

    const ReplyEnvelope list(api.PostWebPage(sysset.URL + "/system/syspara/list", {"{}"}));
    if (!list.isJson() || !list.data().is_array() || list.data().empty())
        return;
    for (const auto &row : list.data())
        applySysParam(sysset, GetJsonValue(row, "SP_ID"), GetJsonValue(row, "SP_Value"), pushPageValue);
}

} // namespace ktv
