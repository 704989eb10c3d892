#include "printing/PrintJobFinisher.h"

#include "foundation/DailyLog.h"
#include "foundation/TimeConv.h"
#include "printing/ChuPinReminder.h"

namespace ktv {

PrintJobFlags jobFlagsFor(std::string_view billType, const PrintJobId &id)
{
    if (billType == "00")
        return {true, true, false};
    return id.flags();
}

PrintJobFinisher::PrintJobFinisher(TSafeList &queue, HttpApi &api, TSysset &sysset, Speaker *speaker,
                                   const Clock &clock, PrintJobFinisherOptions options)
    : m_queue(queue), m_api(api), m_sysset(sysset), m_speaker(speaker), m_clock(clock), m_options(options)
{
}

FinishOutcome PrintJobFinisher::finishPrinted(std::string_view billType, const PrintJobId &id)
{
    // A reprint was confirmed the first time; confirming again would tell
    // the cloud nothing new.
    if (jobFlagsFor(billType, id).Reprint) {
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }

    remindNewChuPin(billType, m_sysset, m_speaker, DateTimeToUnixDate(m_clock.now()));

    if (confirmPath(billType).empty()) {
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }
    // On the disk before the confirmation leaves: a power cut from here on
    // finds the job printed, and the cloud, which still lists it, gets a
    // confirmation instead of a second ticket.
    if (m_journal) {
        if (auto recorded = m_journal->recordPrinted(billType, id); !recorded)
            Log("记录已打印任务失败:" + recorded.error());
    }
    return confirmPrinted(billType, id);
}

bool PrintJobFinisher::remembersPrinted(std::string_view billType, const PrintJobId &id) const
{
    if (!m_journal)
        return false;
    // A reprint, or a bill asked for by hand, is what the user wants on
    // paper now, whatever came out before.
    const PrintJobFlags flags = jobFlagsFor(billType, id);
    if (flags.Reprint || flags.Hand)
        return false;
    return m_journal->contains(billType, id);
}

FinishOutcome PrintJobFinisher::confirmRemembered(std::string_view billType, const PrintJobId &id)
{
    if (confirmPath(billType).empty()) {
        forget(billType, id);
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }
    return confirmPrinted(billType, id);
}

FinishOutcome PrintJobFinisher::confirmPrinted(std::string_view billType, const PrintJobId &id)
{
    if (postConfirmation(m_api, m_sysset.URL, confirmPath(billType), id.text()) == ConfirmReply::Confirmed) {
        forget(billType, id);
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }
    // Stays where it is: the worker takes it again as a retry, and it is
    // saved at exit if the cloud never answers.
    m_queue.ChangeState(billType, id.text(), "2");
    return FinishOutcome::Unconfirmed;
}

void PrintJobFinisher::forget(std::string_view billType, const PrintJobId &id)
{
    if (!m_journal)
        return;
    if (auto recorded = m_journal->recordConfirmed(billType, id); !recorded)
        Log("记录已确认任务失败:" + recorded.error());
}

FinishOutcome PrintJobFinisher::retryConfirmation(std::string_view billType, const PrintJobId &id,
                                                  ConfirmReply *reply)
{
    const std::string_view path = confirmPath(billType);
    if (path.empty()) {
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }
    const ConfirmReply r = postConfirmation(m_api, m_sysset.URL, path, id.text());
    if (reply)
        *reply = r;
    if (r == ConfirmReply::Confirmed)
        forget(billType, id);
    if (r == ConfirmReply::Unreachable) {
        m_queue.DeleteAndPush(billType, id.text(), "2");
        return FinishOutcome::Requeued;
    }
    // The cloud answered; whatever it said, asking again will not change it.
    m_queue.Delete(billType, id.text());
    return FinishOutcome::Removed;
}

FinishOutcome PrintJobFinisher::requeueUnlessManual(std::string_view billType, const PrintJobId &id)
{
    const PrintJobFlags flags = jobFlagsFor(billType, id);
    if (flags.Reprint || flags.Hand) {
        // The user is standing at the printer and asks again if needed; a
        // bill that comes back by itself minutes later would only confuse.
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }
    m_queue.DeleteAndPush(billType, id.text(), "0");
    return FinishOutcome::Requeued;
}

FinishOutcome PrintJobFinisher::finishFailedPrint(std::string_view billType, const PrintJobId &id)
{
    const PrintJobFlags flags = jobFlagsFor(billType, id);
    if (flags.Reprint || flags.Hand) {
        m_queue.Delete(billType, id.text());
        return FinishOutcome::Removed;
    }
    m_queue.WaitClosed(m_options.failedPrintPause);
    m_queue.DeleteAndPush(billType, id.text(), "0");
    return FinishOutcome::Requeued;
}

FinishOutcome PrintJobFinisher::finishRefusedFetch(std::string_view billType, const PrintJobId &id)
{
    return requeueUnlessManual(billType, id);
}

void PrintJobFinisher::dropJob(std::string_view billType, const PrintJobId &id)
{
    m_queue.Delete(billType, id.text());
}

} // namespace ktv
