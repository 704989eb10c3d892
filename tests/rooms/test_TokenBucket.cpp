#include "rooms/TokenBucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ktv {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// A bucket of 10 a second with a burst of 4, on a time the test moves: what
// each take gets, and how long the bucket says the next token is away.
TEST(TokenBucket, BurstThenTheRateAndNeverMoreThanTheBurstSaved)
{
    Clock::time_point now{};
    TokenBucket bucket(10, 4, [&now] { return now; });
    struct Row {
        std::chrono::milliseconds advance;
        int takes;       // tryTake calls at that time
        int granted;     // how many succeed
        std::chrono::milliseconds next; // untilNext afterwards
    };
    const Row rows[] = {
        {0ms, 6, 4, 100ms},   // the burst, then nothing
        {50ms, 1, 0, 50ms},   // half a token
        {50ms, 2, 1, 100ms},  // one token
        {250ms, 3, 2, 50ms},  // two and a half
        {10s, 10, 4, 100ms},  // a long quiet saves the burst, not 100
        {0ms, 1, 0, 100ms},
    };
    for (const Row &row : rows) {
        now += row.advance;
        int granted = 0;
        for (int i = 0; i < row.takes; ++i)
            granted += bucket.tryTake() ? 1 : 0;
        EXPECT_EQ(granted, row.granted) << "after +" << row.advance.count() << " ms";
        EXPECT_EQ(bucket.untilNext(), row.next) << "after +" << row.advance.count() << " ms";
    }
}

// Threads taking at once share the tokens: the burst is granted once.
TEST(TokenBucket, ThreadsTakingAtOnceShareOneBurst)
{
    const Clock::time_point fixed{};
    TokenBucket bucket(1, 50, [fixed] { return fixed; });
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                granted += bucket.tryTake() ? 1 : 0;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(granted.load(), 50);
}

} // namespace
} // namespace ktv
