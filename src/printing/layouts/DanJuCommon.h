#pragma once
// Pieces every bill layout shares: appending line records fluently, and the
// "already printed" guard that keeps a bill the cloud hands out again (after
// a lost confirmation) from being printed twice.
//
// Pure apart from the record handed to the context's debug sink; any thread
// (normally the print worker's).

#include "printing/layouts/DanJuContext.h"
#include "printing/layouts/DanJuResult.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ktv {

// Appends line records to a content array: lines("align", 1)("text", "x").
class ContentLines {
public:
    explicit ContentLines(nlohmann::ordered_json &content) : m_content(content) {}
    ContentLines &operator()(std::string_view flag, std::string_view value);
    ContentLines &operator()(std::string_view flag, int value) { return (*this)(flag, std::to_string(value)); }
    ContentLines &operator()(std::string_view flag, const char *value) { return (*this)(flag, std::string_view(value)); }
    ContentLines &operator()(std::string_view flag, const std::string &value)
    {
        return (*this)(flag, std::string_view(value));
    }

private:
    nlohmann::ordered_json &m_content;
};

// The guard of the layouts that have one (an empty guard text: none): true
// when the job is neither a reprint nor a manual print and the bill's "Flag"
// is "1". Then the record "4" + {"ThreadId","Time","Exception":guardText,
// "PARAMS":job id,"RESULT":detail} went to the context's debug sink and
// `result` says AlreadyPrinted with nothing to print; the caller returns it.
bool refuseAlreadyPrinted(DanJuResult &result, std::string_view guardText, const PrintJobId &id,
                          const nlohmann::ordered_json &detail, const DanJuContext &context);

// The calling thread's id as the print workers' debug records carry it.
std::string threadIdText();

} // namespace ktv
