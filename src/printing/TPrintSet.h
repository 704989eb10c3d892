#pragma once
// TPrintSet: one logical printer of the venue (an entry of the login's
// "PrintSet"), as attached to the print worker of its physical printer. The
// cloud names it in production jobs by "PFS_ID"; the layouts read its copies,
// print options and split-ticket format. A plain record; any thread.

#include <nlohmann/json.hpp>

#include <string>

namespace ktv {

struct TPrintSet {
    std::string PrinterID;       // "ID": the "PFS_ID" of jobs
    std::string PrinterName;     // "Name"
    std::string PrinterNumber;   // "Number": copies
    std::string PrinterFontSize; // "FontSize": "1" the larger print
    std::string PrinterXuShuaKa; // "XuShuaKa": "1" production tickets wait for a card swipe
    std::string PrinterFirstName;
    std::string PrinterFirstMode;
    std::string PrinterSecondName;
    std::string PrinterSecondMode;
    // "options" of "FenKaiChuPinGeShiSet": the custom split-ticket fields, an
    // array, or null when the printer has no custom format.
    nlohmann::ordered_json PrinterFenKaiChuPinGeShiOptions;
    // "tagPrinter" of "FenKaiChuPinGeShiSet": the label printer settings, an
    // object, or null.
    nlohmann::ordered_json PrinterFenKaiChuPinTagPrinter;
};

// The record of one "PrintSet" entry. The custom format is taken only when
// "FenKaiChuPinGeShi" is "1" and "FenKaiChuPinGeShiSet" is a JSON object text
// other than "{}" (a string, or the object itself); anything else leaves both
// format members null. Never fails: missing keys read as empty.
TPrintSet makePrintSet(const nlohmann::ordered_json &entry);

} // namespace ktv
