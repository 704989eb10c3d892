/*
 * Implements the locked job-line list: each operation holds FLock throughout, and changes that can
 * give a waiter a line notify FChanged only after the lock is released. Lines are matched by two
 * derived texts: lineKey drops a trailing state digit, and lineIdPart also drops up to two leading
 * digits. So Push refuses duplicates by id alone, while Delete, ChangeState and DeleteAndPush
 * match bill type plus id. Workers take lines through takeLocked. FIds keeps ids read once and is
 * pruned whenever lines leave.
 */
#include "printing/TSafeList.h"

#include <algorithm>

namespace ktv {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string joinKey(std::string_view billType, std::string_view id)
{
    std::string key;
    key.reserve(billType.size() + id.size());
    key.append(billType).append(id);
    return key;
}

} // namespace

// Example: "01{"a":1}0" gives "01{"a":1}". A line whose last character is not a digit, such as one
// added whole by PushLine, is returned unchanged.
std::string lineKey(std::string_view line)
{
    if (!line.empty() && isDigit(line.back()))
        line.remove_suffix(1);
    return std::string(line);
}

// Example: "01{"a":1}2" gives the key "01{"a":1}", then the id "{"a":1}". The loop stops at the
// first non-digit, so at most two characters are removed.
std::string lineIdPart(std::string_view line)
{
    std::string key = lineKey(line);
    std::string_view id(key);
    for (int i = 0; i < 2 && !id.empty() && isDigit(id.front()); ++i)
        id.remove_prefix(1);
    return std::string(id);
}

bool TSafeList::pushLocked(std::string_view billType, std::string_view id, std::string_view state, bool atHead)
{
    if (id.empty())
        return false;
    // The id alone decides: a bill already waiting under another type or
    // state must not be printed twice.
    for (const std::string &line : FList)
        if (lineIdPart(line) == id)
            return false;
    std::string line = joinKey(billType, id);
    line.append(state);
    if (atHead)
        FList.insert(FList.begin(), std::move(line));
    else
        FList.push_back(std::move(line));
    return true;
}

bool TSafeList::Push(std::string_view billType, std::string_view id, std::string_view state)
{
    bool added;
    {
        std::lock_guard lock(FLock);
        added = pushLocked(billType, id, state, false);
    }
    if (added)
        FChanged.notify_all();
    return added;
}

bool TSafeList::PushJob(std::string_view billType, const PrintJobId &id, std::string_view state)
{
    bool added;
    {
        std::lock_guard lock(FLock);
        added = pushLocked(billType, id.text(), state, false);
        if (added)
            FIds.insert_or_assign(id.text(), id);
    }
    if (added)
        FChanged.notify_all();
    return added;
}

bool TSafeList::InsertFirst(std::string_view billType, std::string_view id, std::string_view state)
{
    bool added;
    {
        std::lock_guard lock(FLock);
        added = pushLocked(billType, id, state, true);
    }
    if (added)
        FChanged.notify_all();
    return added;
}

std::string TSafeList::Pop()
{
    std::lock_guard lock(FLock);
    if (FList.empty())
        return {};
    std::string line = std::move(FList.front());
    FList.erase(FList.begin());
    pruneIdsLocked();
    return line;
}

bool TSafeList::PushLine(std::string_view s)
{
    if (s.empty())
        return false;
    {
        std::lock_guard lock(FLock);
        // The whole text is compared, so a line with the same id but another type or state is
        // still appended.
        if (std::find(FList.begin(), FList.end(), s) != FList.end())
            return false;
        FList.emplace_back(s);
    }
    FChanged.notify_all();
    return true;
}

std::size_t TSafeList::Delete(std::string_view billType, std::string_view id)
{
    const std::string key = joinKey(billType, id);
    std::lock_guard lock(FLock);
    const auto before = FList.size();
    // The key ignores the state, so queued, taken and unconfirmed lines of the job all go.
    std::erase_if(FList, [&](const std::string &line) { return lineKey(line) == key; });
    pruneIdsLocked();
    return before - FList.size();
}

void TSafeList::ChangeState(std::string_view billType, std::string_view id, std::string_view state)
{
    const std::string key = joinKey(billType, id);
    {
        std::lock_guard lock(FLock);
        for (std::string &line : FList) {
            if (lineKey(line) != key)
                continue;
            // The key matched, so billType is already the line's type; only the state digit really
            // changes. Waiters are woken even if nothing matched.
            std::string changed(billType);
            changed += lineIdPart(line);
            changed.append(state);
            line = std::move(changed);
        }
    }
    FChanged.notify_all();
}

void TSafeList::DeleteAndPush(std::string_view billType, std::string_view id, std::string_view state)
{
    const std::string key = joinKey(billType, id);
    {
        std::lock_guard lock(FLock);
        auto it = std::find_if(FList.begin(), FList.end(), [&](const std::string &line) { return lineKey(line) == key; });
        if (it == FList.end())
            return;
        // No prune follows. Any line removed here is either re-appended with the same id part or
        // leaves another line holding it, so the FIds entry stays valid.
        FList.erase(it);
        const bool stillThere = std::any_of(FList.begin(), FList.end(),
                                            [&](const std::string &line) { return lineKey(line) == key; });
        if (stillThere)
            return;
        // Appending at the tail moves the job behind every other waiting line.
        std::string line = key;
        line.append(state);
        FList.push_back(std::move(line));
    }
    FChanged.notify_all();
}

std::string TSafeList::takeLocked()
{
    for (std::string &line : FList) {
        if (line.empty())
            continue;
        const char state = line.back();
        // A "2" line is not changed, so each take returns it again until it is deleted or its
        // state changes.
        if (state == '2')
            return line;
        if (state == '0') {
            // A "1" line is skipped by this walk, so a job already taken is never handed out
            // twice.
            line.back() = '1';
            return line;
        }
    }
    return {};
}

void TSafeList::pruneIdsLocked()
{
    if (FIds.empty())
        return;
    // Queues hold a handful of lines; the walk is cheaper than bookkeeping.
    for (auto it = FIds.begin(); it != FIds.end();) {
        const bool held = std::any_of(FList.begin(), FList.end(),
                                      [&](const std::string &line) { return lineIdPart(line) == it->first; });
        it = held ? std::next(it) : FIds.erase(it);
    }
}

std::string TSafeList::QueryAndChangeState()
{
    std::lock_guard lock(FLock);
    return takeLocked();
}

std::vector<std::string> TSafeList::GetNoConfirmList() const
{
    std::lock_guard lock(FLock);
    std::vector<std::string> out;
    for (const std::string &line : FList)
        if (!line.empty() && line.back() == '2')
            out.push_back(line);
    return out;
}

std::size_t TSafeList::Count() const
{
    std::lock_guard lock(FLock);
    return FList.size();
}

std::vector<std::string> TSafeList::Lines() const
{
    std::lock_guard lock(FLock);
    return FList;
}

std::string TSafeList::WaitQueryAndChangeState(std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so spurious wake-ups and repeated passes through the loop never
    // lengthen the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(FLock);
    for (;;) {
        std::string line = takeLocked();
        if (!line.empty() || FClosed)
            return line;
        if (FChanged.wait_until(lock, deadline) == std::cv_status::timeout)
            return takeLocked();
    }
}

TakenJob TSafeList::WaitTakeJob(std::chrono::milliseconds timeout)
{
    TakenJob job;
    std::string idPart;
    {
        job.line = WaitQueryAndChangeState(timeout);
        if (job.line.empty())
            return job;
        idPart = lineIdPart(job.line);
        std::lock_guard lock(FLock);
        if (auto it = FIds.find(idPart); it != FIds.end()) {
            job.id = it->second;
            return job;
        }
    }
    // Read outside the lock: the content of a "00" job may be long, and
    // producers must not wait for it.
    job.id = PrintJobId(idPart);
    std::lock_guard lock(FLock);
    const bool held = std::any_of(FList.begin(), FList.end(),
                                  [&](const std::string &line) { return lineIdPart(line) == idPart; });
    if (held)
        FIds.emplace(idPart, job.id);
    return job;
}

std::string TSafeList::WaitPop(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(FLock);
    // The wait returns false on time-out when the list is still empty and not closed.
    if (!FChanged.wait_until(lock, deadline, [&] { return !FList.empty() || FClosed; }))
        return {};
    // The list is closed and empty, so there is nothing to return.
    if (FList.empty())
        return {};
    std::string line = std::move(FList.front());
    FList.erase(FList.begin());
    pruneIdsLocked();
    return line;
}

bool TSafeList::WaitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return FClosed; });
}

void TSafeList::Close()
{
    {
        std::lock_guard lock(FLock);
        // Only the flag is set here; lines are kept, and Push still accepts new ones afterwards.
        FClosed = true;
    }
    FChanged.notify_all();
}

bool TSafeList::Closed() const
{
    std::lock_guard lock(FLock);
    return FClosed;
}

} // namespace ktv
