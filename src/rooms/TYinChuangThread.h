#pragma once
// The YinChuang system's own messages to the terminal (drink orders, service
// calls) forwarded to the cloud's "/api/yinChuang", and the cloud's answer
// sent back to the room.
//
// YinChuangTasks is what the task threads share: one queue of
// "<senderIp>#<replyPort>#<text>" entries (an identical entry still waiting
// is dropped; beyond kYinChuangTasksMax waiting a new one is refused, once
// per episode in the daily log), the pace of the forwarding calls (a burst
// of kYinChuangForwardBurst, then kYinChuangForwardPerSecond) and one UDP
// endpoint, on the terminal's address and a free port, that the answers
// leave from. TYinChuangThread is one task thread; the link runs three on
// one YinChuangTasks.
//
// A task posts {"requestString": entry}; when the reply names "roomIp" and a
// decimal "roomPort" (1..65535), "9999#" + "msg" (or, without msg,
// "responseString") is sent there. A reply without them, or with a port
// that is not such a number, sends nothing and the thread goes on.
//
// Threads: inTask from any thread, returns at once; open/close and each
// thread's start/stop on the owning thread. Nothing throws.

#include "foundation/HttpApi.h"
#include "foundation/LimitEpisode.h"
#include "foundation/SafeStrings.h"
#include "foundation/UdpEndpoint.h"
#include "rooms/TokenBucket.h"
#include "rooms/YinChuangSettings.h"

#include <tl/expected.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ktv {

class YinChuangTasks {
public:
    YinChuangTasks();
    // Bind the answer endpoint on `localIp` (empty: any), a free port.
    [[nodiscard]] tl::expected<void, std::string> open(const std::string &localIp);
    // Close the queue (waking every thread, also one waiting for its turn
    // to forward) and the endpoint.
    void close();

    // Queue one forwarding task; false when an identical one is waiting, the
    // queue is full or the tasks are closed.
    bool inTask(const std::string &roomIp, int roomPort, const std::string &cmd)
    {
        return queueTask(roomIp, roomPort, cmd) == TSafeStrings::PushOutcome::Queued;
    }
    // inTask telling why a task was not queued (closed tasks answer Full).
    TSafeStrings::PushOutcome queueTask(const std::string &roomIp, int roomPort, const std::string &cmd);
    // Wait until a forwarding call may go out and take that turn; false,
    // without a turn, once `terminated` is set or the tasks are closed.
    // Blocks at most one turn's pace at a time between looks at the flag.
    bool waitForwardTurn(const std::atomic<bool> &terminated);
    // Send one answer to a room; false when it could not be sent.
    bool sendToRoom(const std::string &text, const std::string &ip, int port);

    TSafeStrings &queue() { return FQueue; }
    std::size_t waiting() const { return FQueue.Count(); }
    // Tasks refused because the queue was full.
    std::size_t refused() const { return std::size_t(m_full.refusals()); }

private:
    TSafeStrings FQueue;
    std::mutex m_sendLock;
    UdpEndpoint m_udp;
    LimitEpisode m_full;
    TokenBucket m_pace;
    std::mutex m_paceLock;
    std::condition_variable m_paceWake;
    bool m_closed = false;
};

class TYinChuangThread {
public:
    // `api` and `tasks` must outlive the thread.
    TYinChuangThread(HttpApi &api, YinChuangSettings settings, YinChuangTasks &tasks);
    ~TYinChuangThread();
    TYinChuangThread(const TYinChuangThread &) = delete;
    TYinChuangThread &operator=(const TYinChuangThread &) = delete;

    void start();
    // Ask the thread to end (returns at once); stop() waits for it.
    void terminate() { m_terminated = true; }
    // Ends this thread and waits for it; a forwarding call in flight is
    // aborted. Close the shared tasks to wake it at once.
    void stop();
    // The shared queue's inTask.
    bool inTask(const std::string &roomIp, int roomPort, const std::string &cmd)
    {
        return m_tasks.inTask(roomIp, roomPort, cmd);
    }
    // Tasks this thread has carried out, whatever their outcome.
    std::size_t done() const { return m_done.load(); }

private:
    void execute();
    void carryOut(const std::string &entry);
    void monitor(const std::string &line) const;

    HttpApi &m_api;
    const YinChuangSettings m_settings;
    YinChuangTasks &m_tasks;
    std::atomic<bool> m_terminated{false};
    std::atomic<std::size_t> m_done{0};
    std::thread m_thread;
};

// The forwarding body {"requestString": entry}, escaped.
std::string yinChuangRequestBody(const std::string &entry);
// A reply's "roomPort" as a port number; 0 when it is not a decimal number
// from 1 to 65535.
int yinChuangRoomPort(const std::string &text);

} // namespace ktv
