#pragma once
// PageMessenger: how worker threads hand the page their results. Workers
// never touch the browser; each message is a blocking queued call of the
// main window's handler on the main thread (the synchronous window message
// of the workers' protocol, through a MainThreadChannel), so the text a
// worker hands over needs to live only for the call, and a worker does not
// race ahead of the page.
//
// It can never deadlock a worker the main thread joins: before the main
// thread waits for workers (the workers' stop, the close sequence) the
// messenger is closed, which releases every sender still waiting and drops
// every later message until it is opened again (the next worker start). A
// released or dropped message is not delivered; its handler does not run.
//
// Threads: send and the message functions from any thread (on the main
// thread the handler runs at once, in place); open, close and destruction
// on the main thread. Created on the main thread; must outlive the workers
// that hold it. Nothing throws out of it: an exception from a handler is
// written to the daily log.

#include "printing/PrinterHealth.h"
#include "shell/window/MainThreadChannel.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ktv {

// The main window's page-facing message handlers (TfrmMain). Each calls the
// page back, or is dropped when the browser does not exist. Main thread only.
class PageMessageTarget {
public:
    virtual ~PageMessageTarget() = default;
    // 0x723: printer state 0..3 -> "printer" {"state":"<n>"}.
    virtual void onPrinterState(int state) = 0;
    // 0x725: a production ticket waiting for a card swipe -> "addWaitPrint".
    virtual void addWaitPrint(const std::string &notice) = 0;
    // 0x726: a monitor line for the on-screen log.
    virtual void MonitorLine(const QString &text) = 0;
    // 0x727 / 0x728: caller id, {"phone","index"} -> "callPhone" / "callEnd".
    virtual void callPhone(const std::string &call) = 0;
    virtual void callEnd(const std::string &call) = 0;
    // 0x729: a member card's serial -> "scan" {"serialNo": serial}.
    virtual void scanCard(const std::string &serialNo) = 0;
    // 0x72A / 0x72B: the room-code worker's replies.
    virtual void onQueryRoomCodeResult(const std::string &result) = 0;
    virtual void onOrderVerifyResult(const std::string &result) = 0;
    // A print worker's printer changed its condition (paper, cover, faults):
    // the staff's notice and the page's "printerHealth". Programs without
    // print workers never get it.
    virtual void onPrinterHealth(const PrinterHealth &health) { (void)health; }
};

class PageMessenger final : public QObject {
    Q_OBJECT
public:
    // `target` lives on the main thread and outlives the messenger. Open.
    explicit PageMessenger(PageMessageTarget &target, QObject *parent = nullptr);
    // Closes (releasing any sender still waiting).
    ~PageMessenger() override;

    // Run `call` on the main thread and wait until it has run. True when it
    // ran; false when the messenger was closed before it could (dropped).
    [[nodiscard]] bool send(std::function<void()> call);

    // The window messages, each a send of the target's handler.
    bool printerState(int state);
    bool printerHealth(const PrinterHealth &health);
    void addWaitPrint(const std::string &notice);
    bool monitorLine(const std::string &line);
    bool callPhone(const std::string &call);
    bool callEnd(const std::string &call);
    bool scanCard(const std::string &serialNo);
    bool queryRoomCodeResult(const std::string &result);
    bool orderVerifyResult(const std::string &result);

    // Release every waiting sender and drop what comes later. Main thread.
    void close();
    // Deliver again. Main thread.
    void open();
    bool isOpen() const;
    // Senders waiting now (diagnostics and tests).
    std::size_t waitingSenders() const;

private:
    PageMessageTarget &m_target;
    const std::shared_ptr<MainThreadChannel> m_channel;
};

} // namespace ktv
