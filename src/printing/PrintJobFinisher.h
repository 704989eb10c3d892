#pragma once
// What happens to a taken job once the worker is done with it: the queue
// moves of a printed job (removal, production reminder, confirmation), of a
// confirmation retry, of a failed print and of a refused fetch.
//
// Belongs to one print worker and is called on its thread; the calls block
// for the confirmation request, and finishFailedPrint for its pause (which
// ends early when the queue is closed). The queue itself may be fed by other
// threads meanwhile.

#include "foundation/Clock.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "printing/PrintConfirm.h"
#include "printing/PrintJob.h"
#include "printing/PrintJobId.h"
#include "printing/PrintedJournal.h"
#include "foundation/Speaker.h"
#include "printing/TSafeList.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace ktv {

enum class FinishOutcome {
    Removed,     // the job left the queue
    Unconfirmed, // printed, kept in place in state "2"
    Requeued,    // moved to the tail (state "0" to print again, "2" to confirm again)
};

// The job flags the finishing rules go by. A type "00" job carries its
// content instead of an id and always counts as a reprint made by hand.
PrintJobFlags jobFlagsFor(std::string_view billType, const PrintJobId &id);

struct PrintJobFinisherOptions {
    // Pause before a failed print goes back to the tail, so a printer that
    // is off is not hammered.
    std::chrono::milliseconds failedPrintPause{3000};
};

class PrintJobFinisher {
public:
    // `speaker` may be null. The references must outlive the finisher.
    PrintJobFinisher(TSafeList &queue, HttpApi &api, TSysset &sysset, Speaker *speaker = nullptr,
                     const Clock &clock = SystemClock::instance(), PrintJobFinisherOptions options = {});

    // The journal of printed jobs this finisher records in and forgets
    // from; null (the default): none. Set before the worker starts.
    void setJournal(std::shared_ptr<PrintedJournal> journal) { m_journal = std::move(journal); }

    // The bill was printed, or there was nothing to print. A reprint is
    // removed; a production ticket may be announced; a type without a
    // confirmation path is removed; otherwise the job is recorded in the
    // journal, the confirmation is posted and the job removed (and
    // forgotten by the journal) when the cloud answers "err" 0, else kept
    // as "2".
    FinishOutcome finishPrinted(std::string_view billType, const PrintJobId &id);
    // The journal holds the job as printed and it is neither a reprint nor
    // asked for by hand: it must be confirmed, not printed again.
    bool remembersPrinted(std::string_view billType, const PrintJobId &id) const;
    // Such a job taken again: confirmed as finishPrinted confirms, without
    // the production reminder (nothing new came out of the printer).
    FinishOutcome confirmRemembered(std::string_view billType, const PrintJobId &id);
    // A "2" job taken again: removed when there is no path or the cloud
    // answered anything; moved to the tail as "2" when it was unreachable.
    // The journal forgets it only when the cloud confirmed it: a cloud that
    // answered otherwise may list it again, and then it is confirmed again
    // rather than printed.
    // `reply` receives the classification when not null (the worker paces
    // itself by it when the cloud is away).
    FinishOutcome retryConfirmation(std::string_view billType, const PrintJobId &id, ConfirmReply *reply = nullptr);
    // Printing failed after the allowed attempts: a reprint or a job made by
    // hand is removed; any other goes back to the tail as "0" after the pause.
    FinishOutcome finishFailedPrint(std::string_view billType, const PrintJobId &id);
    // The cloud's reply to the fetch carried a message or was not JSON: a
    // reprint or a job made by hand is removed; any other goes back to the
    // tail as "0" at once.
    FinishOutcome finishRefusedFetch(std::string_view billType, const PrintJobId &id);
    // The job cannot be printed at all (no endpoint, an id that is not JSON,
    // a ticket without a room, one waiting for a card swipe, or a failure in
    // the fetch step). The cloud still holds it unconfirmed, so the next
    // unprinted-list poll brings it back if it is still due.
    void dropJob(std::string_view billType, const PrintJobId &id);

private:
    FinishOutcome confirmPrinted(std::string_view billType, const PrintJobId &id);
    void forget(std::string_view billType, const PrintJobId &id);
    FinishOutcome requeueUnlessManual(std::string_view billType, const PrintJobId &id);

    TSafeList &m_queue;
    HttpApi &m_api;
    TSysset &m_sysset;
    Speaker *m_speaker;
    const Clock &m_clock;
    PrintJobFinisherOptions m_options;
    std::shared_ptr<PrintedJournal> m_journal;
};

} // namespace ktv
