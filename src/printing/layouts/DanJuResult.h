#pragma once
// What a bill layout hands back to its print worker: the content array to
// print with printDanJu, or why there is nothing to print. A value type.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ktv {

enum class DanJuOutcome {
    // Print `content` (an empty array prints nothing and the job is still
    // finished as printed, and confirmed where its type is).
    Print,
    // The cloud marked the bill as printed already: remove the job; nothing
    // is printed or confirmed. The record "4" was kept.
    AlreadyPrinted,
    // The bill is printed by another terminal (a member card slip where the
    // login delivered no printer of its own): remove the job unprinted and
    // unconfirmed, so the cloud keeps it for the terminal that prints it.
    // `reason` says why, for the daily log.
    NotForThisTerminal,
    // The bill type has no builder at all: nothing to do.
    NoBuilder,
};

struct DanJuResult {
    DanJuOutcome outcome = DanJuOutcome::NoBuilder;
    // The builder that decided ("concatChuPinDan", "concatMasterBill" ...).
    std::string_view layout;
    // Why the bill is not printed here (NotForThisTerminal); a static text.
    std::string_view reason;
    // The content array (line records), empty when there is nothing to print.
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    // printDanJu's font-size argument (the logical printer's "FontSize").
    std::string ZiTiDaXiao;

    // The content array as printDanJu takes it; "[]" when empty.
    std::string contentText() const
    {
        if (!content.is_array() || content.empty())
            return "[]";
        return content.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
};

} // namespace ktv
