/*
 * Queues test commands for demo pages and hands them out by long polling. push checks the request
 * and builds the command outside the lock, then numbers it from m_nextId and appends it under
 * m_mutex. It drops the oldest commands past kMaxCommands and wakes waiting polls. poll answers at
 * once when some command above afterId is for its mac or for every page. Otherwise it waits on
 * m_cv until one arrives, the wait runs out or close is called.
 */
#include "PageChannel.h"

#include <algorithm>

namespace ktv::cloud {

namespace {

std::string textOf(const PageChannel::Json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

tl::expected<PageChannel::Json, std::string> PageChannel::push(const Json &request)
{
    if (!request.is_object())
        return tl::unexpected(std::string("the command must be an object"));
    // A request without an action means call; one whose action is present but not a string gets an
    // empty action and is refused as unknown.
    const std::string action = request.contains("action") ? textOf(request, "action") : std::string("call");
    Json command = Json::object();
    command["mac"] = textOf(request, "mac");
    command["action"] = action;
    if (action == "call") {
        const std::string fn = textOf(request, "fn");
        if (fn.empty())
            return tl::unexpected(std::string("\"fn\" names the window.android function to call"));
        command["fn"] = fn;
        // The arguments go to the page as they are, numbers and objects
        // included: what a page passes is what the tests are about.
        const auto args = request.find("args");
        if (args != request.end() && !args->is_array())
            return tl::unexpected(std::string("\"args\" must be an array"));
        command["args"] = args != request.end() ? *args : Json::array();
    } else if (action == "navigate") {
        const std::string url = textOf(request, "url");
        if (url.empty())
            return tl::unexpected(std::string("\"url\" is required"));
        command["url"] = url;
    } else if (action != "values" && action != "reload") {
        return tl::unexpected("unknown action \"" + action + "\"");
    }

    std::lock_guard lock(m_mutex);
    command["id"] = m_nextId++;
    m_commands.push_back(command);
    while (m_commands.size() > kMaxCommands)
        m_commands.pop_front();
    m_cv.notify_all();
    return command;
}

// The caller must hold m_mutex. A command with an empty mac matches every page.
PageChannel::Json PageChannel::matching(const std::string &mac, std::int64_t afterId) const
{
    Json out = Json::array();
    for (const auto &c : m_commands) {
        if (c["id"].get<std::int64_t>() <= afterId)
            continue;
        const std::string target = c["mac"].get<std::string>();
        if (target.empty() || target == mac)
            out.push_back(c);
    }
    return out;
}

PageChannel::Json PageChannel::poll(const std::string &mac, std::int64_t afterId, std::chrono::milliseconds wait)
{
    // A negative wait becomes zero, and anything above kMaxWait is cut to it.
    wait = std::clamp(wait, std::chrono::milliseconds(0), kMaxWait);
    std::unique_lock lock(m_mutex);
    Json out = matching(mac, afterId);
    if (out.empty() && !m_closed) {
        m_cv.wait_for(lock, wait, [&] {
            if (m_closed)
                return true;
            // Rechecked on each wakeup, so a command meant for another mac does not end this wait.
            out = matching(mac, afterId);
            return !out.empty();
        });
    }
    return out;
}

std::int64_t PageChannel::lastId()
{
    std::lock_guard lock(m_mutex);
    // Ids start at 1, so this is 0 before any command has been pushed.
    return m_nextId - 1;
}

void PageChannel::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

} // namespace ktv::cloud
