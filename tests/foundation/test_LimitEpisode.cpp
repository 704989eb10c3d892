#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/LimitEpisode.h"

#include "support/ManualClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace ktv;

namespace {

QDateTime at(int secondsAfterNoon)
{
    return QDateTime(QDate(2026, 3, 4), QTime(12, 0, 0), Qt::LocalTime).addSecs(secondsAfterNoon);
}

} // namespace

// Refusals at these offsets (seconds) with a 60 s quiet period: which ones
// write a line, and what the lines say about the episode before.
TEST(LimitEpisode, OneLinePerEpisodeWithThePreviousEpisodesCount)
{
    test::TempDir dir;
    test::ManualClock clock(at(0));
    startDailyLog(dir.path(), clock);
    LimitEpisode limit("LAN request body over 10 bytes", 60, clock);

    struct Row {
        int second;
        bool writes;
    };
    const std::vector<Row> rows = {
        {0, true},    // the first refusal opens an episode
        {1, false},   // within the episode
        {59, false},  // 58 s after the last one: still the same episode
        {118, false}, // 59 s after 59: the episode goes on
        {178, true},  // 60 s of quiet: a new episode, reporting 4 refusals
        {179, false},
        {120, true},  // the clock stepped back: counted as a new episode
    };
    for (const Row &row : rows) {
        clock.set(at(row.second));
        EXPECT_EQ(limit.refuse("127.0.0.9"), row.writes) << "at +" << row.second << " s";
    }
    EXPECT_EQ(limit.refusals(), rows.size());
    EXPECT_EQ(limit.episodes(), 3u);

    stopDailyLog();
    // The writer stamps a line when it writes it, so only the texts are
    // compared: the lines and what each says of the episode before.
    const std::string log = fromAnsi(test::readFile(dir / "2026-03-04.txt"));
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end - at);
        texts.push_back(line.substr(line.find('\t') + 1));
        at = end == std::string::npos ? log.size() : end + 2;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "输入超出限制: LAN request body over 10 bytes (127.0.0.9)",
                         "输入超出限制: LAN request body over 10 bytes (127.0.0.9); 上次共拒绝 4 次",
                         "输入超出限制: LAN request body over 10 bytes (127.0.0.9); 上次共拒绝 2 次",
                     }));
}

TEST(LimitEpisode, ManyThreadsRefusingAtOnceOpenOneEpisode)
{
    test::TempDir dir;
    test::ManualClock clock(at(0));
    startDailyLog(dir.path(), clock);
    LimitEpisode limit("YinChuang datagram queue over 4 entries", 60, clock);

    std::vector<std::thread> threads;
    std::atomic<int> lines{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                lines += limit.refuse() ? 1 : 0;
        });
    for (auto &t : threads)
        t.join();
    stopDailyLog();
    EXPECT_EQ(lines.load(), 1);
    EXPECT_EQ(limit.refusals(), 4000u);
}
