#include "terminal/data/TXlsCommands.h"

#include "foundation/JsonValue.h"
#include "sheets/WorkbookReader.h"
#include "sheets/XlsxSheetWriter.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <unordered_map>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keeps the window alive while a long sheet is read or written: called per
// row and per block of a workbook inflated, it lets the event loop run when
// a screen frame's time has passed since it last ran. Asking the event loop
// on every one of 60000 rows costs seconds by itself and shows nothing more.
class UiPump {
public:
    void operator()()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(16))
            return;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        m_last = std::chrono::steady_clock::now();
    }

private:
    std::chrono::steady_clock::time_point m_last{};
};

void appendJsonString(std::string &out, std::string_view text)
{
    out += dumped(json(text));
}

// Spaces and control characters off both ends, as cell texts are compared
// by the page.
std::string_view trimmed(std::string_view text)
{
    std::size_t begin = 0, end = text.size();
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
    return dumped(*found);
}

// Only a file name: the page proposes a name, the user's dialog chooses
// the folder.
std::string fileNameOnly(const std::string &name)
{
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

const char *const TXlsCommands::kOpenFilter = "xls文件 (*.xls *.xlsx)";
const char *const TXlsCommands::kSaveFilter = "xlsx文件 (*.xlsx)";

TXlsCommands::TXlsCommands(PageCommandWindow &window, const WorkbookLimits &limits, std::size_t replyBytes)
    : m_window(window), m_limits(limits), m_replyBytes(replyBytes)
{
}

LimitEpisode &TXlsCommands::importLimitEpisode()
{
    static LimitEpisode episode("workbook opened by the page (readXLS) beyond the import limits");
    return episode;
}

void TXlsCommands::readXLS(const std::string &argument)
{
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    const std::string key = GetJsonValue(doc, "key");
    const std::string file = m_window.chooseOpenFile(kOpenFilter);
    if (file.empty())
        return;

    auto failed = [&](const std::string &message) {
        m_window.callPage("onReadXLSResult", dumped(json{{"key", key}, {"err", "1"}, {"msg", message}}), false);
    };
    const std::filesystem::path path = std::filesystem::u8path(file);
    auto refused = [&](const std::string &message) {
        importLimitEpisode().refuse(message + ", " + path.filename().string());
        failed(message);
    };
    UiPump pump;
    auto sheet = readFirstSheet(path, m_limits, std::ref(pump));
    if (!sheet) {
        if (sheet.error().overLimit)
            refused(sheet.error().message);
        else
            failed(sheet.error().message);
        return;
    }
    const int lastRow = sheet->lastRow();
    if (lastRow <= 0) {
        failed("excel文件无数据记录!");
        return;
    }

    // The members of every row: "ID" first, then the header texts. A name
    // that repeats (a second "ID" among them) keeps its first place and
    // takes the later column's value, as the page's JSON reader would read
    // an object with the name twice.
    struct Member {
        std::string quotedName;
        int col; // -1: the row number
    };
    std::vector<Member> members{{dumped(json("ID")), -1}};
    std::unordered_map<std::string, std::size_t> memberOf{{"ID", 0}};
    const int lastCol = sheet->lastCol();
    for (int c = 0; c <= lastCol; ++c) {
        const std::string name(trimmed(sheet->text(0, c)));
        if (const auto found = memberOf.find(name); found != memberOf.end()) {
            members[found->second].col = c;
        } else {
            memberOf.emplace(name, members.size());
            members.push_back({dumped(json(name)), c});
        }
    }

    // The reply is written as text row by row: a document of every cell
    // would cost several times the reply's size. Its size is bounded as it
    // grows: a header repeated in every row, or a long shared text shown by
    // many cells, makes it far larger than the workbook. Reserved at its
    // limit, it is never copied to grow (pages the reply does not reach are
    // never touched).
    std::string reply;
    reply.reserve(m_replyBytes);
    reply += "{\"key\":";
    appendJsonString(reply, key);
    reply += ",\"err\":\"0\",\"data\":[";
    for (int r = 1; r <= lastRow; ++r) {
        pump();
        reply += r == 1 ? "{" : ",{";
        const SheetGrid::Row cells = sheet->row(r);
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (m > 0)
                reply += ',';
            reply += members[m].quotedName;
            reply += ':';
            appendJsonString(reply, members[m].col < 0 ? std::to_string(r) : trimmed(cells.text(members[m].col)));
            if (reply.size() > m_replyBytes) {
                reply = std::string();
                refused("the reply to the page is over " + std::to_string(m_replyBytes) + " bytes");
                return;
            }
        }
        reply += '}';
    }
    reply += "]}";
    m_window.callPage("onReadXLSResult", reply, false);
}

void TXlsCommands::writeXLS(const std::string &argument)
{
    UiPump pump;
    pump();
    const json doc = parseJson(argument);
    if (doc.is_discarded())
        return;
    const std::string presetName = fileNameOnly(GetJsonValue(doc, "fileName")) + ".xlsx";
    const std::string file = m_window.chooseSaveFile(presetName, kSaveFilter);
    if (file.empty())
        return;
    const json *headers = findJsonMember(doc, "headers");
    const json *data = findJsonMember(doc, "data");
    if (!headers || !data || !headers->is_array() || !data->is_array())
        return;

    auto loadingEnd = [&](const std::string &message) {
        m_window.callPage("loadingEnd", dumped(json{{"msg", message}}), false);
    };
    m_window.callPage("loadingBegin", dumped(json{{"msg", "正在导出..."}}), false);

    XlsxSheetWriter workbook(std::filesystem::u8path(file), "Sheet1");
    auto written = workbook.status();
    std::vector<std::string> keys;
    for (std::size_t i = 0; written && i < headers->size(); ++i) {
        const json &header = (*headers)[i];
        keys.push_back(GetJsonValue(header, "key"));
        written = workbook.setText(0, static_cast<unsigned>(i), GetJsonValue(header, "title"));
    }
    for (std::size_t p = 0; written && p < data->size(); ++p) {
        pump();
        const json &row = (*data)[p];
        for (std::size_t i = 0; written && i < keys.size(); ++i)
            written = workbook.setText(static_cast<unsigned>(p + 1), static_cast<unsigned>(i), exportText(row, keys[i]));
    }
    if (written)
        written = workbook.save();
    loadingEnd(written ? std::string("导出成功！") : "导出失败：" + written.error());
}

} // namespace ktv
