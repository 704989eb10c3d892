#include "printing/PrintJob.h"

#include "foundation/JsonValue.h"
#include "foundation/Encoding.h"
#include "printing/PrintJobId.h"
#include "printing/TSafeList.h"

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

struct IdRule {
    std::string_view billType;
    std::string_view required;
    std::initializer_list<std::string_view> keys;
};

// The keys the cloud's confirmation and fetch endpoints expect, in the order
// they expect them.
const std::array<IdRule, 11> kIdRules{{
    {"01", "GroupID", {"GroupID", "PFS_ID", "MT_ID", "F_ID", "Hand", "Reprint", "YiShuaKa"}},
    {"02", "GroupID", {"GroupID", "PFS_ID", "MT_ID", "Hand", "Reprint"}},
    {"03", "TRL_ID", {"TRL_ID", "PFS_ID", "Hand", "Reprint"}},
    {"04", "YGJC_ID", {"YGJC_ID", "M_ID", "Hand", "Reprint"}},
    {"11", "MT_ID",
     {"MT_ID", "SettleID", "BillName", "Hand", "Reprint", "YuJieDanPrintMode", "PriceMode", "NeiJie", "IsPrint"}},
    {"22", "MT_ID", {"MT_ID", "Hand", "Reprint", "PriceMode", "NeiJie", "IsPrint"}},
    {"12", "VCM_ID", {"VCM_ID", "VCD_ID", "VCKD_ID", "Hand", "Reprint"}},
    {"13", "M_ID", {"M_ID", "OrderNo", "Hand", "Reprint"}},
    {"19", "GSDG_ID", {"GSDG_ID", "Hand", "Reprint"}},
    {"21", "DSD_ID", {"DSD_ID", "Hand", "Reprint"}},
    {"14", "MRXY_ID", {"MRXY_ID", "M_ID", "Hand", "Reprint"}},
}};

// A member's text; only direct members count (key names never hold paths).
std::string memberText(const json &doc, std::string_view key)
{
    if (!doc.is_object())
        return {};
    auto it = doc.find(std::string(key));
    return it == doc.end() ? std::string() : jsonText(*it);
}

} // namespace

tl::expected<PrintJobId, std::string> normalizePrintJobId(std::string_view billType, std::string_view source,
                                                          std::string_view yiShuaKa)
{
    json doc = parseJson(source);
    if (doc.is_discarded())
        return tl::unexpected(std::string("job id is not JSON"));

    const IdRule *rule = nullptr;
    for (const IdRule &r : kIdRules)
        if (r.billType == billType)
            rule = &r;
    if (!rule) {
        if (source.empty())
            return tl::unexpected(std::string("empty job id"));
        return PrintJobId(std::string(source), std::move(doc));
    }

    if (memberText(doc, rule->required).empty())
        return tl::unexpected("job id has no " + std::string(rule->required));

    json id = json::object();
    bool utf8 = true;
    for (std::string_view key : rule->keys) {
        std::string value;
        if (key == "YiShuaKa")
            value = yiShuaKa;
        else if (key == "IsPrint")
            value = "1";
        else if (key == "BillName")
            value = memberText(doc, "SettleID").empty() ? "JieZhangDan" : "JiFuKuanDan";
        else
            value = memberText(doc, key);
        utf8 = utf8 && isValidUtf8(value);
        id[std::string(key)] = std::move(value);
    }
    // Written by the JSON writer, so a value holding a quote or a backslash
    // cannot change the id's shape (or add a "Reprint" of its own).
    std::string text = id.dump(-1, ' ', false, json::error_handler_t::replace);
    // Bytes that are not UTF-8 were written as U+FFFD: the value is then
    // what the text reads as, not what was put in.
    if (!utf8)
        return PrintJobId(std::move(text));
    return PrintJobId(std::move(text), std::move(id));
}

tl::expected<std::string, std::string> normalizePrintId(std::string_view billType, std::string_view source,
                                                        std::string_view yiShuaKa)
{
    auto id = normalizePrintJobId(billType, source, yiShuaKa);
    if (!id)
        return tl::unexpected(std::move(id.error()));
    return id->text();
}

PrintJobLine parseJobLine(std::string_view line)
{
    PrintJobLine job;
    job.billType = std::string(line.substr(0, 2));
    job.id = lineIdPart(line);
    if (!line.empty() && line.back() >= '0' && line.back() <= '9')
        job.state = line.back();
    return job;
}

PrintJobFlags readJobFlags(std::string_view id)
{
    return readJobFlagsJson(parseJson(id));
}

PrintJobFlags readJobFlagsJson(const json &doc)
{
    PrintJobFlags flags;
    flags.Reprint = memberText(doc, "Reprint") == "1";
    flags.Hand = memberText(doc, "Hand") == "1";
    flags.YiShuaKa = memberText(doc, "YiShuaKa") == "1";
    return flags;
}

} // namespace ktv
