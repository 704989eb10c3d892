/*
 * Wraps each page notification for the target in a lambda and sends it over the channel. The
 * worker is blocked until the main thread has run the lambda. Each method returns whether the call
 * ran. The arguments are copied into the lambda, so they need to outlive only the call.
 */
#include "shell/window/PageMessenger.h"

#include <utility>

namespace ktv {

// The channel is created here and binds to the current thread, so the messenger must be built on
// the main thread.
PageMessenger::PageMessenger(PageMessageTarget &target, QObject *parent)
    : QObject(parent), m_target(target), m_channel(MainThreadChannel::create())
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
    return m_channel->send(std::move(call));
}

void PageMessenger::close()
{
    m_channel->close();
}

void PageMessenger::open()
{
    m_channel->open();
}

bool PageMessenger::isOpen() const
{
    return m_channel->isOpen();
}

std::size_t PageMessenger::waitingSenders() const
{
    return m_channel->waitingSenders();
}

bool PageMessenger::printerState(int state)
{
    // The lambda captures this. The destructor closes the channel, which drops calls still queued
    // instead of running them.
    return send([this, state] { m_target.onPrinterState(state); });
}

bool PageMessenger::printerHealth(const PrinterHealth &health)
{
    return send([this, health] { m_target.onPrinterHealth(health); });
}

bool PageMessenger::monitorLine(const std::string &line)
{
    // The text is converted to a QString on the sending thread, so the main thread receives it
    // ready to use.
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

// The result is discarded, so the caller never learns that a notice was dropped.
void PageMessenger::addWaitPrint(const std::string &notice)
{
    (void)send([this, notice] { m_target.addWaitPrint(notice); });
}

} // namespace ktv
