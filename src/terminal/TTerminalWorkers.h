#pragma once
// TTerminalWorkers: the threads a login starts behind the page and the login
// stops again before the next one: the print workers (FAryPrintThread), the
// unprinted-list poll, the speech worker and the workers later parts of the
// terminal bring (song order, server requests, room codes, caller id, member
// cards, the YinChuang link) through factories. A worker without a factory
// does not exist; nothing stands in for it.
//
// The unprinted-list poll runs on a QTimer of the main thread whose work is
// handed to a poll thread of its own, so the cloud calls never block the
// window. stopPoll (and stopWorkers, which calls it) waits for a poll in
// flight, so a login that has stopped the workers may write the settings
// the workers and the poll read.
//
// Threads: start, stop and set-up are main-thread only. printOnBoundWorker
// and speak may be called from any thread while no login is running.

#include "foundation/Msgbox.h"
#include "peripherals/TSpeakThread.h"
#include "printing/PrintWorkerContext.h"
#include "printing/PrintWorkers.h"
#include "printing/UnprintedPoll.h"
#include "shell/window/PageMessenger.h"
#include "shell/TerminalContext.h"

#include <QObject>

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QTimer;

namespace ktv {

// A worker thread of a later part of the terminal, as the shell holds it.
class TerminalWorker {
public:
    virtual ~TerminalWorker() = default;
    // Ask the worker to end and wait for it. Called once, main thread.
    virtual void stop() = 0;

    // What producers hand a worker. Each worker takes the kinds it serves
    // and leaves the others alone; all of them may be called from any
    // thread and return at once (the work is queued).
    //
    // Server-request and room-code workers: a request of a two-character
    // kind ("00".."04") with its text.
    virtual void inRequire(const std::string &kind, const std::string &text)
    {
        (void)kind;
        (void)text;
    }
    // Song-order worker: a pushed song-control record, and a request to
    // load the whole room list again (after the push channel was down).
    virtual void inDianGe(const std::string &text) { (void)text; }
    virtual void refreshRoomList() {}
    // Member-card worker: the text to write on the next card laid on the
    // reader, already in the ANSI code page.
    virtual void inWriteCard(const std::string &ansiText) { (void)ansiText; }
};

// The workers in the order stopWorkers ends them (speech first, then these).
enum class WorkerKind { dianGe, http, roomCode, callPhone, huiJinCard };

// What a factory is told about the login it starts a worker for.
struct WorkerLogin {
    TerminalContext &context;
    bool showLog = false; // Sysconf "显示日志"
    // The worker's way to the page (the main window's messages); null when
    // the shell has none (tests).
    PageMessenger *messenger = nullptr;
    // The main window's message box for a device that fails to start (the
    // factories run on the main thread); null when the shell has none.
    IMsgbox *msgbox = nullptr;
};

// Each factory returns the started worker, or null when it cannot run (its
// library did not load, its device is missing).
using WorkerFactory = std::function<std::unique_ptr<TerminalWorker>(const WorkerLogin &)>;

struct WorkerFactories {
    WorkerFactory dianGe;     // song-order worker: master device
    WorkerFactory http;       // server request worker: every login
    WorkerFactory roomCode;   // room codes: system parameter "YinYueBanQuanJiaoFei" "1"
    WorkerFactory callPhone;  // caller id: cashier with sLaiDianDevice "1"
    WorkerFactory huiJinCard; // member cards: cashier with sCardDevice "1"
    // The YinChuang link (initYinChuang): CSF_YinChuangDianDan "1"; stopped
    // last (clearYinChuangThread).
    WorkerFactory yinChuang;
};

// The print workers' seams the shell may set (tests replace printers,
// canvases and pauses); the context's own references are filled in.
struct PrintWorkerSeams {
    DebugSink *debug = nullptr;
    PrinterStateReport *stateReport = nullptr;
    PrinterHealthReport *healthReport = nullptr;
    ShuaKaNotice *shuaKaNotice = nullptr;
    NetPrinterOptions network;
    std::function<std::unique_ptr<DriverCanvas>()> makeDriverCanvas;
    std::function<std::string()> defaultPrinterName;
    PrintWorkerTimings timings;
};

// What startWorkers did that the login goes on with.
struct WorkersStarted {
    // Values of the printer set-up for the page's fields, in order:
    // (setter, value).
    std::vector<std::pair<std::string, std::string>> pageValues;
    bool printWorkers = false;
};

class TTerminalWorkers : public QObject {
    Q_OBJECT
public:
    TTerminalWorkers(TerminalContext &context, PrintWorkerSeams seams = {}, WorkerFactories factories = {},
                     QObject *parent = nullptr);
    // stopWorkers, then ends the poll thread.
    ~TTerminalWorkers() override;

    void setFactories(WorkerFactories factories);
    // The messenger the workers reach the page through: closed by every
    // stop (before any worker is joined, so none can wait on the main
    // thread meanwhile) and opened by every start. May be null.
    void setPageMessenger(PageMessenger *messenger);
    // The box the factories report a device start-up failure in. May be null.
    void setMsgbox(IMsgbox *msgbox);

    // The worker start of a login, after the login wrote its settings:
    // stopWorkers; the print workers (initPrintThreads); the speech worker;
    // the song-order worker on the master device; the server request worker;
    // the room-code worker when the venue pays music rights; the caller-id
    // and member-card workers on a cashier; the YinChuang link. The topics
    // and the poll are the login's next steps (startPoll).
    WorkersStarted startWorkers();
    // First poll now (it starts the print workers), then every 60000 ms.
    void startPoll();
    // TimerGetNoPrintList off; waits for a poll in flight. Idempotent.
    void stopPoll();
    // The page's "getNoPrintList", on the poll thread (returns at once).
    void getNoPrintList();
    // A poll now, on the poll thread (returns at once), and the next regular
    // one a minute after it: the push link is back after an outage, and
    // orders placed meanwhile must not wait for the minute's tick. Nothing
    // before startPoll or after stopPoll. Main thread.
    void pollNow();

    // stopPoll, the page messenger closed, then ends and frees every worker
    // in order: speech, song
    // order, server requests, room codes, caller id, member cards, every
    // print worker (queued jobs dropped), the YinChuang link. Idempotent.
    void stopWorkers();
    // doExitApp's step: close the page messenger, stop every print worker
    // and write its unconfirmed jobs (they are reloaded by the next start).
    [[nodiscard]] tl::expected<void, std::string> saveUnconfirmedJobs();

    // Queue a job on the worker of this terminal's own printer; false when
    // there is none or the job was refused.
    bool printOnBoundWorker(const std::string &billType, const std::string &payload);
    // Hand a text to the speech worker's queue.
    void speak(const std::string &text);

    PrintWorkers &printWorkers() { return *m_printWorkers; }
    UnprintedPoll &poll() { return *m_poll; }
    // The worker of a factory; null when it does not exist.
    TerminalWorker *worker(WorkerKind kind) const;
    TerminalWorker *yinChuang() const { return m_yinChuang.get(); }
    bool speechRunning() const { return m_speakThread != nullptr; }
    // Polls finished since construction (tests and diagnostics).
    std::size_t pollsDone() const;

private:
    enum class PollOp { none, startAfterLogin, tick, getNoPrintList };
    void pollLoop();
    void requestPoll(PollOp op);
    void TimerGetNoPrintListTimer();

    TerminalContext &m_context;
    WorkerFactories m_factories;
    PrintWorkerSeams m_seams;
    PrintWorkerContext m_printContext;
    SpeechQueueSpeaker m_speaker;
    std::unique_ptr<PrintWorkers> m_printWorkers;
    std::unique_ptr<UnprintedPoll> m_poll;
    std::unique_ptr<TSpeakThread> m_speakThread;
    std::unique_ptr<TerminalWorker> m_workers[5];
    std::unique_ptr<TerminalWorker> m_yinChuang;
    PageMessenger *m_messenger = nullptr;
    IMsgbox *m_msgbox = nullptr;

    QTimer *TimerGetNoPrintList = nullptr;
    // The poll thread: one operation at a time, handed over under m_pollLock.
    mutable std::mutex m_pollLock;
    std::condition_variable m_pollCond;
    std::vector<PollOp> m_pollOps;
    bool m_pollBusy = false;
    // Requests are taken between startPoll and stopPoll only.
    bool m_pollAllowed = false;
    bool m_pollClosing = false;
    std::size_t m_pollsDone = 0;
    std::thread m_pollThread;
};

} // namespace ktv
