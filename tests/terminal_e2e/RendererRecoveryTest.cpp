// The kitchen terminal's page outlives its renderer: the real `cash` whose
// renderer is killed, or whose page stops answering, shows its page again
// with a working window.android, and the tickets pushed meanwhile print
// once. The renderer is found among the descendants of the `cash` this test
// started (the browser starts its renderers through its zygote), by parent
// pid and its "--type=renderer" switch.

#include "TerminalWorld.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include <dirent.h>

namespace {

using namespace ktv::test;

// pid -> parent pid of every process /proc shows.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> out;
    DIR *proc = ::opendir("/proc");
    // If /proc cannot be opened the map stays empty, so renderersOf finds no renderer and the
    // tests' non-empty checks fail instead of killing anything.
    if (!proc)
        return out;
    while (const dirent *e = ::readdir(proc)) {
        // Entries such as "self" are not numbers; atoi gives 0 for them, and the pid <= 0 test
        // skips them.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        // A process can exit between readdir and this open; getline then fails and the entry is
        // skipped.
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // The command name sits in parentheses and may itself contain ')' or spaces, so the last
        // ')' marks its end. For "123 (cash) S 45 ...", close + 2 is the state letter and close +
        // 4 is where "45" begins.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // ") S <ppid> ..."
        out[pid] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    }
    ::closedir(proc);
    return out;
}

// Splits /proc/<pid>/cmdline at its NUL separators. The set keeps neither order nor repeats,
// because callers only test membership; a pid that has exited yields an empty set.
std::set<std::string> arguments(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::set<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        out.insert(arg);
    return out;
}

// A renderer: forked by the browser's renderer zygote (the one without
// "--no-zygote-sandbox", whose command line its children keep), or started
// on its own with "--type=renderer".
bool isRenderer(pid_t pid, pid_t parent)
{
    // A process carrying the switch itself counts. Otherwise only the parent's command line
    // decides, and a parent that has exited gives an empty set and so false.
    if (arguments(pid).count("--type=renderer"))
        return true;
    const auto zygote = arguments(parent);
    return zygote.count("--type=zygote") && !zygote.count("--no-zygote-sandbox");
}

// Running (a zombie waiting for its zygote to reap it has ended).
bool alive(pid_t pid)
{
    // A missing stat file means the process is gone and counts as not alive.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    const auto close = stat.rfind(')');
    // The size check keeps the index inside a short or cut-off line before the state letter at
    // close + 2 is read.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The renderer processes below `root`.
std::vector<pid_t> renderersOf(pid_t root)
{
    // A single snapshot: processes started after it are not seen.
    const auto all = parents();
    std::set<pid_t> below{root};
    // Parents come before children in no particular order: repeat until
    // nothing is added (the tree is a few levels deep).
    for (bool grew = true; grew;) {
        grew = false;
        // insert().second is true only for a pid not yet present, so the loop ends once a full
        // pass adds nothing.
        for (const auto &[pid, parent] : all)
            if (below.count(parent) && below.insert(pid).second)
                grew = true;
    }
    std::vector<pid_t> out;
    // The root is skipped before all.at is reached, so a root missing from the snapshot cannot
    // make at throw. Every other pid in below was taken from the map.
    for (pid_t pid : below)
        if (pid != root && isRenderer(pid, all.at(pid)))
            out.push_back(pid);
    return out;
}

// The browser's records in the terminal's debug store ("where" "browser").
std::vector<Json> browserRecords(const std::filesystem::path &folder)
{
    std::vector<Json> out;
    sqlite3 *db = nullptr;
    const std::string path = (folder / "debug.db").string();
    // The open is read-only, so a missing debug.db is not created; sqlite can hand back a handle
    // even on failure, hence the close.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    // The running terminal may hold the store's lock while writing; reads wait up to 2000 ms for
    // it instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *st = nullptr;
    // If the statement cannot be prepared, for example when there is no log table yet, st stays
    // null, finalizing null does nothing, and the result is empty.
    if (sqlite3_prepare_v2(db, "select flag, src from log order by id", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto *src = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
            // A NULL src becomes "", which fails to parse without throwing and is then dropped by
            // the is_object test.
            auto j = Json::parse(src ? src : "", nullptr, false);
            // Only rows with flag 2 whose src is a JSON object with "where" set to "browser" are
            // kept.
            if (sqlite3_column_int(st, 0) == 2 && j.is_object() && j.value("where", "") == "browser")
                out.push_back(j);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::size_t countEvent(const std::vector<Json> &records, const std::string &event)
{
    std::size_t n = 0;
    for (const auto &r : records)
        n += r.value("event", "") == event;
    return n;
}

// A ticket that carries the marker several times still counts once.
std::size_t count(const std::vector<std::string> &tickets, const std::string &marker)
{
    std::size_t n = 0;
    for (const auto &t : tickets)
        n += t.find(marker) != std::string::npos;
    return n;
}

class RendererRecoveryTest : public ::testing::Test {
protected:
    // Each test gets a fresh world and kitchen printer simulator; the printer is not started if
    // the world failed fatally.
    void SetUp() override
    {
        world.start();
        ASSERT_FALSE(HasFatalFailure());
        kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
    }

    // An ASSERT here leaves only this helper, so callers check HasFatalFailure right after calling
    // it.
    void startKitchen(CashProcess &cash)
    {
        ASSERT_TRUE(cash.start()) << cash.lastError();
        TerminalWorld::waitPageReady(cash, *world.cloud, kKitchenMac);
        ASSERT_TRUE(world.waitSubscribed(std::string("/print/") + kVenueId)) << world.broker.log();
    }

    // The page's next load after `after` and its "ready": the load entry.
    std::optional<Json> waitPageBack(std::int64_t after)
    {
        // The predicate overwrites load with every later load entry. A "ready" seen before any
        // load is ignored, so the returned entry is the last load ahead of the first ready that
        // follows it.
        std::optional<Json> load;
        const auto ready = world.cloud->waitPageLog(
            kKitchenMac,
            [&](const Json &e) {
                if (e.value("event", "") == "load")
                    load = e;
                return load && e.value("event", "") == "ready";
            },
            90s, after);
        return ready ? load : std::nullopt;
    }

    // window.android works in the page: a forwarded call (skinMqtt) makes
    // the terminal subscribe the page's topic at the broker, and the login's
    // values are there.
    void expectNativeObjectWorks(const std::string &topic)
    {
        // Both waits below look only past this record, so entries from the page's earlier life
        // cannot satisfy them.
        const auto after = world.cloud->lastRecordId();
        ASSERT_EQ(world.cloud->pageCall(kKitchenMac, "skinMqtt", Json::array({topic})).json.value("err", ""), "0");
        const auto call = world.cloud->waitPageLog(
            kKitchenMac,
            [](const Json &e) { return e.value("event", "") == "call" && e.value("fn", "") == "skinMqtt"; }, 20s,
            after);
        ASSERT_TRUE(call.has_value()) << "the page did not take the call";
        EXPECT_EQ(call->value("result", ""), "1") << call->dump();
        // The call's result alone is not enough: the subscription must also show up at the broker.
        EXPECT_TRUE(world.waitSubscribed(topic)) << "the page's call never reached the terminal";

        const auto values = world.cloud->pageCall(kKitchenMac, "getCSID", Json::array());
        ASSERT_EQ(values.json.value("err", ""), "0");
        const auto csid = world.cloud->waitPageLog(
            kKitchenMac,
            [](const Json &e) { return e.value("event", "") == "call" && e.value("fn", "") == "getCSID"; }, 20s,
            after);
        ASSERT_TRUE(csid.has_value());
        EXPECT_EQ(csid->value("result", ""), kVenueId) << "the login's values are gone from the new page";
    }

    TerminalWorld world;
    std::unique_ptr<PrinterSimProcess> kitchen;
};

TEST_F(RendererRecoveryTest, AKilledRendererBringsThePageBackAndATicketPushedMeanwhilePrintsOnce)
{
    CashProcess cash(world.terminal(kKitchenMac));
    startKitchen(cash);
    ASSERT_FALSE(HasFatalFailure());

    // How many copies a kitchen ticket has.
    ASSERT_EQ(world.cloud
                  ->admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "E2E-RB0"}}}})
                  .json.value("err", ""),
              "0");
    // The number of copies of one ticket is measured, not assumed, and becomes the expected count
    // for the ticket pushed during the crash.
    const std::size_t copies = count(jobsUntilQuiet(*kitchen, 30s), "E2E-RB0");
    ASSERT_GE(copies, 1u) << "the first order did not print";

    const auto renderers = renderersOf(cash.process().pid());
    ASSERT_FALSE(renderers.empty()) << "no renderer below the terminal's process";
    // Taken before the kill so that waitPageBack ignores the page's first load and ready.
    const auto after = world.cloud->lastRecordId();
    const auto killedAt = std::chrono::steady_clock::now();
    for (pid_t pid : renderers)
        ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;
    // Placed right after the kill, so the push reaches the terminal while it has no renderer.
    const auto placed = world.cloud->admin(
        "/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "E2E-RB1"}}}});
    ASSERT_EQ(placed.json.value("err", ""), "0") << placed.body;

    const auto load = waitPageBack(after);
    ASSERT_TRUE(load.has_value()) << "the page did not come back; stderr:\n" << cash.stderrText();
    std::cout << "renderer killed to page ready again: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt)
                     .count()
              << " ms" << std::endl;
    EXPECT_TRUE(load->value("native", false)) << "the new page has no window.android: " << load->dump();
    EXPECT_EQ(load->value("mac", ""), kKitchenMac);
    // A renderer left as a zombie counts as ended here.
    for (pid_t pid : renderers)
        EXPECT_FALSE(alive(pid)) << "the killed renderer " << pid << " still runs";
    // A topic no earlier step subscribed to, so the subscription can only come from the new page.
    expectNativeObjectWorks("/login/CS0001/after-crash");

    const auto tickets = jobsUntilQuiet(*kitchen, 30s);
    EXPECT_EQ(count(tickets, "E2E-RB1"), copies) << "the ticket pushed while the renderer was down";
    // Only tickets printed since the first jobsUntilQuiet are seen, so any E2E-RB0 here would be a
    // second print.
    EXPECT_EQ(count(tickets, "E2E-RB0"), 0u) << "the earlier ticket printed again";

    const std::string log = cash.dailyLog();
    EXPECT_NE(log.find("browser: renderer gone (killed"), std::string::npos) << log;
    std::vector<Json> records;
    // The store may record the event after the page is back. This polls up to 50 times about 100
    // ms apart; the first pass reads at once because records starts empty.
    for (int i = 0; i < 50 && countEvent(records, "rendererGone") == 0; ++i, std::this_thread::sleep_for(100ms))
        records = browserRecords(cash.folder());
    EXPECT_EQ(countEvent(records, "rendererGone"), 1u);
    EXPECT_EQ(countEvent(records, "rendererHung"), 0u);
    cash.stop();
}

TEST_F(RendererRecoveryTest, APageThatStopsAnsweringIsRestartedWithItsNativeObject)
{
    auto options = world.terminal(kKitchenMac);
    // Sets the page's hang time-out to 3 s; the log line checked further down names the same
    // figure.
    options.deployment["rendererHangSeconds"] = 3;
    CashProcess cash(options);
    startKitchen(cash);
    ASSERT_FALSE(HasFatalFailure());
    const auto before = renderersOf(cash.process().pid());
    ASSERT_FALSE(before.empty());

    // The page's own script never returns.
    const auto after = world.cloud->lastRecordId();
    const auto hungAt = std::chrono::steady_clock::now();
    // The javascript: URL runs an endless loop in the page, so the renderer stops answering while
    // its process stays alive.
    ASSERT_EQ(world.cloud
                  ->admin("/pagecmd", {{"mac", kKitchenMac}, {"action", "navigate"}, {"url", "javascript:for(;;){}"}})
                  .json.value("err", ""),
              "0");
    const auto load = waitPageBack(after);
    ASSERT_TRUE(load.has_value()) << "the hung page did not come back; log:\n" << cash.dailyLog();
    std::cout << "page hung to page ready again (3 s time-out): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hungAt)
                     .count()
              << " ms" << std::endl;
    EXPECT_TRUE(load->value("native", false)) << load->dump();
    // These are the renderers found before the hang; the terminal must have ended them, not merely
    // opened a new page beside them.
    for (pid_t pid : before)
        EXPECT_FALSE(alive(pid)) << "the hung renderer " << pid << " still runs";
    expectNativeObjectWorks("/login/CS0001/after-hang");

    const std::string log = cash.dailyLog();
    EXPECT_NE(log.find("has not answered for 3 s; ended to restart it"), std::string::npos) << log;
    // Ending the hung renderer is logged as a kill as well, so both lines appear.
    EXPECT_NE(log.find("browser: renderer gone (killed"), std::string::npos) << log;
    std::vector<Json> records;
    for (int i = 0; i < 50 && countEvent(records, "rendererGone") == 0; ++i, std::this_thread::sleep_for(100ms))
        records = browserRecords(cash.folder());
    // A hang shows up as one hung event and one gone event, whereas a plain kill gives no hung
    // event.
    EXPECT_EQ(countEvent(records, "rendererHung"), 1u);
    EXPECT_EQ(countEvent(records, "rendererGone"), 1u);
    cash.stop();
}

} // namespace
