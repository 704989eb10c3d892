// The page's spreadsheet commands against real files: workbooks written by
// the command are read back by gnumeric's ssconvert, workbooks made by
// ssconvert (.xlsx and .xls) and by libxlsxwriter (number formats, shared
// strings) are read by the command. The file dialogs are answered by the
// test through the window.

#include "sheets/CellFormat.h"
#include "terminal/TPageCommands.h"
#include "terminal/data/TXlsCommands.h"

#include "support/RecordingPageWindow.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <filesystem>
#include <string>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;

namespace {

// Keeps each callback's payload parsed, and whether a posted event had run
// by then (the commands keep the window's events going while they work).
class XlsWindow final : public RecordingPageWindow {
public:
    // Fails the test if the command sends any payload as a string, because every reply it gives
    // must be a JSON object. The payload is parsed at once, so text that is not JSON throws inside
    // the command's call.
    void callPage(const std::string &name, const std::string &payload, bool payloadIsString) override
    {
        EXPECT_FALSE(payloadIsString) << name;
        // Stores `eventsRan` as it stands at this call, so a test can tell for each reply whether
        // the timer it posted had already fired.
        replies.push_back({name, Json::parse(payload), eventsRan});
    }

    // One callback as it was received: the function the page was asked to run, its parsed payload,
    // and the event flag at that moment.
    struct Reply {
        std::string name;
        Json payload;
        bool eventsRan; // a posted event had run by the call
    };
    // Set by a zero-delay timer that a test posts before the command starts. Nothing else here
    // runs the event loop, so it becomes true only if the command lets the loop turn.
    bool eventsRan = false;
    std::vector<Reply> replies;
};

// gnumeric's converter; it keeps its settings under HOME, so it gets one of
// its own.
bool ssconvert(const std::string &exportType, const std::filesystem::path &from, const std::filesystem::path &to,
               const std::filesystem::path &home)
{
    // Converts `from` into `to` in the given export type by running the converter as a child
    // process, and reports whether a converted file came out.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME points at the test's temporary directory, so the converter's settings are written
    // there.
    env.insert("HOME", QString::fromStdString(home.string()));
    process.setProcessEnvironment(env);
    process.start("ssconvert", {"--export-type=" + QString::fromStdString(exportType),
                                QString::fromStdString(from.string()), QString::fromStdString(to.string())});
    // Waits up to 60 seconds. A converter that hangs is killed and given 5 more seconds to exit,
    // and the caller gets false along with a test failure.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << "ssconvert did not finish";
        return false;
    }
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // Success needs both a zero exit code and the output file on disk; a non-zero code also
    // reports the converter's error output.
    return process.exitCode() == 0 && std::filesystem::exists(to);
}

// Runs one import of `file` through a fresh window and returns its single reply, or an empty value
// (after a test failure) when the number of callbacks is not one.
Json readXls(const std::filesystem::path &file, const std::string &key = "k1")
{
    XlsWindow window;
    window.chosenFile = file.string();
    // Posted with zero delay, this runs only if the command lets the event loop turn while it
    // works.
    QTimer::singleShot(0, [&] { window.eventsRan = true; });
    TXlsCommands(window).readXLS(Json{{"key", key}}.dump());
    // Exactly one open-file dialog with this filter must be shown; the window answers it with
    // `chosenFile`.
    EXPECT_EQ(window.dialogs, std::vector<std::string>{"open xls文件 (*.xls *.xlsx)"});
    if (window.replies.size() != 1) {
        ADD_FAILURE() << "expected one callback, got " << window.replies.size();
        return {};
    }
    EXPECT_EQ(window.replies[0].name, "onReadXLSResult");
    // Only a successful import has to have let events run; an error may be answered before any
    // long work.
    if (window.replies[0].payload.value("err", "") == "0") {
        EXPECT_TRUE(window.replies[0].eventsRan) << "the window's events ran during the import";
    }
    return window.replies[0].payload;
}

// The exact error form of an import: the request's key echoed, err as the string "1", and the
// message.
Json errorReply(const std::string &message, const std::string &key = "k1")
{
    return Json{{"key", key}, {"err", "1"}, {"msg", message}};
}

} // namespace

TEST(XlsCommandsTest, ExportedWorkbookReadsBackInAnotherProgram)
{
    TempDir dir;
    XlsWindow window;
    // The dialog's answer is set before the command runs. The command proposes a name, and the
    // window returns this path in the temporary directory.
    window.chosenFile = (dir / "导出.xlsx").string();
    // The data covers an integer, a numeric string, a float, both booleans, a null, a missing key,
    // a key that no header names, and text with a comma, quotes and leading and trailing spaces.
    const Json command{
        {"fileName", "C:\\报表\\营业日报"},
        {"headers",
         {{{"title", "名称"}, {"key", "name"}},
          {{"title", "数量"}, {"key", "qty"}},
          {{"title", "金额"}, {"key", "amount"}},
          {{"title", "会员"}, {"key", "vip"}},
          {{"title", "备注"}, {"key", "note"}}}},
        {"data",
         {{{"name", "啤酒"}, {"qty", 12}, {"amount", 88.5}, {"vip", true}, {"note", "冰镇, \"大杯\""}},
          {{"name", "果盘"}, {"qty", "3"}, {"amount", nullptr}, {"note", "  留空格  "}},
          {{"qty", 0}, {"vip", false}, {"extra", "not exported"}}}}};
    // The window's events run during the command.
    QTimer::singleShot(0, [&] { window.eventsRan = true; });
    // The command takes the whole request as JSON text and answers through the window's callbacks.
    TXlsCommands(window).writeXLS(command.dump());

    // The page's folder is not the user's: only the name is proposed.
    EXPECT_EQ(window.dialogs, std::vector<std::string>{"save 营业日报.xlsx xlsx文件 (*.xlsx)"});
    // Exactly two callbacks, begin then end, with no result callback between them.
    ASSERT_EQ(window.replies.size(), 2u);
    EXPECT_EQ(window.replies[0].name, "loadingBegin");
    EXPECT_EQ(window.replies[0].payload, (Json{{"msg", "正在导出..."}}));
    // The begin call must come after the posted event ran, so the loop turned before the export's
    // first callback.
    EXPECT_TRUE(window.replies[0].eventsRan);
    EXPECT_EQ(window.replies[1].name, "loadingEnd");
    EXPECT_EQ(window.replies[1].payload, (Json{{"msg", "导出成功！"}}));

    // Converts the written workbook to CSV with another program, so the cells are checked as that
    // program reads them.
    ASSERT_TRUE(ssconvert("Gnumeric_stf:stf_csv", window.chosenFile, dir / "out.csv", dir.path()));
    // Null and missing values become empty cells, the string "3" shows as 3, the extra key is
    // dropped, and the writer keeps the note's spaces, which CSV then quotes. Reading the file
    // back with the command adds a string ID from 1 and trims those spaces.
    EXPECT_EQ(readFile(dir / "out.csv"), "名称,数量,金额,会员,备注\n"
                                         "啤酒,12,88.5,true,\"冰镇, \"\"大杯\"\"\"\n"
                                         "果盘,3,,,\"  留空格  \"\n"
                                         ",0,,false,\n");

    // And the command reads its own export.
    EXPECT_EQ(readXls(window.chosenFile),
              (Json{{"key", "k1"},
                    {"err", "0"},
                    {"data",
                     {{{"ID", "1"}, {"名称", "啤酒"}, {"数量", "12"}, {"金额", "88.5"}, {"会员", "true"},
                       {"备注", "冰镇, \"大杯\""}},
                      {{"ID", "2"}, {"名称", "果盘"}, {"数量", "3"}, {"金额", ""}, {"会员", ""}, {"备注", "留空格"}},
                      {{"ID", "3"}, {"名称", ""}, {"数量", "0"}, {"金额", ""}, {"会员", "false"}, {"备注", ""}}}}}));
}

TEST(XlsCommandsTest, ReadsWorkbooksMadeByAnotherProgram)
{
    TempDir dir;
    // The header " 名称 " and the cell "  hello  " come back trimmed, and 2.50 comes back as 2.5.
    // The all-empty line stays as row ID 3, and the column with no values keeps its key.
    writeFile(dir / "in.csv", " 名称 ,数量,单价,备注,日期,空列\n"
                              "苹果,3,2.50,  hello  ,2024-03-05,\n"
                              ",1234567,-7.25,\"a, b\",,\n"
                              ",,,,,\n"
                              "banana,0,0.1,中文 文本,2024-12-31,\n");
    // The header of a column without values still names it.
    const Json expected{
        {"key", "k1"},
        {"err", "0"},
        {"data",
         {{{"ID", "1"}, {"名称", "苹果"}, {"数量", "3"}, {"单价", "2.5"}, {"备注", "hello"}, {"日期", "2024-03-05"}, {"空列", ""}},
          {{"ID", "2"}, {"名称", ""}, {"数量", "1234567"}, {"单价", "-7.25"}, {"备注", "a, b"}, {"日期", ""}, {"空列", ""}},
          {{"ID", "3"}, {"名称", ""}, {"数量", ""}, {"单价", ""}, {"备注", ""}, {"日期", ""}, {"空列", ""}},
          {{"ID", "4"},
           {"名称", "banana"},
           {"数量", "0"},
           {"单价", "0.1"},
           {"备注", "中文 文本"},
           {"日期", "2024-12-31"},
           {"空列", ""}}}}};
    // The same CSV is converted to the zip-based format and to the older binary one, and both must
    // read identically.
    for (const char *type : {"Gnumeric_Excel:xlsx2", "Gnumeric_Excel:excel_biff8"}) {
        SCOPED_TRACE(type);
        // The file's extension follows the export type, since the command's filter names both
        // extensions.
        const auto file = dir / (std::string(type).find("xlsx") != std::string::npos ? "in.xlsx" : "in.xls");
        ASSERT_TRUE(ssconvert(type, dir / "in.csv", file, dir.path()));
        EXPECT_EQ(readXls(file), expected);
    }
}

TEST(XlsCommandsTest, HeaderOnlySheetsAndFilesThatAreNoWorkbook)
{
    TempDir dir;
    // A header row and no data: both formats must give the no-data error, with the request's own
    // key echoed.
    writeFile(dir / "header.csv", "名称,数量\n");
    for (const char *type : {"Gnumeric_Excel:xlsx2", "Gnumeric_Excel:excel_biff8"}) {
        SCOPED_TRACE(type);
        const auto file = dir / (std::string(type).find("xlsx") != std::string::npos ? "h.xlsx" : "h.xls");
        ASSERT_TRUE(ssconvert(type, dir / "header.csv", file, dir.path()));
        EXPECT_EQ(readXls(file, "empty"), errorReply("excel文件无数据记录!", "empty"));
    }

    // Not workbooks: the error form with a reason.
    writeFile(dir / "text.xlsx", "名称,数量\n1,2\n");
    writeFile(dir / "zip.xlsx", std::string("PK\x03\x04", 4) + std::string(100, '\0'));
    writeFile(dir / "ole.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\x01'));
    // Text under a workbook extension, two files made of a few leading bytes and filler, and a
    // path that does not exist all get the error form. Only its shape is checked here: key, err
    // "1", some message, and no data.
    for (const char *name : {"text.xlsx", "zip.xlsx", "ole.xls", "missing.xls"}) {
        SCOPED_TRACE(name);
        const Json reply = readXls(dir / name);
        EXPECT_EQ(reply.value("key", ""), "k1");
        EXPECT_EQ(reply.value("err", ""), "1");
        EXPECT_FALSE(reply.value("msg", "").empty());
        EXPECT_FALSE(reply.contains("data"));
    }
}

TEST(XlsCommandsTest, CellsShowAsTheirNumberFormatShowsThem)
{
    TempDir dir;
    const auto file = dir / "formats.xlsx";
    // Shared strings (libxlsxwriter's default mode) and formatted numbers.
    lxw_workbook *workbook = workbook_new(file.c_str());
    // The second sheet is left empty; the reply is expected to hold the first sheet's cells.
    lxw_worksheet *sheet = workbook_add_worksheet(workbook, "数据");
    workbook_add_worksheet(workbook, "second sheet");
    struct Row {
        const char *header;
        const char *format; // null: General
        double value;
        const char *shows;
    };
    // Worked examples. 0.1 + 0.2 is stored as 0.30000000000000004 and General shows 0.3. The
    // double nearest 2.675 lies just below it, yet "0.00" must show 2.68. 0.125 as "0%" is 12.5
    // and shows as 13. 1.5 days as "[h]:mm" is 36 hours. 0.5104166... of a day is 735 minutes, and
    // "mm" after "hh" means the 15 minutes, not a month.
    const std::vector<Row> rows{
        {"general", nullptr, 0.1 + 0.2, "0.3"},
        {"general integer", nullptr, 100, "100"},
        {"general 15 digits", nullptr, 1234567.89012345678, "1234567.89012346"},
        {"general large", nullptr, 1.5e20, "1.5E+20"},
        {"general small", nullptr, -0.000125, "-0.000125"},
        {"fixed", "0.00", 2.675, "2.68"},
        {"fixed negative", "0.00", -3.1, "-3.10"},
        {"integer", "0", 2.5, "3"},
        {"grouped", "#,##0.00", 1234567.891, "1,234,567.89"},
        {"optional decimals", "0.0#", 1.5, "1.5"},
        {"percent", "0%", 0.125, "13%"},
        {"percent decimals", "0.00%", 0.12345, "12.35%"},
        {"scientific", "0.00E+00", 12345, "1.23E+04"},
        {"currency", "[$¥-804]#,##0.00", 1234.5, "¥1,234.50"},
        {"negative section", "0.00;(0.00)", -5, "(5.00)"},
        {"zero section", "0.00;-0.00;\"-\"", 0, "-"},
        {"suffix text", "0\"件\"", 12, "12件"},
        {"date", "yyyy-mm-dd", 45356, "2024-03-05"},
        {"date time", "yyyy-mm-dd hh:mm:ss", 45657.5729166666666, "2024-12-31 13:45:00"},
        {"chinese date", "yyyy\"年\"m\"月\"d\"日\"", 45356, "2024年3月5日"},
        {"month name", "d-mmm-yy", 45356, "5-Mar-24"},
        {"twelve hour", "h:mm AM/PM", 0.75, "6:00 PM"},
        {"elapsed hours", "[h]:mm", 1.5, "36:00"},
        {"minutes after hours", "hh:mm", 0.5104166666666666, "12:15"},
    };
    // Each entry gets its own column: its header in row 0 and its number in row 1. A format object
    // is made only when a format string is given, so General cells carry none.
    for (std::size_t c = 0; c < rows.size(); ++c) {
        worksheet_write_string(sheet, 0, c, rows[c].header, nullptr);
        lxw_format *format = nullptr;
        if (rows[c].format) {
            format = workbook_add_format(workbook);
            format_set_num_format(format, rows[c].format);
        }
        worksheet_write_number(sheet, 1, c, rows[c].value, format);
    }
    const std::size_t textCol = rows.size();
    worksheet_write_string(sheet, 0, textCol, "text", nullptr);
    worksheet_write_string(sheet, 1, textCol, "  共享 字符串  ", nullptr);
    // A boolean in the header row: its key in the reply is the cell's text, TRUE.
    worksheet_write_boolean(sheet, 0, textCol + 1, 1, nullptr); // a header that is not text
    worksheet_write_boolean(sheet, 1, textCol + 1, 0, nullptr);
    // Built-in date id 14 in the Chinese locale.
    lxw_format *builtin = workbook_add_format(workbook);
    // Only the index is set, with no format string, so the display comes from the reader's
    // built-in table for id 14. The expected text is year/month/day without zero padding.
    format_set_num_format_index(builtin, 14);
    worksheet_write_string(sheet, 0, textCol + 2, "builtin date", nullptr);
    worksheet_write_number(sheet, 1, textCol + 2, 45356, builtin);
    // A header repeated: the first place, the later value.
    worksheet_write_string(sheet, 0, textCol + 3, "text", nullptr);
    worksheet_write_string(sheet, 1, textCol + 3, "later", nullptr);
    // Closing writes the file; the assertion stops the test before reading if writing failed.
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);

    const Json reply = readXls(file);
    ASSERT_EQ(reply.value("err", ""), "0") << reply.dump();
    ASSERT_EQ(reply["data"].size(), 1u);
    const Json &row = reply["data"][0];
    // The reply row is an ordered object, and ID comes first, numbered from 1 as a string.
    EXPECT_EQ(row.begin().key(), "ID");
    EXPECT_EQ(row["ID"], "1");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.header);
        EXPECT_EQ(row.value(r.header, "<missing>"), r.shows);
    }
    EXPECT_EQ(row["text"], "later");
    // The repeated header keeps the position of its first column, right after ID and the numbered
    // entries, while its value comes from the later column.
    EXPECT_EQ(std::next(row.begin(), 1 + rows.size()).key(), "text");
    // The boolean data cell reads as upper-case FALSE under its TRUE header.
    EXPECT_EQ(row["TRUE"], "FALSE");
    EXPECT_EQ(row["builtin date"], "2024/3/5");
    // The keys are ID, one per numbered entry, then text, TRUE and builtin date; the repeated
    // header adds no key.
    EXPECT_EQ(row.size(), 1 + rows.size() + 3);

    // The 1904 date system counts from 1904-01-01.
    EXPECT_EQ(formatNumber(0, "yyyy-mm-dd", true), "1904-01-01");
    // Serial 61 in the default 1900 system falls on the first of March, one past the serial that
    // system gives to a 29th of February.
    EXPECT_EQ(formatNumber(61, "yyyy-mm-dd"), "1900-03-01");
}

TEST(XlsCommandsTest, CancelMissingArraysAndFailuresWriteNothing)
{
    TempDir dir;
    const Json full{{"fileName", "x"},
                    {"headers", {{{"title", "A"}, {"key", "a"}}}},
                    {"data", {{{"a", "1"}}}}};
    struct Case {
        const char *name;
        std::string command;
        std::string chosen;
        std::vector<std::string> calls;
    };
    Json noData = full;
    noData.erase("data");
    Json headersNotArray = full;
    headersNotArray["headers"] = Json{{"title", "A"}};
    // A cancelled dialog (an empty chosen path) and malformed commands answer nothing. Only the
    // write into a folder that does not exist is bracketed by the two loading calls.
    const std::vector<Case> cases{
        {"dialog cancelled", full.dump(), "", {}},
        {"no data array", noData.dump(), (dir / "a.xlsx").string(), {}},
        {"headers not an array", headersNotArray.dump(), (dir / "b.xlsx").string(), {}},
        {"not JSON", "fileName=x", (dir / "c.xlsx").string(), {}},
        {"folder that does not exist", full.dump(), (dir / "no" / "d.xlsx").string(),
         {"loadingBegin", "loadingEnd"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window per case, so each case's callbacks are counted alone.
        XlsWindow window;
        window.chosenFile = c.chosen;
        TXlsCommands(window).writeXLS(c.command);
        std::vector<std::string> names;
        for (const auto &call : window.replies)
            names.push_back(call.name);
        EXPECT_EQ(names, c.calls);
        // A failed write ends with a message that starts with the failure prefix and carries a
        // reason after it.
        if (names.size() == 2) {
            const std::string msg = window.replies[1].payload.value("msg", "");
            EXPECT_EQ(msg.rfind("导出失败：", 0), 0u) << msg;
            EXPECT_GT(msg.size(), std::string("导出失败：").size()) << "the reason follows";
        }
    }
    // No case, the failed write included, leaves a file in the temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file was written";

    // An import whose dialog is cancelled answers nothing.
    XlsWindow window;
    // `chosenFile` is left unset, so the window cancels the dialog. The dialog is still shown
    // once, and no callback follows.
    TXlsCommands(window).readXLS(R"({"key":"k"})");
    EXPECT_EQ(window.dialogs.size(), 1u);
    EXPECT_TRUE(window.replies.empty());
}
