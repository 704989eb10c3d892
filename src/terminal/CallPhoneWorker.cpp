/*
 * Builds the caller-id worker for a login. startCallPhone starts the voice card from the
 * deployment's library setting. It wires the page messenger's callPhone and callEnd into the page
 * callbacks, then hands both to a worker. The worker's thread starts when the worker is
 * constructed and is halted by stop.
 */
#include "terminal/CallPhoneWorker.h"

#include "peripherals/TCallPhoneThread.h"

namespace ktv {

namespace {

class CallPhoneWorker final : public TerminalWorker {
public:
    CallPhoneWorker(std::unique_ptr<VoiceCardLibrary> card, CallPhonePage page, DebugSink *debug)
        : m_thread(std::move(card), std::move(page), debug)
    {
        // The poll runs from construction, so the factory returns an already running worker.
        m_thread.start();
    }
    void stop() override { m_thread.stop(); }

private:
    TCallPhoneThread m_thread;
};

} // namespace

void fillCallPhoneFactory(WorkerFactories &factories)
{
    if (!factories.callPhone)
        factories.callPhone = startCallPhone;
}

std::unique_ptr<TerminalWorker> startCallPhone(const WorkerLogin &login)
{
    auto card = startVoiceCard(login.context.deployment.callerIdLibrary, login.msgbox);
    // A card that does not start gives null, and no thread is created.
    if (!card)
        return nullptr;
    CallPhonePage page;
    // Without a messenger the page callbacks stay empty, yet the thread still runs.
    if (PageMessenger *messenger = login.messenger) {
        page.callPhone = [messenger](const std::string &call) { return messenger->callPhone(call); };
        page.callEnd = [messenger](const std::string &call) { return messenger->callEnd(call); };
    }
    return std::make_unique<CallPhoneWorker>(std::move(card), std::move(page), &login.context.debug);
}

} // namespace ktv
