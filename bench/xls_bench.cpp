// Time and peak memory of the page's spreadsheet import ("readXLS") of a
// workbook of N rows (default 60000) made with libxlsxwriter in its default
// mode (shared strings, number formats, dates), and of the export
// ("writeXLS") of as many rows. The workbook is made in a child process so
// that the figures are the command's own.
//
// With --file, only that workbook is imported (a damaged or oversized one,
// say): the answer's start, the time, the peak RSS and how long at most the
// event loop waited to be served (a 1 ms timer that fires whenever the
// command lets the loop run).
//
//   xls_bench [--rows N] [--keep DIR]
//   xls_bench --file PATH

#include "terminal/TPageCommands.h"
#include "terminal/data/TXlsCommands.h"

#include "support/RecordingPageWindow.h"

#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// Keeps only the last call to the page, so the import's result is held once.
class BenchWindow final : public ktv::test::RecordingPageWindow {
public:
    void callPage(const std::string &name, const std::string &payload, bool) override
    {
        lastName = name;
        lastPayload = payload;
    }

    std::string lastName, lastPayload;
};

void makeWorkbook(const std::string &file, int rows)
{
    lxw_workbook *workbook = workbook_new(file.c_str());
    lxw_worksheet *sheet = workbook_add_worksheet(workbook, "Sheet1");
    lxw_format *money = workbook_add_format(workbook);
    format_set_num_format(money, "0.00");
    lxw_format *date = workbook_add_format(workbook);
    format_set_num_format(date, "yyyy-mm-dd");
    const char *headers[] = {"编号", "会员姓名", "手机号", "余额", "开卡日期", "备注"};
    for (int c = 0; c < 6; ++c)
        worksheet_write_string(sheet, 0, c, headers[c], nullptr);
    for (int r = 1; r <= rows; ++r) {
        worksheet_write_number(sheet, r, 0, r, nullptr);
        worksheet_write_string(sheet, r, 1, ("会员" + std::to_string(r)).c_str(), nullptr);
        worksheet_write_string(sheet, r, 2, std::to_string(13800000000LL + r).c_str(), nullptr);
        worksheet_write_number(sheet, r, 3, r * 1.25, money);
        worksheet_write_number(sheet, r, 4, 44000 + r % 1500, date);
        worksheet_write_string(sheet, r, 5, r % 3 ? "普通会员" : "  金卡 会员  ", nullptr);
    }
    if (workbook_close(workbook) != LXW_NO_ERROR)
        std::_Exit(1);
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Imports one given workbook and tells how it went.
int importOne(const std::string &file)
{
    BenchWindow window;
    window.chosenFile = file;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    Clock::duration longest{};
    Clock::time_point longestEnded = start;
    long ticks = 0;
    auto served = [&](Clock::time_point now) {
        if (now - last > longest) {
            longest = now - last;
            longestEnded = now;
        }
        last = now;
    };
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        served(Clock::now());
        ++ticks;
    });
    timer.start();
    ktv::TXlsCommands(window).readXLS(R"({"key":"bench"})");
    const auto end = Clock::now();
    served(end);
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("readXLS %s: %.3f s, peak RSS %.1f MB, event loop served %ld times, longest wait %.0f ms (ending at "
                "%.0f ms)\n",
                file.c_str(), ms(end - start) / 1000, peakRssKiB() / 1024.0, ticks, ms(longest), ms(longestEnded - start));
    std::printf("  %s: %.300s\n", window.lastName.c_str(), window.lastPayload.c_str());
    return window.lastName == "onReadXLSResult" ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    int rows = 60000;
    std::string keep, file;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rows") == 0)
            rows = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = argv[i + 1];
        else if (std::strcmp(argv[i], "--file") == 0)
            file = argv[i + 1];
    }
    QCoreApplication app(argc, argv);
    if (!file.empty())
        return importOne(file);
    QTemporaryDir dir;
    const std::string folder = keep.empty() ? dir.path().toStdString() : keep;
    const std::string input = folder + "/members.xlsx";

    const pid_t child = fork();
    if (child == 0) {
        makeWorkbook(input, rows);
        std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "could not make the workbook\n");
        return 1;
    }
    const long rssBefore = peakRssKiB();

    BenchWindow window;
    window.chosenFile = input;
    auto start = std::chrono::steady_clock::now();
    ktv::TXlsCommands(window).readXLS(R"({"key":"bench"})");
    const double readSeconds = secondsSince(start);
    const long rssAfterRead = peakRssKiB();
    const Json reply = Json::parse(window.lastPayload);
    if (window.lastName != "onReadXLSResult" || reply.value("err", "") != "0" ||
        reply["data"].size() != static_cast<std::size_t>(rows)) {
        std::fprintf(stderr, "unexpected reply: %.200s\n", window.lastPayload.c_str());
        return 1;
    }
    std::printf("readXLS  %d rows: %.3f s, reply %.1f MB, peak RSS %.1f MB (%.1f MB before)\n", rows, readSeconds,
                window.lastPayload.size() / 1e6, rssAfterRead / 1024.0, rssBefore / 1024.0);

    // The export of the rows just read.
    Json command{{"fileName", "bench"}, {"headers", Json::array()}, {"data", std::move(reply["data"])}};
    for (const char *key : {"编号", "会员姓名", "手机号", "余额", "开卡日期", "备注"})
        command["headers"].push_back({{"title", key}, {"key", key}});
    const std::string commandText = command.dump();
    command = Json();
    window.chosenFile = folder + "/export.xlsx";
    start = std::chrono::steady_clock::now();
    ktv::TXlsCommands(window).writeXLS(commandText);
    const double writeSeconds = secondsSince(start);
    if (window.lastName != "loadingEnd" || window.lastPayload.find("导出成功") == std::string::npos) {
        std::fprintf(stderr, "unexpected export end: %s\n", window.lastPayload.c_str());
        return 1;
    }
    std::printf("writeXLS %d rows: %.3f s, peak RSS %.1f MB\n", rows, writeSeconds, peakRssKiB() / 1024.0);
    return 0;
}
