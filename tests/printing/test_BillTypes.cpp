// The bill-type table, the fetch step's decisions and the dispatch to the
// layouts.
#include "printing/BillTypes.h"
#include "foundation/JsonValue.h"
#include "printing/layouts/ConcatDanJu.h"
#include "printing/ItemPrintMsg.h"
#include "printing/PrintConfirm.h"

#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

using namespace ktv;
using json = nlohmann::ordered_json;

namespace {

// Two-digit bill-type code: 7 becomes "07" and 42 stays "42". n is expected to lie in 0..99, the
// range ConfirmationAgreesWithTheQueue walks.
std::string code(int n)
{
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// Builds a production ticket's job id as a JSON object. The flags pass through as strings: "1"
// marks a manual (Hand), reprinted or already-swiped job. printerId picks the logical printer
// whose swipe setting is looked up in swipePrinter.
std::string productionId(const char *hand = "", const char *reprint = "", const char *yiShuaKa = "",
                         const char *printerId = "PFS002")
{
    // dump() of an ordered_json keeps insertion order, so the id compares byte for byte with the
    // body the worker posts, as FetchAgainstALocalCloud checks.
    return json{
        {"GroupID", "G20240501-17"}, {"PFS_ID", printerId}, {"MT_ID", "MT20240501008"}, {"F_ID", ""}, {"Hand", hand},
        {"Reprint", reprint},        {"YiShuaKa", yiShuaKa}}
        .dump();
}

// A successful production ticket reply: err 0, a non-empty RoomName so the no-room rule does not
// fire, and one child item with a numeric Quantity. ProductionTicketAndItsFailure swaps that
// quantity for a non-number to make the layout fail.
const char *kTicket =
    R"({"err":0,"msg":"","RoomName":"V08豪华包","MT_No":"MT20240501008","PrintNo":"0017","KeRenShu":"6","Date":"1714557600","child":[{"FoodName":"青岛纯生啤酒","Quantity":"6","Unit":"瓶","Price":"18","Amount":"108","Input":"张小梅"}]})";

// A worker whose logical printer PFS002 (kitchen) needs a card swipe.
LayoutPrinter swipePrinter()
{
    LayoutPrinter p;
    p.PrinterMode = "1";
    TPrintSet kitchen;
    kitchen.PrinterID = "PFS002";
    kitchen.PrinterName = "厨房";
    kitchen.PrinterNumber = "1";
    // Only the kitchen entry sets the swipe flag, and the bar entry keeps its default, which the
    // "printer without swipe" row relies on. PFS009, used below, is in neither entry.
    kitchen.PrinterXuShuaKa = "1";
    TPrintSet bar;
    bar.PrinterID = "PFS003";
    bar.PrinterName = "酒吧";
    bar.PrinterNumber = "1";
    p.FPrintSets = {kitchen, bar};
    return p;
}

} // namespace

// One row per table entry, in code order; an empty string means the type has no such path, or no
// builder for "00". The size check makes an added or dropped table entry fail even when every
// listed row still matches.
TEST(BillTypes, Rows)
{
    struct Row {
        const char *code, *fetch, *confirm, *list, *builder;
    };
    const Row rows[] = {
        {"00", "", "", "", ""},
        {"01", "/print/item", "/print/confirm", "/print/need/list", "concatChuPinDan"},
        {"02", "/print/summary/item", "/print/summary/confirm", "/print/summary/need", "concatHuiZongDan"},
        {"03", "/front/transfer/bill", "/front/transfer/print/confirm", "/front/transfer/print/list",
         "concatZhuanFangDan"},
        {"04", "/ticket/meal/print/item", "/ticket/meal/print/confirm", "/ticket/meal/print/need", "concatJiuCanDan"},
        {"11", "/front/summary/bill", "/front/settle/print/confirm", "/front/settle/print/list", "concatJieZhangDan"},
        {"12", "/front/vip/recharge/print", "/front/vip/print/confirm", "/front/vip/print/list", "concatChongZhiDan"},
        {"13", "/ticket/print/item", "/ticket/print/confirm", "/ticket/print/need", "concatTaiPiaoDan"},
        {"14", "/ticket/makeup/print/item", "/ticket/makeup/print/confirm", "/ticket/makeup/print/need",
         "concatMeiRongDan"},
        {"15", "/front/credit/print", "", "", "concatHuiShouDan"},
        {"16", "/front/bill", "", "", "concatTuiDan"},
        {"17", "/front/transfer/timeBill", "", "", "concatShouYinZhuanFangDan"},
        {"18", "/wine/query/store/info", "/wine/take/confirmPrint", "/wine/take/needPrint", "concatCunQuJiuDan"},
        {"19", "/management/song/print/item", "/management/song/print/confirm", "/management/song/print/list",
         "concatDianGeDan"},
        {"20", "/front/room/changeTimeBill", "", "", "concatShouYinGaiJiShiDan"},
        {"21", "/reward/amount/print", "", "", "concatDaShangDan"},
        {"22", "/front/summary/bill", "", "", "concatJieZhangDan"},
        {"23", "/front/bill", "", "", "concatZengSongDan"},
    };
    ASSERT_EQ(billTypes().size(), std::size(rows));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        const BillType *t = findBillType(row.code);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->fetchPath, row.fetch);
        EXPECT_EQ(t->confirmPath, row.confirm);
        EXPECT_EQ(t->listPath, row.list);
        EXPECT_EQ(builderName(t->builder), row.builder);
    }
    // Lookup is by exact string: a single digit without its leading zero, three digits and the
    // empty code all find nothing.
    for (const char *unknown : {"05", "10", "24", "1", "", "011"})
        EXPECT_EQ(findBillType(unknown), nullptr) << unknown;
}

TEST(BillTypes, ConfirmationAgreesWithTheQueue)
{
    // The queue's confirmation and the table must agree: a type confirmed by
    // one and not the other would be printed again or never taken off the
    // cloud's list.
    for (int n = 0; n < 100; ++n) {
        // Every code from 00 to 99 is checked, including those absent from the table, for which
        // confirmPath must give an empty view.
        const BillType *t = findBillType(code(n));
        EXPECT_EQ(t ? t->confirmPath : std::string_view(), confirmPath(code(n))) << code(n);
    }
}

// As the rows show, "/front/summary/bill2" is picked only when the custom format applies: a type
// 11 checkout without a SettleID, or a type 22 internal bill unless it goes to its own printer.
// Its own printer needs both bill size "1" and a separate printer address. Pay-now bills and other
// types keep their table path, and "00" and unknown types get an empty one.
TEST(BillTypes, SettlementFetchPaths)
{
    const std::string checkout = R"({"MT_ID":"MT1","SettleID":"","BillName":"JieZhangDan"})";
    const std::string payNow = R"({"MT_ID":"MT1","SettleID":"S9","BillName":"JiFuKuanDan"})";
    const std::string internal = R"({"MT_ID":"MT1","NeiJie":"1","IsPrint":"1"})";
    struct Row {
        const char *name, *type;
        // Row holds references to the id strings above, which live in the same scope and so
        // outlive the array.
        const std::string &id;
        bool format;
        const char *billSize, *separatePrinter, *path;
    };
    const Row rows[] = {
        {"checkout, no format", "11", checkout, false, "0", "", "/front/summary/bill"},
        {"checkout, custom format", "11", checkout, true, "0", "", "/front/summary/bill2"},
        {"pay-now, custom format", "11", payNow, true, "0", "", "/front/summary/bill"},
        {"internal on its own printer", "22", internal, true, "1", "192.168.1.60", "/front/summary/bill"},
        {"internal, large bill but no printer", "22", internal, true, "1", "", "/front/summary/bill2"},
        {"internal on the shared printer", "22", internal, true, "0", "192.168.1.60", "/front/summary/bill2"},
        {"internal, no format", "22", internal, false, "0", "", "/front/summary/bill"},
        {"production ticket", "01", checkout, true, "1", "192.168.1.60", "/print/item"},
        {"ready-made content", "00", checkout, false, "0", "", ""},
        {"unknown type", "05", checkout, false, "0", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TSysset s;
        // Any object with a member counts as a custom format; the empty object below counts as
        // none.
        if (row.format)
            s.billFormat = json{{"topTitleInfo", json::array()}};
        s.PrintBillSize = row.billSize;
        s.sNeiJieDanDuLiDaYinIP = row.separatePrinter;
        EXPECT_EQ(fetchPathFor(row.type, row.id, s), row.path);
    }
    TSysset empty;
    empty.billFormat = json::object();
    EXPECT_FALSE(hasBillFormat(empty));
}

// The path is checked before the id. Types without a fetch path fail with NoFetchPath even when
// the id is not JSON ("[]" for "00"), while a known type with a non-JSON id fails with BadId. On
// success the body is the id string unchanged.
TEST(ItemPrintMsg, NothingIsAskedWithoutPathOrId)
{
    TSysset s;
    auto unknown = prepareItemFetch("05", productionId(), s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().action, ItemPrintAction::NoFetchPath);
    auto ready = prepareItemFetch("00", "[]", s);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().action, ItemPrintAction::NoFetchPath);
    auto badId = prepareItemFetch("01", "GroupID=G1", s);
    ASSERT_FALSE(badId);
    EXPECT_EQ(badId.error().action, ItemPrintAction::BadId);

    auto ok = prepareItemFetch("01", productionId(), s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->path, "/print/item");
    EXPECT_EQ(ok->body, productionId());
}

// Unreadable, non-object, refused and transport-failure replies requeue an automatic job and
// remove a manual or reprinted one. A non-empty msg counts as a refusal even without err, and it
// is judged before the room rule. The empty-room rule and the swipe wait apply to type 01 only.
// The swipe wait is skipped for manual, reprinted or already-swiped jobs, and for a printer
// without the flag or not on this worker.
TEST(ItemPrintMsg, Decisions)
{
    const std::string refused = R"({"err":1,"msg":"门店已打烊"})";
    const std::string transport = R"({"Exception":"Couldn't connect to server","err":1})";
    const std::string noRoom = R"({"err":0,"msg":"","RoomName":"","child":[]})";
    const std::string summary = R"({"err":0,"msg":"","child":[]})";
    struct Row {
        const char *name, *type;
        std::string id;
        std::string reply;
        ItemPrintAction action;
    };
    const std::vector<Row> rows = {
        {"unreadable reply, automatic", "01", productionId(), "<html>502 Bad Gateway</html>", ItemPrintAction::Requeue},
        {"unreadable reply, manual", "01", productionId("1"), "", ItemPrintAction::Remove},
        {"reply not an object", "02", productionId(), "[1,2]", ItemPrintAction::Requeue},
        {"refused, automatic", "02", productionId(), refused, ItemPrintAction::Requeue},
        {"refused, reprint", "02", productionId("", "1"), refused, ItemPrintAction::Remove},
        {"refusal before the room rule", "01", productionId("1"), R"({"msg":"无权限","RoomName":""})",
         ItemPrintAction::Remove},
        {"cloud unreachable, automatic", "01", productionId(), transport, ItemPrintAction::Requeue},
        {"cloud unreachable, reprint", "03", productionId("", "1"), transport, ItemPrintAction::Remove},
        {"production ticket without a room", "01", productionId(), noRoom, ItemPrintAction::NoRoom},
        {"room rule is for production tickets only", "02", productionId(), summary, ItemPrintAction::Print},
        {"swipe needed, automatic", "01", productionId(), kTicket, ItemPrintAction::WaitForSwipe},
        {"swipe needed, manual", "01", productionId("1"), kTicket, ItemPrintAction::Print},
        {"swipe needed, reprint", "01", productionId("", "1"), kTicket, ItemPrintAction::Print},
        {"swipe done", "01", productionId("", "", "1"), kTicket, ItemPrintAction::Print},
        {"printer without swipe", "01", productionId("", "", "", "PFS003"), kTicket, ItemPrintAction::Print},
        {"printer not on this worker", "01", productionId("", "", "", "PFS009"), kTicket, ItemPrintAction::Print},
        {"swipe is for production tickets only", "02", productionId(), kTicket, ItemPrintAction::Print},
    };
    const LayoutPrinter printer = swipePrinter();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ItemPrintMsg m = decideItemPrintMsg(row.type, row.id, row.reply, printer);
        EXPECT_EQ(m.action, row.action) << m.reason;
        // Only requeue and remove decisions carry the one-second pause; every other action has
        // none.
        const bool refusal = row.action == ItemPrintAction::Requeue || row.action == ItemPrintAction::Remove;
        EXPECT_EQ(m.pause, std::chrono::milliseconds(refusal ? 1000 : 0));
        // Only a print decision keeps the parsed reply as its detail; every other one leaves the
        // detail null.
        if (row.action == ItemPrintAction::Print)
            EXPECT_EQ(m.detail, json::parse(row.reply));
        else
            EXPECT_TRUE(m.detail.is_null());
        // Only a swipe wait produces a notice for the page.
        EXPECT_EQ(m.notice.empty(), row.action != ItemPrintAction::WaitForSwipe);
    }
}

// The notice is a two-member object with "id" first. It holds the id parsed back into JSON, not as
// a string, followed by the reply under "detail".
TEST(ItemPrintMsg, SwipeNoticeCarriesIdAndDetail)
{
    const std::string id = productionId();
    const ItemPrintMsg m = decideItemPrintMsg("01", id, kTicket, swipePrinter());
    ASSERT_EQ(m.action, ItemPrintAction::WaitForSwipe);
    const json notice = json::parse(m.notice);
    ASSERT_EQ(notice.size(), 2u);
    EXPECT_EQ(notice.begin().key(), "id");
    EXPECT_EQ(notice["id"], json::parse(id));
    EXPECT_EQ(notice["detail"], json::parse(kTicket));
    // The page reads the members in the cloud's order.
    EXPECT_EQ(notice["detail"].dump(), json::parse(kTicket).dump());
}

// The local server answers under a "/PROD" prefix carried in s.URL, so each request path is the
// table path appended to that base. The handler runs on the server's own thread, hence the mutex
// around what it records.
TEST(ItemPrintMsg, FetchAgainstALocalCloud)
{
    struct Seen {
        std::mutex m;
        std::string path, body, contentType;
    } seen;
    ktv::test::LocalHttpServer cloud;
    cloud.server().Post("/PROD/print/item", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard l(seen.m);
            seen.path = req.path;
            seen.body = req.body;
        }
        res.set_content(kTicket, "application/json;charset=UTF-8");
    });
    // The summary fetch answers 502 with HTML, a reply the client cannot read as JSON.
    cloud.server().Post("/PROD/print/summary/item", [](const httplib::Request &, httplib::Response &res) {
        res.status = 502;
        res.set_content("<html>Bad Gateway</html>", "text/html");
    });
    cloud.start();

    TSysset s;
    s.URL = cloud.baseUrl() + "/PROD";
    HttpApi api;
    LayoutPrinter printer = swipePrinter();

    // A manual job, so the swipe that PFS002 needs does not hold it back and the action is Print.
    const std::string id = productionId("1");
    const ItemPrintMsg ok = getItemPrintMsg("01", id, s, printer, api);
    EXPECT_EQ(ok.action, ItemPrintAction::Print) << ok.reason;
    EXPECT_EQ(GetJsonValue(ok.detail, "RoomName"), "V08豪华包");
    {
        std::lock_guard l(seen.m);
        EXPECT_EQ(seen.path, "/PROD/print/item");
        EXPECT_EQ(seen.body, id);
    }

    // On the failing path, the manual id is removed while the automatic id is requeued.
    EXPECT_EQ(getItemPrintMsg("02", id, s, printer, api).action, ItemPrintAction::Remove);
    EXPECT_EQ(getItemPrintMsg("02", productionId(), s, printer, api).action, ItemPrintAction::Requeue);

    // The cloud goes away: automatic jobs wait for it instead of printing
    // the client's error reply.
    cloud.stop();
    // An automatic job with no server to reach is requeued rather than printed or dropped.
    const ItemPrintMsg away = getItemPrintMsg("01", productionId(), s, printer, api);
    EXPECT_EQ(away.action, ItemPrintAction::Requeue) << away.reason;
}

// Types 11 and 22 follow the same format rules as fetchPathFor. Pay-now uses concatSettleBill even
// with a custom format, and a checkout takes the format layout only when one is set. An internal
// bill on its own printer takes the standard master bill. Types without a builder succeed with
// NoBuilder and empty content.
TEST(ConcatDanJu, Dispatch)
{
    const std::string checkout = R"({"MT_ID":"MT1","SettleID":"","BillName":"JieZhangDan","IsPrint":"1"})";
    const std::string payNow = R"({"MT_ID":"MT1","SettleID":"S9","BillName":"JiFuKuanDan","IsPrint":"1"})";
    struct Row {
        const char *name, *type;
        const std::string &id;
        bool format;
        const char *billSize, *separatePrinter;
        DanJuOutcome outcome;
        const char *layout;
    };
    const Row rows[] = {
        {"ready-made content", "00", checkout, false, "0", "", DanJuOutcome::NoBuilder, ""},
        {"unknown type", "05", checkout, false, "0", "", DanJuOutcome::NoBuilder, ""},
        {"cashier room transfer", "17", checkout, false, "0", "", DanJuOutcome::Print, "concatShouYinZhuanFangDan"},
        {"pay-now beats the custom format", "11", payNow, true, "0", "", DanJuOutcome::Print, "concatSettleBill"},
        {"checkout, custom format", "11", checkout, true, "0", "", DanJuOutcome::Print, "concatFormatMasterBill"},
        {"checkout, standard", "11", checkout, false, "0", "", DanJuOutcome::Print, "concatMasterBill"},
        {"internal on its own printer", "22", checkout, true, "1", "192.168.1.60", DanJuOutcome::Print,
         "concatMasterBill"},
        {"internal on the shared printer", "22", checkout, true, "0", "192.168.1.60", DanJuOutcome::Print,
         "concatFormatMasterBill"},
    };
    LayoutPrinter printer;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TSysset s;
        if (row.format)
            s.billFormat = json{{"topTitleInfo", json::array()}};
        s.PrintBillSize = row.billSize;
        s.sNeiJieDanDuLiDaYinIP = row.separatePrinter;
        // kTicket serves as the detail for every row; only the chosen layout and outcome are
        // compared. The context carries just settings and printer.
        auto r = concatDanJu(row.type, row.id, json::parse(kTicket), DanJuContext{s, printer});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->outcome, row.outcome);
        EXPECT_EQ(r->layout, row.layout);
        if (row.outcome != DanJuOutcome::Print) {
            EXPECT_TRUE(r->content.empty());
        }
    }
}

// A manual type 01 job prints through concatChuPinDan, and its text carries the room name from the
// reply.
TEST(ConcatDanJu, ProductionTicketAndItsFailure)
{
    TSysset s;
    LayoutPrinter printer = swipePrinter();
    const std::string id = productionId("1");
    auto ticket = concatDanJu("01", id, json::parse(kTicket), DanJuContext{s, printer});
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_EQ(ticket->outcome, DanJuOutcome::Print);
    EXPECT_EQ(ticket->layout, "concatChuPinDan");
    EXPECT_NE(ticket->contentText().find("房台:V08豪华包"), std::string::npos);

    json bad = json::parse(kTicket);
    // A non-numeric quantity makes the layout fail. The error begins with a prefix naming
    // concatDanJu, the type and the full id, and rfind(…, 0) == 0 tests for that prefix.
    // fetchFailureMessage gives the fetch step the same shape.
    bad["child"][0]["Quantity"] = "六";
    auto failed = concatDanJu("01", id, bad, DanJuContext{s, printer});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("concatDanJu(billType:01 id:" + id + ")异常:", 0), 0u) << failed.error();
    EXPECT_EQ(fetchFailureMessage("01", id, "boom"), "getItemPrintMsg(billType:01 id:" + id + ")异常:boom");
}
