// The printer set-up after a login: which workers exist for the printer
// settings, what each one carries, the page values, and the finders that
// choose a worker for a job. No worker is started here.

#include "PrintThreadFixture.h"

#include "printing/PrintWorkers.h"

using namespace ktv;
using namespace ktv::test;

namespace {

using PageValues = std::vector<std::pair<std::string, std::string>>;

// Each call to setUp builds a new PrintWorkers from the current sysset, so a test can change the
// settings and call it again to act as a new login; `result` keeps the last set-up's page values.
class PrintThreadSetupTest : public ::testing::Test {
protected:
    // The default printer name is fixed here, so a test can check that the bound driver worker
    // takes it; the no-confirm folder is a temporary directory.
    PrintWorkers &setUp()
    {
        PrintWorkerContext c{sysset, api};
        c.noConfirmFolder = folder.path();
        c.defaultPrinterName = [] { return std::string("默认打印机"); };
        workers = std::make_unique<PrintWorkers>(c);
        result = workers->initPrintThreads();
        return *workers;
    }
    // No null check: at() returns nullptr outside 0..size()-1, so callers assert the set's size
    // before using an index.
    const TPrintThread &w(int i) { return *workers->at(i); }

    // Set-up writes back into this as well: PrintID and PrintBillSize are filled from Print.
    TSysset sysset;
    HttpApi api;
    TempDir folder;
    std::unique_ptr<PrintWorkers> workers;
    PrintSetupResult result;
};

// In driver mode both entries join the bound worker, the one with an address as well, and its
// address is emptied; ids are joined with '|' in entry order.
TEST_F(PrintThreadSetupTest, BoundDriverPrinterSharesItsWorkerWithDriverLogicalPrinters)
{
    sysset.Print = {{"ID", "P0"}, {"Mode", "0"}, {"IP", "10.0.0.9"}, {"BillSize", "1"}};
    sysset.PrintSet = Json::array({printSetEntry("PA", "0", "10.0.0.1"), printSetEntry("PB", "0", "")});
    PrintWorkers &set = setUp();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(w(0).PrinterBindDevice);
    EXPECT_EQ(w(0).PrinterMode, "0");
    EXPECT_EQ(w(0).PrinterIP, "");
    EXPECT_EQ(w(0).PrintIDs, "PA|PB");
    ASSERT_EQ(w(0).FPrintSets.size(), 2u);
    EXPECT_EQ(w(0).FPrintSets[1].PrinterID, "PB");
    // The large bill: wider separator lines.
    EXPECT_EQ(w(0).PrinterSplitLine, std::string(46, '-'));
    // Measured in bytes: "━" takes more than one byte in the source encoding, so 23 of them equal
    // 23 times its byte size.
    EXPECT_EQ(w(0).PrinterSolidLine.size(), 23u * std::string("━").size());
    EXPECT_EQ(sysset.PrintID, "P0");
    EXPECT_EQ(sysset.PrintBillSize, "1");
    // With no card-swipe entry, only the bill size goes to the page.
    EXPECT_EQ(result.pageValues, (PageValues{{"setBillSize", "1"}}));
}

// Workers come in this order: the bound worker first, then one for each new address. PC's address
// is the bound one, so PC joins worker 0; PA and PB share 127.0.0.3.
TEST_F(PrintThreadSetupTest, NetworkPrintersShareAWorkerByAddress)
{
    sysset.Print = {{"ID", "P0"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({
        printSetEntry("PA", "1", "127.0.0.3", {{"ZhiZhangKuanDu", "1"}}),
        printSetEntry("PB", "1", "127.0.0.3", {{"FontSize", "2"}}),
        printSetEntry("PC", "1", "127.0.0.2"),
        printSetEntry("PD", "1", ""),  // no address: no worker
        printSetEntry("PE", "2", "127.0.0.5"), // unknown mode: no worker
    });
    PrintWorkers &set = setUp();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_TRUE(w(0).PrinterBindDevice);
    EXPECT_EQ(w(0).PrintIDs, "PC");
    EXPECT_EQ(w(1).PrinterIP, "127.0.0.3");
    EXPECT_FALSE(w(1).PrinterBindDevice);
    EXPECT_EQ(w(1).PrintIDs, "PA|PB");
    // The last entry of a shared printer sets the printer's fields.
    EXPECT_EQ(w(1).PrinterZhiZhangKuanDu, "0");
    EXPECT_EQ(w(1).CunJiuFontSize, "2");
    EXPECT_EQ(w(1).PrinterSplitLine, std::string(42, '-'));
    EXPECT_EQ(set.findPrintThread("PD"), -1);
    EXPECT_EQ(set.findPrintThread("PE"), -1);
}

// CunJiuFlag adds a second driver worker named after CunJiuPrinter. PA's id then goes into that
// worker's CunJiuPrintIDs, not into any PrintIDs.
TEST_F(PrintThreadSetupTest, LiquorDepositGetsItsOwnDriverWorker)
{
    sysset.Print = {{"ID", "P0"}, {"Mode", "0"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({printSetEntry("PA", "0", "", {{"CunJiuFlag", "1"},
                                                                 {"CunJiuPrinter", "存酒打印机"},
                                                                 {"CunJiuDanZhiZhang", "1"},
                                                                 {"FontSize", "1"}})});
    PrintWorkers &set = setUp();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(w(0).PrinterDriverName, "默认打印机") << "the bound printer names its printer too";
    EXPECT_TRUE(w(1).PrinterCunJiuDevice);
    EXPECT_EQ(w(1).PrinterMode, "0");
    EXPECT_EQ(w(1).PrinterDriverName, "存酒打印机");
    EXPECT_EQ(w(1).CunJiuPrintIDs, "PA");
    EXPECT_EQ(w(1).PrintIDs, "");
    EXPECT_EQ(w(1).CunJiuDanZhiZhang, "1");
    EXPECT_EQ(w(1).CunJiuFontSize, "1");

    // The first argument picks deposit ("0") or withdrawal ("1"); any lookup that finds nothing
    // falls back to worker 0.
    EXPECT_EQ(set.findCunJiuPrintThread("0"), 1) << "no printer id: the liquor worker";
    EXPECT_EQ(set.findCunJiuPrintThread("0", "PA"), 1) << "its CunJiuPrintIDs come first";
    EXPECT_EQ(set.findCunJiuPrintThread("1"), 0) << "a withdrawal prints on the bound printer";
    EXPECT_EQ(set.findCunJiuPrintThread("0", "PZ"), 0) << "nothing found: the bound printer";
}

// Master device "1" with device type "1" adds workers for the online-payment and song-ordering
// addresses. Addresses that already have a worker (the bound .2, the settlement .6) add none, so
// there are three workers.
TEST_F(PrintThreadSetupTest, MasterAndCashierTerminalsGetTheirDedicatedPrinters)
{
    sysset.Print = {{"ID", "P0"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array();
    sysset.sMasterDevice = "1";
    sysset.deviceType = "1";
    sysset.sTaiPiaoDaYinJiIP = "127.0.0.2"; // the bound printer already
    sysset.sXianShangZhiFuJiFuKuanDaYin = "127.0.0.6";
    sysset.sDianGeDaYinJiIP = "127.0.0.7";
    sysset.sNeiJieDanDuLiDaYinIP = "127.0.0.6"; // the settlement printer already
    PrintWorkers &set = setUp();
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(w(1).PrinterIP, "127.0.0.6");
    EXPECT_EQ(w(2).PrinterIP, "127.0.0.7");
    EXPECT_EQ(set.findPrintThread({}, {}, "127.0.0.7"), 2);
    EXPECT_EQ(set.findPrintThread({}, "1", "127.0.0.6"), 1);
    // With no mode and no address the bound worker answers, but mode "1" without an address finds
    // nothing.
    EXPECT_EQ(set.findPrintThread({}, {}, ""), 0) << "no address: the bound printer";
    EXPECT_EQ(set.findPrintThread({}, "1", ""), -1) << "a network printer needs its address";

    // A new login replaces the set.
    sysset.sMasterDevice = "0";
    sysset.deviceType = "2";
    setUp();
    EXPECT_EQ(workers->size(), 1u);
}

// PFS0011 and PFS0012 share worker 1, so its PrintIDs "PFS0011|PFS0012" contain "PFS001" as text.
// Because the lookup compares whole ids, PFS001 still resolves to worker 2.
TEST_F(PrintThreadSetupTest, FindersMatchWholePrinterIds)
{
    sysset.Print = {{"ID", "P0"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({printSetEntry("PFS0011", "1", "127.0.0.3"), printSetEntry("PFS001", "1", "127.0.0.4"),
                                   printSetEntry("PFS0012", "1", "127.0.0.3")});
    PrintWorkers &set = setUp();
    ASSERT_EQ(set.size(), 3u);
    const struct {
        const char *name, *printerId, *mode, *ip;
        int expected;
    } rows[] = {
        {"id held first by a longer id's worker", "PFS001", "", "", 2},
        {"second id of a worker", "PFS0012", "", "", 1},
        {"id unknown", "PFS00", "", "", -1},
        {"id wins over mode and address", "PFS0011", "1", "127.0.0.4", 1},
        {"mode and address", "", "1", "127.0.0.4", 2},
        {"driver mode, none", "", "0", "", -1},
        {"address alone", "", "", "127.0.0.3", 1},
        {"nothing: the bound worker", "", "", "", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(set.findPrintThread(r.printerId, r.mode, r.ip), r.expected) << r.name;

    const struct {
        const char *name, *content;
        int expected;
    } fixed[] = {
        {"fixed printer of the first record", R"([{"flag":"text","value":"x","printFlag_fixedChuPinID":"PFS0012"}])", 1},
        {"id not found", R"([{"printFlag_fixedChuPinID":"PFS9"}])", -1},
        {"empty array", "[]", -1},
        {"not JSON", "[{", -1},
    };
    // Only printFlag_fixedChuPinID of the first record counts. A missing id, an empty array or
    // unparsable text all give -1.
    for (const auto &r : fixed)
        EXPECT_EQ(set.findFixedChuPinPrintThread(r.content), r.expected) << r.name;
    EXPECT_EQ(set.at(-1), nullptr);
    EXPECT_EQ(set.at(3), nullptr);
}

// On device type "2" the swipe flag of an entry at the bound address holds back the bound worker
// and adds setShuaKaPrint. PB's own worker at .3 is not held back.
TEST_F(PrintThreadSetupTest, CardSwipePrinterOfAProductionTerminalIsHeldBack)
{
    sysset.deviceType = "2";
    sysset.Print = {{"ID", "P0"}, {"Mode", "1"}, {"IP", "127.0.0.2"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({printSetEntry("PA", "1", "127.0.0.2", {{"XuShuaKa", "1"}}),
                                   printSetEntry("PB", "1", "127.0.0.3", {{"XuShuaKa", "1"}})});
    PrintWorkers &set = setUp();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.heldBackForShuaKa(0));
    EXPECT_FALSE(set.heldBackForShuaKa(1)) << "only the bound worker waits for the page";
    EXPECT_EQ(result.pageValues, (PageValues{{"setBillSize", "0"}, {"setShuaKaPrint", "1"}}));

    // Elsewhere the swipe does not hold the worker back.
    sysset.deviceType = "1";
    setUp();
    EXPECT_FALSE(workers->heldBackForShuaKa(0));
    EXPECT_EQ(result.pageValues.size(), 1u);
}

// Mode "3" makes no worker. The bill size still reaches the page values byte for byte, quotes,
// backslash and newline included.
TEST_F(PrintThreadSetupTest, BillSizeFromTheCloudGoesToThePageAsItCame)
{
    // The page's field is set from the text itself; quoting it for a script
    // is the browser host's business.
    const std::string billSize = "1');alert(document.cookie);//\\\n";
    sysset.Print = {{"ID", "P0"}, {"Mode", "3"}, {"BillSize", billSize}};
    PrintWorkers &set = setUp();
    EXPECT_EQ(set.size(), 0u) << "an unknown mode has no worker";
    EXPECT_EQ(result.pageValues, (PageValues{{"setBillSize", billSize}}));
}

} // namespace
