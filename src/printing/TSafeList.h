#pragma once
// TSafeList: the locked list of job lines a print worker takes its work from,
// also the request queue of the server request and room-code workers (which
// use only Push and Pop, or WaitPop).
//
// A job line is billType (two digits) + id + an optional one-digit state
// ("0" queued, "1" taken, "2" printed but not confirmed). Lines are found by
// two derived texts (see lineKey and lineIdPart); ids are JSON object or
// array texts, which begin and end with a bracket, so the derivations are
// exact for them.
//
// Any thread may call any operation; each one holds the lock for its whole
// run and never calls out while holding it. The wait operations release the
// lock while they wait and are woken at once by any change that can give
// them a line, and by Close.

#include "printing/PrintJobId.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ktv {

// The line without its last character when that is a decimal digit (the
// state), otherwise the whole line: billType + id.
std::string lineKey(std::string_view line);
// The key without its first character when that is a decimal digit, then
// once more (at most two characters go): the id.
std::string lineIdPart(std::string_view line);

// A job line taken by a print worker, with its id read: the value that
// entered the queue with it (PushJob), or read once from the line's text.
struct TakenJob {
    std::string line; // empty: nothing was taken
    PrintJobId id;
};

class TSafeList {
public:
    TSafeList() = default;
    TSafeList(const TSafeList &) = delete;
    TSafeList &operator=(const TSafeList &) = delete;

    // Append billType + id + state. Nothing happens when id is empty or when
    // some line already carries the same id part, whatever its bill type or
    // state. Returns whether the line was added.
    bool Push(std::string_view billType, std::string_view id, std::string_view state);
    // As Push, for a print job whose id was read already: the value stays
    // with the line and comes back with it from WaitTakeJob, so the worker
    // never reads the id's text again.
    bool PushJob(std::string_view billType, const PrintJobId &id, std::string_view state);
    // As Push, at the head.
    bool InsertFirst(std::string_view billType, std::string_view id, std::string_view state);
    // Remove and return the head line; empty when the list is empty.
    std::string Pop();
    // Append s unchanged unless it is empty or an equal line exists.
    bool PushLine(std::string_view s);
    // Remove every line whose key is billType + id. Returns how many went.
    std::size_t Delete(std::string_view billType, std::string_view id);
    // Every line whose key is billType + id gets the new state, in place.
    void ChangeState(std::string_view billType, std::string_view id, std::string_view state);
    // Remove the first line whose key is billType + id; when one went and no
    // other line has that key, append billType + id + state at the tail.
    void DeleteAndPush(std::string_view billType, std::string_view id, std::string_view state);
    // The first line (from the head) ending in "0" or "2". A "2" line is
    // returned as it is; a "0" line becomes key + "1" in place and that new
    // line is returned. Empty when no line qualifies.
    std::string QueryAndChangeState();
    // Copies of the lines ending in "2", in queue order.
    std::vector<std::string> GetNoConfirmList() const;
    std::size_t Count() const;
    // A copy of every line, in queue order.
    std::vector<std::string> Lines() const;

    // QueryAndChangeState, waiting up to `timeout` for a line to qualify.
    // Returns empty on time-out, or at once when the list is closed and no
    // line qualifies.
    std::string WaitQueryAndChangeState(std::chrono::milliseconds timeout);
    // WaitQueryAndChangeState, with the taken line's id: the value pushed
    // with it, else read from the line (once; later takes reuse it).
    TakenJob WaitTakeJob(std::chrono::milliseconds timeout);
    // Pop, waiting up to `timeout` for a line; empty on time-out or when
    // closed and empty.
    std::string WaitPop(std::chrono::milliseconds timeout);
    // A pause that ends early when the list is closed. Returns Closed().
    bool WaitClosed(std::chrono::milliseconds timeout);
    // Wake every waiter; later waits return at once. Lines stay, and the
    // list still takes new ones (the unconfirmed jobs are saved after the
    // worker was asked to stop).
    void Close();
    bool Closed() const;

private:
    bool pushLocked(std::string_view billType, std::string_view id, std::string_view state, bool atHead);
    std::string takeLocked();
    // Drop the read ids no line carries any more.
    void pruneIdsLocked();

    std::vector<std::string> FList;
    // Read ids by id part; an id is on at most one line (Push refuses a
    // second), and a line whose id is missing here is read when taken.
    std::unordered_map<std::string, PrintJobId> FIds;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    bool FClosed = false;
};

} // namespace ktv
