#pragma once
// RendererWatch: when the browser should bring its page back, as plain
// decisions over a monotonic time in milliseconds (the caller's clock), so
// the rules can be checked without a browser.
//
// - Reloads after the page's renderer has gone (crashed, killed, ended) are
//   spaced out: the first death of a renderer that had been up for a while
//   reloads at once; a renderer that dies again within `stableAfter` of its
//   reload waits `minReloadGap`, then twice that, and so on up to
//   `maxReloadDelay`. Two reloads are never closer than `minReloadGap`.
// - The hang watch: a ping (a tiny script) is sent `pingInterval` after the
//   last answer; a ping left unanswered for `hangTimeout` means the
//   renderer has stopped answering. A navigation may drop a ping without an
//   answer, so the caller voids the one in flight at every navigation. The
//   watch pauses while a renderer is being replaced and resumes when the
//   new one exists. A hangTimeout of 0 turns the watch off. The caller
//   checks at least every `kMaxCheckGap`; a longer gap means its own thread
//   was held (a blocking call), and the answer may be waiting behind it, so
//   the ping in flight is timed again from that check.
//
// Not thread-safe: one owner (the browser host, on the UI thread). Nothing
// here throws.

#include <chrono>
#include <cstdint>
#include <optional>

namespace ktv {

struct RendererWatchSettings {
    // Unanswered this long, the renderer is hung; 0: never judged hung.
    std::chrono::milliseconds hangTimeout{15000};
    std::chrono::milliseconds minReloadGap{3000};
    std::chrono::milliseconds maxReloadDelay{60000};
    // A renderer that lived this long since its reload starts a new streak.
    std::chrono::milliseconds stableAfter{60000};
    // Pause between a failed page load and the next try.
    std::chrono::milliseconds loadRetryInterval{10000};

    // The ping period for a hang time-out: a third of it, 1 s to 5 s, so a
    // hang is found within about the time-out and a ping or two.
    std::chrono::milliseconds pingInterval() const;
};

class RendererWatch {
public:
    using Ms = std::int64_t;
    static constexpr Ms kMaxCheckGap = 2000;

    explicit RendererWatch(RendererWatchSettings settings = {}) : m_settings(settings) {}

    const RendererWatchSettings &settings() const { return m_settings; }

    // The page's renderer is gone at `now`: how long to wait before the
    // reload. Pauses the hang watch.
    std::chrono::milliseconds rendererGone(Ms now);
    // The reload has been asked for at `now`.
    void reloadStarted(Ms now);
    // Deaths in a row, each within `stableAfter` of the reload before it.
    int deathStreak() const { return m_streak; }

    enum class Ping {
        Wait, // nothing to do now
        Send, // send a ping, then pingSent()
        Hung, // the ping in flight is over time: restart the renderer
    };
    // What the hang watch wants at `now`. After Hung the watch pauses until
    // resume().
    Ping check(Ms now);
    // A ping went out at `now`; its number, to be given back with the answer.
    std::uint64_t pingSent(Ms now);
    // The answer of ping `id` arrived at `now`; an answer to a voided or
    // older ping counts as a sign of life too.
    void pingAnswered(std::uint64_t id, Ms now);
    // A navigation or a renderer change: the ping in flight may never be
    // answered and is forgotten (a new one follows after the interval).
    void voidPing(Ms now);
    // A renderer exists again (a new one, or a page loaded): watch it.
    void resume(Ms now);
    void pause();
    bool paused() const { return m_paused; }
    bool pingInFlight() const { return m_inFlight.has_value(); }

private:
    RendererWatchSettings m_settings;
    // Reloads.
    std::optional<Ms> m_lastReload;
    int m_streak = 0;
    // Hang watch.
    bool m_paused = false;
    std::optional<Ms> m_lastCheck;
    Ms m_lastSign = 0;
    std::optional<Ms> m_inFlight;
    std::uint64_t m_nextPing = 1;
    std::uint64_t m_inFlightId = 0;
};

} // namespace ktv
