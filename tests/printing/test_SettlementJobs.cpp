// Checkout bills end to end: the job taken by the cashier desk's worker,
// the bill fetched from the replacement cloud (plain or custom-format
// detail), laid out, printed on the receipt printer simulator and confirmed;
// and the cashier's room transfer receipt built like them, which the cloud
// does not ask to confirm.

#include "PrintThreadFixture.h"

#include "foundation/JsonValue.h"
#include "printing/PrintWorkers.h"
#include "support/PrinterSimProcess.h"

using namespace ktv;
using namespace ktv::test;

namespace {

// The terminal printer and the kitchen printer share this address, which is why `startWorker`
// expects a single worker.
const char *kPrinterAddress = "127.0.0.2";
// Sent to /oauth/device so that the replacement cloud answers with the custom bill format for the
// master desk.
const char *kMasterMac = "02:4B:54:56:00:01";

class SettlementJobTest : public PrintThreadFixture {
protected:
    void SetUp() override
    {
        PrintThreadFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The simulator must be running before `startWorker`, because the worker context is built
        // from `sim.port()`.
        ASSERT_TRUE(sim.start()) << sim.lastError();
        // The cashier name appears in the expected lines as 打印人 or 收银员. The flower-list name
        // appears as the ------花单------ heading.
        sysset.loginUserName = "赵收银";
        sysset.sHuaDanTiHuanMing = "花单";
        sysset.bShouKuanZhangDanShangDaYinHuaDanXiang = true;
        sysset.nImmePayPrintCount = 1;
        sysset.nLiangFanZhuanFangDanDaYinCiShu = 1;
    }

    // The custom bill format as the login hands it to the master desk: a
    // JSON text inside the reply, kept whole and section by section.
    void takeBillFormatFromLogin()
    {
        auto login = cloud.post("/oauth/device", {{"Mac", kMasterMac}});
        // The login must succeed ("0") and must mark the custom format as enabled ("1"). Only then
        // is GDL_ZhangDanGeShi, a JSON text, parsed into an object.
        ASSERT_EQ(text(login.json, "err"), "0") << login.body;
        ASSERT_EQ(text(login.json, "GDL_ZhangDanZiDingYi"), "1");
        const Json format = parseJson(text(login.json, "GDL_ZhangDanGeShi"));
        ASSERT_TRUE(format.is_object());
        // The format is kept both whole and split into sections. A section the format lacks
        // becomes a null Json instead of failing.
        sysset.billFormat = format;
        sysset.topTitleInfo = format.value("topTitleInfo", Json());
        sysset.roomSumInfo = format.value("roomSumInfo", Json());
        sysset.timeDetail = format.value("timeDetail", Json());
        sysset.cuXiaoDetail = format.value("cuXiaoDetail", Json());
        sysset.billDetail = format.value("billDetail", Json());
        sysset.billSumInfo = format.value("billSumInfo", Json());
        sysset.settleBillSumInfo = format.value("settleBillSumInfo", Json());
        sysset.paymentBillSumInfo = format.value("paymentBillSumInfo", Json());
        sysset.vipPayDetail = format.value("vipPayDetail", Json());
        sysset.vipCiKaDetail = format.value("vipCiKaDetail", Json());
        sysset.bottomSumInfo = format.value("bottomSumInfo", Json());
    }

    // Both logical printers point at the simulator, so initPrintThreads is expected to make
    // exactly one worker. The worker is then located through findPrintThread.
    void startWorker()
    {
        sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", kPrinterAddress}, {"BillSize", "0"}};
        sysset.PrintSet = Json::array({printSetEntry("PFS002", "1", kPrinterAddress)});
        workers = std::make_unique<PrintWorkers>(context(sim.port()));
        (void)workers->initPrintThreads();
        ASSERT_EQ(workers->size(), 1u);
        worker = workers->at(workers->findPrintThread());
        ASSERT_NE(worker, nullptr);
        // Started only after the assertions, so a wrong worker count stops the row before any job
        // is queued.
        worker->initPrinterAndResumeThread();
    }

    PrinterSimProcess sim{kPrinterAddress};
    std::unique_ptr<PrintWorkers> workers;
    std::shared_ptr<TPrintThread> worker;
};

} // namespace

TEST_F(SettlementJobTest, CheckoutAndTransferBillsArePrintedInTheirLayout)
{
    struct Row {
        const char *name;
        const char *billType;
        const char *bill; // the cloud's detail
        bool customFormat;
        const char *settleId;
        const char *fetchPath;
        std::vector<std::string> lines; // in this order on the paper
    };
    // The fetch path depends on the layout. The custom format fetches from bill2. A non-empty
    // settle id goes back to /front/summary/bill and prints the 离台收款单 layout even with the format
    // loaded. The transfer uses its own timeBill path.
    const Row rows[] = {
        {"standard receipt of a settled bill",
         "11",
         "11",
         false,
         "",
         "/front/summary/bill",
         {"TEXT 收款账单", "TEXT 房台号:V08豪华包", "TEXT   主单号:MT20240501008/1次", "TEXT ------花单------",
          "TEXT 消费合计：844", "TEXT 实收金额：844", "TEXT ------会员支付------", "TEXT   打印人：赵收银"}},
        {"standard bill of a timed room",
         "11",
         "11-timed",
         false,
         "",
         "/front/summary/bill",
         {"TEXT 收款账单", "TEXT 结束时间:18:00", "TEXT 包房消费信息", "TEXT 360/300", "TEXT 房费总计:300",
          "TEXT 房费合计：300", "TEXT 消费合计：844"}},
        {"custom format",
         "11",
         "11",
         true,
         "",
         "/front/summary/bill2",
         {"TEXT 星光KTV(演示店)", "TEXT 结账单", "TEXT 房台号:V08豪华包", "TEXT 消费项目", "TEXT 鲜花",
          "TEXT 消费合计:844", "TEXT 实收金额:844", "TEXT 谢谢惠顾，欢迎再次光临！"}},
        {"pay-now receipt beats the custom format",
         "11",
         "11",
         true,
         "S0501",
         "/front/summary/bill",
         {"TEXT 离台收款单", "TEXT 房台号：V08豪华包", "TEXT 落单人：张小梅", "TEXT 消费合计：844",
          "TEXT 支付合计：844", "TEXT   收银员：赵收银"}},
        {"cashier room transfer",
         "17",
         "17",
         false,
         "",
         "/front/transfer/timeBill",
         {"TEXT 转房单", "TEXT 房台号：V12至尊包", "TEXT   主单号：MT20240501008", "TEXT 转出房台：V08豪华包",
          "TEXT 转房规则：按新房价计费", "TEXT 转房时间：2024-05-01 18:00", "TEXT --------已退--------",
          "TEXT 消费合计：844", "TEXT 支付合计：844", "TEXT   收银员：赵收银", "TEXT 挂账人签字："}},
    };
    // Counts confirms across rows. The cloud's record is not cleared between rows, while the
    // workers are rebuilt for each row.
    std::size_t confirmed = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sysset.CurrentName = "星光KTV(演示店)";
        if (row.customFormat)
            takeBillFormatFromLogin();
        startWorker();
        // `bill` selects which of the cloud's details is served. `SettleID` is passed even when
        // empty.
        const Json cloudId = order({{"billType", row.billType}, {"bill", row.bill}, {"SettleID", row.settleId}});
        ASSERT_TRUE(worker->inPrint(row.billType, cloudId.dump()));

        auto job = sim.waitJob();
        ASSERT_TRUE(job);
        const std::string paper = job->transcript();
        // `at` moves to each found line, so every line must appear at or after the previous one. A
        // missing line leaves `at` where it was, so the later lines are still checked.
        std::size_t at = 0;
        for (const std::string &line : row.lines) {
            const std::size_t found = paper.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << " after " << at << " in\n" << paper;
            if (found != std::string::npos)
                at = found;
        }
        // "GS V 1" in the transcript is the printer's paper-cut command.
        EXPECT_NE(paper.find("GS V 1"), std::string::npos) << "the bill is cut";

        const Json fetches = received("fetch");
        ASSERT_FALSE(fetches.empty());
        // Only the latest fetch is checked, because earlier rows' fetches are still recorded.
        EXPECT_EQ(text(fetches.back(), "path"), row.fetchPath);
        // Only checkout bills ("11") are confirmed. Each one adds exactly one confirm, carrying
        // the same MT_ID that was queued.
        if (std::string(row.billType) == "11") {
            ASSERT_TRUE(waitUntil([&] { return received("confirm").size() == confirmed + 1; }));
            ++confirmed;
            EXPECT_EQ(text(received("confirm").back()["body"], "MT_ID"), text(cloudId, "MT_ID"));
        }
        ASSERT_TRUE(waitUntil([&] { return worker->queue().Count() == 0; }));
        // The transfer receipt, once printed, is done with: nothing to confirm.
        EXPECT_EQ(received("confirm").size(), confirmed);
        // The workers are destroyed before the next row builds new ones against the same
        // simulator.
        workers.reset();
    }
    // After all rows the settle print list holds nothing left unprinted, and no entry went to the
    // always-on debug log.
    EXPECT_EQ(unprinted("/front/settle/print/list"), 0u);
    EXPECT_TRUE(debug.always().empty());
}
