// The unprinted-list poll against the replacement cloud: which lists a
// terminal asks for, with which bodies, where the bills go, and how the
// first poll starts the workers (all but a card-swipe printer, which waits
// for the page).

#include "PrintThreadFixture.h"

#include "printing/PrintWorkers.h"
#include "printing/UnprintedPoll.h"
#include "support/PrinterSimProcess.h"

using namespace ktv;
using namespace ktv::test;

namespace {

// The three lists every terminal with logical printers polls first; the role test builds its
// expected orders by appending to a copy of this.
const std::vector<std::string> kProductionLists = {"/print/need/list", "/print/summary/need",
                                                   "/front/transfer/print/list"};

class UnprintedPollTest : public PrintThreadFixture {
protected:
    void SetUp() override
    {
        PrintThreadFixture::SetUp();
        // Stops here if the base fixture already failed, so simA is not started on a broken
        // fixture.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(simA.start()) << simA.lastError();
        // The terminal's own printer points at simA's address; each test adds its logical printers
        // to PrintSet before calling setUpWorkers.
        sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
    }

    void setUpWorkers()
    {
        // Workers are built against simA's port. The result of initPrintThreads is dropped because
        // the tests check each worker's started state themselves.
        workers = std::make_unique<PrintWorkers>(context(simA.port()));
        (void)workers->initPrintThreads();
        // The poll holds references to the workers, sysset and api, so it is built after the
        // workers and must be reset before them.
        poll = std::make_unique<UnprintedPoll>(*workers, sysset, *api);
    }

    // The lists asked for since `after` (a received id), with their bodies.
    std::vector<std::pair<std::string, std::string>> listCalls(long long after = 0)
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Bodies are compared as compact dumped JSON, so key order and spacing matter in the
        // expected strings.
        for (const Json &r : received("list"))
            if (r["id"].get<long long>() > after)
                out.emplace_back(r["path"].get<std::string>(), r["body"].dump());
        return out;
    }
    long long lastReceivedId()
    {
        const Json all = received("");
        // Returns 0 when nothing was received, so listCalls(lastReceivedId()) then returns every
        // list call.
        return all.empty() ? 0 : all.back()["id"].get<long long>();
    }

    static bool queued(const TPrintThread &w, const std::string &fragment)
    {
        // A substring match on any queued line, so an id fragment is enough to find a bill.
        for (const std::string &line : w.queue().Lines())
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    PrinterSimProcess simA{"127.0.0.2"};
    std::unique_ptr<PrintWorkers> workers;
    std::unique_ptr<UnprintedPoll> poll;
};

TEST_F(UnprintedPollTest, FirstPollAsksForEverythingLaterPollsForTheWindow)
{
    sysset.sMasterDevice = "1";
    sysset.deviceType = "2";
    sysset.PrintSet = Json::array({printSetEntry("PFS002", "1", "127.0.0.2", {{"CunJiuFlag", "1"}})});
    setUpWorkers();

    // Login runs the first poll, which clears bFirstGetNoPrintList and starts the workers; the
    // tick below runs the second round.
    poll->startAfterLogin();
    EXPECT_FALSE(poll->bFirstGetNoPrintList);
    EXPECT_TRUE(workers->at(0)->started()) << "the first poll starts the workers";
    const long long afterFirst = lastReceivedId();
    poll->tick();

    const std::vector<std::string> paths = {"/print/need/list",         "/print/summary/need",
                                            "/front/transfer/print/list", "/ticket/meal/print/need",
                                            "/wine/take/needPrint",     "/front/settle/print/list",
                                            "/front/vip/print/list",    "/ticket/print/need",
                                            "/management/song/print/list"};
    auto calls = listCalls();
    // There are two rounds of the nine lists. The first has empty bodies and the second carries
    // the Diff "40" window; only the wine list adds the terminal's PFS_ID.
    ASSERT_EQ(calls.size(), 2 * paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const bool wine = paths[i] == "/wine/take/needPrint";
        EXPECT_EQ(calls[i].first, paths[i]);
        EXPECT_EQ(calls[i].second, wine ? R"({"PFS_ID":"PFS001"})" : "{}");
        EXPECT_EQ(calls[paths.size() + i].first, paths[i]);
        EXPECT_EQ(calls[paths.size() + i].second, wine ? R"({"Diff":"40","PFS_ID":"PFS001"})" : R"({"Diff":"40"})");
    }
    // Only the tick's round has ids after afterFirst: 9 calls.
    EXPECT_EQ(listCalls(afterFirst).size(), paths.size());
}

// Which lists a terminal polls follows its type, its logical printers and
// whether it is the master.
TEST_F(UnprintedPollTest, ListsFollowTheTerminalsRole)
{
    // The lists only a master terminal polls.
    const std::vector<std::string> master = {"/front/settle/print/list", "/front/vip/print/list", "/ticket/print/need",
                                             "/management/song/print/list"};
    struct Row {
        const char *name, *deviceType, *masterDevice;
        bool printSet;
        std::vector<std::string> lists;
    };
    std::vector<std::string> cashier = kProductionLists;
    cashier.insert(cashier.end(), master.begin(), master.end());
    std::vector<std::string> production = kProductionLists;
    production.push_back("/ticket/meal/print/need");
    // A master cashier polls the production lists before the master ones. A hall-ordering terminal
    // without printers polls nothing.
    const std::vector<Row> rows = {
        {"master without logical printers", "1", "1", false, master},
        {"master cashier", "1", "1", true, cashier},
        {"production terminal", "2", "0", true, production},
        {"makeup terminal without printers", "9", "0", false, {"/ticket/makeup/print/need"}},
        {"hall ordering without printers", "4", "0", false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sysset.deviceType = row.deviceType;
        sysset.sMasterDevice = row.masterDevice;
        sysset.PrintSet = row.printSet ? Json::array({printSetEntry("PFS002", "1", "127.0.0.2")}) : Json::array();
        setUpWorkers();
        // The simulator's record grows across rows, so each row reads only what came after this
        // id.
        const long long before = lastReceivedId();
        poll->startAfterLogin();
        std::vector<std::string> polled;
        for (const auto &[path, body] : listCalls(before))
            polled.push_back(path);
        EXPECT_EQ(polled, row.lists);
        // The poll goes first because it refers to the workers.
        poll.reset();
        workers.reset();
    }
}

TEST_F(UnprintedPollTest, BillsGoToTheirWorkersAndTheCardSwipePrinterWaitsForThePage)
{
    PrinterSimProcess simB("127.0.0.3", simA.port());
    ASSERT_TRUE(simB.start()) << simB.lastError();
    sysset.deviceType = "2";
    sysset.sMasterDevice = "1";
    // PFS002 is the card-swipe printer on simA and is held back. PFS003 is the bar printer on
    // simB.
    sysset.PrintSet = Json::array({printSetEntry("PFS002", "1", "127.0.0.2", {{"XuShuaKa", "1"}}),
                                   printSetEntry("PFS003", "1", "127.0.0.3")});
    setUpWorkers();
    ASSERT_EQ(workers->size(), 2u);
    const TPrintThread &bound = *workers->at(0);
    const TPrintThread &bar = *workers->at(1);

    const Json swipe = order({{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", "S01"}}}});
    const Json drinks = order({{"billType", "01"}, {"PFS_ID", "PFS003"}, {"detail", {{"RoomName", "D02"}}}});
    // The table ticket (13) names no printer and lands on the bound one. The song order (19) has
    // no printer with an address.
    const Json table = order({{"billType", "13"}});
    const Json song = order({{"billType", "19"}});

    poll->startAfterLogin();
    // The song printer has no address: song orders are not queued at all.
    EXPECT_FALSE(queued(bound, text(song, "GSDG_ID")));
    EXPECT_FALSE(queued(bar, text(song, "GSDG_ID")));
    // Held back until the page asks: its jobs wait in its queue.
    EXPECT_FALSE(bound.started());
    EXPECT_TRUE(bar.started());
    EXPECT_TRUE(queued(bound, text(swipe, "GroupID")));
    EXPECT_TRUE(queued(bound, text(table, "M_ID"))) << "no table ticket printer: the bound printer";
    EXPECT_FALSE(queued(bound, text(drinks, "GroupID")));

    // Only the drinks bill prints at this point, on simB, and it is confirmed exactly once.
    auto job = simB.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("D02"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 1; }));
    // The song item is never fetched and no notice is raised before the page asks.
    EXPECT_TRUE(received("fetch", "/management/song/print/item").empty());
    EXPECT_TRUE(notices.notices().empty());

    // The page's first "getNoPrintList" starts the held-back printer; its
    // production ticket waits for the swipe.
    poll->getNoPrintList();
    // The first page request clears the hold flag and starts the held-back printer.
    EXPECT_FALSE(poll->bPrintXuShuaKaFirstGetNoPrintList);
    EXPECT_TRUE(bound.started());
    ASSERT_TRUE(notices.waitCount(1));
    // The notice names the swipe bill by its GroupID.
    EXPECT_EQ(text(Json::parse(notices.notices()[0])["id"], "GroupID"), text(swipe, "GroupID"));
    poll->getNoPrintList(); // later calls change nothing
    // Once started, the bound printer empties its queue.
    EXPECT_TRUE(waitUntil([&] { return bound.queue().Count() == 0; }));
}

} // namespace
