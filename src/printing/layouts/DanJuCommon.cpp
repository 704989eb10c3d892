/*
 * Shared helpers of the bill layouts. ContentLines hands each flag and value to
 * concatPrintJSONArray on the array it was built around. refuseAlreadyPrinted turns a result into
 * an empty AlreadyPrinted one when the guard applies, and first logs a record if a debug sink is
 * set.
 */
#include "printing/layouts/DanJuCommon.h"

#include "foundation/JsonValue.h"
#include "printing/PrintJob.h"
#include "printing/PrintLine.h"
#include "printing/PrintText.h"

#include <unistd.h>

namespace ktv {

using json = nlohmann::ordered_json;

ContentLines &ContentLines::operator()(std::string_view flag, std::string_view value)
{
    concatPrintJSONArray(m_content, flag, value);
    return *this;
}

std::string threadIdText()
{
    return std::to_string(static_cast<long long>(::gettid()));
}

bool refuseAlreadyPrinted(DanJuResult &result, std::string_view guardText, const PrintJobId &id, const json &detail,
                          const DanJuContext &context)
{
    const PrintJobFlags &flags = id.flags();
    // Any one of an empty guard text, a reprint, a manual print or a "Flag" other than "1" lets
    // the bill print, and the result is left untouched.
    if (guardText.empty() || flags.Reprint || flags.Hand || GetJsonValue(detail, "Flag") != "1")
        return false;
    result.outcome = DanJuOutcome::AlreadyPrinted;
    result.content = json::array();
    if (context.debug) {
        json record = json::object();
        record["ThreadId"] = threadIdText();
        record["Time"] = getPrintTime("", context.clock);
        record["Exception"] = std::string(guardText);
        record["PARAMS"] = id.value();
        record["RESULT"] = detail;
        // The replace error handler stops invalid UTF-8 in the detail from throwing while the
        // record is dumped.
        context.debug->PushAlwaysRequest("4" + record.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return true;
}

} // namespace ktv
