/*
 * Builds one TPrintSet from a login "PrintSet" entry: the plain fields are copied as strings, then
 * the split-ticket format is read only when its flag allows, from either a JSON text or an object.
 */
#include "printing/TPrintSet.h"

#include "foundation/JsonValue.h"

namespace ktv {

using json = nlohmann::ordered_json;

TPrintSet makePrintSet(const json &entry)
{
    TPrintSet p;
    p.PrinterID = GetJsonValue(entry, "ID");
    p.PrinterName = GetJsonValue(entry, "Name");
    p.PrinterNumber = GetJsonValue(entry, "Number");
    p.PrinterFontSize = GetJsonValue(entry, "FontSize");
    p.PrinterXuShuaKa = GetJsonValue(entry, "XuShuaKa");
    p.PrinterFirstName = GetJsonValue(entry, "FirstName");
    p.PrinterFirstMode = GetJsonValue(entry, "FirstMode");
    p.PrinterSecondName = GetJsonValue(entry, "SecondName");
    p.PrinterSecondMode = GetJsonValue(entry, "SecondMode");

    // Only the exact text "1" goes on; any other value, or a missing key, returns the record with
    // both format members still null.
    if (GetJsonValue(entry, "FenKaiChuPinGeShi") != "1")
        return p;
    // The cloud keeps the format as a JSON text inside the entry; an object
    // in its place is read the same way.
    json set;
    if (const json *raw = findJsonMember(entry, "FenKaiChuPinGeShiSet")) {
        if (raw->is_string())
            set = parseJson(raw->get_ref<const std::string &>());
        else
            set = *raw;
    }
    // An absent member, a text that does not parse to an object, or "{}" stops here.
    if (!set.is_object() || set.empty())
        return p;
    // Each member is checked for its own type, so a malformed "options" still lets a valid
    // "tagPrinter" through.
    if (auto it = set.find("options"); it != set.end() && it->is_array())
        p.PrinterFenKaiChuPinGeShiOptions = *it;
    if (auto it = set.find("tagPrinter"); it != set.end() && it->is_object())
        p.PrinterFenKaiChuPinTagPrinter = *it;
    return p;
}

} // namespace ktv
