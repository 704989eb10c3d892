#pragma once
// UnprintedPoll: the safety net behind the print pushes. Every minute (the
// shell's QTimer calls tick(), interval()) the terminal asks the cloud for
// the bills of each kind still waiting to be printed and queues them on the
// chosen workers; queues refuse ids they hold already, so a bill is never
// queued twice. The first poll after a login asks without a time window and
// starts the print workers.
//
// Main thread: tick() and getNoPrintList() block for the cloud calls (one
// per list) and use the workers' finders. Polls never overlap; a tick that
// arrives while one runs (from a nested event loop) does nothing.

#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "printing/PrintWorkers.h"

#include <chrono>
#include <string>

namespace ktv {

class UnprintedPoll {
public:
    // The references must outlive the poll.
    UnprintedPoll(PrintWorkers &workers, TSysset &sysset, HttpApi &api);

    // After the printer set-up of a login: the next poll is a first poll,
    // and the page's next "getNoPrintList" starts the held-back workers.
    // Then poll once at once (the shell starts its timer with interval()).
    void startAfterLogin();
    // TimerGetNoPrintListTimer: poll every list the terminal serves.
    void tick();
    // The page command "getNoPrintList": its first call after a login
    // starts the workers the first poll held back for card swipes.
    void getNoPrintList();

    static constexpr std::chrono::milliseconds interval() { return std::chrono::milliseconds(60000); }

    bool bFirstGetNoPrintList = false;
    bool bPrintXuShuaKaFirstGetNoPrintList = false;

private:
    void pollAll(bool first);
    // Queue every entry of one list's reply on the worker `choose` names.
    template <typename Choose>
    void pollList(const std::string &path, const std::string &billType, const std::string &body, Choose choose);

    PrintWorkers &m_workers;
    TSysset &m_sysset;
    HttpApi &m_api;
    bool m_polling = false;
};

} // namespace ktv
