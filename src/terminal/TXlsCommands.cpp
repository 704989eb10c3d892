/*
 * Serves the page's spreadsheet import and export. readXLS lets the user pick a file, reads its
 * first sheet with row 0 as column names, and answers through onReadXLSResult with one JSON object
 * per later row. writeXLS lets the user pick a target, writes the given headers and rows into one
 * sheet, and brackets the work with loadingBegin and loadingEnd. Both pump Qt events so the window
 * stays responsive during long sheets.
 */
#include "terminal/TXlsCommands.h"

#include "foundation/JsonValue.h"
#include "sheets/WorkbookReader.h"
#include "sheets/XlsxSheetWriter.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <filesystem>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json &value)
{
    // Compact output, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keep the page's window alive while a long sheet is read or written.
void pumpUiEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

// Spaces and control characters off both ends, as cell texts are compared
// by the page.
std::string trimmed(const std::string &text)
{
    std::size_t begin = 0, end = text.size();
    // Compared as unsigned so UTF-8 bytes of 0x80 and up are kept; "\tName \r" becomes "Name".
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return text.substr(begin, end - begin);
}

// The text a data value is exported as: strings as they are, anything else
// as its JSON text; nothing for a missing or null value.
std::string exportText(const json &row, const std::string &key)
{
    if (!row.is_object())
        return {};
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    // Numbers, booleans, arrays and objects become JSON text: 12 gives "12", true gives "true".
    return dumped(*found);
}

// Only a file name: the page proposes a name, the user's dialog chooses
// the folder.
std::string fileNameOnly(const std::string &name)
{
    const std::size_t slash = name.find_last_of("/\\");
    // Both separators count: C:\out/list gives list.
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

const char *const TXlsCommands::kOpenFilter = "xls文件 (*.xls *.xlsx)";
const char *const TXlsCommands::kSaveFilter = "xlsx文件 (*.xlsx)";

TXlsCommands::TXlsCommands(PageCommandWindow &window) : m_window(window) {}

void TXlsCommands::readXLS(const std::string &argument)
{
    const json doc = parseJson(argument);
    // Bad JSON or a cancelled dialog returns without any reply to the page.
    if (doc.is_discarded())
        return;
    const std::string key = GetJsonValue(doc, "key");
    const std::string file = m_window.chooseOpenFile(kOpenFilter);
    if (file.empty())
        return;

    auto answer = [&](json reply) { m_window.callPage("onReadXLSResult", dumped(reply), false); };
    auto failed = [&](const std::string &message) {
        answer(json{{"key", key}, {"err", "1"}, {"msg", message}});
    };
    const auto sheet = readFirstSheet(std::filesystem::u8path(file), pumpUiEvents);
    if (!sheet) {
        failed(sheet.error());
        return;
    }
    const int lastRow = sheet->lastRow();
    // A lastRow of 0 or less means the sheet has no row under the header row.
    if (lastRow <= 0) {
        failed("excel文件无数据记录!");
        return;
    }
    const int lastCol = sheet->lastCol();
    std::vector<std::string> names;
    names.reserve(lastCol + 1);
    for (int c = 0; c <= lastCol; ++c)
        names.push_back(trimmed(sheet->text(0, c)));

    json data = json::array();
    for (int r = 1; r <= lastRow; ++r) {
        json row = json::object();
        // Rows are numbered as text from 1, so sheet row 1 gives ID "1"; ordered_json keeps ID
        // first and the columns in sheet order, and a column named ID or a repeated name
        // overwrites the earlier value in that row.
        row["ID"] = std::to_string(r);
        for (int c = 0; c <= lastCol; ++c)
            row[names[c]] = trimmed(sheet->text(r, c));
        data.push_back(std::move(row));
    }
    answer(json{{"key", key}, {"err", "0"}, {"data", std::move(data)}});
}

void TXlsCommands::writeXLS(const std::string &argument)
{
    pumpUiEvents();
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    const std::string presetName = fileNameOnly(GetJsonValue(doc, "fileName")) + ".xlsx";
    const std::string file = m_window.chooseSaveFile(presetName, kSaveFilter);
    if (file.empty())
        return;
    const json *headers = findJsonMember(doc, "headers");
    const json *data = findJsonMember(doc, "data");
    // These checks return before loadingBegin is sent, so the page never gets a loadingBegin
    // without its loadingEnd.
    if (!headers || !data || !headers->is_array() || !data->is_array())
        return;

    auto loadingEnd = [&](const std::string &message) {
        m_window.callPage("loadingEnd", dumped(json{{"msg", message}}), false);
    };
    m_window.callPage("loadingBegin", dumped(json{{"msg", "正在导出..."}}), false);

    XlsxSheetWriter workbook(std::filesystem::u8path(file), "Sheet1");
    auto written = workbook.status();
    std::vector<std::string> keys;
    // written carries the first failure; each loop and the save stop on it, and loadingEnd reports
    // its error.
    for (std::size_t i = 0; written && i < headers->size(); ++i) {
        const json &header = (*headers)[i];
        keys.push_back(GetJsonValue(header, "key"));
        written = workbook.setText(0, static_cast<unsigned>(i), GetJsonValue(header, "title"));
    }
    for (std::size_t p = 0; written && p < data->size(); ++p) {
        pumpUiEvents();
        const json &row = (*data)[p];
        for (std::size_t i = 0; written && i < keys.size(); ++i)
            written = workbook.setText(static_cast<unsigned>(p + 1), static_cast<unsigned>(i), exportText(row, keys[i]));
    }
    if (written)
        written = workbook.save();
    loadingEnd(written ? std::string("导出成功！") : "导出失败：" + written.error());
}

} // namespace ktv
