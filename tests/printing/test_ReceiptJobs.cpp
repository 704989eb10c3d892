// Receipts end to end: a summary ticket and a liquor deposit card taken by
// the real print worker, fetched from the replacement cloud, printed on the
// receipt printer simulator and confirmed; and a member card slip on a
// terminal without its own printer, which is left to the cloud.

#include "PrintThreadFixture.h"

#include "printing/PrintWorkers.h"
#include "support/PrinterSimProcess.h"

using namespace ktv;
using namespace ktv::test;

namespace {

const char *kPrinterAddress = "127.0.0.2";

class ReceiptJobTest : public PrintThreadFixture {
protected:
    void SetUp() override
    {
        PrintThreadFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(sim.start()) << sim.lastError();
        sysset.CurrentName = "星光KTV(演示店)";
        sysset.sCunJiuDanDaYin = "0";
        sysset.nCunJiuDanDaYinCiShu = 1;
        sysset.nVipRechargePrintCount = 1;
    }

    // The kitchen's logical printer on the simulator; with `ownPrinter` the
    // terminal's own printer (PFS001) shares that worker.
    void setUpWorkers(bool ownPrinter)
    {
        if (ownPrinter)
            sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", kPrinterAddress}, {"BillSize", "0"}};
        sysset.PrintSet = Json::array({printSetEntry("PFS002", "1", kPrinterAddress)});
        workers = std::make_unique<PrintWorkers>(context(sim.port()));
        (void)workers->initPrintThreads();
        ASSERT_EQ(workers->size(), 1u);
        worker = workers->at(0);
        ASSERT_NE(worker, nullptr);
    }

    bool queueEmpty() { return worker->queue().Count() == 0; }

    PrinterSimProcess sim{kPrinterAddress};
    std::unique_ptr<PrintWorkers> workers;
    std::shared_ptr<TPrintThread> worker;
};

} // namespace

TEST_F(ReceiptJobTest, SummaryAndDepositArePrintedAndConfirmed)
{
    setUpWorkers(true);
    const Json summary = order({{"billType", "02"}, {"PFS_ID", "PFS002"}});
    const Json deposit = order({{"billType", "18"}, {"Flag", "0"}, {"PFS_ID", "PFS002"}});
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(worker->inPrint("02", summary.dump()));
    ASSERT_TRUE(worker->inPrint("18", deposit.dump()));

    auto first = sim.waitJob();
    ASSERT_TRUE(first);
    const std::string ticket = first->transcript();
    EXPECT_NE(ticket.find("出品汇总单"), std::string::npos) << ticket;
    EXPECT_NE(ticket.find("房台:V08豪华包"), std::string::npos) << ticket;
    EXPECT_NE(ticket.find("欢唱套餐A"), std::string::npos) << ticket;

    auto second = sim.waitJob();
    ASSERT_TRUE(second);
    const std::string card = second->transcript();
    EXPECT_NE(card.find("星光KTV(演示店)存酒卡"), std::string::npos) << card;
    EXPECT_NE(card.find("[开]轩尼诗VSOP"), std::string::npos) << card;
    EXPECT_NE(card.find("350瓶"), std::string::npos) << card;

    ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == 2; }));
    EXPECT_EQ(received("confirm", "/print/summary/confirm").size(), 1u);
    EXPECT_EQ(received("confirm", "/wine/take/confirmPrint").size(), 1u);
    EXPECT_EQ(unprinted("/print/summary/need"), 0u);
    EXPECT_EQ(unprinted("/wine/take/needPrint"), 0u);
    ASSERT_TRUE(states.waitCount(2));
    EXPECT_EQ(states.states(), (std::vector<int>{3, 3}));
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
}

TEST_F(ReceiptJobTest, MemberSlipWithoutOwnPrinterIsLeftToTheCloud)
{
    setUpWorkers(false);
    const Json slip = order({{"billType", "12"}});
    worker->initPrinterAndResumeThread();
    ASSERT_TRUE(worker->inPrint("12", slip.dump()));

    // Fetched, then dropped from the queue rather than held for the run.
    ASSERT_TRUE(waitUntil([&] { return received("fetch", "/front/vip/recharge/print").size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return queueEmpty(); }));
    EXPECT_FALSE(sim.waitJob(std::chrono::milliseconds(300)));
    EXPECT_TRUE(received("confirm").empty());
    EXPECT_EQ(unprinted("/front/vip/print/list"), 1u) << "still listed for the counter that can print it";

    // Queued again (the next poll), it is fetched again.
    ASSERT_TRUE(worker->inPrint("12", slip.dump()));
    EXPECT_TRUE(waitUntil([&] { return received("fetch", "/front/vip/recharge/print").size() == 2; }));
}
