#pragma once
// The program's queue of open-flag records (the rooms to open or close on
// the song system) waiting for the song-order worker, and the once-per-run
// state that must outlive any one worker. The terminal owns one for the whole
// run and hands it to each worker it starts: a record pushed while no worker
// runs (between logins, before the first one) waits here and is carried out
// by the next worker.
//
// Any thread may add records; one worker at a time takes them. Nothing here
// throws beyond std::bad_alloc.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace ktv {

class DianGeQueue {
public:
    DianGeQueue() = default;
    DianGeQueue(const DianGeQueue &) = delete;
    DianGeQueue &operator=(const DianGeQueue &) = delete;

    // Appends the record unless an identical text is still waiting (the
    // same room opened twice before the worker got to it is opened once).
    // The test and the append are one locked step, so two producers
    // adding the same record at once queue it once. An empty text is not
    // queued. Returns whether the record was appended.
    bool inDianGe(const std::string &record);

    // Takes the oldest record, waiting up to `timeout` for one. Returns
    // false on timeout, or as soon as `interrupted` (checked under the
    // queue's lock, after every wake()) says so.
    bool waitTake(std::string &out, std::chrono::milliseconds timeout, const std::function<bool()> &interrupted);
    // Makes every waiter check its `interrupted` again. Call after changing
    // what it reads.
    void wake();
    // Waits up to `timeout` without taking anything, ending early when
    // `interrupted` says so.
    void pause(std::chrono::milliseconds timeout, const std::function<bool()> &interrupted);

    std::size_t count() const;

    // True for the first caller of the run only: the song server's store
    // identifiers are reported once per program run, whichever worker is
    // first.
    bool claimIdentifiersReport();

private:
    std::deque<std::string> m_records;
    bool m_identifiersClaimed = false;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
};

} // namespace ktv
