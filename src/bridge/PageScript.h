#pragma once
// Scripts the terminal runs in the web application's page. Pure functions.

#include <string>

namespace ktv {

// A JavaScript string literal whose value is exactly `text` (UTF-8; invalid
// sequences become U+FFFD). Quotes, backslashes and line breaks in the text
// can neither end the literal nor change the script around it.
std::string jsStringLiteral(const std::string &text);

// "window.androidCallJs(<name>,<payload>)": the name always as a string
// literal; the payload as a string literal when payloadIsString, else
// inserted unchanged (a JSON object text the page receives as an object).
std::string pageCallbackScript(const std::string &name, const std::string &payload, bool payloadIsString);

} // namespace ktv
