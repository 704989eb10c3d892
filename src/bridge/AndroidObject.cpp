/*
 * Describes window.android as two function tables, the terminal's and the sequencer agent's,
 * answers name lookups against them, and builds the JavaScript that defines the object in the
 * page. androidObjectScript fills the runtime's placeholders with JSON literals (token, host
 * values, setter-to-field map, kept fields, channel object name). It puts the runtime behind an
 * origin check and a private copy of the channel library, then adds one function per table entry
 * whose body depends on its kind. In the page, a setter updates its local field at once and queues
 * a keep, a forwarded function queues a forward, and the queue drains once the channel connects. A
 * state refresh replaces the values and every field that has no unanswered store.
 */
#include "bridge/AndroidObject.h"

#include "bridge/PageScript.h"

#include <nlohmann/json.hpp>

namespace ktv {

namespace {

using K = AndroidKind;

// The order is the page's: it enumerates the object (Object.keys), and the
// web application was written against this order.
const std::vector<AndroidFunction> kFunctions = {
    {"windowSkin", "", K::Inert, ""},
    {"getMac", "", K::Value, ""},
    {"getVer", "", K::Value, ""},
    {"skinMqtt", "topic", K::Forward, ""},
    {"setBillSize", "size", K::Set, "BillSize"},
    {"getBillSize", "", K::Get, "BillSize"},
    {"setDianGeFuWuQiIP", "ip", K::Set, "DianGeFuWuQiIP"},
    {"getDianGeFuWuQiIP", "", K::Get, "DianGeFuWuQiIP"},
    {"setLoginUserName", "loginUserName", K::Forward, ""},
    {"setLoginUserID", "loginUserID", K::Forward, ""},
    {"setCSID", "id", K::Set, "CSID"},
    {"getCSID", "", K::Get, "CSID"},
    {"setScreenWidth", "id", K::SetAndForward, "screenWidth"},
    {"getScreenWidth", "", K::Get, "screenWidth"},
    {"setScreenHeight", "id", K::Set, "screenHeight"},
    {"getScreenHeight", "", K::Get, "screenHeight"},
    {"shuaKaPrint", "id,detail", K::Forward, ""},
    {"huaDanPrint", "id,detail", K::Forward, ""},
    {"getNoPrintList", "diff", K::Forward, ""},
    {"setCSName", "name", K::Set, "CSName"},
    {"getCSName", "", K::Get, "CSName"},
    {"setCardDevice", "name", K::Set, "cardDevice"},
    {"getCardDevice", "", K::Get, "cardDevice"},
    {"getPrinters", "", K::Value, ""},
    {"setPrintSet", "name", K::Set, "PrintSetStr"},
    {"getPrintSet", "", K::Get, "PrintSetStr"},
    {"setPosJiTuiChuMiMa", "name", K::Set, "PosJiTuiChuMiMa"},
    {"getPosJiTuiChuMiMa", "", K::Get, "PosJiTuiChuMiMa"},
    {"setDaTingDianDanGuanJiMiMa", "name", K::Set, "DaTingDianDanGuanJiMiMa"},
    {"getDaTingDianDanGuanJiMiMa", "", K::Get, "DaTingDianDanGuanJiMiMa"},
    {"setRootColor", "name", K::Set, "RootColor"},
    {"getRootColor", "", K::Get, "RootColor"},
    {"setUIS_LogoURL", "name", K::Set, "UIS_LogoURL"},
    {"getUIS_LogoURL", "", K::Get, "UIS_LogoURL"},
    {"setShuaKaPrint", "mode", K::Set, "shuaKaPrint"},
    {"getShuaKaPrint", "", K::Get, "shuaKaPrint"},
    {"getNetWorkState", "", K::Value, ""},
    {"exitApp", "", K::Forward, ""},
    {"shutdown", "", K::Forward, ""},
    {"minApp", "", K::Forward, ""},
    {"toolWindow", "", K::Forward, ""},
    {"getIsMaster", "", K::Value, ""},
    {"print", "sJsonArray", K::Forward, ""},
    {"printChuPinDan", "sPrintGroup", K::Forward, ""},
    {"printSettle", "sSettleGroup", K::Forward, ""},
    {"printNeiJieDan", "sSettleGroup", K::Forward, ""},
    {"printVipRecharge", "sRechargeGroup", K::Forward, ""},
    {"printMakeup", "sMakeupGroup", K::Forward, ""},
    {"printCredit", "sCreditGroup", K::Forward, ""},
    {"printShouYinTuiDan", "sShouYinTuiDanGroup", K::Forward, ""},
    {"printShouYinZengSongDan", "sShouYinZengSongDanGroup", K::Forward, ""},
    {"printShouYinZhuanFangDan", "sShouYinZhuanFangDanGroup", K::Forward, ""},
    {"printShouYinGaiJiShiDan", "sShouYinGaiJiShiDanGroup", K::Forward, ""},
    {"playSound", "sSound", K::Forward, ""},
    {"httpInRequire", "sHttpGroup", K::Forward, ""},
    {"roomCodeInRequire", "sHttpGroup", K::Forward, ""},
    {"disableZoom", "sDisableZoom", K::Forward, ""},
    {"recoveryZoom", "sRecoveryZoom", K::Forward, ""},
    {"connectMSSQL", "sConnectMSSQL", K::Forward, ""},
    {"queryMSSQL", "sQueryMSSQL", K::Forward, ""},
    {"readXLS", "sReadXLS", K::Forward, ""},
    {"writeXLS", "sWriteXLS", K::Forward, ""},
    {"writeCard", "sWriteCard", K::Forward, ""},
};

// The sequencer agent's object, in the order its page was written against.
// Its setScreenWidth only stores: the agent's zoom does not wait for it.
const std::vector<AndroidFunction> kAgentFunctions = {
    {"windowSkin", "", K::Inert, ""},
    {"getMac", "", K::Value, ""},
    {"setBillSize", "size", K::Set, "BillSize"},
    {"getBillSize", "", K::Get, "BillSize"},
    {"setSXQType", "ip", K::Set, "SXQType"},
    {"getSXQType", "", K::Get, "SXQType"},
    {"setLoginUserName", "loginUserName", K::Forward, ""},
    {"setCSID", "id", K::Set, "CSID"},
    {"getCSID", "", K::Get, "CSID"},
    {"setScreenWidth", "id", K::Set, "screenWidth"},
    {"getScreenWidth", "", K::Get, "screenWidth"},
    {"setScreenHeight", "id", K::Set, "screenHeight"},
    {"getScreenHeight", "", K::Get, "screenHeight"},
    {"shuaKaPrint", "id,detail", K::Forward, ""},
    {"getNoPrintList", "diff", K::Forward, ""},
    {"setCSName", "name", K::Set, "CSName"},
    {"getCSName", "", K::Get, "CSName"},
    {"setLogo", "logo", K::Set, "Logo"},
    {"getLogo", "", K::Get, "Logo"},
    {"setAppLogoUrl", "url", K::Set, "AppLogoUrl"},
    {"getAppLogoUrl", "", K::Get, "AppLogoUrl"},
    {"setShuaKaPrint", "mode", K::Set, "shuaKaPrint"},
    {"getShuaKaPrint", "", K::Get, "shuaKaPrint"},
    {"getNetWorkState", "", K::Value, ""},
    {"exitApp", "", K::Forward, ""},
    {"minApp", "", K::Forward, ""},
    {"getIsMaster", "", K::Value, ""},
    {"print", "sJsonArray", K::Forward, ""},
    {"printChuPinDan", "sPrintGroup", K::Forward, ""},
    {"printSettle", "sSettleGroup", K::Forward, ""},
    {"printVipRecharge", "sRechargeGroup", K::Forward, ""},
    {"printTaiPiao", "sTaiPiaoGroup", K::Forward, ""},
    {"printMakeup", "sMakeupGroup", K::Forward, ""},
    {"printCredit", "sCreditGroup", K::Forward, ""},
    {"sendRoomCaption", "sRoomCaptionGroup", K::Forward, ""},
    {"controlShiXuQi", "sControlCmd", K::Forward, ""},
    {"setShiXuQiList", "sList", K::Forward, ""},
};

// Compact output that writes non-ASCII text as UTF-8 instead of escaping it; the script embeds
// these texts directly as literals.
std::string dump(const nlohmann::ordered_json &value)
{
    // Invalid UTF-8 from outside becomes U+FFFD instead of an exception.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The tables hold string_views; this makes the std::string needed for JSON keys and concatenation.
std::string str(std::string_view text)
{
    return std::string(text);
}

// The runtime part of the object: queue, channel, argument rules. The
// placeholders @...@ are replaced by literals built with the JSON writer.
constexpr const char *kRuntime = R"js(
  var token = @TOKEN@;
  var values = @VALUES@;
  var fieldOf = @FIELDOF@;
  var kept = @FIELDS@;
  var fields = {};
  Object.keys(kept).forEach(function (setter) {
    if (Object.prototype.hasOwnProperty.call(fieldOf, setter))
      fields[fieldOf[setter]] = kept[setter];
  });
  // Stores sent to the host and not yet answered, by setter: the host's
  // state is older than these, so a refresh must not undo them.
  var unacked = {};
  var queue = [];
  var host = null;

  function isString(a, i) { return a.length > i && typeof a[i] === "string"; }
  function readArgs(a) {
    var out = [];
    if (isString(a, 0))
      out.push(a[0]);
    if (isString(a, 1)) {
      if (!isString(a, 0))
        out.push("");
      out.push(a[1]);
    }
    return out;
  }
  function flush() {
    while (host !== null && queue.length > 0) {
      var m = queue.shift();
      if (m.setter !== undefined)
        host.keep(token, m.setter, m.value, acknowledged(m.setter));
      else
        host.forward(token, m.name, m.args);
    }
  }
  function acknowledged(setter) { return function () { unacked[setter] -= 1; }; }
  function forward(name, args) { queue.push({ name: name, args: args }); flush(); }
  function store(setter, field, a) {
    if (!isString(a, 0))
      return;
    fields[field] = a[0];
    unacked[setter] = (unacked[setter] || 0) + 1;
    queue.push({ setter: setter, value: a[0] });
    flush();
  }
  function value(name) { var v = values[name]; return typeof v === "string" ? v : ""; }
  function field(name) { var v = fields[name]; return typeof v === "string" ? v : ""; }
  function adopt(text) {
    var state;
    try { state = JSON.parse(text); } catch (e) { return; }
    if (state === null || typeof state !== "object")
      return;
    if (state.values !== null && typeof state.values === "object")
      values = state.values;
    var hostFields = state.fields !== null && typeof state.fields === "object" ? state.fields : {};
    Object.keys(hostFields).forEach(function (setter) {
      if (Object.prototype.hasOwnProperty.call(fieldOf, setter) && !unacked[setter]
          && typeof hostFields[setter] === "string")
        fields[fieldOf[setter]] = hostFields[setter];
    });
  }
  function refresh() { host.state(token, adopt); }
  function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      // Qt installs the transport when the frame's renderer hears of the
      // channel; normally before the document, but a new renderer may
      // hear of it later.
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(transport, function (channel) {
      var h = channel.objects[@HOST@];
      if (!h)
        return;
      host = h;
      host.stateChanged.connect(refresh);
      flush();
      refresh();
    });
  }

  var android = {};
)js";

} // namespace

const std::vector<AndroidFunction> &androidFunctions(AndroidTable table)
{
    // Any table value other than Agent selects the terminal's table.
    return table == AndroidTable::Agent ? kAgentFunctions : kFunctions;
}

// A linear search by exact name in table order. A name absent from the table gives nullptr, which
// both predicates below treat as false.
const AndroidFunction *findAndroidFunction(std::string_view name, AndroidTable table)
{
    for (const auto &f : androidFunctions(table)) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

bool isAndroidSetter(std::string_view name, AndroidTable table)
{
    const AndroidFunction *f = findAndroidFunction(name, table);
    // SetAndForward counts as both a setter and a forwarded call, so the terminal's setScreenWidth
    // is kept and forwarded, while the agent's plain Set entry is only kept.
    return f && (f->kind == K::Set || f->kind == K::SetAndForward);
}

bool isAndroidForwarded(std::string_view name, AndroidTable table)
{
    const AndroidFunction *f = findAndroidFunction(name, table);
    return f && (f->kind == K::Forward || f->kind == K::SetAndForward);
}

std::string androidValuesJson(const AndroidValues &values)
{
    // getPrinters is itself JSON text, so the page receives a string: printers "A" and "B" give
    // the value "[\"A\",\"B\"]", which the page's value() passes through because it returns only
    // strings.
    nlohmann::ordered_json printers = nlohmann::ordered_json::array();
    for (const auto &name : values.printers)
        printers.push_back(name);
    // The keys are the names of the Value functions, which the page's value(name) looks up
    // directly.
    return dump(nlohmann::ordered_json{
        {"getMac", values.mac},
        {"getVer", values.ver},
        {"getPrinters", dump(printers)},
        {"getNetWorkState", values.netWorkState},
        {"getIsMaster", values.isMaster},
    });
}

// Pairs whose setter is not a setter of this table are dropped, and a repeated setter keeps its
// last value because the assignment overwrites. The keys stay setter names, which the page turns
// into field names through fieldOf.
std::string androidFieldsJson(const std::vector<std::pair<std::string, std::string>> &fields, AndroidTable table)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto &[setter, value] : fields) {
        if (isAndroidSetter(setter, table))
            object[setter] = value;
    }
    return dump(object);
}

std::string androidObjectScript(const AndroidObjectConfig &config)
{
    nlohmann::ordered_json origins = nlohmann::ordered_json::array();
    for (const auto &origin : config.origins)
        origins.push_back(origin);
    // Maps each setter to its field, for example "setCSID" to "CSID". The page uses it to place
    // kept and host fields and to ignore setters it does not know.
    nlohmann::ordered_json fieldOf = nlohmann::ordered_json::object();
    const std::vector<AndroidFunction> &functions = androidFunctions(config.table);
    for (const auto &f : functions) {
        // Get entries share these field names but need no entry of their own.
        if (f.kind == K::Set || f.kind == K::SetAndForward)
            fieldOf[str(f.name)] = str(f.field);
    }

    std::string runtime = kRuntime;
    // These must stay in the order they appear in the runtime (TOKEN, VALUES, FIELDOF, FIELDS,
    // HOST), because each search starts after the previous replacement. One listed out of order
    // would not be found and would be skipped, leaving its placeholder in the script.
    const std::pair<std::string, std::string> placeholders[] = {
        {"@TOKEN@", jsStringLiteral(config.token)},
        {"@VALUES@", androidValuesJson(config.values)},
        {"@FIELDOF@", dump(fieldOf)},
        {"@FIELDS@", androidFieldsJson(config.fields, config.table)},
        {"@HOST@", jsStringLiteral(kAndroidChannelObject)},
    };
    std::size_t from = 0;
    for (const auto &[placeholder, literal] : placeholders) {
        // Each once, in the order they appear, searched after the last
        // replacement: a literal holding text that looks like a placeholder
        // stays as it is.
        const auto at = runtime.find(placeholder, from);
        // A missing placeholder leaves `from` unchanged, so the ones after it are still found.
        if (at == std::string::npos)
            continue;
        runtime.replace(at, placeholder.size(), literal);
        // If @TOKEN@ sits at 10 and its literal is 6 characters long, the next search starts at
        // 16, just past the inserted text.
        from = at + literal.size();
    }

    // The strict-mode function scope keeps token, queue and fields private, so page scripts reach
    // them only through window.android.
    std::string script = "(function () {\n\"use strict\";\n";
    // Decided before anything else runs: a document of another origin is
    // left exactly as it was.
    script += "if (" + dump(origins) + ".indexOf(window.location.origin) < 0)\n  return;\n";
    // The channel library inside a scope of its own: its declarations stay
    // out of the page's globals.
    script += "var QWebChannel = (function () {\n" + config.channelLibrary + "\n;return QWebChannel;\n})();\n";
    // The runtime declares the value, field, store, forward and connect helpers that the function
    // bodies below call.
    script += runtime;
    // One property per table entry, added in table order, so Object.keys(window.android) follows
    // the table.
    for (const auto &f : functions) {
        const std::string name = str(f.name);
        const std::string literal = jsStringLiteral(name);
        std::string body;
        switch (f.kind) {
        // An empty body: the function returns undefined and nothing reaches the host.
        case K::Inert:
            break;
        // The host-supplied value under the function's own name, or "" when it is missing or not a
        // string.
        case K::Value:
            body = "return value(" + literal + ");";
            break;
        // Reads the page's local copy, so getCSID returns what setCSID stored even before the host
        // has answered.
        case K::Get:
            body = "return field(" + jsStringLiteral(str(f.field)) + ");";
            break;
        // store ignores a call whose first argument is not a string. Otherwise it updates the
        // field at once, counts one more unanswered store and queues a keep for the host.
        case K::Set:
            body = "store(" + literal + ", " + jsStringLiteral(str(f.field)) + ", arguments);";
            break;
        // The keep is queued before the forward, and the queue drains in order, so the host holds
        // the new value when it hears the setter name with an empty argument list.
        case K::SetAndForward:
            body = "store(" + literal + ", " + jsStringLiteral(str(f.field)) + ", arguments); forward(" + literal
                   + ", []);";
            break;
        // readArgs keeps at most two strings and pads a missing first one: f(5, "x") sends ["",
        // "x"], and f(5) sends [].
        case K::Forward:
            body = "forward(" + literal + ", readArgs(arguments));";
            // The page uses the answer as "subscribed" before the host has
            // even seen the topic.
            if (f.name == "skinMqtt")
                body += " return \"1\";";
            break;
        }
        // The parameter list only shapes the declared signature; the bodies read `arguments`, so
        // extra or missing arguments change nothing, e.g. shuaKaPrint becomes function
        // (id,detail).
        script += "  android." + name + " = function (" + str(f.params) + ") { " + body + " };\n";
    }
    // The object is published before connect(), so the page can call it at once. Calls made before
    // the channel is ready wait in the queue while connect retries every 5 ms for the transport,
    // and they are sent in order once the host object arrives.
    script += "  window.android = android;\n  connect();\n})();\n";
    return script;
}

} // namespace ktv
