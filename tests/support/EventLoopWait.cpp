#include "support/EventLoopWait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace ktv::test {

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout.count());
    // A ticking timer guarantees the blocking wait below wakes up to look at
    // the deadline even when nothing else happens.
    QTimer tick;
    tick.start(5);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void spin(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration.count());
    waitUntil([&] { return deadline.hasExpired(); }, duration + std::chrono::milliseconds(1000));
}

} // namespace ktv::test
