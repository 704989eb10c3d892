#pragma once
// The debug store: diagnostic records (a flag character followed by its
// content, see DebugSink.h) are queued in memory, written by one writer
// thread into the SQLite file "debug.db" in a folder (the program's), and
// sent by one uploader thread to the cloud's "/comm/log" once a pass. A row
// leaves the file when the cloud has accepted it ("err" "0"), or, on the
// terminal, when it is two days older than the current login. Deletions are
// themselves records ("d" + row id) for the writer, so only the writer
// changes the file.
//
// Life: records may be pushed from construction on; StartDebug opens the file
// and starts the writer; StartUpLogDebug starts the uploader; stop() (or the
// destructor) stops both. A file that cannot be opened leaves the store off:
// records then wait in memory, at most `memoryCap` of them and
// `memoryCapBytes` of text (the oldest go first, with a daily-log line at
// most once a minute), and every upload pass is skipped.
//
// Threads: every public member may be called from any thread. Push* never
// block on the disk or the network. stop() blocks until an upload in flight
// has finished (bounded by the request limits) and the queue is written.
// Nothing throws.

#include "foundation/Clock.h"
#include "foundation/DebugSink.h"
#include "foundation/SafeStrings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace ktv {

// The terminal and the agent keep the same store with a few differences:
// the agent sends the venue id as a bare JSON value, sends no
// "login-user-id", never expires rows, and its writer drops a record whose
// statement fails and goes on where the terminal's writer stops.
enum class DebugStoreVariant { Terminal, Agent };

struct DebugStoreOptions {
    // How long an idle writer waits for a record before looking again.
    std::chrono::milliseconds writerIdleWait{200};
    // Pause between two upload passes.
    std::chrono::milliseconds uploadInterval{60000};
    // Records kept in memory at most; beyond it the oldest are dropped.
    // Zero: no limit.
    std::size_t memoryCap = 10000;
    // Bytes of record text kept in memory at most. Records carry whole cloud
    // replies, so the count alone lets a stopped writer (a full disk) hold
    // gigabytes. Beyond it the oldest are dropped; a single record longer
    // than the cap is dropped itself. Zero: no limit.
    std::size_t memoryCapBytes = 32u * 1024u * 1024u;
    // Limits of one upload request.
    std::chrono::milliseconds connectTimeout{60000};
    std::chrono::milliseconds responseTimeout{30000};
};

class TDebugStore final : public DebugSink {
public:
    // Rows whose time is this many seconds or more before the login time are
    // deleted without being sent (terminal only).
    static constexpr std::int64_t kExpirySeconds = 172801;

    // `folder` holds debug.db; `clock` must outlive the store. Starts nothing.
    TDebugStore(DebugStoreVariant variant, std::filesystem::path folder, const Clock &clock,
                DebugStoreOptions options = {});
    ~TDebugStore() override;
    TDebugStore(const TDebugStore &) = delete;
    TDebugStore &operator=(const TDebugStore &) = delete;

    // DebugSink. Records are UTF-8; an empty record is ignored.
    void PushRequest(std::string record) override;
    void PushAlwaysRequest(std::string record) override;
    bool isDebugMode() const override { return m_debugMode.load(); }
    void switchDebugModeOn() override { m_debugMode.store(true); }

    // Open (creating when missing) debug.db and start the writer. A failure
    // leaves the store off and is written to the daily log; a later call tries
    // again. Once the writer has started, further calls do nothing. Blocks
    // for the opening only.
    void StartDebug();
    // Start the uploader; further calls do nothing.
    void StartUpLogDebug();
    // Stop the uploader, write what is queued, stop the writer and close the
    // file. Idempotent; the store cannot be started again afterwards.
    void stop();

    // Upload identity, read by the uploader at each request.
    void setHttpUrl(std::string url);
    void setToken(std::string token);
    void setClientVer(std::string clientVer);
    void setLoginUserId(std::string id);
    void setDebugMac(std::string mac);
    void setDebugCSID(std::string csid);
    // Unix seconds of the last successful login; the reference for expiry.
    void setLoginTime(std::int64_t unixSeconds);
    // Off by default: server certificates are verified.
    void setAcceptAnyCertificate(bool accept);

    // Read-only state, for diagnostics and tests.
    std::size_t pendingCount() const { return req.Count(); }
    std::size_t pendingBytes() const { return req.Bytes(); }
    bool databaseOpen() const;
    bool writerRunning() const { return m_writerRunning.load(); }
    bool uploaderRunning() const { return m_uploaderRunning.load(); }
    // Records dropped because a memory cap was reached.
    std::size_t droppedCount() const { return m_dropped.load(); }
    // Upload passes finished so far, including skipped ones.
    std::size_t uploadPasses() const { return m_passes.load(); }
    std::filesystem::path databasePath() const { return m_folder / "debug.db"; }

private:
    struct Row {
        std::int64_t id = 0;
        std::string flag;
        std::string src;
        std::string time;
    };
    struct Identity {
        std::string httpUrl;
        std::string token;
        std::string clientVer;
        std::string loginUserId;
        std::string mac;
        std::string csid;
        std::int64_t loginTime = 0;
        bool acceptAnyCertificate = false;
    };

    // A daily-log line that repeats is written at most once a minute, with
    // the number of events it stands for.
    struct Notice {
        QDateTime last;
        std::size_t count = 0;
    };

    void push(std::string record);
    void notice(Notice &n, std::size_t events, const std::string &text);

    void writerLoop();
    // Writes one record. Returns an error text when a statement failed.
    [[nodiscard]] std::optional<std::string> writeRecord(const std::string &record);

    void uploaderLoop();
    void uploadPass();
    [[nodiscard]] bool readPage(std::int64_t afterId, std::vector<Row> &rows);
    void uploadRow(const Row &row, const Identity &id);
    Identity identity() const;

    const DebugStoreVariant m_variant;
    const std::filesystem::path m_folder;
    const Clock &m_clock;
    const DebugStoreOptions m_options;

    TSafeStrings req;
    std::atomic<bool> m_debugMode{false};

    // The one connection; the writer and the uploader take turns on it.
    mutable std::mutex m_dbLock;
    sqlite3 *db = nullptr;

    mutable std::mutex m_identityLock;
    Identity m_identity;

    // Start and stop are serialised by this lock.
    std::mutex m_lifeLock;
    bool m_stopped = false;
    std::thread wt;
    std::thread rd;

    std::mutex m_waitLock;
    std::condition_variable m_waitCond;
    bool m_stopUploader = false;

    std::atomic<bool> m_writerRunning{false};
    std::atomic<bool> m_uploaderRunning{false};
    std::atomic<std::size_t> m_dropped{0};
    std::atomic<std::size_t> m_passes{0};

    std::mutex m_noticeLock;
    Notice m_dropNotice;
    Notice m_failNotice;
};

} // namespace ktv
