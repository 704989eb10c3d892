#include "peripherals/TSpeakThread.h"

#include "foundation/DailyLog.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace ktv {

TSafeStrings &speechQueue()
{
    static TSafeStrings queue;
    return queue;
}

void queueSpeech(TSafeStrings &queue, const std::string &text)
{
    if (!text.empty())
        queue.Push(text);
}

TSpeakThread::TSpeakThread(TSafeStrings &queue, TSysset &sysset) : m_queue(queue), m_sysset(sysset) {}

TSpeakThread::~TSpeakThread()
{
    stop();
}

void TSpeakThread::start()
{
    if (m_thread.joinable())
        return;
    m_terminated = false;
    m_thread = std::thread([this] { Execute(); });
}

void TSpeakThread::stop()
{
    m_terminated = true;
    if (m_thread.joinable())
        m_thread.join();
}

void TSpeakThread::Execute()
{
    using namespace std::chrono_literals;
    while (!m_terminated) {
        try {
            // The wait is bounded so a stop request is seen within a second
            // even when nothing is said.
            std::string text;
            if (m_queue.WaitLastAndClear(text, 1000ms) && !m_terminated) {
                // For whoever watches the program (operators on a console
                // without sound, tests), as the staff notices are.
                std::printf("speech: %s\n", text.c_str());
                std::fflush(stdout);
                m_sysset.TTS(text);
            }
        } catch (const std::exception &e) {
            Log(std::string("语音线程异常:") + e.what());
        } catch (...) {
            Log("语音线程异常");
        }
    }
}

} // namespace ktv
