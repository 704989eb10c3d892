#pragma once
// The cloud's reply envelope, read one way everywhere: a JSON object with
// "err" ("1" failure, "0" success, "2" device not registered at login), "msg"
// (text for the user) and "data" (the payload). The client's own transport
// error reply {"Exception": ..., "err": 1} reads as a failure like any other.
//
// A reply that is not a JSON object (an HTML error page, an empty body) is
// not an envelope: it counts as failed and its raw text is the message.
// A value type; safe to use on any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ktv {

class ReplyEnvelope {
public:
    explicit ReplyEnvelope(std::string_view replyText);

    // The reply parsed as a JSON object.
    bool isJson() const { return m_isJson; }
    // "err", "msg" as GetJsonValue reads them (empty when missing).
    const std::string &err() const { return m_err; }
    const std::string &msg() const { return m_msg; }
    // "data" (null when missing or not JSON).
    const nlohmann::ordered_json &data() const { return m_data; }
    // The whole parsed reply (null when not JSON).
    const nlohmann::ordered_json &document() const { return m_doc; }
    const std::string &raw() const { return m_raw; }

    // The call failed: not JSON, or "err" is "1". Most callers treat every
    // other "err" as success.
    bool failed() const { return !m_isJson || m_err == "1"; }
    // "err" is exactly "0", for the calls that insist on it.
    bool ok0() const { return m_isJson && m_err == "0"; }
    // "err" "2": the device is not registered (device login).
    bool notRegistered() const { return m_isJson && m_err == "2"; }
    // What to show the user: "msg", else "Exception" (transport failures),
    // else empty; the raw text when the reply is not JSON.
    std::string message() const;

    // Text and JSON lookups in the whole reply, by GetJsonValue's rules.
    std::string value(std::string_view name) const;
    nlohmann::ordered_json object(std::string_view name) const;

private:
    std::string m_raw;
    nlohmann::ordered_json m_doc;
    nlohmann::ordered_json m_data;
    std::string m_err;
    std::string m_msg;
    bool m_isJson = false;
};

} // namespace ktv
