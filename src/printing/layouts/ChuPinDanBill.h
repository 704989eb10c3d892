#pragma once
// A production ticket's bill as every copy of it reads it: the values taken
// from the fetch reply, the logical printer's settings after the reply's own
// printer fields replaced them, and the texts derived from both (sizes,
// columns, marks, labels). Read once per job; pure functions, any thread.

#include "foundation/Clock.h"
#include "printing/LayoutPrinter.h"
#include "printing/TPrintSet.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// One item ("child") of the bill, its members as text.
struct ChuPinItem {
    std::string FoodName;
    std::string Quantity;
    std::string Unit;
    std::string Amount;
    std::string Price;
    std::string Note;
    std::string F_TaoCanFlag;
    std::string F_TaoCanChild;
    std::string F_TaoCanName;

    // The head row of a set meal ("F_TaoCanFlag" "1", "F_TaoCanChild" "0"):
    // its children carry the set meal's name, the head gets no split ticket.
    bool isSetMealHead() const { return F_TaoCanFlag == "1" && F_TaoCanChild == "0"; }
};

struct ChuPinDanBill {
    TPrintSet printSet;          // the logical printer, with the reply's printer fields applied
    bool networkPrinter = false; // the worker is a network printer (labels are possible)

    std::string RoomName;
    std::string MT_No;
    std::string PrintNo;
    std::string KeRenShu;
    std::string TotalQuantity;
    std::string Total;
    std::string Input;       // first item's "Input": who entered the order
    std::string TuiDanRen;   // first item's "TuiDanRen": who refunded
    std::string F_LuoDanCi;  // first item's "F_LuoDanCi": order round
    std::string DingFangRen; // booker, with "/" + FanFangRen when there is one
    std::vector<ChuPinItem> items;

    std::string bigSize;   // size code: "3" with the larger print, else "2"
    std::string smallSize; // "1" with the larger print, else "0"
    int column1 = 280;     // printer dots; narrow paper moves them left
    int column2 = 340;
    int column3 = 430;
    std::string reprintMark; // "(补打)" on a reprint
    std::string flagText;    // "退单", "赠送" or empty
    std::string orderLabel;  // "赠送人: " or "落单人: "
    std::string bookerText;  // "订台人：" + DingFangRen
    std::string printTime;   // getPrintTime of "Date"
    std::string timeText;    // "时间: " + printTime
    std::string runner;      // food runner; empty when none

    bool refundBill() const { return flagText == "退单"; }
    bool giftBill() const { return flagText == "赠送"; }
};

// One split ticket: an item of the bill, or in mode "2" one unit of it.
struct FenKaiTicket {
    std::string title; // the copy's title
    std::string mode;  // "1" or "2"
    const ChuPinItem *item = nullptr;
    std::string serial;   // PrintNo + "-" + item number (+ "-" + unit number in mode "2")
    std::string quantity; // mode "1": Quantity + Unit; mode "2": "1" or "-1" + Unit
    std::string amount;   // mode "1": Amount; mode "2": Price
};

// The logical printer for a job: the worker's entry for the job's "PFS_ID"
// (empty settings when there is none), with every non-empty printer field of
// the reply ("PrinterName", "PrinterNumber", "PrinterFirstName", ...) in place
// of its own.
TPrintSet chuPinPrintSet(std::string_view printerId, const nlohmann::ordered_json &detail,
                         const LayoutPrinter &printer);

// Read the bill. Fails when the first item's quantity is not an integer (it
// decides whether the ticket is a refund).
[[nodiscard]] tl::expected<ChuPinDanBill, std::string> readChuPinDanBill(const nlohmann::ordered_json &detail,
                                                                         TPrintSet printSet, bool reprint,
                                                                         const LayoutPrinter &printer,
                                                                         const Clock &clock);

// The first n characters (code points) of a UTF-8 text.
std::string utf8Prefix(std::string_view text, std::size_t n);
// The text without full-width spaces ("　").
std::string withoutFullWidthSpaces(std::string_view text);

} // namespace ktv
