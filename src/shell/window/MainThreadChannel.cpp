#include "shell/window/MainThreadChannel.h"

#include "foundation/DailyLog.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <exception>

namespace ktv {

namespace {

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

MainThreadChannel::MainThreadChannel() : m_thread(QThread::currentThread()) {}

std::shared_ptr<MainThreadChannel> MainThreadChannel::create()
{
    return std::shared_ptr<MainThreadChannel>(new MainThreadChannel());
}

bool MainThreadChannel::send(std::function<void()> call)
{
    if (QThread::currentThread() == m_thread) {
        // A queued call from the main thread would wait for itself.
        if (!isOpen())
            return false;
        runGuarded(call);
        return true;
    }
    // The application, not an object of ours, carries the call: it lives as
    // long as the event loop that runs it, whoever holds this channel then.
    QCoreApplication *const app = QCoreApplication::instance();
    if (!app)
        return false;

    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard lock(m_lock);
        if (!m_open)
            return false;
        m_waiting.push_back(ticket);
    }
    QMetaObject::invokeMethod(
        app, [self = shared_from_this(), ticket, call = std::move(call)] { self->run(ticket, call); },
        Qt::QueuedConnection);

    std::unique_lock lock(m_lock);
    m_cond.wait(lock, [&] { return ticket->done || ticket->released; });
    return ticket->done;
}

void MainThreadChannel::run(const std::shared_ptr<Ticket> &ticket, const std::function<void()> &call)
{
    {
        std::lock_guard lock(m_lock);
        // Released by a close: its sender has gone on, and the call is
        // dropped as the close promised.
        if (ticket->released)
            return;
    }
    runGuarded(call);
    {
        std::lock_guard lock(m_lock);
        ticket->done = true;
        std::erase(m_waiting, ticket);
    }
    m_cond.notify_all();
}

void MainThreadChannel::close()
{
    {
        std::lock_guard lock(m_lock);
        m_open = false;
        for (const auto &ticket : m_waiting)
            ticket->released = true;
        m_waiting.clear();
    }
    m_cond.notify_all();
}

void MainThreadChannel::open()
{
    std::lock_guard lock(m_lock);
    m_open = true;
}

bool MainThreadChannel::isOpen() const
{
    std::lock_guard lock(m_lock);
    return m_open;
}

std::size_t MainThreadChannel::waitingSenders() const
{
    std::lock_guard lock(m_lock);
    return m_waiting.size();
}

} // namespace ktv
