#pragma once
// The fetch step of a print job: which path to ask, and what the cloud's
// answer means for the job. The decision is kept apart from the request so
// the worker can make the HTTP call its own way; getItemPrintMsg does both
// with the cloud client.
//
// Pure functions except getItemPrintMsg, which blocks for the request (up to
// the client's time-outs). Any thread. Nothing here touches the queue: the
// worker carries the decision out (PrintJobFinisher) and sends the card-swipe
// notice to the main window.

#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "printing/LayoutPrinter.h"
#include "printing/PrintJobId.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace ktv {

enum class ItemPrintAction {
    Print,        // hand `detail` to concatDanJu
    Requeue,      // refused or unreadable; an automatic job goes back to the tail in state "0"
    Remove,       // refused or unreadable; a reprint or manual job leaves the queue
    NoFetchPath,  // the bill type is not fetched: remove the job, nothing was asked
    BadId,        // the job id is not JSON: remove the job, nothing was asked
    NoRoom,       // a production ticket without "RoomName": nothing to print, remove the job
    WaitForSwipe, // remove the job and send `notice` to the main window ("addWaitPrint")
};

struct ItemPrintMsg {
    ItemPrintAction action = ItemPrintAction::Remove;
    // Why, for the daily log.
    std::string reason;
    // Print: the bill detail, the whole reply.
    nlohmann::ordered_json detail;
    // WaitForSwipe: {"id": <job id>, "detail": <reply>}.
    std::string notice;
    // How long the worker waits before its next job: a refused or unreadable
    // reply is followed by a pause, so a cloud that keeps refusing is not
    // asked in a tight loop.
    std::chrono::milliseconds pause{0};
};

// The request to make for a job.
struct ItemFetchRequest {
    std::string path; // relative to the API base
    std::string body; // the job id's text, sent as it is
};

// The steps before the request. Fails with the decision (NoFetchPath or BadId)
// when nothing is to be asked.
[[nodiscard]] tl::expected<ItemFetchRequest, ItemPrintMsg>
prepareItemFetch(std::string_view billType, const PrintJobId &id, const TSysset &sysset);

// The decision on the cloud's reply to the fetch. A reply that is not a JSON
// object, that carries a "msg", or that is the client's own transport
// failure ("err" "1") is a refusal: an automatic job is re-queued, a reprint
// or manual one removed. A production ticket needs a "RoomName". A
// production ticket whose logical printer ("PFS_ID" among `printer`'s)
// needs a card swipe waits for it unless it is a reprint, a manual print, or
// the swipe was done.
ItemPrintMsg decideItemPrintMsg(std::string_view billType, const PrintJobId &id, std::string_view reply,
                                const LayoutPrinter &printer);

// prepareItemFetch, the POST to sysset.URL + path, decideItemPrintMsg.
ItemPrintMsg getItemPrintMsg(std::string_view billType, const PrintJobId &id, const TSysset &sysset,
                             const LayoutPrinter &printer, HttpApi &api);

// The log texts of a failure inside the fetch step and inside a builder.
std::string fetchFailureMessage(std::string_view billType, std::string_view id, std::string_view what);

} // namespace ktv
