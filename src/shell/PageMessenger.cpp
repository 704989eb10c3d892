/*
 * Carries calls to a PageMessageTarget onto the thread that owns the messenger and makes each
 * sender wait until its call has run. A call made on that thread runs at once; from any other
 * thread it is registered as a Ticket in the shared state, queued through the Qt event loop, and
 * the sender blocks until the queued call marks it done or close() releases it. close() refuses
 * new sends and frees every waiting sender with false; open() lets sends through again. Each typed
 * method wraps one target method in send().
 */
#include "shell/PageMessenger.h"

#include "foundation/DailyLog.h"

#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace ktv {

// done is set by the queued call after it ran, released by close(); both are read and written only
// under Shared::lock.
struct PageMessenger::Ticket {
    bool done = false;
    bool released = false;
};

// Held by the messenger, by every waiting sender and by every queued call,
// so none of them depends on another being alive.
struct PageMessenger::Shared {
    mutable std::mutex lock;
    std::condition_variable cond;
    bool open = true;
    std::vector<std::shared_ptr<Ticket>> waiting;
};

namespace {

// Exceptions from the target are logged and swallowed, so they never escape into the event loop or
// leave a sender waiting.
void runGuarded(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        Log(std::string("page message: ") + e.what());
    } catch (...) {
        Log("page message: unknown error");
    }
}

} // namespace

PageMessenger::PageMessenger(PageMessageTarget &target, QObject *parent)
    : QObject(parent), m_target(target), m_shared(std::make_shared<Shared>())
{
}

PageMessenger::~PageMessenger()
{
    // Calls still queued go with this object; their senders must not wait
    // for them.
    close();
}

bool PageMessenger::send(std::function<void()> call)
{
    // The local copy keeps the lock and condition variable alive while this sender waits, even if
    // the messenger is destroyed meanwhile.
    const std::shared_ptr<Shared> shared = m_shared;
    if (QThread::currentThread() == thread()) {
        // A queued call from the main thread would wait for itself.
        if (!isOpen())
            return false;
        runGuarded(call);
        return true;
    }

    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard lock(shared->lock);
        if (!shared->open)
            return false;
        // Registered before the call is queued, so a close() that comes before the call runs still
        // finds and releases this sender.
        shared->waiting.push_back(ticket);
    }
    QMetaObject::invokeMethod(
        this,
        [shared, ticket, call = std::move(call)] {
            {
                std::lock_guard lock(shared->lock);
                // Released by a close: its sender has gone on, and the
                // message is dropped as the close promised.
                if (ticket->released)
                    return;
            }
            runGuarded(call);
            {
                std::lock_guard lock(shared->lock);
                ticket->done = true;
                // Removed once done, so waitingSenders() counts only senders whose call has not
                // run yet.
                std::erase(shared->waiting, ticket);
            }
            shared->cond.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(shared->lock);
    // The predicate covers spurious wakeups and the notify_all meant for other senders sharing the
    // one condition variable.
    shared->cond.wait(lock, [&] { return ticket->done || ticket->released; });
    // False when close() released the ticket: the call did not run and will not.
    return ticket->done;
}

void PageMessenger::close()
{
    {
        std::lock_guard lock(m_shared->lock);
        m_shared->open = false;
        for (const auto &ticket : m_shared->waiting)
            ticket->released = true;
        m_shared->waiting.clear();
    }
    m_shared->cond.notify_all();
}

void PageMessenger::open()
{
    std::lock_guard lock(m_shared->lock);
    // Tickets released by an earlier close() stay released.
    m_shared->open = true;
}

bool PageMessenger::isOpen() const
{
    std::lock_guard lock(m_shared->lock);
    return m_shared->open;
}

std::size_t PageMessenger::waitingSenders() const
{
    std::lock_guard lock(m_shared->lock);
    return m_shared->waiting.size();
}

bool PageMessenger::printerState(int state)
{
    return send([this, state] { m_target.onPrinterState(state); });
}

bool PageMessenger::monitorLine(const std::string &line)
{
    return send([this, text = QString::fromStdString(line)] { m_target.MonitorLine(text); });
}

bool PageMessenger::callPhone(const std::string &call)
{
    return send([this, call] { m_target.callPhone(call); });
}

bool PageMessenger::callEnd(const std::string &call)
{
    return send([this, call] { m_target.callEnd(call); });
}

bool PageMessenger::scanCard(const std::string &serialNo)
{
    return send([this, serialNo] { m_target.scanCard(serialNo); });
}

bool PageMessenger::queryRoomCodeResult(const std::string &result)
{
    return send([this, result] { m_target.onQueryRoomCodeResult(result); });
}

bool PageMessenger::orderVerifyResult(const std::string &result)
{
    return send([this, result] { m_target.onOrderVerifyResult(result); });
}

// A dropped notice is not reported to the caller.
void PageMessenger::addWaitPrint(const std::string &notice)
{
    (void)send([this, notice] { m_target.addWaitPrint(notice); });
}

} // namespace ktv
