#pragma once
// The cashier's slips that carry a small table: the credit recovery bill
// ("15", 挂帐回收单), the cashier refund and gift receipts ("16" 收银退单,
// "23" 赠送单, two views of one cashier bill) and the change of timing
// receipt ("20", 更换计时单). They print on the shared receipt frame
// (ReceiptLayout.h) with the item columns of the standard master bill.
//
// All builders: pure apart from the "already printed" record of "20" handed
// to the context's debug sink; any thread (normally the print worker's). A
// copies setting of 0 gives an empty content array (nothing printed, the job
// still finished). They fail, with a message naming the member, when a time
// is not a whole number of Unix seconds or an amount that is added up is
// not a number.

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace ktv {

// One copy: who ran the credit, the recovered bills of "master" with their
// payment way and booker, their total, and the member card payments of
// "vip" when there are any.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatHuiShouDan(std::string_view billType, const PrintJobId &id,
                                                                      const nlohmann::ordered_json &detail,
                                                                      const DanJuContext &context);

// One copy: the refunded items of "child" with who sold them, who gave
// them, or their flavour and note; a line for the guest's signature.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatTuiDan(std::string_view billType, const PrintJobId &id,
                                                                  const nlohmann::ordered_json &detail,
                                                                  const DanJuContext &context);

// nShouYinDaYinZengSongDanCiShu copies: who gave the items and the items.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatZengSongDan(std::string_view billType,
                                                                       const PrintJobId &id,
                                                                       const nlohmann::ordered_json &detail,
                                                                       const DanJuContext &context);

// nLiangFanGengHuanJiShiDanDaYinCiShu copies: the room's times and its time
// charges ("data") under the new timing, with the room charge total.
[[nodiscard]] tl::expected<DanJuResult, std::string> concatShouYinGaiJiShiDan(std::string_view billType,
                                                                              const PrintJobId &id,
                                                                              const nlohmann::ordered_json &detail,
                                                                              const DanJuContext &context);

} // namespace ktv
