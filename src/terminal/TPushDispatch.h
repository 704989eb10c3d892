#pragma once
// TPushDispatch: turns every push message the push service hands on into
// its action, by its topic (the topic fields of the push service, compared
// as exact texts; a field never prepared matches nothing):
//
//   print / summary / transfer  job "01" / "02" / "03" on the worker whose
//       printer ids hold the payload's "PFS_ID" (an empty one: the bound
//       worker); a print push is first receipt-confirmed to the cloud
//       ("/print/mqtt/confirm", the payload text) unless it is a reprint;
//       no worker: nothing, not even the receipt (the cloud then keeps the
//       order on its unprinted list for the poll);
//   settlement   by "Bill": "0"/"1" job "11" on the online-payment printer,
//       "2" job "12" on the bound worker, "3" job "13" on the ticket
//       printer, "4"/"5" job "19"/"21" on the song-order network printer;
//   login / room  the page callback "mqtt" {"topic", "msg"} on the cashier,
//       hall-ordering and production terminals while the browser exists;
//   song control  the song-order worker's queue;
//   message      by "Flag" (6 meal ticket, 7 makeup order, 13 subtitle,
//       14/22 bills of a group, 16 room screens, 19 liquor taken out; any
//       other flag goes to the page as for the room topic).
// Other topics are dropped, and so are payloads that are not JSON objects on
// the print, settlement and message topics.
//
// After a lost link comes back (linkRestored): the bearer token is renewed,
// the unprinted lists are polled at once (pushes published while the link
// was down never arrive), the LAN ping runs at once and the song-order
// worker reloads its room list.
//
// The small JSON texts it builds (job ids, page callback objects) are made
// with the JSON library, so a value holding quotes or backslashes still
// gives valid JSON; ordinary values give the same compact text as before.
//
// Threads: main thread only, like the push client that calls it. Jobs and
// requests are handed to the workers' own queues; the receipt confirmation
// is a blocking cloud call. Nothing throws out of dispatch or linkRestored.

#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "printing/PrintWorkers.h"
#include "shell/TMqttService.h"
#include "terminal/TTerminalWorkers.h"

#include <functional>
#include <memory>
#include <string>

namespace ktv {

// What the dispatcher works with; everything named must outlive it. Empty
// functions do nothing (browserExists: no browser; worker: no worker).
struct PushDispatchContext {
    TSysset &sysset;            // deviceType, deviceMac, sMasterDevice, URL, printer addresses
    HttpApi &api;               // the receipt confirmation
    PrintWorkers &printWorkers; // the finders and the workers' queues
    const TMqttService &topics; // the prepared topic fields
    // The page callback window.androidCallJs(name, payload): the payload as
    // a string (true) or as a JSON object (false).
    std::function<void(const std::string &name, const std::string &payload, bool payloadIsString)> callPage;
    // The browser and its main frame exist.
    std::function<bool()> browserExists;
    // A worker of a later part of the terminal; null when it does not exist.
    std::function<TerminalWorker *(WorkerKind)> worker;
    // Hand a text to the speech worker.
    std::function<void(const std::string &text)> speak;
    // A line for the on-screen log, and whether it is shown (Sysconf).
    std::function<void(const std::string &line)> monitorLine;
    bool showLog = false;
    // Renew the bearer token (the login posted again).
    std::function<void()> setWebToken;
    // The LAN ping, once, at once.
    std::function<void()> ping;
    // Poll the unprinted lists now (hands the poll over, returns at once).
    std::function<void()> pollUnprinted;
};

class TPushDispatch {
public:
    explicit TPushDispatch(PushDispatchContext context);

    // Build a dispatcher and make it the push service's message handler and
    // reconnect handler; the service's handlers keep it alive.
    static std::shared_ptr<TPushDispatch> install(TMqttService &service, PushDispatchContext context);

    // One message: topic and payload (UTF-8 text).
    void dispatch(const std::string &topic, const std::string &payload);
    // The link is back after an outage.
    void linkRestored();

private:
    void printTopicMessage(const std::string &payload, const char *billType, bool confirmReceipt);
    void settleMessage(const std::string &payload);
    void msgMessage(const std::string &topic, const std::string &payload);
    void pageMqtt(const std::string &topic, const std::string &payload);
    bool queueOn(int index, const std::string &billType, const std::string &id);
    bool browserExists() const;
    TerminalWorker *worker(WorkerKind kind) const;
    void speak(const std::string &text);

    PushDispatchContext m_context;
};

} // namespace ktv
