#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"

#include "support/ManualClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace ktv;
using ktv::test::ManualClock;
using ktv::test::readFile;
using ktv::test::TempDir;

namespace {

QDateTime at(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// Wait until the writer has handled `n` lines; the writer is asynchronous by
// design, so tests wait on its counters rather than on time.
void waitHandled(const TLogThread &w, std::size_t n)
{
    for (int i = 0; i < 500 && w.writtenLines() + w.droppedLines() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

TEST(DailyLog, LineFormatIsTimestampTabTextCrLfInGbk)
{
    TempDir dir;
    ManualClock clock(at(2026, 3, 4, 5, 6, 7));
    {
        TLogThread w(dir.path(), clock);
        w.add("打印机连接失败");
        w.add("second");
        waitHandled(w, 2);
    }
    EXPECT_EQ(readFile(dir / "2026-03-04.txt"),
              "2026-03-04 05:06:07\t\xB4\xF2\xD3\xA1\xBB\xFA\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC\r\n"
              "2026-03-04 05:06:07\tsecond\r\n");
}

TEST(DailyLog, LineBreaksFromOutsideTextsStayInsideTheirLine)
{
    // A cloud text carrying a line break must not forge a second entry.
    TempDir dir;
    ManualClock clock(at(2026, 3, 4, 5, 6, 7));
    {
        TLogThread w(dir.path(), clock);
        w.add("系统参数X\r\n2026-01-01 00:00:00\tforged\rend\n");
        w.add("plain");
        waitHandled(w, 2);
    }
    EXPECT_EQ(readFile(dir / "2026-03-04.txt"),
              "2026-03-04 05:06:07\t\xCF\xB5\xCD\xB3\xB2\xCE\xCA\xFDX\\r\\n2026-01-01 00:00:00\tforged\\rend\\n\r\n"
              "2026-03-04 05:06:07\tplain\r\n");
}

TEST(DailyLog, MidnightStartsANewFile)
{
    TempDir dir;
    ManualClock clock(at(2026, 12, 31, 23, 59, 59));
    TLogThread w(dir.path(), clock);
    w.add("before");
    waitHandled(w, 1);
    clock.set(at(2027, 1, 1, 0, 0, 0));
    w.add("after");
    waitHandled(w, 2);
    EXPECT_EQ(readFile(dir / "2026-12-31.txt"), "2026-12-31 23:59:59\tbefore\r\n");
    EXPECT_EQ(readFile(dir / "2027-01-01.txt"), "2027-01-01 00:00:00\tafter\r\n");
}

TEST(DailyLog, UnwritableFileDropsTheLineAndGoesOn)
{
    TempDir dir;
    ManualClock clock(at(2026, 5, 1, 12, 0, 0));
    // A folder where the day's file should be: every open fails, as a file
    // held by another program would.
    std::filesystem::create_directory(dir / "2026-05-01.txt");
    TLogThread w(dir.path(), clock);
    w.add("lost");
    waitHandled(w, 1);
    EXPECT_EQ(w.droppedLines(), 1u);
    clock.set(at(2026, 5, 2, 0, 0, 1));
    w.add("kept");
    waitHandled(w, 2);
    EXPECT_EQ(readFile(dir / "2026-05-02.txt"), "2026-05-02 00:00:01\tkept\r\n");
}

TEST(DailyLog, StopWritesWhatIsQueued)
{
    TempDir dir;
    ManualClock clock(at(2026, 5, 1, 12, 0, 0));
    {
        TLogThread w(dir.path(), clock);
        for (int i = 0; i < 200; ++i)
            w.add("line " + std::to_string(i));
    } // destruction drains
    const std::string text = readFile(dir / "2026-05-01.txt");
    EXPECT_NE(text.find("\tline 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("\tline 199\r\n"), std::string::npos);
}

TEST(DailyLog, LogFmtFormatsIntoTheProcessLog)
{
    TempDir dir;
    ManualClock clock(at(2026, 6, 1, 8, 0, 0));
    startDailyLog(dir.path(), clock);
    LogFmt("printer %s state %d", "厨房", 2);
    stopDailyLog();
    EXPECT_EQ(readFile(dir / "2026-06-01.txt"), "2026-06-01 08:00:00\tprinter " + toAnsi("厨房") + " state 2\r\n");
}

// Old daily logs go when the writer is told how long to keep them and at the
// first line of each new day; files that only look like logs, and every
// other file of the program folder, stay.
TEST(DailyLog, LogsOlderThanTheKeptDaysAreRemovedAtStartAndAtEachNewDay)
{
    TempDir dir;
    const std::vector<std::string> oldLogs{"2026-01-01.txt", "2026-09-01.txt", "2026-09-15.txt"};
    const std::vector<std::string> kept{"2026-09-16.txt", "2026-12-14.txt", "2026-9-01.txt", "2026-02-30.txt",
                                        "2026-01-01.txt.bak", "Sysconf.ini", "USB打印机未确认.txt",
                                        "2026-01-01.TXT"};
    for (const auto &name : oldLogs)
        std::ofstream(dir / name) << "old";
    for (const auto &name : kept)
        std::ofstream(dir / name) << "keep";
    std::filesystem::create_directory(dir / "2026-01-02.txt");

    // 90 days up to 2026-12-14 begin on 2026-09-16.
    ManualClock clock(at(2026, 12, 14, 20, 0, 0));
    TLogThread w(dir.path(), clock);
    w.add("first");
    waitHandled(w, 1);
    for (const auto &name : oldLogs)
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name << ": nothing is removed before it is asked";
    w.setKeepDays(90);
    for (int i = 0; i < 500 && std::filesystem::exists(dir / "2026-09-15.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto &name : oldLogs)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto &name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "2026-01-02.txt")) << "only files are removed";

    // The next day's first line takes the oldest kept log with it.
    clock.set(at(2026, 12, 15, 0, 0, 1));
    w.add("next day");
    waitHandled(w, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "2026-09-16.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "2026-12-14.txt"));
    EXPECT_EQ(readFile(dir / "2026-12-15.txt"), "2026-12-15 00:00:01\tnext day\r\n");
}

TEST(DailyLog, PruningTheKeptDaysTable)
{
    const QDate today(2026, 3, 1);
    const struct Row {
        int keepDays;
        std::size_t removed; // of 2026-02-27, 02-28, 03-01
    } rows[] = {{0, 0}, {-3, 0}, {1, 2}, {2, 1}, {3, 0}, {3650, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.keepDays);
        TempDir dir;
        for (const char *name : {"2026-02-27.txt", "2026-02-28.txt", "2026-03-01.txt"})
            std::ofstream(dir / name) << "x";
        EXPECT_EQ(pruneDailyLogs(dir.path(), today, row.keepDays), row.removed);
        EXPECT_TRUE(std::filesystem::exists(dir / "2026-03-01.txt")) << "today's log always stays";
    }
    EXPECT_EQ(pruneDailyLogs("/nonexistent-folder-for-pruning", today, 1), 0u);
}
