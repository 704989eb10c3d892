// When the browser brings its page back: the spacing of reloads after
// renderer deaths and the hang watch's ping decisions, over a time the test
// sets; and which processes may be ended as a hung renderer.

#include "bridge/RendererProcess.h"
#include "bridge/RendererWatch.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <unistd.h>

namespace {

using namespace ktv;
using namespace std::chrono_literals;
using Ping = RendererWatch::Ping;

TEST(RendererWatch, ReloadsAfterDeathsBackOffWhileTheRendererKeepsDyingAndNeverComeCloserThanTheGap)
{
    // Default times: 3 s gap, 60 s cap, a renderer up for 60 s is stable.
    struct Row {
        const char *name;
        RendererWatch::Ms upFor; // since the previous reload
        std::int64_t delayMs;
        int streak;
    };
    const Row rows[] = {
        {"first death: at once", 0, 0, 1},
        {"dies 1 s after its reload: the gap", 1000, 3000, 2},
        {"again: twice the gap", 500, 6000, 3},
        {"again", 500, 12000, 4},
        {"again", 500, 24000, 5},
        {"again", 500, 48000, 6},
        {"again: the cap", 500, 60000, 7},
        {"still the cap", 500, 60000, 8},
        {"up for a minute: a new streak, at once", 60000, 0, 1},
        {"a death 2 s after that reload waits out the gap", 2000, 3000, 2},
        {"up for 59 s: still the same streak", 59000, 6000, 3},
    };
    RendererWatch watch;
    RendererWatch::Ms now = 1'000'000;
    bool first = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!first)
            now += row.upFor;
        first = false;
        EXPECT_EQ(watch.rendererGone(now).count(), row.delayMs);
        EXPECT_EQ(watch.deathStreak(), row.streak);
        EXPECT_TRUE(watch.paused()) << "no pings while the renderer is gone";
        now += row.delayMs;
        watch.reloadStarted(now);
    }
}

TEST(RendererWatch, ReloadAfterAStableRendererStillKeepsTheGapToTheLastReload)
{
    // A stable renderer (streak 1) that dies right after some other reload
    // asked for at once still waits for the gap.
    RendererWatchSettings settings;
    settings.stableAfter = 1000ms;
    RendererWatch watch(settings);
    watch.reloadStarted(10'000);
    EXPECT_EQ(watch.rendererGone(11'500).count(), 1500) << "3 s after the last reload";
    EXPECT_EQ(watch.deathStreak(), 1);
}

TEST(RendererWatch, PingIntervalIsAThirdOfTheTimeOutWithinOneToFiveSeconds)
{
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> rows[] = {
        {15s, 5s}, {9s, 3s}, {2s, 1s}, {600s, 5s}, {1s, 1s}};
    for (const auto &[timeout, interval] : rows) {
        RendererWatchSettings s;
        s.hangTimeout = timeout;
        EXPECT_EQ(s.pingInterval(), interval) << timeout.count();
    }
}

// The hang watch with a 15 s time-out (pings every 5 s), resumed at 0 and
// checked every 500 ms as the browser host does.
class HangWatch : public ::testing::Test {
protected:
    void SetUp() override { watch.resume(0); }

    // Checks every 500 ms after `now` up to `until`; the first thing the
    // watch asks for (`now` is then its time), or Wait.
    Ping tickUntil(RendererWatch::Ms until)
    {
        for (RendererWatch::Ms t = now + 500; t <= until; t += 500) {
            now = t;
            const Ping p = watch.check(t);
            if (p != Ping::Wait)
                return p;
        }
        return Ping::Wait;
    }

    RendererWatch watch;
    RendererWatch::Ms now = 0;
};

TEST_F(HangWatch, AnsweredPingsNeverMakeAHang)
{
    ASSERT_EQ(tickUntil(10000), Ping::Send);
    EXPECT_EQ(now, 5000);
    auto id = watch.pingSent(now);
    EXPECT_EQ(tickUntil(19500), Ping::Wait) << "in flight, not yet over time";
    watch.pingAnswered(id, now);
    ASSERT_EQ(tickUntil(30000), Ping::Send);
    EXPECT_EQ(now, 24500) << "the next one an interval after the answer";
    for (int i = 0; i < 20; ++i) {
        watch.pingAnswered(watch.pingSent(now), now + 200);
        ASSERT_EQ(tickUntil(now + 6000), Ping::Send) << "a ping, never a hang";
    }
}

TEST_F(HangWatch, APingUnansweredForTheTimeOutIsAHangOnceUntilANewRenderer)
{
    ASSERT_EQ(tickUntil(10000), Ping::Send);
    watch.pingSent(now);
    EXPECT_EQ(tickUntil(40000), Ping::Hung);
    EXPECT_EQ(now, 20000);
    EXPECT_TRUE(watch.paused());
    EXPECT_EQ(tickUntil(60000), Ping::Wait) << "said once; the restart is under way";
    watch.resume(now);
    EXPECT_EQ(tickUntil(70000), Ping::Send) << "the new renderer is watched";
    EXPECT_EQ(now, 65000);
}

TEST_F(HangWatch, ANavigationVoidsThePingInFlight)
{
    ASSERT_EQ(tickUntil(10000), Ping::Send);
    const auto old = watch.pingSent(now);
    EXPECT_EQ(tickUntil(8000), Ping::Wait);
    watch.voidPing(now);
    EXPECT_FALSE(watch.pingInFlight());
    ASSERT_EQ(tickUntil(30000), Ping::Send) << "the lost ping is no hang";
    EXPECT_EQ(now, 13000);
    watch.pingSent(now);
    // The voided ping's late answer is a sign of life but does not stand in
    // for the one now in flight.
    EXPECT_EQ(tickUntil(14000), Ping::Wait);
    watch.pingAnswered(old, now);
    EXPECT_TRUE(watch.pingInFlight());
    EXPECT_EQ(tickUntil(40000), Ping::Hung);
    EXPECT_EQ(now, 28000);
}

TEST_F(HangWatch, TimeTheCallerWasHeldDoesNotCountAgainstThePing)
{
    ASSERT_EQ(tickUntil(10000), Ping::Send);
    watch.pingSent(now);
    EXPECT_EQ(tickUntil(6000), Ping::Wait);
    // The UI thread was held 20 s: no check in between.
    now = 26000;
    EXPECT_EQ(watch.check(now), Ping::Wait) << "the answer may be queued behind this check";
    EXPECT_EQ(tickUntil(40500), Ping::Wait);
    EXPECT_EQ(tickUntil(50000), Ping::Hung) << "a renderer that still does not answer is hung";
    EXPECT_EQ(now, 41000);
}

TEST(RendererWatch, HangWatchIsOffWithATimeOutOfZeroAndWhilePaused)
{
    RendererWatchSettings off;
    off.hangTimeout = 0ms;
    RendererWatch watch(off);
    watch.resume(0);
    for (RendererWatch::Ms t : {0, 5000, 60000, 3'600'000})
        EXPECT_EQ(watch.check(t), Ping::Wait) << t;

    RendererWatch paused;
    paused.resume(0);
    paused.pingSent(1000);
    paused.rendererGone(2000);
    EXPECT_FALSE(paused.pingInFlight()) << "a dead renderer's ping is forgotten";
    EXPECT_EQ(paused.check(100000), Ping::Wait);
}

TEST(RendererProcess, OnlyARendererDescendingFromThisProcessMayBeEnded)
{
    using ktv::test::ChildProcess;
    // A process of ours whose command line says it is a renderer, and one
    // that says it is another kind of browser process.
    const std::string sleeper = "import time; time.sleep(60)";
    ChildProcess renderer;
    ASSERT_TRUE(renderer.start({"/usr/bin/python3", "-c", sleeper, "--type=renderer"}, ""));
    ChildProcess other;
    ASSERT_TRUE(other.start({"/usr/bin/python3", "-c", sleeper, "--type=gpu-process"}, ""));
    // A zygote of ours and the renderer it forked, which keeps the
    // zygote's command line.
    ChildProcess zygote;
    ASSERT_TRUE(zygote.start({"/usr/bin/python3", "-c",
                              "import subprocess, sys, time; p = subprocess.Popen([sys.executable, '-c', "
                              "'import time; time.sleep(60)', '--type=zygote']); print(p.pid, flush=True); "
                              "time.sleep(60)",
                              "--type=zygote"},
                             ""));
    const auto forkedLine = zygote.readLine(10s);
    ASSERT_TRUE(forkedLine.has_value());
    const pid_t forked = static_cast<pid_t>(std::stoi(*forkedLine));
    // A renderer that is not ours: started by a child that then ends, so
    // it is left to init. It says its pid and is ended by it below.
    ChildProcess launcher;
    ASSERT_TRUE(launcher.start({"/usr/bin/python3", "-c",
                                "import subprocess, sys; p = subprocess.Popen([sys.executable, '-c', "
                                "'import time; time.sleep(60)', '--type=renderer'], start_new_session=True, "
                                "stdout=subprocess.DEVNULL); print(p.pid, flush=True)"},
                               ""));
    const auto strayLine = launcher.readLine(10s);
    ASSERT_TRUE(strayLine.has_value());
    const pid_t stray = static_cast<pid_t>(std::stoi(*strayLine));
    ASSERT_TRUE(launcher.waitForExit(10s).has_value());
    // /proc shows the command lines once the children have exec'd.
    std::this_thread::sleep_for(200ms);

    struct Row {
        const char *name;
        std::int64_t pid;
        bool accepted;
    };
    const Row rows[] = {
        {"init", 1, false},
        {"this process", ::getpid(), false},
        {"our parent", ::getppid(), false},
        {"a child that is no renderer", other.pid(), false},
        {"a renderer that is not ours", stray, false},
        {"no such process", 0, false},
        {"a zygote", zygote.pid(), false},
        {"a child that is a renderer", renderer.pid(), true},
        {"a renderer forked by our zygote", forked, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = checkOwnRenderer(row.pid);
        EXPECT_EQ(checked.has_value(), row.accepted) << (checked ? "" : checked.error());
    }

    EXPECT_FALSE(killOwnRenderer(other.pid()).has_value());
    EXPECT_FALSE(other.waitForExit(500ms).has_value()) << "a process that is no renderer must live on";
    const auto ended = killOwnRenderer(renderer.pid());
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_TRUE(renderer.waitForExit(5s).has_value()) << "the renderer was not ended";
    other.stop();
    ::kill(stray, SIGKILL);
    ::kill(forked, SIGKILL);
    zygote.stop();
}

} // namespace
