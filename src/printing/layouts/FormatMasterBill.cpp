/*
 * Lays out the master bill from the venue's own format. concatFormatMasterBill reads the job and
 * applies the already-printed guard. For each planned part it builds a MasterBillSheet and hands
 * it to appendSheet, which runs the format's sections in a fixed order into one BillLines writer
 * over result.content. Each section step returns an expected, and the first failure ends the whole
 * job with that reason, so partial content is never returned. Each sheet ends with seven feed
 * lines and a cut.
 */
#include "printing/layouts/FormatMasterBill.h"

#include "foundation/DecimalText.h"
#include "foundation/JsonValue.h"
#include "printing/layouts/BillFormatSections.h"
#include "printing/layouts/BillLines.h"
#include "printing/layouts/DanJuCommon.h"
#include "printing/layouts/MasterBillPlan.h"
#include "printing/layouts/StandardBillParts.h"

#include <functional>
#include <optional>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// The title block: the venue name when the format shows it, then the
// bill's title, renamed and sized by the format's entry for it.
tl::expected<void, std::string> appendTitleBlock(BillLines &lines, const json &section, const json &detail,
                                                 const MasterBillSheet &sheet, std::string_view suffix,
                                                 const TSysset &sysset)
{
    // A missing or non-object title section adds nothing, not even the bill's title or its feed
    // lines.
    if (!section.is_object())
        return {};
    std::string title = sheet.title;
    std::optional<std::string> titleSize;
    bool matched = false;
    bool venuePrinted = false;
    if (const json *options = section.contains("options") ? &section["options"] : nullptr;
        options && options->is_array()) {
        for (const json &option : *options) {
            if (!option.is_object() || GetJsonValue(option, "hidden") == "1" ||
                !billFormatOptionShows(option, detail, suffix))
                continue;
            const std::string size = GetJsonValue(option, "textSize");
            long long check = 0;
            // textSize is only checked to be a number; the parsed value is thrown away and the
            // text itself is passed on. An empty size is accepted.
            if (!size.empty() && !parseDecimal(size, check))
                return tl::unexpected("bill format: textSize \"" + size + "\" of title " + GetJsonValue(option, "id") +
                                      " is not a number");
            // The venue name is printed, centred, for each shown entry with this id, and such an
            // entry takes no part in choosing the title size.
            if (GetJsonValue(option, "id") == "场所名称") {
                lines.align(1).size(size).text(sysset.CurrentName);
                venuePrinted = true;
                continue;
            }
            // The entry of this title decides its size; a title the format
            // does not list takes the size the format gives its titles.
            if (matched)
                continue;
            // Each shown entry up to the matching one overwrites titleSize. For example, with
            // shown entries sized "2" then "1" and no match, the title gets "1". If no entry is
            // shown, it gets "3".
            titleSize = size;
            if (GetJsonValue(option, "id") == sheet.title) {
                matched = true;
                title = billFormatLabel(option);
            }
        }
    }
    // Two feed lines follow a venue name and one otherwise. The reprint mark is appended to the
    // title text.
    lines.line(venuePrinted ? 2 : 1).align(1).size(titleSize.value_or("3")).text(title + sheet.reprintMark);
    lines.line(1).lineGap(70);
    return {};
}

tl::expected<void, std::string> appendSheet(BillLines &lines, const MasterBillSheet &sheet, const json &detail,
                                            const DanJuContext &context)
{
    const TSysset &s = context.sysset;
    const std::string solid = context.printer.PrinterSolidLine;
    const std::string split = context.printer.PrinterSplitLine;
    const std::string_view suffix = partSuffix(sheet.part);
    const bool flower = sheet.part == BillPart::Flower;
    // The groups follow the items shown; a receipt without the flower tab's
    // items lists the consumption part's groups.
    const BillPart groups = sheet.showFlowerItems ? sheet.part : BillPart::Consumption;

    using Step = std::function<tl::expected<void, std::string>()>;
    // The steps run in array order, which is the order in which the sections appear on paper.
    const Step steps[] = {
        [&] { return appendTitleBlock(lines, s.topTitleInfo, detail, sheet, suffix, s); },
        [&] { return appendSumOptions(lines, s.roomSumInfo, detail, suffix, std::nullopt, s); },
        [&] { return appendDetailGroups(lines, s.timeDetail, detail, groups); },
        [&] { return appendDetailGroups(lines, s.billDetail, detail, groups); },
        [&]() -> tl::expected<void, std::string> {
            if (!flower)
                return appendSumOptions(lines, s.billSumInfo, detail, suffix, solid, s);
            // The flower tab has its own total, whatever the format sums.
            const json section = {
                {"options",
                 json::array({{{"id", "花单合计额"}, {"name", s.sHuaDanTiHuanMing + "合计"}, {"textSize", "1"}}})}};
            return appendSumOptions(lines, section, detail, suffix, solid, s);
        },
        [&]() -> tl::expected<void, std::string> {
            // A consumption bill sums with the settlement section and a receipt with the payment
            // section. The flower tab gets neither.
            if (sheet.consumptionBill)
                return appendSumOptions(lines, s.settleBillSumInfo, detail, suffix, split, s);
            if (!flower)
                return appendSumOptions(lines, s.paymentBillSumInfo, detail, suffix, split, s);
            return {};
        },
        [&]() -> tl::expected<void, std::string> {
            // The member rows are left off the flower tab. Stored-value payments come before
            // count-card rows.
            if (flower)
                return {};
            if (auto done = appendMemberRows(lines, s.vipPayDetail, detail, s); !done)
                return done;
            return appendMemberRows(lines, s.vipCiKaDetail, detail, s);
        },
        [&] { return appendDetailGroups(lines, s.cuXiaoDetail, detail, groups); },
        [&] { return appendSumOptions(lines, s.bottomSumInfo, detail, suffix, solid, s); },
    };
    // The first failing step returns its error at once. The lines it already wrote are dropped
    // with the result, because the caller returns only the error.
    for (const Step &step : steps)
        if (auto done = step(); !done)
            return done;
    lines.line(7).align(0).cut();
    return {};
}

} // namespace

tl::expected<DanJuResult, std::string> concatFormatMasterBill(std::string_view billType, const PrintJobId &id,
                                                              const json &detail, const DanJuContext &context)
{
    (void)billType;
    const json &idJson = id.value();
    // This is checked before the guard, so a malformed id fails even for a bill already printed.
    if (!idJson.is_object())
        return tl::unexpected(std::string("job id is not a JSON object"));
    const MasterBillJob job = readMasterBillJob(idJson);

    DanJuResult result;
    result.layout = "concatFormatMasterBill";
    if (refuseAlreadyPrinted(result, kMasterBillPrintedText, id, detail, context))
        return result;
    result.outcome = DanJuOutcome::Print;

    BillLines lines(result.content, context.printer, BillLines::Mode::Compact);
    for (const PlannedPart &planned : planMasterBillParts(job.printMode)) {
        if (planned.onlyWithFlowerTotal) {
            const std::string flowerTotal = GetJsonValue(detail, "花单合计额");
            double value = 0;
            // The flower part is skipped when its total is blank or zero, or when it parses to 0
            // (such as "0.00"). A total that does not parse as a number is still printed.
            if (isBlankOrZero(flowerTotal) || (parseDecimal(flowerTotal, value) && value == 0))
                continue;
        }
        const MasterBillSheet sheet = masterBillSheet(planned.part, detail, job, context.sysset);
        if (auto done = appendSheet(lines, sheet, detail, context); !done)
            return tl::unexpected(done.error());
    }
    return result;
}

} // namespace ktv
