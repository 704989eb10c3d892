/*
 * Turns admin JSON entries into ScriptedReply values and keeps them in one first-in, first-out
 * queue per request path, all guarded by one mutex. parse checks an entry, push appends it to its
 * path's queue, and take hands out and removes the oldest reply, so each reply serves a single
 * request. pending reports what is still queued.
 */
#include "ReplyScript.h"

namespace ktv::cloud {

namespace {

// Gives the text that pending shows for a kind; a value outside the enum comes out as "?".
const char *kindName(ScriptedReply::Kind k)
{
    switch (k) {
    case ScriptedReply::Kind::Pass: return "pass";
    case ScriptedReply::Kind::Error: return "error";
    case ScriptedReply::Kind::Msg: return "msg";
    case ScriptedReply::Kind::Raw: return "raw";
    case ScriptedReply::Kind::Drop: return "drop";
    case ScriptedReply::Kind::Http401: return "http401";
    }
    return "?";
}

// Reads a member as text. A string comes back as is, any other JSON value as its dumped form (a
// number 5 gives "5"), and a missing member as an empty string.
std::string textOf(const nlohmann::ordered_json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

tl::expected<ScriptedReply, std::string> ReplyScript::parse(const nlohmann::ordered_json &entry)
{
    if (!entry.is_object())
        return tl::unexpected(std::string("a scripted reply is an object"));
    ScriptedReply r;
    std::string kind = textOf(entry, "kind");
    // A missing or empty kind and "delay" both mean the normal answer. A non-string kind is dumped
    // first, so {"kind": 3} fails as unknown kind "3".
    if (kind.empty() || kind == "pass" || kind == "delay")
        r.kind = ScriptedReply::Kind::Pass;
    else if (kind == "error")
        r.kind = ScriptedReply::Kind::Error;
    else if (kind == "msg")
        r.kind = ScriptedReply::Kind::Msg;
    else if (kind == "raw")
        r.kind = ScriptedReply::Kind::Raw;
    else if (kind == "drop")
        r.kind = ScriptedReply::Kind::Drop;
    else if (kind == "http401")
        r.kind = ScriptedReply::Kind::Http401;
    else
        return tl::unexpected("unknown kind \"" + kind + "\"");
    r.msg = textOf(entry, "msg");
    r.body = textOf(entry, "body");
    // A status that is missing or not an integer keeps the default of 200.
    if (auto it = entry.find("status"); it != entry.end() && it->is_number_integer())
        r.status = it->get<int>();
    if (auto it = entry.find("delayMs"); it != entry.end()) {
        // The delay holds one of the server's few threads: long enough to
        // outwait any client's timeout, never long enough to take it away.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > kMaxDelayMs)
            return tl::unexpected("delayMs must be a whole number from 0 to " + std::to_string(kMaxDelayMs));
        r.delayMs = it->get<int>();
    }
    // An error reply without a msg of its own, or with an empty one, gets a fixed default text. A
    // msg reply has no such default and is rejected instead.
    if (r.kind == ScriptedReply::Kind::Error && r.msg.empty())
        r.msg = "服务器繁忙，请稍后再试";
    if (r.kind == ScriptedReply::Kind::Msg && r.msg.empty())
        return tl::unexpected(std::string("kind \"msg\" needs a msg"));
    return r;
}

void ReplyScript::push(const std::string &path, ScriptedReply reply)
{
    std::lock_guard lock(m_mutex);
    m_queues[path].push_back(std::move(reply));
}

std::optional<ScriptedReply> ReplyScript::take(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(path);
    if (it == m_queues.end() || it->second.empty())
        return std::nullopt;
    ScriptedReply r = std::move(it->second.front());
    it->second.pop_front();
    // Dropping an emptied queue keeps pending from listing paths that have nothing left.
    if (it->second.empty())
        m_queues.erase(it);
    return r;
}

void ReplyScript::clear()
{
    std::lock_guard lock(m_mutex);
    m_queues.clear();
}

nlohmann::ordered_json ReplyScript::pending()
{
    std::lock_guard lock(m_mutex);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto &[path, q] : m_queues) {
        auto &arr = out[path] = nlohmann::ordered_json::array();
        for (const auto &r : q)
            arr.push_back({{"kind", kindName(r.kind)}, {"delayMs", r.delayMs}});
    }
    return out;
}

} // namespace ktv::cloud
