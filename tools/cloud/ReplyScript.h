#pragma once
// Scripted misbehaviour: for a path, a queue of replies that replace the
// cloud's normal answer, each used for exactly one request. This is how tests
// prove that nothing is lost when the cloud errs, stalls or hangs up.
// Safe to use from any server thread.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ktv::cloud {

struct ScriptedReply {
    enum class Kind {
        Pass,    // the normal answer (after the delay)
        Error,   // {"err":"1","msg":msg}
        Msg,     // the normal answer with "msg" replaced
        Raw,     // body as given, not JSON, with the given status
        Drop,    // the connection closes before a complete reply
        Http401, // status 401 with the text "401 Unauthorized"
    };
    Kind kind = Kind::Pass;
    std::string msg;
    std::string body;
    int status = 200;
    int delayMs = 0;
};

class ReplyScript {
public:
    // The longest scripted delay: two minutes outlast the terminal's 30 s
    // response timeout.
    static constexpr int kMaxDelayMs = 120000;

    // Parses one entry of the admin request: {"kind": "error"|"msg"|"raw"|
    // "drop"|"http401"|"pass", "msg", "body", "status", "delayMs"}.
    [[nodiscard]] static tl::expected<ScriptedReply, std::string> parse(const nlohmann::ordered_json &entry);

    void push(const std::string &path, ScriptedReply reply);
    // Takes the next scripted reply of the path, if any.
    std::optional<ScriptedReply> take(const std::string &path);
    void clear();
    nlohmann::ordered_json pending();

private:
    std::mutex m_mutex;
    std::map<std::string, std::deque<ScriptedReply>> m_queues;
};

} // namespace ktv::cloud
