// Fuzz target for the bill layouts: a fetched bill detail goes through the
// layout of its bill type to a content array, as the print worker does it.
// Everything the layouts read from the cloud comes from the input: the
// job's id text, the bill detail, the venue's custom bill format and one
// logical printer's settings record.
//
// Input: <type byte><settings byte> then up to four texts separated by NUL
// bytes: id, detail, custom bill format, printer record. The type byte picks
// a row of the bill type table; the settings byte the worker's paper and
// mode and the receipts' copy counts.
//
// Checked: a layout gives an error or a result, never a crash or an
// exception; only a result to print carries records, and they are records
// the content parser accepts; the content text is bounded by the input.

#include "foundation/JsonValue.h"
#include "foundation/TSysset.h"
#include "printing/BillTypes.h"
#include "printing/LayoutPrinter.h"
#include "printing/PrintLine.h"
#include "printing/TPrintSet.h"
#include "printing/layouts/ConcatDanJu.h"

#include <QDateTime>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace ktv;
using Json = nlohmann::ordered_json;

// Names the broken invariant's line, so that a crash report says which.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

class FixedClock : public Clock {
public:
    QDateTime now() const override { return QDateTime(QDate(2024, 5, 1), QTime(18, 30, 5)); }
};

std::vector<std::string_view> pieces(std::string_view text)
{
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t nul = text.find('\0');
        out.push_back(text.substr(0, nul));
        if (nul == std::string_view::npos || out.size() == 4)
            return out;
        text.remove_prefix(nul + 1);
    }
}

const std::pair<const char *, Json TSysset::*> kFormatSections[] = {
    {"topTitleInfo", &TSysset::topTitleInfo},
    {"roomSumInfo", &TSysset::roomSumInfo},
    {"timeDetail", &TSysset::timeDetail},
    {"cuXiaoDetail", &TSysset::cuXiaoDetail},
    {"billDetail", &TSysset::billDetail},
    {"billSumInfo", &TSysset::billSumInfo},
    {"settleBillSumInfo", &TSysset::settleBillSumInfo},
    {"paymentBillSumInfo", &TSysset::paymentBillSumInfo},
    {"vipPayDetail", &TSysset::vipPayDetail},
    {"vipCiKaDetail", &TSysset::vipCiKaDetail},
    {"bottomSumInfo", &TSysset::bottomSumInfo},
};

// The layouts' fixed texts (titles, separators, column heads) come on top of
// what the bill carries; a bill of n bytes must not print more than a
// bounded multiple of them.
constexpr std::size_t kFixedContentBytes = 256 * 1024;
constexpr std::size_t kContentBytesPerInputByte = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto types = billTypes();
    const BillType &type = types[data[0] % types.size()];
    const std::uint8_t settings = data[1];
    const auto parts = pieces(std::string_view(reinterpret_cast<const char *>(data) + 2, size - 2));

    const std::string id(parts[0]);
    if (parts.size() < 2)
        return 0;
    const auto detail = parseOutsideJson(parts[1]);
    if (!detail)
        return 0;

    TSysset sysset;
    sysset.CurrentName = "星光KTV";
    sysset.loginUserName = "赵收银";
    sysset.sHuaDanTiHuanMing = "花单";
    sysset.bShouKuanZhangDanShangDaYinHuaDanXiang = settings & 0x10;
    // The receipts' copy counts, as the login delivers them: one, or two
    // when the settings byte asks (a second copy takes other lines).
    const std::int32_t copies = (settings & 0x20) ? 2 : 1;
    for (std::int32_t TSysset::*count :
         {&TSysset::nVipRechargePrintCount, &TSysset::nImmePayPrintCount, &TSysset::nYuShouYaJinDanDaYinCiShu,
          &TSysset::nTaiPiaoDaYinCiShu, &TSysset::nTaiPiaoDaYinCiShuLinShi, &TSysset::nHuaZhuangMeiFaXiaoPiaoDaYinCiShu,
          &TSysset::nYuanGongCanDaYinCiShu, &TSysset::nLiangFanZhuanFangDanDaYinCiShu,
          &TSysset::nLiangFanGengHuanJiShiDanDaYinCiShu, &TSysset::nCunJiuDanDaYinCiShu, &TSysset::nQuJiuDanDaYinCiShu,
          &TSysset::nShouYinDaYinZengSongDanCiShu})
        sysset.*count = copies;
    if (parts.size() > 2)
        if (auto format = parseOutsideJson(parts[2]))
            sysset.billFormat = std::move(*format);
    // The login keeps each section of an object format in a field of its own.
    if (sysset.billFormat.is_object()) {
        for (const auto &[name, field] : kFormatSections)
            sysset.*field = GetJsonObject(sysset.billFormat, name);
    }

    LayoutPrinter printer;
    printer.PrinterMode = (settings & 0x01) ? "1" : "0";
    printer.PrinterBillSize = (settings & 0x02) ? "1" : "0";
    printer.PrinterZhiZhangKuanDu = (settings & 0x04) ? "1" : "0";
    const bool large = printer.PrinterBillSize == "1";
    printer.PrinterSplitLine = std::string(large ? 46 : 42, '-');
    for (int i = 0; i < (large ? 23 : 21); ++i)
        printer.PrinterSolidLine += "━";
    if (settings & 0x08) {
        printer.CunJiuPrinter = "吧台";
        printer.CunJiuDanZhiZhang = "1";
        printer.CunJiuFontSize = "1";
    }
    if (parts.size() > 3)
        if (auto record = parseOutsideJson(parts[3]))
            printer.FPrintSets.push_back(makePrintSet(*record));

    const FixedClock clock;
    const DanJuContext context{sysset, printer, nullptr, clock};
    const auto result = concatDanJu(type.code, id, *detail, context);
    if (!result) {
        check(!result.error().empty());
        return 0;
    }
    check(result->content.is_array());
    if (result->outcome != DanJuOutcome::Print) {
        check(result->content.empty());
        return 0;
    }
    // What the worker hands the printer: records the renderers accept, as
    // text that reads back as the same array.
    const auto lines = parsePrintContentJson(result->content);
    check(lines.has_value());
    const std::string text = result->contentText();
    check(text.size() <= kFixedContentBytes + kContentBytesPerInputByte * size);
    const auto again = parsePrintContent(text);
    check(again.has_value() && again->size() == lines->size());
    return 0;
}
