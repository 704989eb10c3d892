// "queryMSSQL" to the page: the time from the command to its last callback
// (the fixed pause before the last part set to 0) and the process's peak
// resident memory, through the real ODBC path (Qt SQL's ODBC driver,
// unixODBC, Debian's SQLite ODBC driver) on a file of venue-like rows. The
// page is a counter that keeps no payload, so the peak shows what the
// command itself holds: one page of rows, not the result.
//
//   ktv_mssql_bench [--rows 60000,180000] [--runs 3]
//
// Each size is run --runs times; sizes run in the order given, so a peak
// that stays put while the result grows shows memory bounded by a page.

#include "terminal/data/TMssqlCommands.h"
#include "terminal/TPageCommands.h"

#include "support/EventLoopWait.h"
#include "support/RecordingPageWindow.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/resource.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace ktv;
using Steady = std::chrono::steady_clock;

namespace {

// Counts what reaches the page and keeps none of it.
class CountingWindow final : public test::RecordingPageWindow {
public:
    void callPage(const std::string &name, const std::string &payload, bool) override
    {
        ++callCount;
        if (name == "onQueryMSSQLResultPage")
            ++pages;
        else if (payload.find(R"("err":"1")") != std::string::npos)
            error = payload;
        bytes += payload.size();
        largest = std::max(largest, payload.size());
        // Every row object starts with its first field.
        for (std::size_t at = payload.find(R"({"id":)"); at != std::string::npos;
             at = payload.find(R"({"id":)", at + 1))
            ++rows;
    }
    void reset() { *this = CountingWindow(); }

    int callCount = 0;
    int pages = 0;
    long rows = 0;
    std::size_t bytes = 0;
    std::size_t largest = 0;
    std::string error;
};

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long currentRssKb()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool fillDatabase(const std::string &path, long rows)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    const std::string sql =
        "CREATE TABLE bills(id INTEGER PRIMARY KEY, room VARCHAR(20), amount NUMERIC(10,2), "
        "opened DATETIME, paid BOOLEAN, guests INTEGER, note TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO bills SELECT i, 'V' || (i % 40), (i % 1000) + 0.5, "
        "datetime(1700000000 + i * 60, 'unixepoch'), i % 2, i % 12, '包厢消费 ' || i FROM n;";
    char *error = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok)
        std::fprintf(stderr, "fill: %s\n", error ? error : "?");
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

std::vector<long> parseSizes(std::string_view text)
{
    std::vector<long> sizes;
    while (!text.empty()) {
        const auto comma = text.find(',');
        sizes.push_back(std::atol(std::string(text.substr(0, comma)).c_str()));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return sizes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<long> sizes{60000, 180000};
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--rows")
            sizes = parseSizes(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const long largest = *std::max_element(sizes.begin(), sizes.end());

    ktv::test::TempDir dir;
    const std::string path = (dir / "bills.db").string();
    if (!fillDatabase(path, largest))
        return 1;

    CountingWindow window;
    TMssqlCommands commands(window, SqlServerDefaults{".", path, "sa", "", "SQLite3"});
    commands.setFinalWait(std::chrono::milliseconds(0));
    // SQLite's ODBC driver reads a whole result into memory unless told to
    // step through it; SQL Server's rows arrive as a stream anyway.
    commands.setDriverAttributes("StepAPI=1");
    // The answers come from the commands' thread through the event loop.
    const auto answered = [&commands] {
        return ktv::test::waitUntil([&commands] { return commands.idle(); }, std::chrono::minutes(10));
    };
    commands.queryMSSQL(R"({"key":"warm-up","sql":"SELECT 1"})");
    if (!answered() || !window.error.empty()) {
        std::fprintf(stderr, "connect: %s\n", window.error.c_str());
        return 1;
    }
    std::printf("rss before: current %ld KiB, peak %ld KiB\n", currentRssKb(), peakRssKb());

    for (long size : sizes) {
        const std::string argument =
            nlohmann::json{{"key", "bench"},
                           {"sql", "SELECT id, room, amount, opened, paid, guests, note FROM bills WHERE id <= " +
                                       std::to_string(size) + " ORDER BY id"}}
                .dump();
        std::vector<double> times, cpu;
        for (int run = 0; run < runs; ++run) {
            window.reset();
            const auto started = Steady::now();
            const double cpuStarted = cpuMs();
            commands.queryMSSQL(argument);
            if (!answered()) {
                std::fprintf(stderr, "query: no answer\n");
                return 1;
            }
            times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - started).count());
            cpu.push_back(cpuMs() - cpuStarted);
            if (!window.error.empty() || window.rows != size) {
                std::fprintf(stderr, "query: %ld of %ld rows %s\n", window.rows, size, window.error.c_str());
                return 1;
            }
        }
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%ld rows: median %.0f ms (min %.0f, max %.0f), cpu median %.0f ms, over %d runs; %d pages + "
                    "last part, %.1f MiB to the page, largest payload %.1f MiB; peak rss %ld KiB, current %ld KiB\n",
                    size, times[times.size() / 2], times.front(), times.back(), cpu[cpu.size() / 2], runs,
                    window.pages,
                    window.bytes / 1048576.0, window.largest / 1048576.0, peakRssKb(), currentRssKb());
    }
    return 0;
}
