#include "foundation/SafeStrings.h"
#include "foundation/Split.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace ktv;

TEST(SafeStrings, ListOperationsKeepOrderAndEmptyQueueIsHarmless)
{
    TSafeStrings q;
    EXPECT_EQ(q.Pop(), "");
    EXPECT_EQ(q.LastAndClear(), "");
    EXPECT_EQ(q.Count(), 0u);

    q.Push("b");
    q.Push("c");
    q.Push("c"); // duplicates are kept
    q.Insert("a");
    EXPECT_EQ(q.Count(), 4u);
    EXPECT_EQ(q.GetItem(0), "a");
    EXPECT_EQ(q.GetItem(3), "c");
    EXPECT_EQ(q.GetItem(4), ""); // out of range reads empty
    q.Delete(2);
    q.Delete(99); // out of range changes nothing
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_EQ(q.Pop(), "a");
    q.Push("z");
    EXPECT_EQ(q.LastAndClear(), "z");
    EXPECT_EQ(q.Count(), 0u);
}

TEST(SafeStrings, PushBoundedDropsOldestFirst)
{
    TSafeStrings q;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(q.PushBounded(std::to_string(i), 3), i < 3 ? 0u : 1u);
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_EQ(q.Pop(), "2");
}

TEST(SafeStrings, PushUniqueDropsOnlyARepeatStillWaiting)
{
    TSafeStrings q;
    EXPECT_TRUE(q.PushUnique("open 1"));
    EXPECT_TRUE(q.PushUnique("open 2"));
    EXPECT_FALSE(q.PushUnique("open 1"));
    EXPECT_EQ(q.Count(), 2u);
    EXPECT_EQ(q.Bytes(), 12u);
    EXPECT_EQ(q.Pop(), "open 1");
    // Carried out: the same command is a new one now.
    EXPECT_TRUE(q.PushUnique("open 1"));
    EXPECT_EQ(q.Pop(), "open 2");
    EXPECT_EQ(q.Pop(), "open 1");

    // Many threads pushing the same text at once queue it once.
    TSafeStrings racing;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&racing] {
            for (int n = 0; n < 200; ++n)
                racing.PushUnique("status " + std::to_string(n % 5));
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(racing.Count(), 5u);
}

// The bounded form keeps the duplicate rule exactly: a repeat still waiting
// is "waiting" even when the queue is full, and only a new text meets the
// bound. Many producers at once never push the queue past it.
TEST(SafeStrings, PushUniqueBoundedRefusesANewTextOnlyWhenFull)
{
    using Outcome = TSafeStrings::PushOutcome;
    TSafeStrings q;
    struct Row {
        const char *text;
        Outcome outcome;
    };
    const Row rows[] = {
        {"a", Outcome::Queued}, {"b", Outcome::Queued},  {"a", Outcome::Waiting},
        {"c", Outcome::Queued}, {"d", Outcome::Full},    {"b", Outcome::Waiting},
    };
    for (const Row &row : rows)
        EXPECT_EQ(q.PushUniqueBounded(row.text, 3), row.outcome) << row.text;
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_EQ(q.Bytes(), 3u);
    EXPECT_EQ(q.Pop(), "a");
    // One taken: room for one more, and "a" is a new text again.
    EXPECT_EQ(q.PushUniqueBounded("a", 3), Outcome::Queued);
    EXPECT_EQ(q.PushUniqueBounded("e", 3), Outcome::Full);
    EXPECT_EQ(q.Pop(), "b");
    EXPECT_EQ(q.Pop(), "c");
    EXPECT_EQ(q.Pop(), "a");

    TSafeStrings racing;
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&racing, &queued, t] {
            for (int n = 0; n < 500; ++n)
                queued += racing.PushUniqueBounded(std::to_string(t) + ":" + std::to_string(n), 64) ==
                                  Outcome::Queued
                              ? 1
                              : 0;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(racing.Count(), 64u);
    EXPECT_EQ(queued.load(), 64);
}

TEST(SafeStrings, ByteCapCountsWhatEveryOperationLeavesQueued)
{
    // The byte cap is only as good as the running total behind it: every
    // operation that adds or removes a text must keep it exact.
    TSafeStrings q;
    q.Push("aaaa");
    q.Insert("bb");
    q.Push("cccccc");
    EXPECT_EQ(q.Bytes(), 12u);
    EXPECT_EQ(q.Pop(), "bb");
    q.Delete(1);
    EXPECT_EQ(q.Bytes(), 4u);
    std::string out;
    ASSERT_TRUE(q.WaitPop(out, std::chrono::milliseconds(0)));
    EXPECT_EQ(q.Bytes(), 0u);
    q.Push("xyz");
    q.Push("xyz");
    EXPECT_EQ(q.LastAndClear(), "xyz");
    EXPECT_EQ(q.Bytes(), 0u);

    // Over the byte cap the oldest go; a text longer than the cap alone is
    // refused and the queue keeps what it had.
    for (const char *t : {"1111", "2222", "3333"})
        EXPECT_EQ(q.PushBounded(t, 0, 10), 0u + (std::string(t) == "3333"));
    EXPECT_EQ(q.Count(), 2u);
    EXPECT_EQ(q.Bytes(), 8u);
    EXPECT_EQ(q.PushBounded(std::string(11, 'z'), 0, 10), 1u);
    EXPECT_EQ(q.Count(), 2u);
    EXPECT_EQ(q.Pop(), "2222");
    EXPECT_EQ(q.Bytes(), 4u);
}

TEST(SafeStrings, ManyProducersOneConsumerLoseNothing)
{
    TSafeStrings q;
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i)
                q.Push(std::to_string(p) + ":" + std::to_string(i));
        });
    std::set<std::string> seen;
    std::vector<int> lastOf(kProducers, -1);
    std::string s;
    while (seen.size() < static_cast<std::size_t>(kProducers * kEach)) {
        if (!q.WaitPop(s, std::chrono::milliseconds(1000)))
            break;
        const auto colon = s.find(':');
        const int p = std::stoi(s.substr(0, colon)), i = std::stoi(s.substr(colon + 1));
        EXPECT_GT(i, lastOf[p]) << "order of one producer must be kept";
        lastOf[p] = i;
        seen.insert(s);
    }
    for (auto &t : producers)
        t.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(SafeStrings, CloseWakesAWaiterAtOnce)
{
    TSafeStrings q;
    std::string out;
    bool got = true;
    std::thread waiter([&] { got = q.WaitPop(out, std::chrono::hours(1)); });
    q.Close();
    waiter.join(); // would hang for an hour if Close did not wake it
    EXPECT_FALSE(got);
    EXPECT_TRUE(q.Closed());
}

TEST(Split, PiecesPerDelimiter)
{
    struct Row {
        const char *name;
        std::string src;
        TSplitArray expected;
    };
    const std::vector<Row> rows{
        {"empty text gives no pieces", "", {}},
        {"no delimiter", "abc", {"abc"}},
        {"trailing delimiter gives empty last piece", "a#b#", {"a", "b", ""}},
        {"leading and doubled", "#a##", {"", "a", "", ""}},
        {"only a delimiter", "#", {"", ""}},
        {"GBK bytes pass unchanged", "\xD2\xF4#\xB4\xB4", {"\xD2\xF4", "\xB4\xB4"}},
    };
    for (const auto &row : rows) {
        TSplitArray out{"stale"};
        Split(row.src, '#', out);
        EXPECT_EQ(out, row.expected) << row.name;
    }
}
