/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call on the main thread by the self-pipe method. The
 * handler writes the signal number as one byte into a non-blocking pipe. A QSocketNotifier on the
 * read end then runs readPipe from the event loop, and readPipe drains the pipe and calls onExit.
 */
#include "shell/window/ExitSignals.h"

#include "foundation/DailyLog.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ktv {

namespace {

// One pipe serves the whole process. It is made only while its read end is still -1, so a later
// object reuses it.
int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    // Only async-signal-safe work here; a full pipe means a request is
    // already waiting.
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
}

} // namespace

ExitSignals::ExitSignals(std::function<void()> onExit, QObject *parent) : QObject(parent), m_onExit(std::move(onExit))
{
    // If the pipe cannot be made, no handlers are installed and the signals keep their default
    // action.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log("exit signals: no pipe; SIGTERM ends the terminal without its exit sequence");
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitSignals::readPipe);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
}

ExitSignals::~ExitSignals()
{
    for (int s : kSignals)
        ::signal(s, SIG_DFL);
}

void ExitSignals::readPipe()
{
    char bytes[16];
    // Reads until the non-blocking pipe is empty, so several signals that arrive together produce
    // a single onExit call.
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    Log("exit requested by a signal");
    if (m_onExit)
        m_onExit();
}

} // namespace ktv
