#include "terminal/TPageCommands.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/JsonValue.h"
#include "terminal/data/TXlsCommands.h"
#include "terminal/data/TMssqlCommands.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <exception>
#include <string_view>
#include <unordered_map>

namespace ktv {

namespace {

using json = nlohmann::ordered_json;

// The cashier page's bills that print on the terminal's own printer, by
// command, with their bill types.
const std::unordered_map<std::string_view, std::string_view> kBoundBills{
    {"printSettle", "11"},
    {"printVipRecharge", "12"},
    {"printMakeup", "14"},
    {"printCredit", "15"},
    {"printShouYinTuiDan", "16"},
    {"printShouYinZhuanFangDan", "17"},
    {"printShouYinGaiJiShiDan", "20"},
    {"printShouYinZengSongDan", "23"},
};

bool contains(const std::string &text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TPageCommands::TPageCommands(PageCommandParts parts)
    : m_parts(parts), m_mssql(std::make_unique<TMssqlCommands>(parts.window, parts.sqlServer))
{
}

TPageCommands::~TPageCommands() = default;

void TPageCommands::dispatch(const std::string &name, const std::vector<std::string> &args)
{
    try {
        run(name, args.empty() ? nullptr : &args.front());
    } catch (const std::exception &e) {
        Log("page command " + name + ": " + e.what());
    } catch (...) {
        Log("page command " + name + ": unknown error");
    }
}

void TPageCommands::run(const std::string &name, const std::string *arg)
{
    TTerminalWorkers &workers = m_parts.workers;
    PageCommandWindow &window = m_parts.window;

    // Commands without an argument.
    if (name == "setScreenWidth") {
        window.setScreenWidthReported();
        zoomForCashier(window.zoomLevel());
    } else if (name == "skinMqtt") {
        skinMqtt(arg);
    } else if (name == "exitApp") {
        window.exitApp();
    } else if (name == "shutdown") {
        window.shutDown();
    } else if (name == "minApp") {
        window.minApp();
    } else if (name == "toolWindow") {
        window.toolWindow();
    } else if (name == "getNoPrintList") {
        // Starts the workers held back for card swipes, once per login.
        workers.getNoPrintList();
    } else if (name == "disableZoom") {
        zoomForCashier(1.0);
    } else if (name == "recoveryZoom") {
        zoomForCashier(window.zoomLevel());
    } else if (!arg) {
        // Every other command needs its argument.
        return;
    } else if (name == "setLoginUserName") {
        m_parts.sysset.loginUserName = *arg;
    } else if (name == "setLoginUserID") {
        setLoginUserId(*arg);
    } else if (name == "shuaKaPrint") {
        printById(*arg, true);
    } else if (name == "huaDanPrint") {
        printById(*arg, false);
    } else if (name == "print") {
        print(*arg);
    } else if (name == "printNeiJieDan") {
        printNeiJieDan(*arg);
    } else if (auto bill = kBoundBills.find(name); bill != kBoundBills.end()) {
        printOnBound(std::string(bill->second), *arg);
    } else if (name == "playSound") {
        workers.speak(*arg);
    } else if (name == "httpInRequire") {
        inRequire(WorkerKind::http, *arg);
    } else if (name == "roomCodeInRequire") {
        inRequire(WorkerKind::roomCode, *arg);
    } else if (name == "readXLS") {
        TXlsCommands(window).readXLS(*arg);
    } else if (name == "writeXLS") {
        TXlsCommands(window).writeXLS(*arg);
    } else if (name == "writeCard") {
        writeCard(*arg);
    } else if (name == "connectMSSQL") {
        m_mssql->connectMSSQL(*arg);
    } else if (name == "queryMSSQL") {
        m_mssql->queryMSSQL(*arg);
    }
    // "printChuPinDan" prints nothing: production tickets come from the
    // cloud's push, never from the page.
}

void TPageCommands::zoomForCashier(double level)
{
    // Only the cashier page is laid out for a zoomed browser; a terminal
    // whose computed level is 1.0 never zooms.
    if (m_parts.window.zoomLevel() != 1.0 && m_parts.sysset.deviceType == "1")
        m_parts.window.applyZoomLevel(level);
}

void TPageCommands::skinMqtt(const std::string *topic)
{
    TMqttService &mqtt = m_parts.mqtt;
    if (topic)
        mqtt.loginTopic = *topic;
    // Without a topic the page asks for the stored one again (the page was
    // reloaded, or the link lost it).
    if (!mqtt.loginTopic.empty())
        mqtt.subScript(QString::fromStdString(mqtt.loginTopic));
}

void TPageCommands::setLoginUserId(const std::string &id)
{
    // Both cloud paths name the user who works at the counter.
    m_parts.api.setLoginUserId(id);
    m_parts.debug.setLoginUserId(id);
}

void TPageCommands::printById(const std::string &text, bool shuaKa)
{
    const json doc = parseJson(text);
    if (doc.is_discarded())
        return;
    PrintWorkers &printers = m_parts.workers.printWorkers();
    const auto worker = printers.at(printers.findPrintThread(GetJsonValue(doc, "PFS_ID")));
    if (!worker)
        return;
    if (shuaKa)
        (void)worker->inShuaKaPrint("01", text, "0");
    else
        (void)worker->inPrint("01", text, "0");
}

void TPageCommands::print(const std::string &text)
{
    PrintWorkers &printers = m_parts.workers.printWorkers();
    int index = -1;
    if (contains(text, "printFlag_fixedChuPinID"))
        index = printers.findFixedChuPinPrintThread(text);
    else if (contains(text, "printFlag_cunJiu"))
        index = printers.findCunJiuPrintThread("0");
    else
        index = printers.findPrintThread();
    if (const auto worker = printers.at(index))
        (void)worker->inPrint("00", text, "0");
}

void TPageCommands::printOnBound(const std::string &billType, const std::string &text)
{
    PrintWorkers &printers = m_parts.workers.printWorkers();
    if (const auto worker = printers.at(printers.findPrintThread()))
        (void)worker->inPrint(billType, text, "0");
}

void TPageCommands::printNeiJieDan(const std::string &text)
{
    PrintWorkers &printers = m_parts.workers.printWorkers();
    // A venue with a separate internal-settlement printer prints there or
    // nowhere: the bill must not appear on the cashier's receipt printer.
    const std::string &ip = m_parts.sysset.sNeiJieDanDuLiDaYinIP;
    const int index = ip.empty() ? printers.findPrintThread() : printers.findPrintThread({}, {}, ip);
    if (const auto worker = printers.at(index))
        (void)worker->inPrint("22", text, "0");
}

void TPageCommands::inRequire(WorkerKind kind, const std::string &text)
{
    const json doc = parseJson(text);
    if (doc.is_discarded())
        return;
    const json *id = findJsonMember(doc, "id");
    TerminalWorker *worker = m_parts.workers.worker(kind);
    if (!id || !worker)
        return;
    // The id goes on as JSON: a string keeps its quotes, an object its
    // members.
    worker->inRequire(GetJsonValue(doc, "apiType"),
                      id->dump(-1, ' ', false, json::error_handler_t::replace));
}

void TPageCommands::writeCard(const std::string &text)
{
    // The card reader's library takes texts in the PC's code page.
    if (TerminalWorker *worker = m_parts.workers.worker(WorkerKind::huiJinCard))
        worker->inWriteCard(toAnsi(text));
}

} // namespace ktv
