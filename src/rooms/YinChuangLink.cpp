/*
 * Owns the whole YinChuang link. initYinChuang tears down any earlier set-up, then starts the
 * command link and, on the master only, the shared forwarding tasks with three task threads plus
 * the drink-order and service-call listeners. Listener callbacks queue each text with its sender
 * and reply port into the shared tasks under m_lock, the lock that also guards the owned parts for
 * the accessors. clearYinChuangThread takes the parts out under that lock and stops them after
 * releasing it.
 */
#include "rooms/YinChuangLink.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "rooms/YinChuangLimits.h"

namespace ktv {

YinChuangLink::YinChuangLink(HttpApi &api) : m_api(api) {}

YinChuangLink::~YinChuangLink()
{
    clearYinChuangThread();
}

tl::expected<void, std::string> YinChuangLink::initYinChuang(const YinChuangSettings &settings)
{
    // A second call restarts everything with the new settings instead of leaving the earlier link
    // running.
    clearYinChuangThread();
    m_settings = settings;
    std::string errors;
    // Each part is tried even when an earlier one failed. Every failure is logged and joined into
    // the error as "a; b", so the caller learns of all of them.
    auto note = [&errors](const std::string &error) {
        Log(error);
        errors += (errors.empty() ? "" : "; ") + error;
    };

    auto control = std::make_unique<TYinChuangControl>(m_api, m_settings, m_code);
    if (auto started = control->start(); started) {
        std::lock_guard lock(m_lock);
        FYinChuangControl = std::move(control);
    } else {
        note(started.error());
    }

    if (m_settings.master) {
        auto tasks = std::make_unique<YinChuangTasks>();
        // When the answer endpoint cannot be bound, no task thread starts, yet the listeners below
        // still open; their texts are then only shown on the monitor, since queue() finds no
        // tasks.
        if (auto opened = tasks->open(m_settings.localIp); !opened) {
            note(opened.error());
        } else {
            std::lock_guard lock(m_lock);
            m_tasks = std::move(tasks);
            for (auto &thread : FAryYinChuangThread) {
                thread = std::make_unique<TYinChuangThread>(m_api, m_settings, *m_tasks);
                thread->start();
            }
        }
        // The listeners open after m_tasks is set, so the first text received already finds the
        // queue.
        if (auto opened = udpYinChuangFood.open(
                m_settings.localIp, m_settings.ports.food, false,
                [this](const std::string &bytes, const std::string &ip, int) { udpYinChuangFoodUDPRead(bytes, ip); },
                "YinChuang drink orders", kYinChuangDatagramMax);
            !opened)
            note(opened.error());
        if (auto opened = udpYinChuangGongGuan.open(
                m_settings.localIp, m_settings.ports.gongGuan, false,
                [this](const std::string &bytes, const std::string &ip, int) {
                    udpYinChuangGongGuanUDPRead(bytes, ip);
                },
                "YinChuang service calls", kYinChuangDatagramMax);
            !opened)
            note(opened.error());
    }
    if (!errors.empty())
        return tl::unexpected(errors);
    return {};
}

void YinChuangLink::clearYinChuangThread()
{
    // Listeners first: nothing new is queued while the threads end.
    udpYinChuangFood.close();
    udpYinChuangGongGuan.close();
    // Declared in this order so the threads are destroyed before the tasks they refer to.
    std::unique_ptr<TYinChuangControl> control;
    std::unique_ptr<YinChuangTasks> tasks;
    std::array<std::unique_ptr<TYinChuangThread>, 3> threads;
    {
        std::lock_guard lock(m_lock);
        control = std::move(FYinChuangControl);
        tasks = std::move(m_tasks);
        threads = std::move(FAryYinChuangThread);
    }
    // Every thread is told to end before anything is waited on, and closing the tasks wakes those
    // blocked on the queue or a forwarding turn, so none of the joins below waits out an idle
    // period.
    for (auto &thread : threads)
        if (thread)
            thread->terminate();
    if (control)
        control->stop();
    if (tasks)
        tasks->close();
    for (auto &thread : threads)
        if (thread)
            thread->stop();
}

bool YinChuangLink::sendYinChuangControl(const std::string &roomIp, const std::string &sCmd)
{
    std::lock_guard lock(m_lock);
    return FYinChuangControl && FYinChuangControl->inControl(roomIp, sCmd);
}

bool YinChuangLink::running() const
{
    std::lock_guard lock(m_lock);
    return FYinChuangControl != nullptr;
}

std::string YinChuangLink::accessCode() const
{
    return m_code.current(m_settings.defaultAccessCode);
}

std::size_t YinChuangLink::taskThreads() const
{
    std::lock_guard lock(m_lock);
    std::size_t n = 0;
    for (const auto &thread : FAryYinChuangThread)
        n += thread ? 1 : 0;
    return n;
}

std::size_t YinChuangLink::tasksWaiting() const
{
    std::lock_guard lock(m_lock);
    return m_tasks ? m_tasks->waiting() : 0;
}

std::size_t YinChuangLink::tasksRefused() const
{
    std::lock_guard lock(m_lock);
    return m_tasks ? m_tasks->refused() : 0;
}

std::size_t YinChuangLink::datagramsRefused() const
{
    std::lock_guard lock(m_lock);
    return udpYinChuangFood.refused() + udpYinChuangGongGuan.refused() +
           (FYinChuangControl ? FYinChuangControl->datagramsRefused() : 0);
}

void YinChuangLink::udpYinChuangFoodUDPRead(const std::string &bytes, const std::string &senderIp)
{
    const std::string text = fromAnsi(bytes);
    if (!queue(senderIp, m_settings.ports.foodReply, text))
        return;
    monitor("获取到音创数据Food[来源" + senderIp + "]：" + text);
}

void YinChuangLink::udpYinChuangGongGuanUDPRead(const std::string &bytes, const std::string &senderIp)
{
    const std::string text = fromAnsi(bytes);
    if (!queue(senderIp, m_settings.ports.gongGuanReply, text))
        return;
    monitor("获取到音创数据GongGuan[来源" + senderIp + "]：" + text);
}

bool YinChuangLink::queue(const std::string &senderIp, int replyPort, const std::string &text)
{
    // Any outcome but Full counts as taken, a dropped duplicate included. Without tasks the text
    // is still shown, though nothing forwards it.
    std::lock_guard lock(m_lock);
    // A text refused by the full queue is told once per episode in the
    // daily log; a monitor line for each would carry the flood on to the
    // main window.
    return !m_tasks || m_tasks->queueTask(senderIp, replyPort, text) != TSafeStrings::PushOutcome::Full;
}

void YinChuangLink::monitor(const std::string &line) const
{
    if (m_settings.showLog && m_settings.monitorLine)
        m_settings.monitorLine(line);
}

} // namespace ktv
