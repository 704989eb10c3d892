/*
 * Starts the member card reader for a login. startHuiJinCard fills the reader settings from the
 * deployment (library, DES key and IV), adding a callback that passes card numbers to the page
 * messenger. It then creates the reader thread and wraps it in a worker that forwards card writes
 * and destroys the thread on stop. A failed creation is logged with its detail, and its text is
 * shown in the message box when one exists.
 */
#include "terminal/TCardSide.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "peripherals/THuiJinCardThread.h"
#include "shell/window/PageMessenger.h"

namespace ktv {

namespace {

class HuiJinCardWorker final : public TerminalWorker {
public:
    explicit HuiJinCardWorker(std::unique_ptr<THuiJinCardThread> thread) : m_thread(std::move(thread)) {}
    // Closes the reader and unloads its library too, so the next login
    // opens it afresh.
    void stop() override { m_thread.reset(); }
    void inWriteCard(const std::string &ansiText) override
    {
        // After stop the thread is gone, so a late write is dropped rather than reaching a
        // destroyed reader.
        if (m_thread)
            m_thread->inWriteCard(ansiText);
    }

private:
    std::unique_ptr<THuiJinCardThread> m_thread;
};

} // namespace

void fillMissingCardReader(WorkerFactories &factories)
{
    if (!factories.huiJinCard)
        factories.huiJinCard = [](const WorkerLogin &login) { return startHuiJinCard(login); };
}

std::unique_ptr<TerminalWorker> startHuiJinCard(const WorkerLogin &login)
{
    const DeploymentSettings &deployment = login.context.deployment;
    HuiJinCardSettings settings;
    settings.library = deployment.memberCardLibrary;
    settings.desKey = deployment.memberCardDesKey;
    settings.desIv = deployment.memberCardDesIv;
    if (PageMessenger *messenger = login.messenger)
        settings.cardRead = [messenger](const std::string &ansiNumber) { messenger->scanCard(fromAnsi(ansiNumber)); };

    auto card = THuiJinCardThread::Create(std::move(settings), login.context.programFolder.string());
    // The error carries two texts: the detail goes to the log, and the text, caption and flags go
    // to the desk's box.
    if (!card) {
        Log("会员卡读卡器未启动:" + card.error().detail);
        if (login.msgbox)
            login.msgbox->MessageBox(card.error().text, card.error().caption, card.error().flags);
        return nullptr;
    }
    return std::make_unique<HuiJinCardWorker>(std::move(*card));
}

} // namespace ktv
