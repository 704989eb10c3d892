#include "foundation/ReplyEnvelope.h"

#include "foundation/JsonValue.h"

namespace ktv {

ReplyEnvelope::ReplyEnvelope(std::string_view replyText) : m_raw(replyText)
{
    nlohmann::ordered_json doc = parseJson(replyText);
    // A bare number or string parses as JSON but carries no "err"; the callers
    // could not tell it from success, so it is not an envelope.
    if (doc.is_discarded() || !doc.is_object())
        return;
    m_doc = std::move(doc);
    m_isJson = true;
    m_err = GetJsonValue(m_doc, "err");
    m_msg = GetJsonValue(m_doc, "msg");
    m_data = GetJsonObject(m_doc, "data");
}

std::string ReplyEnvelope::message() const
{
    if (!m_isJson)
        return m_raw;
    if (!m_msg.empty())
        return m_msg;
    return GetJsonValue(m_doc, "Exception");
}

std::string ReplyEnvelope::value(std::string_view name) const
{
    return GetJsonValue(m_doc, name);
}

nlohmann::ordered_json ReplyEnvelope::object(std::string_view name) const
{
    return GetJsonObject(m_doc, name);
}

} // namespace ktv
