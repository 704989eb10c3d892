// A room worker stopped while its room control pauses between two steps of
// an operation (YinChuang's second before the status query, the set-top
// box's moment between its two commands): the pause ends on the stop instead
// of being sat out, and the steps after it are not carried out.
//
// The control's pause is stretched to a minute here, so a stop that did not
// reach the pause would show as a pause that ran out (and a slow test), not
// as a race against the machine's load.

#include "rooms/DianGeQueue.h"
#include "rooms/RoomSongControl.h"
#include "rooms/TDianGeThread.h"
#include "rooms/THttpThread.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;

namespace {

constexpr const char *kRoomIp = "10.0.0.21";
constexpr const char *kRecord = R"({"Flag":"1","R_ID":"R21","R_IP":"10.0.0.21","R_Mac":"02:00:00:00:00:21"})";

// One of the two workers that run room control, seen the same way.
class PausingWorker {
public:
    virtual ~PausingWorker() = default;
    virtual void carryOut(const std::string &record) = 0;
    virtual bool pause(std::chrono::milliseconds length) = 0;
    virtual void stop() = 0;
};

class HttpWorker : public PausingWorker {
public:
    HttpWorker(TSysset &sysset, HttpApi &http, RoomSongControl &control)
        : m_thread(HttpThreadDeps{sysset, http, control, SystemClock::instance(), nullptr, 1000ms})
    {
        m_thread.start();
    }
    void carryOut(const std::string &record) override { ASSERT_TRUE(m_thread.inRequire("01", record)); }
    bool pause(std::chrono::milliseconds length) override { return m_thread.pause(length); }
    void stop() override { m_thread.stop(); }

private:
    THttpThread m_thread;
};

class DianGeWorker : public PausingWorker {
public:
    DianGeWorker(TSysset &sysset, HttpApi &http, RoomSongControl &control)
        : m_thread(DianGeDeps{sysset, http, control, m_queue, {}, nullptr, {}})
    {
        m_thread.start();
    }
    void carryOut(const std::string &record) override { m_thread.inDianGe(record); }
    bool pause(std::chrono::milliseconds length) override { return m_thread.pause(length); }
    void stop() override { m_thread.stop(); }

private:
    DianGeQueue m_queue;
    TDianGeThread m_thread;
};

enum class Worker { ServerRequest, SongOrder };
enum class System { YinChuang, SetTopBox };

struct Case {
    const char *name;
    Worker worker;
    System system;
    std::chrono::milliseconds pauseAsked;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class RoomWorkerStop : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ::setenv("KTV_STB_PLUGIN_LOG", pluginLog().c_str(), 1);
        ::unsetenv("KTV_STB_PLUGIN_FAIL");
        // Not the master: the song-order worker loads no list, so nothing
        // but the record reaches the control.
        sysset.sMasterDevice = "0";
        sysset.sDianGeFuWuQiIP.clear();
        sysset.bDianGeIsShiYi = false;
        sysset.bDianGeIsYinChuang = GetParam().system == System::YinChuang;
    }

    std::string pluginLog() const { return (dir.path() / "stb-calls.txt").string(); }

    std::vector<std::string> pluginCalls() const
    {
        std::ifstream in(pluginLog());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The control's pause: records what was asked, waits (far longer) on
    // the worker's pause and records how that ended.
    bool pause(std::chrono::milliseconds asked)
    {
        {
            std::lock_guard lock(m_lock);
            m_asked = asked;
        }
        m_changed.notify_all();
        const bool whole = m_worker->pause(60s);
        {
            std::lock_guard lock(m_lock);
            m_whole = whole;
        }
        m_changed.notify_all();
        return whole;
    }

    TempDir dir;
    TSysset sysset;
    HttpApi http;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<std::chrono::milliseconds> m_asked;
    std::optional<bool> m_whole;
    std::vector<std::string> m_commands;
    RoomSongControl control{RoomSongDeps{
        sysset,
        http,
        [this](const std::string &ip, const std::string &cmd) {
            std::lock_guard lock(m_lock);
            m_commands.push_back(ip + " " + cmd);
        },
        StbPlugin(ChildProcess::toolsBinDir() + "/libktv-stb-plugin-sim.so"),
        SystemClock::instance(),
        [this](std::chrono::milliseconds asked) { return pause(asked); },
        {},
    }};
    std::unique_ptr<PausingWorker> m_worker;
};

TEST_P(RoomWorkerStop, AStopDuringTheControlsPauseEndsThePauseAndTheOperation)
{
    const Case &c = GetParam();
    if (c.worker == Worker::ServerRequest)
        m_worker = std::make_unique<HttpWorker>(sysset, http, control);
    else
        m_worker = std::make_unique<DianGeWorker>(sysset, http, control);
    m_worker->carryOut(kRecord);
    {
        std::unique_lock lock(m_lock);
        ASSERT_TRUE(m_changed.wait_for(lock, 30s, [this] { return m_asked.has_value(); }))
            << "the control never paused";
        EXPECT_EQ(*m_asked, c.pauseAsked);
        EXPECT_FALSE(m_whole.has_value()) << "the pause ended before the stop";
    }

    m_worker->stop();

    {
        std::lock_guard lock(m_lock);
        ASSERT_TRUE(m_whole.has_value()) << "stop() returned while the control still paused";
        EXPECT_FALSE(*m_whole) << "the pause ran out instead of ending on the stop";
        if (c.system == System::YinChuang) {
            // The open command went out before the pause; the status query
            // that would have followed it did not.
            EXPECT_EQ(m_commands, std::vector<std::string>{std::string(kRoomIp) + " #0015#0000#"});
        }
    }
    if (c.system == System::SetTopBox) {
        // One command before the pause, no repeat after it.
        const auto calls = pluginCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].find(std::string(kRoomIp) + " 0"), std::string::npos) << calls[0];
    }

    // A pause asked for once the worker is stopping ends at once.
    EXPECT_FALSE(m_worker->pause(60s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomWorkerStop,
    ::testing::Values(Case{"ServerRequestYinChuang", Worker::ServerRequest, System::YinChuang, 1000ms},
                      Case{"ServerRequestSetTopBox", Worker::ServerRequest, System::SetTopBox, 50ms},
                      Case{"SongOrderYinChuang", Worker::SongOrder, System::YinChuang, 1000ms},
                      Case{"SongOrderSetTopBox", Worker::SongOrder, System::SetTopBox, 50ms}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
