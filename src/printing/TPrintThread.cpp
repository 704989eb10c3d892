#include "printing/TPrintThread.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/LimitEpisode.h"
#include "foundation/ScopedHttpAbort.h"
#include "printing/BillTypes.h"
#include "printing/layouts/ConcatDanJu.h"
#include "printing/EscPosEncoder.h"
#include "printing/ItemPrintMsg.h"
#include "printing/PrintLine.h"
#include "printing/QtPrinterCanvas.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <system_error>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

std::string repeat(std::string_view unit, int n)
{
    std::string s;
    s.reserve(unit.size() * std::size_t(n));
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

bool idListHas(std::string_view list, std::string_view id)
{
    // Whole ids only: a worker holding "PFS0011" must not take the jobs of
    // "PFS001" because one id happens to begin with the other.
    if (id.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = list.find('|', start);
        const std::string_view part = list.substr(start, bar == std::string_view::npos ? list.npos : bar - start);
        if (part == id)
            return true;
        if (bar == std::string_view::npos)
            return false;
        start = bar + 1;
    }
}

std::string dumpRecord(const json &record)
{
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

TPrintThread::TPrintThread(const PrintWorkerContext &context, std::string Mode, std::string IP)
    : PrinterMode(std::move(Mode)), PrinterIP(std::move(IP)), FContext(context),
      FFinisher(FQueue, context.api, context.sysset, context.speaker, context.clock,
                PrintJobFinisherOptions{context.timings.failedPrintPause})
{
    if (PrinterMode == "0")
        PrinterIP.clear();
    setBillSize({});
}

TPrintThread::~TPrintThread()
{
    stop();
}

void TPrintThread::setBillSize(const std::string &billSize)
{
    PrinterBillSize = billSize;
    // The large bill's paper takes a few more characters per line.
    const bool large = billSize == "1";
    PrinterSplitLine = repeat("-", large ? 46 : 42);
    PrinterSolidLine = repeat("━", large ? 23 : 21);
}

bool TPrintThread::hasPrintID(std::string_view printerId) const
{
    return idListHas(PrintIDs, printerId);
}

bool TPrintThread::hasCunJiuPrintID(std::string_view printerId) const
{
    return idListHas(CunJiuPrintIDs, printerId);
}

bool TPrintThread::needsShuaKa() const
{
    for (const TPrintSet &p : FPrintSets)
        if (p.PrinterXuShuaKa == "1")
            return true;
    return false;
}

bool TPrintThread::inPrint(std::string_view billType, std::string_view id, std::string_view state)
{
    // Read here, once; the value travels with the job to the paper.
    auto normalized = normalizePrintJobId(billType, id);
    return normalized && FQueue.PushJob(billType, *normalized, state);
}

bool TPrintThread::inShuaKaPrint(std::string_view billType, std::string_view id, std::string_view state)
{
    auto normalized = normalizePrintJobId(billType, id, "1");
    return normalized && FQueue.PushJob(billType, *normalized, state);
}

bool TPrintThread::pushLine(std::string_view s)
{
    return !s.empty() && FQueue.PushLine(s);
}

void TPrintThread::deletePrint(std::string_view billType, std::string_view id)
{
    FQueue.Delete(billType, id);
}

void TPrintThread::changePrintState(std::string_view billType, std::string_view id, std::string_view state)
{
    FQueue.ChangeState(billType, id, state);
}

void TPrintThread::deleteAndPushPrint(std::string_view billType, std::string_view id, std::string_view state)
{
    FQueue.DeleteAndPush(billType, id, state);
}

NoConfirmSnapshot TPrintThread::noConfirmSnapshot() const
{
    return {getNoConfirmFileName(PrinterMode, PrinterIP), FQueue.GetNoConfirmList()};
}

bool TPrintThread::started() const
{
    std::lock_guard lock(FLifeLock);
    return FThread.joinable();
}

void TPrintThread::initPrinterAndResumeThread()
{
    // Held while the thread is made, so a stop from another thread waits
    // for it and then joins it.
    std::lock_guard lock(FLifeLock);
    if (FThread.joinable() || FTerminated)
        return;
    FLayout = LayoutPrinter{};
    FLayout.PrinterMode = PrinterMode;
    FLayout.PrinterZhiZhangKuanDu = PrinterZhiZhangKuanDu;
    FLayout.PrinterBillSize = PrinterBillSize;
    FLayout.FPrintSets = FPrintSets;
    FLayout.PrinterSplitLine = PrinterSplitLine;
    FLayout.PrinterSolidLine = PrinterSolidLine;
    FLayout.CunJiuPrinter = CunJiuPrinter;
    FLayout.CunJiuDanZhiZhang = CunJiuDanZhiZhang;
    FLayout.CunJiuFontSize = CunJiuFontSize;
    if (isNetworkPrinter()) {
        csClient = std::make_unique<NetPrinter>(PrinterIP, FContext.network);
        FNetWatch = std::make_unique<NetPrinterWatch>(
            *csClient, FContext.healthReport, FPrintSets.empty() ? std::string() : FPrintSets.front().PrinterName,
            [this] { return FTerminated.load(); }, FContext.timings.troublePoll);
    } else {
        DriverSettings settings{PrinterBillSize, PrinterZhiZhangKuanDu, PrinterCunJiuFlag, CunJiuPrinter,
                                PrinterDriverName};
        UsbPageWidth = usbPageWidthFor(settings);
        FCanvas = FContext.makeDriverCanvas ? FContext.makeDriverCanvas() : std::make_unique<QtPrinterCanvas>();
        if (FCanvas)
            FDriver = std::make_unique<DriverChannel>(*FCanvas, std::move(settings), &FContext.sysset.usbPrinterLock,
                                                      [this](const std::string &msg) { uploadException(msg); });
        if (FContext.driverJobs.timeout.count() > 0)
            FJobWatch = std::make_unique<CupsJobWatch>(
                FContext.driverJobs, FContext.healthReport,
                FPrintSets.empty() ? std::string() : FPrintSets.front().PrinterName,
                [this](std::chrono::milliseconds d) { return FQueue.WaitClosed(d); });
    }
    FThread = std::thread([this] { Execute(); });
}

void TPrintThread::requestStop()
{
    FTerminated = true;
    FQueue.Close();
}

void TPrintThread::stop()
{
    requestStop();
    std::lock_guard lock(FLifeLock);
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TPrintThread::Execute()
{
    FThreadId = long(::gettid());
    // Every cloud call of this thread (fetch, confirmations, with their
    // retries) ends at once when the worker is asked to stop: a login or
    // the exit must not wait out the HTTP time-outs.
    ScopedHttpAbort abortOnStop(&FTerminated);
    while (!FTerminated) {
        // The loop outlives anything a job can throw: a printer that
        // silently stopped until the next login would lose tickets.
        try {
            runStep();
        } catch (const std::exception &e) {
            uploadException(std::string("打印线程异常:") + e.what());
            FQueue.WaitClosed(FContext.timings.idleWait);
        } catch (...) {
            uploadException("打印线程异常:unknown exception");
            FQueue.WaitClosed(FContext.timings.idleWait);
        }
    }
}

void TPrintThread::runStep()
{
    // Without a login token every cloud call would be refused; the jobs
    // wait in the queue until the terminal is logged in.
    if (FContext.api.token().empty()) {
        FQueue.WaitClosed(FContext.timings.idleWait);
        return;
    }
    // A printer that said it cannot print keeps its jobs queued until it
    // says it can again; each would otherwise be fetched and failed in turn.
    if (FNetWatch && FNetWatch->inTrouble()) {
        FNetWatch->poll();
        if (FNetWatch->inTrouble()) {
            FQueue.WaitClosed(FContext.timings.troublePoll);
            return;
        }
    }
    const TakenJob taken = FQueue.WaitTakeJob(FContext.timings.idleWait);
    if (!taken.line.empty())
        handleJob(taken);
}

void TPrintThread::handleLine(const std::string &line)
{
    handleJob(TakenJob{line, PrintJobId(lineIdPart(line))});
}

void TPrintThread::handleJob(const TakenJob &taken)
{
    const PrintJobLine job = parseJobLine(taken.line);
    const PrintJobId &id = taken.id;
    try {
        if (job.billType == "00")
            printDanJu(job.billType, id, id.value());
        else if (job.state == '2')
            retryConfirmation(job.billType, id);
        else
            fetchAndPrint(job.billType, id);
    } catch (const std::exception &e) {
        uploadException(std::string("打印线程异常:") + e.what());
        // A taken job left in state "1" would never be taken again; an
        // unconfirmed one stays to be confirmed later.
        if (job.state != '2')
            FFinisher.dropJob(job.billType, id);
    } catch (...) {
        uploadException("打印线程异常:unknown exception");
        if (job.state != '2')
            FFinisher.dropJob(job.billType, id);
    }
}

void TPrintThread::fetchAndPrint(const std::string &billType, const PrintJobId &id)
{
    // On paper already (before a power cut, or before a confirmation the
    // cloud did not take): the cloud only lacks the confirmation.
    if (FFinisher.remembersPrinted(billType, id)) {
        const FinishOutcome outcome = FFinisher.confirmRemembered(billType, id);
        logTicket(billType, id,
                  outcome == FinishOutcome::Unconfirmed ? "已打印过,不再打印,未确认" : "已打印过,不再打印,已确认");
        return;
    }

    ItemPrintMsg msg;
    try {
        msg = getItemPrintMsg(billType, id, FContext.sysset, FLayout, FContext.api);
    } catch (const std::exception &e) {
        // Removed rather than left taken: the cloud still lists the bill as
        // unprinted, so the next poll brings it back.
        uploadException(fetchFailureMessage(billType, id.text(), e.what()));
        FFinisher.dropJob(billType, id);
        return;
    } catch (...) {
        uploadException(fetchFailureMessage(billType, id.text(), "unknown exception"));
        FFinisher.dropJob(billType, id);
        return;
    }

    switch (msg.action) {
    case ItemPrintAction::Requeue:
    case ItemPrintAction::Remove:
        Log("打印单据被拒绝(billType:" + billType + "):" + msg.reason);
        FFinisher.finishRefusedFetch(billType, id);
        // A cloud that keeps refusing is not asked in a tight loop.
        if (msg.pause.count() > 0)
            FQueue.WaitClosed(msg.pause);
        return;
    case ItemPrintAction::NoFetchPath:
    case ItemPrintAction::BadId:
    case ItemPrintAction::NoRoom:
        FFinisher.dropJob(billType, id);
        return;
    case ItemPrintAction::WaitForSwipe:
        FFinisher.dropJob(billType, id);
        if (FContext.shuaKaNotice)
            FContext.shuaKaNotice->addWaitPrint(msg.notice);
        return;
    case ItemPrintAction::Print: break;
    }

    tl::expected<DanJuResult, std::string> built;
    try {
        built = concatDanJu(billType, id, msg.detail,
                            DanJuContext{FContext.sysset, FLayout, FContext.debug, FContext.clock});
    } catch (const std::exception &e) {
        built = tl::unexpected(builderFailureMessage("concatDanJu", billType, id.text(), e.what()));
    } catch (...) {
        built = tl::unexpected(builderFailureMessage("concatDanJu", billType, id.text(), "unknown exception"));
    }
    if (!built) {
        uploadException(built.error());
        FFinisher.dropJob(billType, id);
        return;
    }
    switch (built->outcome) {
    case DanJuOutcome::Print: printDanJu(billType, id, built->content); return;
    case DanJuOutcome::NotForThisTerminal:
        // Left unconfirmed at the cloud, which keeps it listed for the
        // terminal that prints it, rather than held taken here for the run.
        Log(notForThisTerminalMessage(billType, *built));
        FFinisher.dropJob(billType, id);
        return;
    case DanJuOutcome::AlreadyPrinted:
    case DanJuOutcome::NoBuilder: FFinisher.dropJob(billType, id); return;
    }
}

void TPrintThread::retryConfirmation(const std::string &billType, const PrintJobId &id)
{
    ConfirmReply reply = ConfirmReply::Refused;
    FFinisher.retryConfirmation(billType, id, &reply);
    // The job went back to the tail; with the cloud away the next retry
    // would fail at once, so the worker rests instead of spinning.
    if (reply == ConfirmReply::Unreachable)
        FQueue.WaitClosed(FContext.timings.unreachablePause);
}

tl::expected<void, std::string> TPrintThread::connectPrinter()
{
    if (!csClient)
        return tl::unexpected(std::string("not a network printer, or not started"));
    return csClient->connectPrinter();
}

tl::expected<void, std::string> TPrintThread::sendBytes(std::string_view bytes)
{
    if (!csClient)
        return tl::unexpected(std::string("not a network printer, or not started"));
    return csClient->sendBytes(bytes);
}

tl::expected<void, std::string> TPrintThread::sendText(std::string_view text)
{
    if (!csClient)
        return tl::unexpected(std::string("not a network printer, or not started"));
    return csClient->sendText(text);
}

tl::expected<void, std::string> TPrintThread::printContent(const json &content)
{
    try {
        // Read whole before anything goes out: a bad number fails the
        // attempt without half a bill on the paper, and a job over the
        // limits fails before the records after the limit are built.
        bool overLimit = false;
        auto lines = parsePrintContentJson(content, &overLimit);
        if (!lines) {
            // The operator learns of a job over the limits once per
            // episode, whichever worker saw it.
            if (overLimit) {
                static LimitEpisode episode("print job over its limits (" + std::to_string(kMaxJobRecords) +
                                            " records, " + std::to_string(kMaxJobBytes) + " bytes, " +
                                            std::to_string(kMaxJobRasterPixels) + " QR pixels)");
                episode.refuse(PrintIDs);
            }
            return tl::unexpected(lines.error());
        }

        if (!isNetworkPrinter())
            return printOnDriver(*lines);

        if (lines->empty())
            return {};
        auto bytes = encodeEscPos(*lines, EscPosOptions{PrinterZhiZhangKuanDu == "1"});
        if (!bytes)
            return tl::unexpected(bytes.error());
        if (!csClient || !FNetWatch)
            return tl::unexpected(std::string("network printer not started"));
        return FNetWatch->printJob(*bytes);
    } catch (const std::exception &e) {
        if (csClient)
            csClient->disconnect();
        return tl::unexpected(std::string(e.what()));
    }
}

tl::expected<void, std::string> TPrintThread::printOnDriver(const PrintContent &lines)
{
    if (!FDriver)
        return tl::unexpected(std::string("no driver printer"));
    const std::string queue = FJobWatch ? FCanvas->printSystemQueue(PrinterDriverName) : std::string();
    if (!queue.empty()) {
        // A stopped queue would only hold the bill until someone enables
        // it, and then print it next to the copy printed again from here.
        const CupsQueueStatus status = FJobWatch->queueStatus(queue);
        if (status.known && status.stopped)
            return tl::unexpected("打印队列" + queue + "已停止(" + status.cause + ")");
    }
    (void)FCanvas->takeSpooledDocuments();
    auto printed = FDriver->printContent(lines);
    const std::vector<SpooledDocument> spooled = FCanvas->takeSpooledDocuments();
    if (!printed || !FJobWatch || spooled.empty())
        return printed;
    const CupsJobResult followed = FJobWatch->follow(spooled);
    switch (followed.outcome) {
    case CupsJobOutcome::Failed: return tl::unexpected("打印队列未完成打印:" + followed.detail);
    case CupsJobOutcome::StillPrinting:
        // A slow printer on a queue without trouble: printing it again would
        // put a second copy in the kitchen once the first comes out.
        Log("打印队列" + spooled.front().queue + "在" + std::to_string(FContext.driverJobs.timeout.count() / 1000) +
            "秒内未完成打印,队列无异常,按已打印处理");
        return {};
    case CupsJobOutcome::NotFollowed:
    case CupsJobOutcome::Completed:
    case CupsJobOutcome::Interrupted: return {};
    }
    return {};
}

void TPrintThread::printDanJu(std::string_view billType, const PrintJobId &id, const json &content)
{
    const bool network = isNetworkPrinter();
    const bool nothing = content.is_array() && content.empty();
    if (!nothing) {
        const int attempts = network ? 2 : 1;
        std::string error;
        bool printed = false;
        for (int attempt = 1; attempt <= attempts && !printed; ++attempt) {
            // A stopping worker makes no second attempt, nor does a printer
            // that said it cannot print.
            if (attempt > 1 && ((FNetWatch && FNetWatch->inTrouble()) ||
                                FQueue.WaitClosed(FContext.timings.networkRetryPause)))
                break;
            auto r = printContent(content);
            printed = bool(r);
            if (!r)
                error = r.error();
        }
        if (!printed) {
            recordPrintFailure(id, error);
            logTicket(billType, id, "打印失败");
            reportState(network ? PrinterState::NetworkFailed : PrinterState::DriverFailed);
            FFinisher.finishFailedPrint(billType, id);
            return;
        }
    }
    // Written as the paper comes out, before the confirmation, which may
    // take the cloud's time or never end if the power goes.
    std::string said = nothing ? "无打印内容" : "已打印";
    if (jobFlagsFor(billType, id).Reprint)
        said += "(补打)";
    logTicket(billType, id, said);
    FFinisher.finishPrinted(billType, id);
    reportState(network ? PrinterState::NetworkPrinted : PrinterState::DriverPrinted);
}

std::string TPrintThread::printerText() const
{
    if (isNetworkPrinter())
        return "网络打印机(" + PrinterIP + ")";
    return "USB打印机(" + (PrinterDriverName.empty() ? std::string("默认") : PrinterDriverName) + ")";
}

void TPrintThread::logTicket(std::string_view billType, const PrintJobId &id, std::string_view outcome)
{
    try {
        const BillType *type = findBillType(billType);
        std::string line = "打印单据:";
        line += type ? std::string(type->name) : std::string("单据");
        line += "(" + std::string(billType) + ") 打印机:" + printerText() + " 结果:" + std::string(outcome);
        // A "00" job's id is its whole content; the line names the job, it
        // does not copy the bill.
        line += " 任务:" + (billType == "00" ? std::string("(打印内容)") : id.text());
        Log(line);
    } catch (...) {
        // The log line is for the operator; the job's handling goes on.
    }
}

void TPrintThread::recordPrintFailure(const PrintJobId &id, const std::string &error)
{
    const std::string what = (isNetworkPrinter() ? "网络打印异常(重试1次)" : "usb打印异常") + error;
    pushExceptionRecord(what, &id);
}

void TPrintThread::uploadException(const std::string &msg)
{
    pushExceptionRecord(msg, nullptr);
}

void TPrintThread::pushExceptionRecord(const std::string &what, const PrintJobId *jobId)
{
    try {
        Log(what);
        if (!FContext.debug)
            return;
        json record = json::object();
        const long tid = FThreadId ? FThreadId.load() : long(::gettid());
        record["ThreadId"] = std::to_string(tid);
        record["Time"] = nowText();
        record["Exception"] = what;
        if (jobId)
            record["handlePrintParams"] = jobId->isJson() ? jobId->value() : json(jobId->text());
        FContext.debug->PushAlwaysRequest("2" + dumpRecord(record));
    } catch (...) {
        // The record is diagnostics; the job's handling goes on without it.
    }
}

void TPrintThread::reportState(PrinterState state)
{
    if (FContext.stateReport)
        FContext.stateReport->reportPrinterState(state);
}

std::string TPrintThread::nowText() const
{
    return FContext.clock.now().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

} // namespace ktv
