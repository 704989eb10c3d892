#pragma once
// A print job's id as the worker goes by it: read once, where the job enters
// the queue, and handed along with the job to the fetch, the layouts, the
// confirmation and the journal, which ask it for members instead of reading
// the text again. The text is kept exactly as queued: it is what the cloud's
// fetch and confirmation endpoints, the unconfirmed-jobs file and the debug
// records get, byte for byte.
//
// An immutable value; copies share the parsed form, so handing it on is a
// pointer copy. Safe to read from any thread.

#include "printing/PrintJob.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace ktv {

class PrintJobId {
public:
    // The empty id (not JSON, no members).
    PrintJobId();
    // The id of a text, read here once. Implicit, so a caller holding only
    // the text (a test, the page) still passes it where an id is taken.
    PrintJobId(std::string text);
    PrintJobId(std::string_view text);
    PrintJobId(const char *text);
    // An id whose text and value were made together (normalizePrintId):
    // `value` must be what `text` reads as.
    PrintJobId(std::string text, nlohmann::ordered_json value);

    // The text as queued.
    const std::string &text() const;
    // The parsed text; discarded (is_discarded()) when it is not JSON.
    const nlohmann::ordered_json &value() const;
    bool isJson() const;
    // The text of a direct member (GetJsonValue's rules); empty when the id
    // is not an object or lacks it.
    std::string member(std::string_view key) const;
    // The flags the id carries (readJobFlags of its text).
    const PrintJobFlags &flags() const;

private:
    struct Data;
    std::shared_ptr<const Data> m_data;
};

// normalizePrintId (PrintJob.h) as an id value: the text it gives, and the
// value that text reads as, made together without reading the text again.
[[nodiscard]] tl::expected<PrintJobId, std::string> normalizePrintJobId(std::string_view billType,
                                                                        std::string_view source,
                                                                        std::string_view yiShuaKa = {});

} // namespace ktv
