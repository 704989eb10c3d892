#include "bridge/PageScript.h"

#include <nlohmann/json.hpp>

namespace ktv {

std::string jsStringLiteral(const std::string &text)
{
    // A JSON string is a valid JavaScript string literal (JavaScript accepts
    // U+2028 and U+2029 inside literals), and the JSON writer escapes every
    // character that could end it.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pageCallbackScript(const std::string &name, const std::string &payload, bool payloadIsString)
{
    return "window.androidCallJs(" + jsStringLiteral(name) + ","
           + (payloadIsString ? jsStringLiteral(payload) : payload) + ")";
}

} // namespace ktv
