/*
 * Runs the life of a login's threads: startWorkers stops the previous set, then builds the print
 * workers, the speech thread and each factory worker the settings ask for, and stopWorkers ends
 * them in a fixed order with each stop guarded. The unprinted-list poll is a queue of PollOp
 * values under m_pollLock: the main-thread timer and page requests push ops, the one poll thread
 * takes them front-first and runs them on UnprintedPoll with the lock released, and stopPoll waits
 * on m_pollBusy so no op runs while workers or settings change.
 */
#include "terminal/TTerminalWorkers.h"

#include "foundation/DailyLog.h"

#include <QTimer>

#include <exception>

namespace ktv {

namespace {

// The designated initializers must follow PrintWorkerContext's member order; a null debug seam
// falls back to the context's own sink, and the other seams are copied as the shell set them.
PrintWorkerContext makePrintContext(TerminalContext &context, const PrintWorkerSeams &seams, Speaker *speaker)
{
    CupsJobWatchOptions driverJobs;
    driverJobs.timeout = std::chrono::seconds(context.deployment.driverJobFollowSeconds);
    return PrintWorkerContext{
        .sysset = context.sysset,
        .api = context.api,
        .debug = seams.debug ? seams.debug : &context.debug,
        .stateReport = seams.stateReport,
        .healthReport = seams.healthReport,
        .shuaKaNotice = seams.shuaKaNotice,
        .speaker = speaker,
        .clock = context.clock,
        .noConfirmFolder = context.writableFolder(),
        .network = seams.network,
        .makeDriverCanvas = seams.makeDriverCanvas,
        .defaultPrinterName = seams.defaultPrinterName,
        .driverJobs = driverJobs,
        .timings = seams.timings,
    };
}

// Runs fn and logs any exception after the prefix, so a throwing stop or poll step does not break
// out of the teardown or the poll loop.
template <typename Fn>
void guarded(const char *what, Fn &&fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        Log(std::string(what) + e.what());
    } catch (...) {
        Log(what);
    }
}

} // namespace

TTerminalWorkers::TTerminalWorkers(TerminalContext &context, PrintWorkerSeams seams, WorkerFactories factories,
                                   QObject *parent)
    : QObject(parent), m_context(context), m_factories(std::move(factories)), m_seams(std::move(seams)),
      m_printContext(makePrintContext(context, m_seams, &m_speaker)), m_speaker(speechQueue())
{
    m_printWorkers = std::make_unique<PrintWorkers>(m_printContext);
    m_poll = std::make_unique<UnprintedPoll>(*m_printWorkers, context.sysset, context.api);
    TimerGetNoPrintList = new QTimer(this);
    TimerGetNoPrintList->setInterval(int(UnprintedPoll::interval().count()));
    connect(TimerGetNoPrintList, &QTimer::timeout, this, [this] { TimerGetNoPrintListTimer(); });
    // The poll thread starts last, once m_poll exists for pollLoop to call; it idles until
    // startPoll allows requests.
    m_pollThread = std::thread([this] { pollLoop(); });
}

TTerminalWorkers::~TTerminalWorkers()
{
    // Workers are stopped and a running poll is waited out first; the closing flag is set under
    // the lock so the thread's wait predicate cannot miss it.
    stopWorkers();
    {
        std::lock_guard lock(m_pollLock);
        m_pollClosing = true;
    }
    m_pollCond.notify_all();
    if (m_pollThread.joinable())
        m_pollThread.join();
}

void TTerminalWorkers::setFactories(WorkerFactories factories)
{
    m_factories = std::move(factories);
}

void TTerminalWorkers::setPageMessenger(PageMessenger *messenger)
{
    m_messenger = messenger;
}

void TTerminalWorkers::setMsgbox(IMsgbox *msgbox)
{
    m_msgbox = msgbox;
}

WorkersStarted TTerminalWorkers::startWorkers()
{
    // Nothing of the previous login may run while this one sets up: the
    // stop is the first step whatever the caller did before.
    stopWorkers();
    WorkersStarted started;
    TSysset &sysset = m_context.sysset;
    if (m_messenger)
        m_messenger->open();
    started.pageValues = m_printWorkers->initPrintThreads().pageValues;
    started.printWorkers = !m_printWorkers->empty();

    m_speakThread = std::make_unique<TSpeakThread>(speechQueue(), sysset);
    m_speakThread->start();

    const WorkerLogin login{m_context, m_context.sysconf.showLog != 0, m_messenger, m_msgbox};
    auto create = [&](WorkerKind kind, const WorkerFactory &factory) {
        if (factory)
            m_workers[int(kind)] = factory(login);
    };
    // Each settings flag is matched against exactly "1", and any other value skips that worker;
    // caller-id and member-card workers also need deviceType "1".
    if (sysset.sMasterDevice == "1")
        create(WorkerKind::dianGe, m_factories.dianGe);
    create(WorkerKind::http, m_factories.http);
    if (sysset.sYinYueBanQuanJiaoFei == "1")
        create(WorkerKind::roomCode, m_factories.roomCode);
    if (sysset.deviceType == "1") {
        if (sysset.sLaiDianDevice == "1")
            create(WorkerKind::callPhone, m_factories.callPhone);
        if (sysset.sCardDevice == "1")
            create(WorkerKind::huiJinCard, m_factories.huiJinCard);
    }
    // Kept outside m_workers so stopWorkers can end it after the print workers.
    if (sysset.CSF_YinChuangDianDan == "1" && m_factories.yinChuang)
        m_yinChuang = m_factories.yinChuang(login);
    return started;
}

void TTerminalWorkers::startPoll()
{
    {
        std::lock_guard lock(m_pollLock);
        // Ops left over from before are dropped, so startAfterLogin is the first op the poll
        // thread runs.
        m_pollOps.clear();
        m_pollOps.push_back(PollOp::startAfterLogin);
        m_pollAllowed = true;
    }
    m_pollCond.notify_all();
    TimerGetNoPrintList->start();
}

void TTerminalWorkers::stopPoll()
{
    TimerGetNoPrintList->stop();
    std::unique_lock lock(m_pollLock);
    m_pollAllowed = false;
    m_pollOps.clear();
    // A poll in flight reads the settings and the worker set; the caller is
    // about to change them.
    m_pollCond.wait(lock, [this] { return !m_pollBusy; });
}

void TTerminalWorkers::getNoPrintList()
{
    requestPoll(PollOp::getNoPrintList);
}

void TTerminalWorkers::pollNow()
{
    if (!TimerGetNoPrintList->isActive())
        return;
    requestPoll(PollOp::tick);
    // The cadence starts again from this poll, so the regular tick does not
    // repeat it seconds later.
    TimerGetNoPrintList->start();
}

void TTerminalWorkers::TimerGetNoPrintListTimer()
{
    requestPoll(PollOp::tick);
}

void TTerminalWorkers::requestPoll(PollOp op)
{
    {
        std::lock_guard lock(m_pollLock);
        // Requests outside startPoll/stopPoll are dropped.
        if (!m_pollAllowed)
            return;
        // A tick waiting already covers the next one: polls never pile up
        // behind a slow cloud.
        for (PollOp waiting : m_pollOps)
            if (waiting == op)
                return;
        // At most one op of each kind waits, so the queue never holds more than three: with a tick
        // waiting, a getNoPrintList is added and a second tick is not.
        m_pollOps.push_back(op);
    }
    m_pollCond.notify_all();
}

void TTerminalWorkers::pollLoop()
{
    std::unique_lock lock(m_pollLock);
    for (;;) {
        // Closing is checked first, so ops still queued at destruction are never run.
        m_pollCond.wait(lock, [this] { return m_pollClosing || !m_pollOps.empty(); });
        if (m_pollClosing)
            return;
        const PollOp op = m_pollOps.front();
        m_pollOps.erase(m_pollOps.begin());
        m_pollBusy = true;
        // The lock is released while UnprintedPoll calls the cloud, so requestPoll and the main
        // thread do not block; m_pollBusy tells stopPoll an op is running.
        lock.unlock();
        guarded("未打印单据轮询异常:", [&] {
            switch (op) {
            case PollOp::startAfterLogin:
                m_poll->startAfterLogin();
                break;
            case PollOp::tick:
                m_poll->tick();
                break;
            case PollOp::getNoPrintList:
                m_poll->getNoPrintList();
                break;
            case PollOp::none:
                break;
            }
        });
        lock.lock();
        m_pollBusy = false;
        // Counted whether the op finished or threw; notify_all wakes a stopPoll waiting for
        // m_pollBusy to clear.
        ++m_pollsDone;
        m_pollCond.notify_all();
    }
}

std::size_t TTerminalWorkers::pollsDone() const
{
    std::lock_guard lock(m_pollLock);
    return m_pollsDone;
}

void TTerminalWorkers::stopWorkers()
{
    stopPoll();
    // A worker waiting for the main thread would never end while the main
    // thread waits for it below.
    if (m_messenger)
        m_messenger->close();
    if (m_speakThread) {
        guarded("停止语音线程异常:", [&] { m_speakThread->stop(); });
        m_speakThread.reset();
    }
    for (auto &worker : m_workers) {
        if (worker) {
            guarded("停止线程异常:", [&] { worker->stop(); });
            worker.reset();
        }
    }
    // Saving here keeps printed-but-unconfirmed jobs across a re-login: the
    // next set-up reloads them.
    guarded("停止打印线程异常:", [&] {
        if (auto saved = m_printWorkers->stopPrintThreads(); !saved)
            Log("保存未确认打印任务失败:" + saved.error());
    });
    if (m_yinChuang) {
        guarded("停止音创线程异常:", [&] { m_yinChuang->stop(); });
        m_yinChuang.reset();
    }
}

tl::expected<void, std::string> TTerminalWorkers::saveUnconfirmedJobs()
{
    // The poll starts workers; none may start again behind the save.
    stopPoll();
    if (m_messenger)
        m_messenger->close();
    // Only the poll, the messenger and the print workers are stopped here; speech and the factory
    // workers keep running.
    return m_printWorkers->stopPrintThreads();
}

bool TTerminalWorkers::printOnBoundWorker(const std::string &billType, const std::string &payload)
{
    const auto worker = m_printWorkers->at(m_printWorkers->findPrintThread());
    // at() gets whatever findPrintThread returns and may give null, which yields false without
    // queuing anything.
    return worker && worker->inPrint(billType, payload, "0");
}

void TTerminalWorkers::speak(const std::string &text)
{
    // Goes straight to the shared speech queue, not through m_speakThread, so text is queued even
    // when no speech thread runs.
    queueSpeech(speechQueue(), text);
}

TerminalWorker *TTerminalWorkers::worker(WorkerKind kind) const
{
    return m_workers[int(kind)].get();
}

} // namespace ktv
