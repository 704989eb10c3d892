#include "bridge/RendererWatch.h"

#include <algorithm>

namespace ktv {

using namespace std::chrono_literals;

std::chrono::milliseconds RendererWatchSettings::pingInterval() const
{
    return std::clamp<std::chrono::milliseconds>(hangTimeout / 3, 1000ms, 5000ms);
}

std::chrono::milliseconds RendererWatch::rendererGone(Ms now)
{
    pause();
    // A renderer that dies soon after its reload is likely to die again
    // (a page that crashes it, memory exhausted): each such death doubles
    // the wait, so a venue PC is not kept busy restarting renderers.
    if (m_lastReload && now - *m_lastReload < m_settings.stableAfter.count())
        ++m_streak;
    else
        m_streak = 1;
    Ms delay = 0;
    if (m_streak > 1) {
        delay = m_settings.minReloadGap.count();
        for (int i = 2; i < m_streak && delay < m_settings.maxReloadDelay.count(); ++i)
            delay *= 2;
        delay = std::min<Ms>(delay, m_settings.maxReloadDelay.count());
    }
    if (m_lastReload)
        delay = std::max<Ms>(delay, *m_lastReload + m_settings.minReloadGap.count() - now);
    return std::chrono::milliseconds(std::max<Ms>(delay, 0));
}

void RendererWatch::reloadStarted(Ms now)
{
    m_lastReload = now;
}

RendererWatch::Ping RendererWatch::check(Ms now)
{
    const bool held = m_lastCheck && now - *m_lastCheck > kMaxCheckGap;
    m_lastCheck = now;
    if (m_settings.hangTimeout.count() <= 0 || m_paused)
        return Ping::Wait;
    if (m_inFlight) {
        // The UI thread was held (a blocking cloud call, say): the answer
        // may be queued behind this check. Only time the renderer had to
        // answer while we could hear it counts.
        if (held) {
            m_inFlight = now;
            return Ping::Wait;
        }
        if (now - *m_inFlight < m_settings.hangTimeout.count())
            return Ping::Wait;
        m_inFlight.reset();
        m_paused = true;
        return Ping::Hung;
    }
    return now - m_lastSign >= m_settings.pingInterval().count() ? Ping::Send : Ping::Wait;
}

std::uint64_t RendererWatch::pingSent(Ms now)
{
    m_inFlight = now;
    m_inFlightId = m_nextPing++;
    return m_inFlightId;
}

void RendererWatch::pingAnswered(std::uint64_t id, Ms now)
{
    // Any answer shows the renderer's main thread ran a script just now.
    m_lastSign = std::max(m_lastSign, now);
    if (m_inFlight && id >= m_inFlightId)
        m_inFlight.reset();
}

void RendererWatch::voidPing(Ms now)
{
    m_inFlight.reset();
    m_lastSign = std::max(m_lastSign, now);
}

void RendererWatch::resume(Ms now)
{
    m_paused = false;
    m_inFlight.reset();
    m_lastSign = now;
}

void RendererWatch::pause()
{
    m_paused = true;
    m_inFlight.reset();
}

} // namespace ktv
