#pragma once
// The member card reader and writer at the cashier desk. A card laid on the
// reader is read once per placement: the member number stored on it goes to
// the page; to be read again it must be lifted off and laid on anew. The page
// can ask for a number to be written to the next card laid on the reader
// (inWriteCard); a card that was written, or whose write failed, is not read
// during the same placement.
//
// The card text (MemberCardCipher) is stored 16 characters per block in
// block 1 of sectors 1, 2 and 3 (blocks 5, 9, 13), each sector opened with
// the factory key A (six bytes 0xFF). Three blocks hold a member number of
// at most 23 bytes; a longer one is refused with a daily-log line and never
// reaches the card, because the reader reads sectors 1 to 3 only.
//
// Threads: create (start-up: library, reader, keys) and destroy on the main
// thread; inWriteCard from any thread; every reader call after start-up is
// made on the worker's own thread. The result callback runs on the worker
// thread and may block (the page's blocking message). Nothing throws.

#include "peripherals/MemberCardCipher.h"
#include "peripherals/RfReaderLibrary.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ktv {

struct HuiJinCardSettings {
    // The reader library (deployment "memberCardLibrary").
    std::string library;
    // DES key and vector of the card text (deployment "memberCardDesKey",
    // "memberCardDesIv"). A key that is not 8 bytes does not stop the
    // start-up; every card it would encrypt or decrypt fails instead.
    std::string desKey;
    DesIv desIv{};
    // The member number read from a card, in the ANSI code page as the card
    // holds it. Called on the worker thread.
    std::function<void(const std::string &ansiNumber)> cardRead;
    std::chrono::milliseconds pollInterval{300};
};

// Why the start-up failed, with the message box the desk is shown.
struct HuiJinCardStartFailure {
    enum class Kind { libraryMissing, readerMissing };
    Kind kind;
    std::string text;
    std::string caption;
    int flags = 0;
    // For the daily log: what exactly failed (never a key).
    std::string detail;
};

class THuiJinCardThread {
public:
    // The start-up on the main thread: load the library, open the reader on
    // port 0 at 115200 baud, beep, read its status, load the factory key for
    // sectors 0 to 15; then start polling every pollInterval. The failure's
    // message names `programFolder` where the library belongs.
    [[nodiscard]] static tl::expected<std::unique_ptr<THuiJinCardThread>, HuiJinCardStartFailure>
    Create(HuiJinCardSettings settings, const std::string &programFolder);

    // Destroy: stop, then close the reader and unload the library; errors
    // are ignored.
    ~THuiJinCardThread();
    THuiJinCardThread(const THuiJinCardThread &) = delete;
    THuiJinCardThread &operator=(const THuiJinCardThread &) = delete;

    // Make `ansiText` the number written to the next card laid on the
    // reader, replacing one not yet written. An empty text withdraws the
    // pending one. Any thread; returns at once.
    void inWriteCard(const std::string &ansiText);

    // End the poll and wait for it (the pass running finishes first).
    // Idempotent; main thread.
    void stop();

private:
    explicit THuiJinCardThread(HuiJinCardSettings settings);
    void Execute();
    void pass();
    void writeCard(const std::string &ansiText);
    void readCard();
    bool authenticate(int sector);

    HuiJinCardSettings m_settings;
    RfReaderLibrary m_library;
    long m_handle = 0;
    // Only the worker thread touches the flag after start-up.
    bool m_cardHandled = false;

    // The pending write, taken whole by the worker.
    std::mutex m_slotLock;
    std::string m_pendingWrite;

    std::mutex m_stopLock;
    std::condition_variable m_stopCond;
    bool m_terminated = false;
    std::thread m_thread;
};

} // namespace ktv
