#pragma once
// The caller-id monitor: watches every line of the voice card that can take
// incoming calls and tells the page when a line starts ringing with a
// caller number ("callPhone") and when that call ends, by pick-up or by
// hang-up ("callEnd"). Each message is one line of JSON,
// {"phone":<number>,"index":<channel>}.
//
// Life: the main thread runs the start-up check (startVoiceCard), which
// loads the driver and starts the card; the thread object takes the running
// card, reads the channel count and marks the watched channels; start() runs
// the poll, after which the driver is called from the poll thread only;
// stop() (or the destructor) ends the poll, closes the card and unloads the
// driver on the calling thread.
//
// Threads: construction, start, stop and destruction on one thread (the
// main thread). The page functions run on the poll thread and may block
// (the main window passes the message on synchronously).

#include "foundation/DebugSink.h"
#include "foundation/Msgbox.h"
#include "peripherals/VoiceCardLibrary.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktv {

// The card's configuration and index files, in the process's current
// directory.
inline constexpr const char *kVoiceCardConfigFile = "ShConfig.ini";
inline constexpr const char *kVoiceCardIndexFile = "ShIndex.ini";

// Start-up check: load `library` and start the card with the two files of
// the current directory. On failure the box (when given) says why, the
// driver is unloaded and null comes back. Main thread (the box is shown).
[[nodiscard]] std::unique_ptr<VoiceCardLibrary> startVoiceCard(const std::string &library, IMsgbox *msgbox);

// The page message for a call on `channel`. `phone` is UTF-8. A number of
// plain decimal digits goes in bare, as the page expects; anything else
// would not be valid JSON that way (or, with a leading zero or more than 15
// digits, would not survive as a number), so it goes in as a JSON string.
std::string callPhoneMessage(const std::string &phone, int channel);

// The channel's record in the program's table.
struct TRUNK_STRUCT {
    bool EnCalled = false;  // can receive calls: watched
    int lineState = 0;      // last state read
    std::string pCallerId;  // the number of the call in progress (UTF-8); empty when none
};

// Where the messages go; each returns false when the page did not get it.
struct CallPhonePage {
    std::function<bool(const std::string &)> callPhone;
    std::function<bool(const std::string &)> callEnd;
};

class TCallPhoneThread {
public:
    // Channels 0..1024: the table has no room for more. A card reporting
    // more channels has the rest left alone (one daily-log line says so).
    static constexpr int kTrunkCount = 1025;
    static constexpr std::chrono::milliseconds kPollInterval{200};

    // Takes the running card (from startVoiceCard): reads the channel count
    // and marks the channels whose direction is incoming only (0) or both
    // ways (2). Calls the driver on the calling thread. A fault in a poll is
    // written to the daily log and, when `debug` is given, to the debug
    // store; the next poll goes on.
    TCallPhoneThread(std::unique_ptr<VoiceCardLibrary> card, CallPhonePage page, DebugSink *debug = nullptr);
    // stop().
    ~TCallPhoneThread();
    TCallPhoneThread(const TCallPhoneThread &) = delete;
    TCallPhoneThread &operator=(const TCallPhoneThread &) = delete;

    void start();
    // Ends the poll (waits for it), closes the card and unloads the driver.
    // Idempotent.
    void stop();

    // Channels the card reported, limited to the table.
    int channelCount() const { return m_channelCount; }
    // The watched channels, ascending.
    std::vector<int> watchedChannels() const;

private:
    void Execute();
    void pollOnce();
    void recordFailure(const std::string &what);

    std::unique_ptr<VoiceCardLibrary> m_card;
    CallPhonePage m_page;
    DebugSink *m_debug = nullptr;
    int m_channelCount = 0;
    // Touched by the poll thread only once it runs.
    std::vector<TRUNK_STRUCT> m_trunks;

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_terminated = false;
    std::thread m_thread;
};

} // namespace ktv
