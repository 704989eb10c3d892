#pragma once
// MainThreadChannel: how a worker thread has the main thread run a call and
// waits until it has run (the synchronous window message of the workers'
// protocol). What the worker hands over needs to live only for the call, and
// a worker never races ahead of the main thread: one result at a time is in
// flight.
//
// It can never deadlock a worker the main thread waits for: before the main
// thread waits for a worker, it closes the channel, which releases every
// sender still waiting and drops every later call until it is opened again.
// A released or dropped call does not run.
//
// Held by shared_ptr: a worker keeps the channel it sends through alive, so a
// worker the main thread had to give up on (one left inside a library call
// that does not return) may come back long after its owner went; it finds
// the channel closed and its calls are dropped.
//
// Threads: made on the main thread, where the calls run (from the event loop
// of the application, which must exist). send from any thread: on the main
// thread the call runs at once, in place. open, close and the queries from
// any thread. Nothing throws out of it: an exception from a call is written
// to the daily log.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace ktv {

class MainThreadChannel : public std::enable_shared_from_this<MainThreadChannel> {
public:
    // The calling thread becomes the one the calls run on. Open.
    [[nodiscard]] static std::shared_ptr<MainThreadChannel> create();
    MainThreadChannel(const MainThreadChannel &) = delete;
    MainThreadChannel &operator=(const MainThreadChannel &) = delete;

    // Run `call` on the main thread and wait until it has run. True when it
    // ran; false when the channel was closed before it could (dropped), or
    // there is no application whose event loop could run it.
    [[nodiscard]] bool send(std::function<void()> call);

    // Release every waiting sender and drop what comes later.
    void close();
    // Deliver again.
    void open();
    bool isOpen() const;
    // Senders waiting now (diagnostics and tests).
    std::size_t waitingSenders() const;

private:
    struct Ticket {
        bool done = false;
        bool released = false;
    };

    MainThreadChannel();
    void run(const std::shared_ptr<Ticket> &ticket, const std::function<void()> &call);

    QThread *const m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_open = true;
    std::vector<std::shared_ptr<Ticket>> m_waiting;
};

} // namespace ktv
