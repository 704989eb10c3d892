#include "printing/PrintWorkers.h"

#include "foundation/JsonValue.h"
#include "printing/NoConfirmFile.h"
#include "printing/PrintText.h"
#include "printing/TPrintSet.h"

#include <cstdio>
#include <system_error>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

// A single-quoted JavaScript string literal of a text from the cloud: the
// value must stay a string whatever it holds, never become script.
std::string jsQuote(std::string_view text)
{
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                // U+2028 and U+2029 end a line inside a script.
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += char(c);
            }
        }
    }
    out += "'";
    return out;
}

bool usableChannel(const std::string &mode, const std::string &ip)
{
    // Other modes, and network printers without an address, have no worker;
    // their jobs find none and are not queued.
    return mode == "0" || (mode == "1" && !ip.empty());
}

} // namespace

PrintWorkers::PrintWorkers(PrintWorkerContext context) : FContext(std::move(context)) {}

PrintWorkers::~PrintWorkers()
{
    clear();
}

TPrintThread &PrintWorkers::createWorker(const std::string &mode, const std::string &ip)
{
    FAryPrintThread.push_back(std::make_unique<TPrintThread>(FContext, mode, ip));
    return *FAryPrintThread.back();
}

PrintSetupResult PrintWorkers::initPrintThreads()
{
    clear();
    TSysset &sysset = FContext.sysset;
    PrintSetupResult result;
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
        result.pageScripts.push_back("window.android.setBillSize(" + jsQuote(billSize) + ")");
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
            const int found = findPrintThread({}, mode, ip);
            TPrintThread &worker = found >= 0 ? *FAryPrintThread[std::size_t(found)] : createWorker(mode, ip);
            const std::string id = GetJsonValue(entry, "ID");
            worker.PrintIDs += worker.PrintIDs.empty() ? id : "|" + id;
            worker.PrinterZhiZhangKuanDu = GetJsonValue(entry, "ZhiZhangKuanDu");
            worker.PrinterCunJiuFlag = GetJsonValue(entry, "CunJiuFlag");
            worker.CunJiuPrinter = GetJsonValue(entry, "CunJiuPrinter");
            worker.CunJiuDanZhiZhang = GetJsonValue(entry, "CunJiuDanZhiZhang");
            worker.CunJiuFontSize = GetJsonValue(entry, "FontSize");
            worker.FPrintSets.push_back(makePrintSet(entry));
            if (sysset.deviceType == "2" && worker.PrinterBindDevice && GetJsonValue(entry, "XuShuaKa") == "1")
                result.pageScripts.push_back("window.android.setShuaKaPrint('1')");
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
    auto addNetworkPrinter = [this](const std::string &ip) {
        if (!ip.empty() && findPrintThread({}, "1", ip) < 0)
            createWorker("1", ip);
    };
    if (sysset.sMasterDevice == "1") {
        addNetworkPrinter(sysset.sTaiPiaoDaYinJiIP);
        addNetworkPrinter(sysset.sXianShangZhiFuJiFuKuanDaYin);
        addNetworkPrinter(sysset.sDianGeDaYinJiIP);
    }
    if (sysset.deviceType == "1")
        addNetworkPrinter(sysset.sNeiJieDanDuLiDaYinIP);

    return result;
}

int PrintWorkers::boundWorker() const
{
    for (std::size_t i = 0; i < FAryPrintThread.size(); ++i)
        if (FAryPrintThread[i]->PrinterBindDevice)
            return int(i);
    return -1;
}

int PrintWorkers::findPrintThread(std::string_view printerId, std::string_view mode, std::string_view ip) const
{
    if (printerId.empty() && mode.empty() && ip.empty())
        return boundWorker();
    for (std::size_t i = 0; i < FAryPrintThread.size(); ++i) {
        const TPrintThread &w = *FAryPrintThread[i];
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

int PrintWorkers::findCunJiuPrintThread(std::string_view flag, std::string_view printerId) const
{
    if (flag != "0")
        return boundWorker();
    int found = -1;
    if (!printerId.empty()) {
        for (std::size_t i = 0; i < FAryPrintThread.size() && found < 0; ++i)
            if (FAryPrintThread[i]->hasCunJiuPrintID(printerId))
                found = int(i);
        if (found < 0)
            found = findPrintThread(printerId);
    } else {
        for (std::size_t i = 0; i < FAryPrintThread.size() && found < 0; ++i)
            if (FAryPrintThread[i]->PrinterCunJiuDevice)
                found = int(i);
    }
    return found >= 0 ? found : boundWorker();
}

int PrintWorkers::findFixedChuPinPrintThread(std::string_view content) const
{
    const json array = parseJson(content);
    if (!array.is_array() || array.empty())
        return -1;
    return findPrintThread(GetJsonValue(array[0], "printFlag_fixedChuPinID"));
}

TPrintThread *PrintWorkers::at(int index) const
{
    if (index < 0 || std::size_t(index) >= FAryPrintThread.size())
        return nullptr;
    return FAryPrintThread[std::size_t(index)].get();
}

void PrintWorkers::initPrinterAndResumeThread(int index)
{
    if (TPrintThread *w = at(index))
        w->initPrinterAndResumeThread();
}

bool PrintWorkers::heldBackForShuaKa(int index) const
{
    const TPrintThread *w = at(index);
    return w && FContext.sysset.deviceType == "2" && w->PrinterBindDevice && w->needsShuaKa();
}

void PrintWorkers::startWorkers()
{
    for (std::size_t i = 0; i < FAryPrintThread.size(); ++i)
        if (!heldBackForShuaKa(int(i)))
            FAryPrintThread[i]->initPrinterAndResumeThread();
}

void PrintWorkers::startShuaKaWorkers()
{
    for (std::size_t i = 0; i < FAryPrintThread.size(); ++i)
        if (heldBackForShuaKa(int(i)))
            FAryPrintThread[i]->initPrinterAndResumeThread();
}

tl::expected<void, std::string> PrintWorkers::stopAndSavePrintNoConfirmList()
{
    // All asked first, so their current jobs end side by side; the
    // snapshot is taken once none can change its queue any more.
    for (auto &w : FAryPrintThread)
        w->requestStop();
    std::vector<NoConfirmSnapshot> snapshots;
    for (auto &w : FAryPrintThread) {
        w->stop();
        snapshots.push_back(w->noConfirmSnapshot());
    }
    std::filesystem::path folder = FContext.noConfirmFolder;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::current_path(ec);
    }
    return savePrintNoConfirmList(folder, FContext.sysset.sSysDate, snapshots);
}

void PrintWorkers::clear()
{
    for (auto &w : FAryPrintThread)
        w->requestStop();
    for (auto &w : FAryPrintThread)
        w->stop();
    FAryPrintThread.clear();
}

} // namespace ktv
