#pragma once
// MssqlWorker: the thread that owns the page's SQL Server connection
// (conMSSQL) and carries out the page's connects and queries on it, one at a
// time in the order given, so that the window never waits for the database.
// Its answers reach the page through the window on the main thread, each a
// blocking hand-over (MainThreadChannel): one page of rows is in flight at a
// time, and a command's answers arrive in the order it made them.
//
// A Qt SQL connection belongs to the thread that made it: this thread makes
// the connection on its first command and closes and removes it as it ends.
//
// What the commands do (the connection string, the pages of rows, the field
// values, the error form, the pause before the last part) is described in
// TMssqlCommands.h, which hands the commands over.
//
// A login can hang in the driver for good, and nothing can interrupt a
// driver call: FreeTDS 1.3, towards a server that accepts the connection
// and never answers, ends its first login at the login time-out, tries a
// second, and after that one's time-out waits inside the driver forever
// (even once the server has gone). So a login has a deadline: the command's
// connect time-out and kLoginGrace. Past it, the main thread claims the
// command (claimOverdueLogin) and answers the page itself; the worker is
// given up: it takes no further command, its later answers are dropped, and
// its thread ends by itself if the driver ever returns (closing its
// connection; until then it holds a sleeping thread and its connection).
// The count of given-up threads still running is shared with the owner.
//
// Threads: the public functions on the main thread only. The worker's own
// thread runs the commands. Nothing throws out of either.

#include "foundation/DeploymentSettings.h"
#include "shell/window/MainThreadChannel.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ktv {

class PageCommandWindow;

class MssqlWorker {
public:
    using Clock = std::chrono::steady_clock;

    // Beyond the command's connect time-out, the time a login is given
    // before the main thread answers the page without it: the driver's own
    // time-out ends a login a moment after the time-out it was given, and
    // its message says more than ours.
    static constexpr std::chrono::seconds kLoginGrace{1};

    struct Command {
        enum class Kind { connect, query };
        Kind kind = Kind::query;
        // The login of the connection: the page's last connect, or the
        // deployment's defaults before one.
        SqlServerDefaults login;
        // "queryMSSQL"'s key and SQL.
        std::string key;
        std::string sql;
        // The settings when the command was given.
        std::string driverAttributes;
        std::chrono::milliseconds finalWait{2000};
        std::chrono::seconds connectTimeout{15};
    };

    // Starts the thread. `leftRunning` counts this worker's thread while it
    // runs after being given up (claimOverdueLogin, or a stop that timed
    // out). The window must outlive the worker (not its thread).
    MssqlWorker(PageCommandWindow &window, std::shared_ptr<std::atomic<int>> leftRunning);
    // stop(0): a worker that is still inside the driver is left to end by
    // itself.
    ~MssqlWorker();
    MssqlWorker(const MssqlWorker &) = delete;
    MssqlWorker &operator=(const MssqlWorker &) = delete;

    // Queue a command; nothing once the worker was given up or stopped.
    void post(Command command);
    // Commands given and not yet answered in full: queued and in hand.
    std::size_t outstanding() const;
    // The command in hand when its login is past its deadline at `now`: the
    // worker is then given up, and the caller answers that command. Nothing
    // otherwise.
    [[nodiscard]] std::optional<Command> claimOverdueLogin(Clock::time_point now);
    // The commands not yet begun, taken out of the queue (after a give-up,
    // for the next worker).
    std::deque<Command> takeQueued();
    // No further command or answer; the pause before a last part and the
    // row loop end at once. Waits up to `wait` for the thread to end; false
    // when it had to be left running (inside the driver).
    bool stop(std::chrono::milliseconds wait);

    // The ODBC connection string of `login` on its odbcDriver (see
    // TMssqlCommands::connectionString).
    static std::string connectionString(const SqlServerDefaults &login, const std::string &driverAttributes);

    // What the thread and its owner share; the thread holds it until it ends.
    struct State;

private:
    static void work(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace ktv
