#include "printing/PrintWorkers.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "printing/NoConfirmFile.h"
#include "printing/PrintedJournal.h"
#include "printing/PrintText.h"
#include "printing/TPrintSet.h"

#include <map>
#include <set>
#include <system_error>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

bool usableChannel(const std::string &mode, const std::string &ip)
{
    // Other modes, and network printers without an address, have no worker;
    // their jobs find none and are not queued.
    return mode == "0" || (mode == "1" && !ip.empty());
}

using WorkerList = std::vector<std::shared_ptr<TPrintThread>>;

int boundIn(const WorkerList &workers)
{
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (workers[i]->PrinterBindDevice)
            return int(i);
    return -1;
}

int findIn(const WorkerList &workers, std::string_view printerId, std::string_view mode, std::string_view ip)
{
    if (printerId.empty() && mode.empty() && ip.empty())
        return boundIn(workers);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const TPrintThread &w = *workers[i];
        if (!printerId.empty()) {
            if (w.hasPrintID(printerId))
                return int(i);
        } else if (!mode.empty()) {
            if (w.PrinterMode == mode && w.PrinterIP == ip)
                return int(i);
        } else if (w.PrinterMode == "1" && w.PrinterIP == ip) {
            return int(i);
        }
    }
    return -1;
}

std::vector<NoConfirmSnapshot> noConfirmSnapshots(const WorkerList &workers)
{
    std::vector<NoConfirmSnapshot> snapshots;
    snapshots.reserve(workers.size());
    for (const auto &w : workers)
        snapshots.push_back(w->noConfirmSnapshot());
    return snapshots;
}

bool sameLines(const std::vector<NoConfirmSnapshot> &a, const std::vector<NoConfirmSnapshot> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].fileName != b[i].fileName || a[i].lines != b[i].lines)
            return false;
    return true;
}

} // namespace

PrintWorkers::PrintWorkers(PrintWorkerContext context) : FContext(std::move(context)) {}

PrintWorkers::~PrintWorkers()
{
    auto saved = stopPrintThreads();
    if (!saved)
        Log("保存未确认打印任务失败:" + saved.error());
}

std::filesystem::path PrintWorkers::noConfirmFolder() const
{
    std::filesystem::path folder = FContext.noConfirmFolder;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::current_path(ec);
    }
    return folder;
}

PrintSetupResult PrintWorkers::initPrintThreads()
{
    // A login that did not stop the workers first: they stop here, their
    // unconfirmed jobs saved for the new ones.
    if (!empty()) {
        auto saved = stopPrintThreads();
        if (!saved)
            Log("保存未确认打印任务失败:" + saved.error());
    }
    TSysset &sysset = FContext.sysset;
    PrintSetupResult result;
    // Built aside and published whole: producers find no worker until the
    // new ones are set up, never one half set up.
    WorkerList fresh;
    auto createWorker = [&](const std::string &mode, const std::string &ip) -> TPrintThread & {
        fresh.push_back(std::make_shared<TPrintThread>(FContext, mode, ip));
        return *fresh.back();
    };
    TPrintThread *bound = nullptr;

    // The terminal's own printer.
    if (sysset.Print.is_object()) {
        const std::string mode = GetJsonValue(sysset.Print, "Mode");
        std::string ip = GetJsonValue(sysset.Print, "IP");
        if (mode == "0")
            ip.clear();
        sysset.PrintID = GetJsonValue(sysset.Print, "ID");
        const std::string billSize = GetJsonValue(sysset.Print, "BillSize");
        sysset.PrintBillSize = billSize;
        result.pageValues.emplace_back("setBillSize", billSize);
        if (usableChannel(mode, ip)) {
            bound = &createWorker(mode, ip);
            bound->PrinterBindDevice = true;
            bound->setBillSize(billSize);
        }
    }

    // Logical printers: those of one mode and address are one physical
    // printer and share its worker.
    if (sysset.PrintSet.is_array()) {
        for (const json &entry : sysset.PrintSet) {
            const std::string mode = GetJsonValue(entry, "Mode");
            std::string ip = GetJsonValue(entry, "IP");
            if (mode == "0")
                ip.clear();
            if (!usableChannel(mode, ip))
                continue;
            const int found = findIn(fresh, {}, mode, ip);
            TPrintThread &worker = found >= 0 ? *fresh[std::size_t(found)] : createWorker(mode, ip);
            const std::string id = GetJsonValue(entry, "ID");
            worker.PrintIDs += worker.PrintIDs.empty() ? id : "|" + id;
            worker.PrinterZhiZhangKuanDu = GetJsonValue(entry, "ZhiZhangKuanDu");
            worker.PrinterCunJiuFlag = GetJsonValue(entry, "CunJiuFlag");
            worker.CunJiuPrinter = GetJsonValue(entry, "CunJiuPrinter");
            worker.CunJiuDanZhiZhang = GetJsonValue(entry, "CunJiuDanZhiZhang");
            worker.CunJiuFontSize = GetJsonValue(entry, "FontSize");
            worker.FPrintSets.push_back(makePrintSet(entry));
            if (sysset.deviceType == "2" && worker.PrinterBindDevice && GetJsonValue(entry, "XuShuaKa") == "1")
                result.pageValues.emplace_back("setShuaKaPrint", "1");
        }
    }

    // Liquor-deposit bills on their own driver printer: both driver workers
    // then name the printer they print on before each document.
    if (bound && bound->PrinterCunJiuFlag == "1" && !bound->CunJiuPrinter.empty()) {
        if (bound->PrinterMode == "0")
            bound->PrinterDriverName =
                FContext.defaultPrinterName ? FContext.defaultPrinterName() : getSystemDefaultPrinter();
        TPrintThread &cunJiu = createWorker("0", "");
        cunJiu.PrinterCunJiuDevice = true;
        cunJiu.PrinterDriverName = bound->CunJiuPrinter;
        cunJiu.PrinterZhiZhangKuanDu = bound->PrinterZhiZhangKuanDu;
        cunJiu.PrinterCunJiuFlag = bound->PrinterCunJiuFlag;
        cunJiu.CunJiuPrinter = bound->CunJiuPrinter;
        cunJiu.CunJiuDanZhiZhang = bound->CunJiuDanZhiZhang;
        cunJiu.CunJiuFontSize = bound->CunJiuFontSize;
        cunJiu.CunJiuPrintIDs = bound->PrintIDs;
    }

    // Dedicated network printers of the master and the cashier terminals.
    auto addNetworkPrinter = [&](const std::string &ip) {
        if (!ip.empty() && findIn(fresh, {}, "1", ip) < 0)
            createWorker("1", ip);
    };
    if (sysset.sMasterDevice == "1") {
        addNetworkPrinter(sysset.sTaiPiaoDaYinJiIP);
        addNetworkPrinter(sysset.sXianShangZhiFuJiFuKuanDaYin);
        addNetworkPrinter(sysset.sDianGeDaYinJiIP);
    }
    if (sysset.deviceType == "1")
        addNetworkPrinter(sysset.sNeiJieDanDuLiDaYinIP);

    // Jobs printed but not confirmed before (a restart or the previous
    // login, the same business day) are confirmed again. The driver workers
    // share one file: the first of them takes its lines.
    const std::filesystem::path folder = noConfirmFolder();
    std::set<std::string> reloaded;
    for (const auto &w : fresh) {
        const std::string name = getNoConfirmFileName(w->PrinterMode, w->PrinterIP);
        if (reloaded.insert(name).second)
            reloadPrintNoConfirmList(w->queue(), folder, name, sysset.sSysDate);
    }

    // Jobs on paper whose confirmation a crash or a power cut cut off: they
    // are queued to be confirmed, and the journal keeps the poll from
    // printing them again meanwhile. Workers of one file share its journal.
    std::map<std::string, std::shared_ptr<PrintedJournal>> journals;
    for (const auto &w : fresh) {
        const std::string name = getPrintedJournalFileName(w->PrinterMode, w->PrinterIP);
        auto &journal = journals[name];
        if (!journal) {
            std::string error;
            journal = PrintedJournal::open(folder, name, sysset.sSysDate, &error);
            if (!error.empty())
                Log("已打印任务记录不可写:" + error);
            const auto remembered = journal->entries();
            for (const auto &e : remembered)
                w->pushLine(e.billType + e.id + "2");
            if (!remembered.empty())
                Log("已打印未确认任务" + std::to_string(remembered.size()) +
                    "个,只补确认不再打印:" + name);
        }
        w->setPrintedJournal(journal);
    }

    {
        std::lock_guard lock(FLock);
        FAryPrintThread = std::move(fresh);
    }
    return result;
}

PrintWorkers::WorkerList PrintWorkers::snapshot() const
{
    std::lock_guard lock(FLock);
    return FAryPrintThread;
}

std::size_t PrintWorkers::size() const
{
    std::lock_guard lock(FLock);
    return FAryPrintThread.size();
}

int PrintWorkers::findPrintThread(std::string_view printerId, std::string_view mode, std::string_view ip) const
{
    std::lock_guard lock(FLock);
    return findIn(FAryPrintThread, printerId, mode, ip);
}

int PrintWorkers::findCunJiuPrintThread(std::string_view flag, std::string_view printerId) const
{
    std::lock_guard lock(FLock);
    const WorkerList &workers = FAryPrintThread;
    if (flag != "0")
        return boundIn(workers);
    int found = -1;
    if (!printerId.empty()) {
        for (std::size_t i = 0; i < workers.size() && found < 0; ++i)
            if (workers[i]->hasCunJiuPrintID(printerId))
                found = int(i);
        if (found < 0)
            found = findIn(workers, printerId, {}, {});
    } else {
        for (std::size_t i = 0; i < workers.size() && found < 0; ++i)
            if (workers[i]->PrinterCunJiuDevice)
                found = int(i);
    }
    return found >= 0 ? found : boundIn(workers);
}

int PrintWorkers::findFixedChuPinPrintThread(std::string_view content) const
{
    const json array = parseJson(content);
    if (!array.is_array() || array.empty())
        return -1;
    return findPrintThread(GetJsonValue(array[0], "printFlag_fixedChuPinID"));
}

std::shared_ptr<TPrintThread> PrintWorkers::at(int index) const
{
    std::lock_guard lock(FLock);
    if (index < 0 || std::size_t(index) >= FAryPrintThread.size())
        return nullptr;
    return FAryPrintThread[std::size_t(index)];
}

void PrintWorkers::initPrinterAndResumeThread(int index)
{
    if (auto w = at(index))
        w->initPrinterAndResumeThread();
}

bool PrintWorkers::heldBackForShuaKa(const TPrintThread &worker) const
{
    return FContext.sysset.deviceType == "2" && worker.PrinterBindDevice && worker.needsShuaKa();
}

bool PrintWorkers::heldBackForShuaKa(int index) const
{
    const auto w = at(index);
    return w && heldBackForShuaKa(*w);
}

void PrintWorkers::startWorkers()
{
    for (const auto &w : snapshot())
        if (!heldBackForShuaKa(*w))
            w->initPrinterAndResumeThread();
}

void PrintWorkers::startShuaKaWorkers()
{
    for (const auto &w : snapshot())
        if (heldBackForShuaKa(*w))
            w->initPrinterAndResumeThread();
}

tl::expected<void, std::string> PrintWorkers::stopPrintThreads()
{
    WorkerList workers;
    {
        // Producers find no worker from here on.
        std::lock_guard lock(FLock);
        workers.swap(FAryPrintThread);
    }
    if (workers.empty())
        return {};

    // All asked first, so their current steps end side by side; their
    // cloud calls abort.
    for (auto &w : workers)
        w->requestStop();

    // What is unconfirmed now goes to disk before any wait: a system
    // shutting down may end the process while the workers finish.
    const std::filesystem::path folder = noConfirmFolder();
    const std::string sysDate = FContext.sysset.sSysDate;
    const auto before = noConfirmSnapshots(workers);
    auto saved = savePrintNoConfirmList(folder, sysDate, before);

    for (auto &w : workers)
        w->stop();

    // A job finished meanwhile (confirmed, or left unconfirmed): the files
    // are written again, still in one call with every worker's lines.
    const auto after = noConfirmSnapshots(workers);
    if (!saved || !sameLines(before, after))
        saved = savePrintNoConfirmList(folder, sysDate, after);
    return saved;
}

} // namespace ktv
