#pragma once
// TSafeStrings: the locked first-in first-out text queue that hands work from
// any thread to a worker thread. Every operation holds the lock for its whole
// duration; any number of producers may push, one consumer pops.
//
// Beyond the plain list operations the queue can be waited on (WaitPop) and
// closed (Close): closing wakes every waiter so a worker can stop at once
// instead of finishing a sleep.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace ktv {

class TSafeStrings {
public:
    TSafeStrings() = default;
    TSafeStrings(const TSafeStrings &) = delete;
    TSafeStrings &operator=(const TSafeStrings &) = delete;

    // Append at the end.
    void Push(std::string text);
    // Append at the end unless an equal text is already waiting, in one
    // locked step; returns whether it was appended. Command queues use it to
    // drop a repeat of a command not yet carried out.
    bool PushUnique(std::string text);
    // PushUnique for a queue with a bound, in one locked step: an equal text
    // already waiting is dropped as PushUnique drops it (Waiting); otherwise
    // a queue already holding `cap` entries refuses the text (Full); else it
    // is appended (Queued).
    enum class PushOutcome { Queued, Waiting, Full };
    PushOutcome PushUniqueBounded(std::string text, std::size_t cap);
    // Append at the end; then, while the queue holds more than `cap` entries
    // or more than `capBytes` bytes of text, the oldest are removed (zero: no
    // limit of that kind). A text longer than `capBytes` on its own is not
    // queued at all, so one huge text cannot empty the queue. Returns how
    // many texts were removed or refused.
    std::size_t PushBounded(std::string text, std::size_t cap, std::size_t capBytes = 0);
    // Remove and return the first entry; empty text when the queue is empty.
    std::string Pop();
    // Return the last entry and empty the whole queue; empty when empty.
    std::string LastAndClear();
    // Put the text in front of the first entry.
    void Insert(std::string text);
    // Remove the entry at the index; an index out of range changes nothing.
    void Delete(std::size_t index);
    // The entry at the index; empty text when out of range.
    std::string GetItem(std::size_t index) const;
    std::size_t Count() const;
    // Total length of the queued texts.
    std::size_t Bytes() const;

    // Pop, waiting up to `timeout` for an entry. Returns false when nothing
    // arrived in time or the queue was closed and is empty.
    bool WaitPop(std::string &out, std::chrono::milliseconds timeout);
    // LastAndClear, waiting up to `timeout` for an entry. Returns false when
    // nothing arrived in time or the queue was closed and is empty.
    bool WaitLastAndClear(std::string &out, std::chrono::milliseconds timeout);
    // Wake every waiter; later waits return at once when empty.
    void Close();
    bool Closed() const;

private:
    std::deque<std::string> FList;
    std::size_t FBytes = 0;
    mutable std::mutex FLock;
    std::condition_variable FCond;
    bool FClosed = false;
};

} // namespace ktv
