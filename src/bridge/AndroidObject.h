#pragma once
// The page's native object window.android, as the script injected into
// every document of an allowed origin. Pure functions; no Qt.
//
// The object has one function per entry of androidFunctions(), in that
// order, each declared with its parameter names. Only string arguments are
// read, and only the first two: argument 0 when at least one argument is
// given and it is a string, argument 1 likewise when at least two are.
//
// - Inert (windowSkin): does nothing, returns undefined.
// - Value: answers the value baked into the script (AndroidValues), updated
//   in place when the host's state changes.
// - Get: answers its field, "" until something was stored.
// - Set: stores a string argument 0 in its field (anything else stores
//   nothing) and tells the host, which keeps the field for later documents;
//   returns undefined.
// - SetAndForward (setScreenWidth): stores like Set, then forwards its own
//   name with no arguments.
// - Forward: hands the host the name and the arguments read (none, one or
//   two; when only argument 1 was read, argument 0 is sent as ""); returns
//   undefined, except skinMqtt, which answers "1" at once.
//
// Host messages (forwarded calls and stored fields) go through the page's
// web channel to the object named kAndroidChannelObject: forward(token,
// name, args), keep(token, setter, value) and state(token) (the host's
// values and fields as JSON text {"values":{function: text},
// "fields":{setter: text}}, "" when refused). The token is baked into the
// script and kept in its closure, so only documents that ran the script
// (those of an allowed origin) know it. Messages made before the channel is ready are queued in the
// page and sent in order once it is. When the host signals stateChanged the
// page asks for the state again and takes the values, and every field whose
// last local store the host has already acknowledged.

#include "bridge/AndroidValues.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ktv {

inline constexpr const char *kAndroidChannelObject = "ktvAndroid";

enum class AndroidKind { Inert, Value, Get, Set, SetAndForward, Forward };

// Which program's object: the terminal's or the sequencer agent's (fewer
// functions, its own fields Logo, AppLogoUrl and SXQType, and the
// sequencer commands).
enum class AndroidTable { Terminal, Agent };

struct AndroidFunction {
    std::string_view name;
    std::string_view params; // the parameter list, "" for none
    AndroidKind kind;
    std::string_view field;  // Get, Set, SetAndForward: the field's name
};

// Every function of window.android, in registration order.
const std::vector<AndroidFunction> &androidFunctions(AndroidTable table = AndroidTable::Terminal);
// The entry of that name (exact, case-sensitive), or null.
const AndroidFunction *findAndroidFunction(std::string_view name, AndroidTable table = AndroidTable::Terminal);
// A function that stores a field (Set or SetAndForward).
bool isAndroidSetter(std::string_view name, AndroidTable table = AndroidTable::Terminal);
// A function whose calls reach the host as page commands (Forward or
// SetAndForward).
bool isAndroidForwarded(std::string_view name, AndroidTable table = AndroidTable::Terminal);

// What the script bakes in.
struct AndroidObjectConfig {
    AndroidValues values;
    // Fields kept by the host, by setter name (setCSID, ...); names that are
    // not setters are ignored.
    std::vector<std::pair<std::string, std::string>> fields;
    // The origins that get the object, as a document reports them
    // (location.origin: "http://host:port", no default port); a document of
    // any other origin is left without it.
    std::vector<std::string> origins;
    // The host's secret that every message carries.
    std::string token;
    // The source of qwebchannel.js; it runs inside the script's own scope,
    // so the page gets no globals from it.
    std::string channelLibrary;
    AndroidTable table = AndroidTable::Terminal;
};

// The value functions' answers as a JSON object text: {"getMac": ...,
// "getVer": ..., "getPrinters": "<JSON array of the names>",
// "getNetWorkState": ..., "getIsMaster": ...}.
std::string androidValuesJson(const AndroidValues &values);
// The kept fields as a JSON object text {setter: value}, setters only,
// the last value of a setter given twice.
std::string androidFieldsJson(const std::vector<std::pair<std::string, std::string>> &fields,
                              AndroidTable table = AndroidTable::Terminal);

// The script for the document-creation injection point. Every text from
// the configuration is embedded as a JavaScript literal.
std::string androidObjectScript(const AndroidObjectConfig &config);

} // namespace ktv
