#include "printing/ItemPrintMsg.h"

#include "foundation/JsonValue.h"
#include "printing/BillTypes.h"
#include "printing/PrintJob.h"

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kRefusalPause{1000};

ItemPrintMsg decision(ItemPrintAction action, std::string reason)
{
    ItemPrintMsg m;
    m.action = action;
    m.reason = std::move(reason);
    return m;
}

ItemPrintMsg refusal(const PrintJobFlags &flags, std::string reason)
{
    // Someone asked for a reprint or a manual print and is waiting at the
    // printer; they ask again. Automatic jobs are owed to the kitchen and
    // keep coming round until the cloud answers.
    ItemPrintMsg m =
        decision(flags.Reprint || flags.Hand ? ItemPrintAction::Remove : ItemPrintAction::Requeue, std::move(reason));
    m.pause = kRefusalPause;
    return m;
}

} // namespace

tl::expected<ItemFetchRequest, ItemPrintMsg> prepareItemFetch(std::string_view billType, const PrintJobId &id,
                                                              const TSysset &sysset)
{
    std::string path = fetchPathFor(billType, id.text(), sysset);
    if (path.empty())
        return tl::unexpected(
            decision(ItemPrintAction::NoFetchPath, "bill type " + std::string(billType) + " is not fetched"));
    if (!id.isJson())
        return tl::unexpected(decision(ItemPrintAction::BadId, "job id is not JSON"));
    return ItemFetchRequest{std::move(path), id.text()};
}

ItemPrintMsg decideItemPrintMsg(std::string_view billType, const PrintJobId &id, std::string_view reply,
                                const LayoutPrinter &printer)
{
    const PrintJobFlags &flags = id.flags();

    json detail = parseJson(reply);
    if (detail.is_discarded() || !detail.is_object())
        return refusal(flags, "reply is not a JSON object");
    if (const std::string msg = GetJsonValue(detail, "msg"); !msg.empty())
        return refusal(flags, "refused: " + msg);
    // The client's own transport failure carries no "msg": without this the
    // error reply itself would be printed as an empty bill, and a production
    // ticket dropped as having no room, while the cloud is merely away.
    if (GetJsonValue(detail, "err") == "1")
        return refusal(flags, "fetch failed: " + GetJsonValue(detail, "Exception"));

    if (billType == "01") {
        if (GetJsonValue(detail, "RoomName").empty())
            return decision(ItemPrintAction::NoRoom, "production ticket without RoomName");
        const TPrintSet *set = printer.findPrintSet(id.member("PFS_ID"));
        const bool needsSwipe = set && set->PrinterXuShuaKa == "1";
        if (needsSwipe && !flags.Reprint && !flags.Hand && !flags.YiShuaKa) {
            ItemPrintMsg m = decision(ItemPrintAction::WaitForSwipe, "production ticket waits for a card swipe");
            json notice = json::object();
            notice["id"] = id.value();
            notice["detail"] = std::move(detail);
            m.notice = notice.dump(-1, ' ', false, json::error_handler_t::replace);
            return m;
        }
    }

    ItemPrintMsg m = decision(ItemPrintAction::Print, {});
    m.detail = std::move(detail);
    return m;
}

ItemPrintMsg getItemPrintMsg(std::string_view billType, const PrintJobId &id, const TSysset &sysset,
                             const LayoutPrinter &printer, HttpApi &api)
{
    auto request = prepareItemFetch(billType, id, sysset);
    if (!request)
        return std::move(request.error());
    const std::string reply = api.PostWebPage(sysset.URL + request->path, {request->body});
    return decideItemPrintMsg(billType, id, reply, printer);
}

std::string fetchFailureMessage(std::string_view billType, std::string_view id, std::string_view what)
{
    return "getItemPrintMsg(billType:" + std::string(billType) + " id:" + std::string(id) +
           ")异常:" + std::string(what);
}

} // namespace ktv
