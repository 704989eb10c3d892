#include "printing/TSafeList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace ktv;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// ASSERT inside a void helper only leaves the helper, so a refused line fails the test but the row
// continues.
void fill(TSafeList &list, const Lines &lines)
{
    for (const std::string &line : lines)
        ASSERT_TRUE(list.PushLine(line)) << line;
}

// One queue rule: a list, an operation on it, what it returns and leaves.
struct RuleRow {
    const char *label;
    Lines before;
    std::function<std::string(TSafeList &)> op;
    std::string returned;
    Lines after;
};

// Turns an add result into a word, so table rows can compare it as text.
std::string yes(bool b)
{
    return b ? "added" : "ignored";
}

TEST(TSafeList, KeyAndIdPartOfJobLines)
{
    struct Row {
        std::string line, key, id;
    };
    // A trailing state digit is dropped unless the line ends with '}'. "001230" gives key "00123"
    // and id "123", because only the first two characters are the type.
    const std::vector<Row> rows{
        {"01A1", "01A", "A"},
        {R"(01{"GroupID":"7"}0)", R"(01{"GroupID":"7"})", R"({"GroupID":"7"})"},
        {R"(00[{"flag":"cut","value":""}]2)", R"(00[{"flag":"cut","value":""}])", R"([{"flag":"cut","value":""}])"},
        // Request queues carry no state: the closing bracket ends the key.
        {R"(01{"a":1})", R"(01{"a":1})", R"({"a":1})"},
        // At most two leading digits go, whatever follows.
        {"001230", "00123", "123"},
        {"", "", ""},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(lineKey(r.line), r.key) << r.line;
        EXPECT_EQ(lineIdPart(r.line), r.id) << r.line;
    }
}

TEST(TSafeList, QueueRules)
{
    // Push is refused when the id waits under any type or state, and InsertFirst likewise. Delete
    // drops every line of the key in any state and returns the count. DeleteAndPush removes one
    // line and re-queues only when no line of that id remains.
    const std::vector<RuleRow> rows{
        {"push appends at the tail", {"01A0"}, [](TSafeList &l) { return yes(l.Push("01", "B", "0")); }, "added",
         {"01A0", "01B0"}},
        {"push of an id waiting under another type and state adds nothing", {"02X2"},
         [](TSafeList &l) { return yes(l.Push("01", "X", "0")); }, "ignored", {"02X2"}},
        {"push of an empty id adds nothing", {}, [](TSafeList &l) { return yes(l.Push("01", "", "0")); }, "ignored",
         {}},
        {"push without state (request queues)", {}, [](TSafeList &l) { return yes(l.Push("03", "{r}", "")); },
         "added", {"03{r}"}},
        {"insertFirst puts the line at the head", {"01A0"},
         [](TSafeList &l) { return yes(l.InsertFirst("01", "B", "0")); }, "added", {"01B0", "01A0"}},
        {"insertFirst of a known id adds nothing", {"01A0", "01B0"},
         [](TSafeList &l) { return yes(l.InsertFirst("03", "B", "2")); }, "ignored", {"01A0", "01B0"}},
        {"pushLine compares whole lines", {"01A2"}, [](TSafeList &l) { return yes(l.PushLine("01A0")); }, "added",
         {"01A2", "01A0"}},
        {"pushLine skips an equal line", {"01A2"}, [](TSafeList &l) { return yes(l.PushLine("01A2")); }, "ignored",
         {"01A2"}},
        {"pushLine skips an empty line", {}, [](TSafeList &l) { return yes(l.PushLine("")); }, "ignored", {}},
        {"pop takes the head", {"01A0", "01B0"}, [](TSafeList &l) { return l.Pop(); }, "01A0", {"01B0"}},
        {"pop on an empty list", {}, [](TSafeList &l) { return l.Pop(); }, "", {}},
        {"delete removes every line of the key, any state", {"01A0", "02A2", "01A2", "01B0"},
         [](TSafeList &l) { return std::to_string(l.Delete("01", "A")); }, "2", {"02A2", "01B0"}},
        {"changeState rewrites in place", {"01B0", "01A1", "02C0"},
         [](TSafeList &l) {
             l.ChangeState("01", "A", "2");
             return std::string();
         },
         "", {"01B0", "01A2", "02C0"}},
        {"deleteAndPush moves the job to the tail", {"01A1", "01B0"},
         [](TSafeList &l) {
             l.DeleteAndPush("01", "A", "0");
             return std::string();
         },
         "", {"01B0", "01A0"}},
        {"deleteAndPush with the key still present adds nothing", {"01X0", "02Y0", "01X2"},
         [](TSafeList &l) {
             // ChangeState rewrites both X lines, so the list holds 01X1, 02Y0, 01X1.
             // DeleteAndPush then removes the first one and pushes nothing, because X is still
             // queued.
             l.ChangeState("01", "X", "1"); // two lines 01X1
             l.DeleteAndPush("01", "X", "0");
             return std::string();
         },
         "", {"02Y0", "01X1"}},
        {"deleteAndPush of an unknown key changes nothing", {"01A1"},
         [](TSafeList &l) {
             l.DeleteAndPush("01", "B", "0");
             return std::string();
         },
         "", {"01A1"}},
        {"take returns an unconfirmed line unchanged", {"01A1", "02B2", "03C0"},
         [](TSafeList &l) { return l.QueryAndChangeState(); }, "02B2", {"01A1", "02B2", "03C0"}},
        {"take marks a queued line as taken", {"01A1", "03C0"}, [](TSafeList &l) { return l.QueryAndChangeState(); },
         "03C1", {"01A1", "03C1"}},
        {"take skips lines without a state", {"01{a}", "01A1", "02B0"},
         [](TSafeList &l) { return l.QueryAndChangeState(); }, "02B1", {"01{a}", "01A1", "02B1"}},
        {"take finds nothing when every job is taken", {"01A1"},
         [](TSafeList &l) { return l.QueryAndChangeState(); }, "", {"01A1"}},
    };
    // Each row starts from a fresh list, and Count must agree with Lines.
    for (const RuleRow &r : rows) {
        TSafeList list;
        fill(list, r.before);
        EXPECT_EQ(r.op(list), r.returned) << r.label;
        EXPECT_EQ(list.Lines(), r.after) << r.label;
        EXPECT_EQ(list.Count(), r.after.size()) << r.label;
    }
}

// Only state-2 lines are listed, in queue order, and listing removes nothing: the count stays 5.
TEST(TSafeList, NoConfirmListIsTheUnconfirmedLinesInOrder)
{
    TSafeList list;
    EXPECT_TRUE(list.GetNoConfirmList().empty());
    fill(list, {"01A0", "01B1"});
    EXPECT_TRUE(list.GetNoConfirmList().empty());
    fill(list, {"18C2", "01D0", "02E2"});
    EXPECT_EQ(list.GetNoConfirmList(), (Lines{"18C2", "02E2"}));
    EXPECT_EQ(list.Count(), 5u);
}

TEST(TSafeList, AWaitingWorkerIsWokenByAJobAndByClose)
{
    TSafeList list;
    // A taken line gives the waiting worker nothing, so it blocks until the push below.
    list.PushLine("01A1"); // taken: nothing to do yet
    auto waiter = std::async(std::launch::async, [&] { return list.WaitQueryAndChangeState(60s); });
    // The sleep gives the waiter time to start waiting, so the wake-up is exercised; it is not a
    // guarantee.
    std::this_thread::sleep_for(20ms);
    list.Push("01", "B", "0");
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a queued job must wake the worker";
    EXPECT_EQ(waiter.get(), "01B1");

    // Both waiters on the list must return when it closes: the take with an empty line, WaitClosed
    // with true. WaitPop on a separate empty list just times out after 10 ms.
    auto idle = std::async(std::launch::async, [&] { return list.WaitQueryAndChangeState(60s); });
    auto pausing = std::async(std::launch::async, [&] { return list.WaitClosed(60s); });
    auto popping = std::async(std::launch::async, [] {
        TSafeList other;
        return other.WaitPop(10ms);
    });
    std::this_thread::sleep_for(20ms);
    list.Close();
    ASSERT_EQ(idle.wait_for(10s), std::future_status::ready) << "close must wake the worker";
    EXPECT_EQ(idle.get(), "");
    ASSERT_EQ(pausing.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pausing.get());
    EXPECT_EQ(popping.get(), "") << "an empty queue times out";
    // Closed, the list still keeps and takes lines: they are saved at exit.
    EXPECT_TRUE(list.Push("01", "C", "0"));
    EXPECT_EQ(list.WaitQueryAndChangeState(60s), "01C1");
}

TEST(TSafeList, ProducersAndOneWorkerLoseAndDoubleNothing)
{
    TSafeList list;
    constexpr int kProducers = 4;
    constexpr int kJobs = 300;
    std::atomic<bool> producing{true};

    // The worker takes jobs as a print worker does: take, "print", finish.
    std::map<std::string, int> printed;
    // An empty take means the 1 s wait ran out. The worker stops only once the producers are done
    // and the list is empty, and it deletes each job by type and id as it finishes it.
    std::thread worker([&] {
        for (;;) {
            const std::string line = list.WaitQueryAndChangeState(1000ms);
            if (line.empty()) {
                if (!producing && list.Count() == 0)
                    return;
                continue;
            }
            const std::string id = lineIdPart(line);
            ++printed[id];
            list.Delete(line.substr(0, 2), id);
        }
    });

    // Every producer offers every job id (as push, page and poll do for one
    // order); each id must still be printed once while it is queued.
    std::vector<std::thread> producers;
    std::atomic<int> added{0};
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int j = 0; j < kJobs; ++j) {
                const std::string id = "{\"GroupID\":\"" + std::to_string(j) + "\"}";
                // Odd producers use type 01 and even ones 02. Push refuses an id queued under
                // either type, so an id is re-added only after the worker has deleted it, and the
                // printed count must match the accepted pushes.
                if (list.Push(p % 2 ? "01" : "02", id, "0"))
                    ++added;
            }
        });
    for (auto &t : producers)
        t.join();
    producing = false;
    worker.join();

    EXPECT_EQ(list.Count(), 0u);
    int total = 0;
    for (const auto &[id, times] : printed)
        total += times;
    EXPECT_EQ(total, added.load()) << "every accepted job printed exactly once";
    // Together with the next check this requires exactly kJobs distinct ids.
    EXPECT_GE(printed.size(), std::size_t(kJobs)) << "no job id was lost";
    EXPECT_LE(printed.size(), std::size_t(kJobs));
}

} // namespace

// A print job queued with its id read comes back with that same value, so
// the worker never reads the text again, whatever state moves the line went
// through; a line queued as text is read when first taken, and only then.
TEST(TSafeList, TakenJobsCarryTheIdTheyWereQueuedWith)
{
    TSafeList list;
    const PrintJobId id(R"({"GroupID":"G1","Reprint":"1"})");
    ASSERT_TRUE(list.PushJob("01", id, "0"));
    // The id is already queued under 01, so a second PushJob is refused even under another type.
    EXPECT_FALSE(list.PushJob("02", id, "0")) << "an id is queued once";

    TakenJob taken = list.WaitTakeJob(0ms);
    EXPECT_EQ(taken.line, "01" + id.text() + "1");
    // Equal addresses show the take returned the stored object rather than parsing the text again.
    EXPECT_EQ(&taken.id.value(), &id.value()) << "the queued value, not a second reading";

    list.ChangeState("01", id.text(), "2");
    taken = list.WaitTakeJob(0ms);
    EXPECT_EQ(taken.line, "01" + id.text() + "2");
    EXPECT_EQ(&taken.id.value(), &id.value());
    // DeleteAndPush re-queues the job and still carries the same id object.
    list.DeleteAndPush("01", id.text(), "2");
    EXPECT_EQ(&list.WaitTakeJob(0ms).id.value(), &id.value());

    list.Delete("01", id.text());
    EXPECT_EQ(list.WaitTakeJob(0ms).line, "");
    // A text push has no parsed id yet; the first take reads it, producing an equal but separate
    // value.
    ASSERT_TRUE(list.Push("01", id.text(), "0"));
    const TakenJob read = list.WaitTakeJob(0ms);
    EXPECT_NE(&read.id.value(), &id.value()) << "the pushed value left with its line";
    EXPECT_EQ(read.id.value(), id.value());
    EXPECT_TRUE(read.id.flags().Reprint);
    list.ChangeState("01", id.text(), "0");
    // After that first reading the value is kept with the line and returned on later takes.
    EXPECT_EQ(&list.WaitTakeJob(0ms).id.value(), &read.id.value()) << "read once, then kept";
}
