#pragma once
// TXlsCommands: the page's spreadsheet commands.
//
// "readXLS" {"key"}: the user picks a workbook (.xls or .xlsx) in the open
// dialog; its first sheet comes back as "onReadXLSResult" {"key", "err":
// "0", "data": [...]}: one object per row below the header row, first "ID"
// (the row number as a text), then per column the header's text -> the
// cell's text, both as the sheet shows them, trimmed. A header text that
// repeats keeps its first place and takes the later column's value (what
// the page's JSON reader makes of repeated names). A sheet with only its
// header row answers "err" "1" with "excel文件无数据记录!"; a file that
// cannot be read answers "err" "1" with the reason.
//
// "writeXLS" {"fileName", "headers": [{"title", "key"}], "data": [{...}]}:
// with both arrays, the user picks where to save (the dialog preset to the
// file name + ".xlsx"); the page hears "loadingBegin" {"msg": "正在导出..."},
// the workbook is written (sheet "Sheet1", the titles in row 1, per data
// row the text of its value under each header's key) and "loadingEnd"
// {"msg": "导出成功！"} or {"msg": "导出失败：<reason>"} follows.
//
// A cancelled dialog, an argument that is not JSON or a missing array ends
// the command with no file and no callback. The window's events are run
// throughout (at most once a screen frame): while the workbook inflates and
// its parts are parsed, per row read and per row of the reply, and once
// before an export and per row written, so the window stays alive during
// long sheets.
//
// An import is bounded (WorkbookLimits, and the reply's size): a workbook
// beyond a limit answers "err" "1" with the limit it reached, and the daily
// log has one line per episode of such refusals (importLimitEpisode()).
//
// Main thread only; blocks in the dialogs and on the file. Nothing throws.

#include "foundation/LimitEpisode.h"
#include "sheets/WorkbookLimits.h"
#include "terminal/TPageCommands.h"

#include <cstddef>
#include <string>

namespace ktv {

// The largest reply of "readXLS" (a 60000-row, six-column member list is
// about 10 MB).
constexpr std::size_t kMaxReadXlsReplyBytes = 128u << 20;

class TXlsCommands {
public:
    explicit TXlsCommands(PageCommandWindow &window, const WorkbookLimits &limits = {},
                          std::size_t replyBytes = kMaxReadXlsReplyBytes);

    void readXLS(const std::string &argument);
    void writeXLS(const std::string &argument);

    // The dialogs' filters, in the file dialog's form.
    static const char *const kOpenFilter;
    static const char *const kSaveFilter;

    // Imports refused for a limit, for the whole process (any thread).
    static LimitEpisode &importLimitEpisode();

private:
    PageCommandWindow &m_window;
    const WorkbookLimits m_limits;
    const std::size_t m_replyBytes;
};

} // namespace ktv
