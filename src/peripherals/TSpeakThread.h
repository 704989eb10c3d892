#pragma once
// The speech worker: texts the page asks for ("playSound") and reminders are
// appended to the program's speech queue and spoken here, so no caller waits
// for the voice. Texts that arrive while one is spoken wait; when it ends
// only the newest of them is spoken and the others are dropped: a counter
// that says three things at once only needs to hear the latest.
//
// The main window creates the worker after each login and stops it before
// the next set-up and at shutdown. start/stop from the main thread; the
// queue may be fed from any thread.

#include "foundation/SafeStrings.h"
#include "foundation/Speaker.h"
#include "foundation/TSysset.h"

#include <atomic>
#include <string>
#include <thread>

namespace ktv {

// The program's speech queue, one for the whole run.
TSafeStrings &speechQueue();

// Append a text to the queue; an empty text is ignored (it would silence the
// texts waiting before it).
void queueSpeech(TSafeStrings &queue, const std::string &text);

// Hands texts to a speech queue (normally speechQueue()), for workers that
// must not wait for the voice.
class SpeechQueueSpeaker final : public Speaker {
public:
    explicit SpeechQueueSpeaker(TSafeStrings &queue) : m_queue(queue) {}
    void speak(const std::string &text) override { queueSpeech(m_queue, text); }

private:
    TSafeStrings &m_queue;
};

class TSpeakThread {
public:
    // Speaks through sysset.TTS what arrives in `queue`. Both must outlive
    // the worker.
    TSpeakThread(TSafeStrings &queue, TSysset &sysset);
    ~TSpeakThread();
    TSpeakThread(const TSpeakThread &) = delete;
    TSpeakThread &operator=(const TSpeakThread &) = delete;

    void start();
    // Ends the worker after the text being spoken; waits for it. Texts still
    // queued stay in the queue for the next worker.
    void stop();
    bool running() const { return m_thread.joinable(); }

private:
    void Execute();

    TSafeStrings &m_queue;
    TSysset &m_sysset;
    std::atomic<bool> m_terminated{false};
    std::thread m_thread;
};

} // namespace ktv
