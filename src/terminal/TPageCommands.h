#pragma once
// TPageCommands: the terminal's side of the page's forwarded window.android
// calls ("print", "skinMqtt", "exitApp" ...). Each call is carried out at
// once: print jobs are queued on the print worker the command's rule
// chooses, requests are handed to the worker that serves them, settings and
// the cloud clients' headers are changed, and the window is asked to zoom,
// minimise, exit or power off. The spreadsheet commands (TXlsCommands.h)
// ask the user through the window's file dialogs and answer the page; the
// SQL Server commands (TMssqlCommands.h) answer the page through the window.
//
// A command with a missing argument, a JSON argument that does not parse,
// no worker to take it, or a name it does not know does nothing.
//
// Main thread only. The print and request hand-overs only queue, and the SQL
// Server commands hand their work to a thread of their own; only the
// spreadsheet commands' dialogs wait for the user. Nothing throws out of
// dispatch.

#include "foundation/DebugStore.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "shell/TMqttService.h"
#include "terminal/TTerminalWorkers.h"

#include <memory>
#include <string>
#include <vector>

namespace ktv {

// What the commands ask of the main window and its browser. Main thread.
class PageCommandWindow {
public:
    virtual ~PageCommandWindow() = default;
    // The page has reported its width (bGetScreenWidth).
    virtual void setScreenWidthReported() = 0;
    // The zoom level chosen at the last page load; 1.0 before one.
    virtual double zoomLevel() const = 0;
    // Set the browser's zoom level; nothing without a browser.
    virtual void applyZoomLevel(double level) = 0;
    // The orderly exit (doExitApp).
    virtual void exitApp() = 0;
    // Power the PC off (doShutDown).
    virtual void shutDown() = 0;
    virtual void minApp() = 0;
    // Switch between the whole screen and the work area.
    virtual void toolWindow() = 0;
    // Call the page's function `name` with the payload as a JSON object
    // (payloadIsString false) or as one string argument; nothing without a
    // page. The commands that answer the page (SQL Server, spreadsheets) use
    // it.
    virtual void callPage(const std::string &name, const std::string &payload, bool payloadIsString) = 0;
    // The file dialogs of the spreadsheet commands; each blocks until the
    // user answers and returns the chosen path (UTF-8), empty when the user
    // cancels. `filter` is in the file dialog's form ("name (*.a *.b)").
    virtual std::string chooseOpenFile(const std::string &filter) = 0;
    // Preset to the file name (no folder).
    virtual std::string chooseSaveFile(const std::string &presetFileName, const std::string &filter) = 0;
};

// The parts the commands act on; all must outlive the dispatcher.
struct PageCommandParts {
    TSysset &sysset;
    HttpApi &api;        // "login-user-id" of the cloud calls
    TDebugStore &debug;  // "login-user-id" of the record uploads
    TTerminalWorkers &workers;
    TMqttService &mqtt;  // loginTopic and its subscription
    PageCommandWindow &window;
    // The SQL Server connection's defaults and ODBC driver.
    SqlServerDefaults sqlServer;
};

class TMssqlCommands;

class TPageCommands {
public:
    explicit TPageCommands(PageCommandParts parts);
    ~TPageCommands();

    // Carry out one forwarded call: the function's name and its string
    // arguments (none, one or two; the first is the command's argument).
    void dispatch(const std::string &name, const std::vector<std::string> &args);

    // "connectMSSQL" and "queryMSSQL" (tests and benchmarks set its waits).
    TMssqlCommands &mssql() { return *m_mssql; }

private:
    void run(const std::string &name, const std::string *arg);
    void skinMqtt(const std::string *topic);
    void setLoginUserId(const std::string &id);
    void printById(const std::string &text, bool shuaKa);
    void print(const std::string &text);
    void printOnBound(const std::string &billType, const std::string &text);
    void printNeiJieDan(const std::string &text);
    void inRequire(WorkerKind kind, const std::string &text);
    void writeCard(const std::string &text);
    void zoomForCashier(double level);

    PageCommandParts m_parts;
    std::unique_ptr<TMssqlCommands> m_mssql;
};

} // namespace ktv
