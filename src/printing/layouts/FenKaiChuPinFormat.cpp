/*
 * Builds one split production ticket from the venue's field list. appendFenKaiFormatTicket picks
 * label or receipt framing through fenKaiUsesLabel. For each option it looks up the value with
 * fenKaiFieldValue, wraps it in the option's begin and end texts, and appends it. It closes with
 * the label's print command, or with a feed and a cut. Only the captions of the "落单人" field are
 * reworded, and only for refund and gift bills.
 */
#include "printing/layouts/FenKaiChuPinFormat.h"

#include "foundation/JsonValue.h"
#include "printing/PrintLine.h"
#include "printing/layouts/TsplLabel.h"

#include <optional>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

void replaceAll(std::string &text, std::string_view from, std::string_view to)
{
    // The search resumes past the inserted text, so the new text is never searched again. For
    // example, "落单人:" becomes "退单人:" and the later "落" pass finds nothing more.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// The venue writes its captions for an ordinary order ("落单人:"); on a
// refund or a gift the same field names the person who refunded or gave.
void recaption(std::string &text, const ChuPinDanBill &bill)
{
    if (bill.refundBill()) {
        replaceAll(text, "落单", "退单");
        replaceAll(text, "落", "退");
    } else if (bill.giftBill()) {
        // The two-character word goes first. If "落" were replaced first, "落单人:" would become
        // "赠单人:" instead of "赠送人:".
        replaceAll(text, "落单", "赠送");
        replaceAll(text, "落", "赠");
    }
}

} // namespace

std::string fenKaiFieldValue(std::string_view fieldId, const ChuPinDanBill &bill, const FenKaiTicket &ticket)
{
    // A ticket without an item reads its item fields from a default-constructed ChuPinItem, so no
    // null is dereferenced.
    const ChuPinItem empty;
    const ChuPinItem &item = ticket.item ? *ticket.item : empty;
    if (fieldId == "联标题")
        return ticket.title;
    if (fieldId == "出品点")
        return bill.printSet.PrinterName;
    if (fieldId == "类型")
        return bill.flagText;
    if (fieldId == "房台号")
        return bill.RoomName;
    if (fieldId == "主单号")
        return bill.MT_No;
    if (fieldId == "流水号")
        return ticket.serial;
    if (fieldId == "订台人")
        return bill.DingFangRen;
    if (fieldId == "人数")
        return bill.KeRenShu;
    // On a refund bill the refunder is named when the bill has one; otherwise the ordering person
    // is named.
    if (fieldId == "落单人")
        return bill.refundBill() && !bill.TuiDanRen.empty() ? bill.TuiDanRen : bill.Input;
    if (fieldId == "品名")
        return withoutFullWidthSpaces(item.FoodName);
    if (fieldId == "数量")
        return ticket.quantity;
    if (fieldId == "金额")
        return ticket.amount;
    if (fieldId == "口味")
        return item.Note;
    if (fieldId == "打印时间")
        return bill.printTime;
    return {};
}

bool fenKaiUsesLabel(const ChuPinDanBill &bill)
{
    // A driver printer cannot take printer commands as text, so it always
    // gets the receipt.
    return bill.networkPrinter && GetJsonValue(bill.printSet.PrinterFenKaiChuPinTagPrinter, "use") == "1";
}

tl::expected<void, std::string> appendFenKaiFormatTicket(json &content, const ChuPinDanBill &bill,
                                                         const FenKaiTicket &ticket)
{
    const bool useLabel = fenKaiUsesLabel(bill);
    std::optional<TsplLabel> label;
    if (useLabel) {
        auto made = TsplLabel::fromSettings(bill.printSet.PrinterFenKaiChuPinTagPrinter);
        // This fails before anything is appended, so `content` is unchanged on error.
        if (!made)
            return tl::unexpected(made.error());
        label = std::move(*made);
        for (const std::string &command : label->header())
            concatPrintJSONArray(content, "text", command);
    } else {
        concatPrintJSONArray(content, "align", "0");
        // The line gap is "110" when PrinterFontSize is "1" and "70" for any other value.
        concatPrintJSONArray(content, "lineGap", bill.printSet.PrinterFontSize == "1" ? "110" : "70");
    }

    bool first = true;
    const json &options = bill.printSet.PrinterFenKaiChuPinGeShiOptions;
    if (options.is_array()) {
        for (const json &option : options) {
            const std::string fieldId = GetJsonValue(option, "id");
            const std::string value = fenKaiFieldValue(fieldId, bill, ticket);
            // A field with an empty value drops its captions too, and it leaves `first` set. The
            // reprint mark and the missing separator therefore go to the first field actually
            // printed.
            if (value.empty())
                continue;
            std::string begin = GetJsonValue(option, "begin");
            std::string end = GetJsonValue(option, "end");
            if (fieldId == "落单人") {
                recaption(begin, bill);
                recaption(end, bill);
            }
            std::string line = begin + value + end;
            if (first)
                line += bill.reprintMark;
            const bool larger = GetJsonValue(option, "textSize") == "1";
            if (label) {
                concatPrintJSONArray(content, "text", label->text(line, larger));
            } else {
                concatPrintJSONArray(content, "textSize", larger ? bill.bigSize : bill.smallSize);
                // On a receipt, each field after the first is preceded by one feed line. Label
                // text gets no separator.
                if (!first)
                    concatPrintJSONArray(content, "line", "1");
                concatPrintJSONArray(content, "text", line);
            }
            first = false;
        }
    }

    // The label is printed with its print command, while a receipt gets six feed lines and a cut.
    if (label) {
        concatPrintJSONArray(content, "text", TsplLabel::print());
    } else {
        concatPrintJSONArray(content, "line", "6");
        concatPrintJSONArray(content, "cut", "");
    }
    return {};
}

} // namespace ktv
