#pragma once
// Golden content arrays of the receipts, written out one record per line as
// "flag|value" ("flag|value|size" for a QR code), with <dashes> standing for
// the 42-dash rule. Also the bills as the replacement cloud's demo venue
// hands them out, so the goldens read like real receipts.

#include "printing/PrintLine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ktv::test {

inline std::string expandDashes(std::string golden)
{
    const std::string dashes(42, '-');
    for (auto pos = golden.find("<dashes>"); pos != std::string::npos; pos = golden.find("<dashes>"))
        golden.replace(pos, 8, dashes);
    return golden;
}

inline std::string renderRecords(const nlohmann::ordered_json &records)
{
    std::string out;
    for (const auto &r : records) {
        out += r.at("flag").get<std::string>() + "|" + r.at("value").get<std::string>();
        if (r.contains("size"))
            out += "|" + r.at("size").get<std::string>();
        out += "\n";
    }
    return out;
}

// The receipts of a content array, each ending with its "cut".
inline std::vector<std::string> cutPieces(const nlohmann::ordered_json &content)
{
    std::vector<std::string> out;
    nlohmann::ordered_json current = nlohmann::ordered_json::array();
    for (const auto &r : content) {
        current.push_back(r);
        if (r.at("flag") == "cut") {
            out.push_back(renderRecords(current));
            current = nlohmann::ordered_json::array();
        }
    }
    if (!current.empty())
        out.push_back(renderRecords(current));
    return out;
}

// Every record must be one the renderers accept.
inline void expectRenderable(const nlohmann::ordered_json &content)
{
    auto parsed = parsePrintContentJson(content);
    EXPECT_TRUE(parsed) << parsed.error();
}

// How often `needle` occurs in `text`.
inline std::size_t occurrences(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

} // namespace ktv::test
