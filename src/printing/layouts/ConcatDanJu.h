#pragma once
// Dispatch of a fetched bill to the layout of its bill type. Every bill type
// with a builder has its layout; a type without one (the ready-made content
// of "00", an unknown code) comes back as NoBuilder.
//
// Pure apart from the debug records the layouts keep; any thread (normally
// the print worker's). Nothing throws: a layout that cannot read its bill
// fails with the message the worker logs (builderFailureMessage's form).

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// The layout for the bill of a job: the builder of its type ("22" goes to
// the standard master bill when it prints on the separate internal
// settlement printer, otherwise through concatJieZhangDan). The error is
// ready for the log: "concatDanJu(billType:.. id:..)异常:" + reason (for
// "22" on its own printer the reason begins "concatMasterBill:"); a bill
// laid out through concatJieZhangDan fails with that function's error.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatDanJu(std::string_view billType, const PrintJobId &id,
                                                                 const nlohmann::ordered_json &detail,
                                                                 const DanJuContext &context);

// The settlement layout of a checkout bill ("11", and "22" on the shared
// bill printer): the pay-now or deposit receipt when the job names a
// "SettleID", else the venue's custom format when the login delivered one,
// else the standard master bill. Returns the builder's name.
std::string_view chooseJieZhangDanLayout(const PrintJobId &id, const TSysset &sysset);

// concatJieZhangDan: the choice above, carried out. The error is ready for
// the log: "concatJieZhangDan(billType:.. id:..)异常:" + the failed layout's
// name ("concatSettleBill", "concatFormatMasterBill", "concatMasterBill") +
// ":" + reason.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatJieZhangDan(std::string_view billType, const PrintJobId &id,
                                                                       const nlohmann::ordered_json &detail,
                                                                       const DanJuContext &context);

// "<function>(billType:<type> id:<id>)异常:<reason>", the form every layout
// failure is logged in.
std::string builderFailureMessage(std::string_view function, std::string_view billType, std::string_view id,
                                  std::string_view reason);

// The daily-log line of a bill another terminal prints (NotForThisTerminal):
// "单据不在本机打印(billType:<type>):<layout>:<reason>".
std::string notForThisTerminalMessage(std::string_view billType, const DanJuResult &result);

} // namespace ktv
