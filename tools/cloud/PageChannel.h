#pragma once
// The demo pages' line to the tests: what a page saw (its log, posted line by
// line) is kept by the store; what a test wants the page to do waits here as
// a queue of commands that the page collects by long polling. A command names
// the terminal it is for by MAC (empty: every page) and carries an action the
// page knows ("call" a window.android function with given arguments, "values"
// to report its getters again, "reload", "navigate").
// Safe to use from any server thread; close() wakes every waiting poll.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace ktv::cloud {

class PageChannel {
public:
    using Json = nlohmann::ordered_json;

    // Commands kept for late pages; older ones are dropped first.
    static constexpr std::size_t kMaxCommands = 1000;
    // The longest a poll may wait, well inside the browser's own limits.
    static constexpr std::chrono::milliseconds kMaxWait{25000};

    // Checks and queues {"mac", "action", "fn", "args", "url"}; answers the
    // command with its id.
    [[nodiscard]] tl::expected<Json, std::string> push(const Json &request);

    // Commands for `mac` (and for every page) with an id above `afterId`,
    // waiting up to `wait` for the first. An empty array when none came or
    // the channel closed.
    Json poll(const std::string &mac, std::int64_t afterId, std::chrono::milliseconds wait);

    // The id of the newest command: a page that starts takes it as its
    // starting point, so it never replays what was meant for an earlier load.
    std::int64_t lastId();

    void close();

private:
    Json matching(const std::string &mac, std::int64_t afterId) const;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Json> m_commands;
    std::int64_t m_nextId = 1;
    bool m_closed = false;
};

} // namespace ktv::cloud
