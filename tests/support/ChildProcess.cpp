/*
 * Runs a child through fork and execv with its stdout on a pipe, then serves that pipe as lines.
 * readLine fills m_buffer through poll and read, and waitForLine and waitForJsonLine build on
 * readLine, so every line any of them consumes lands in m_linesRead. The pid is the only handle on
 * the child: waitForExit, stop and kill reap it with waitpid, record the shell-style exit code and
 * set m_pid to -1, which is what running() tests. start refuses while a child still runs.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ktv::test {

namespace {

// The code a shell would report: the exit status, or 128 + the signal.
int exitCodeOf(int status)
{
    // For example exit(3) gives 3, SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the child at once and waits until it is reaped.
int killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    // waitpid is retried when a signal interrupts it; after SIGKILL the code is normally 137.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exitCodeOf(status);
}

} // namespace

ChildProcess::~ChildProcess()
{
    stop();
}

std::string ChildProcess::toolsBinDir()
{
#ifdef KTV_TOOLS_BIN_DIR
    return KTV_TOOLS_BIN_DIR;
#else
    std::error_code ec;
    // Without the build's define the test binary's own path decides: /build/tests/e2e gives
    // /build/bin. The error_code keeps a failed read from throwing.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "bin").string();
#endif
}

bool ChildProcess::start(const std::vector<std::string> &args, const std::string &stderrFile)
{
    if (running() || args.empty())
        return false;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program; the dup2 in the child gives it a
    // copy on descriptor 1 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // argv is built before fork because allocating in the child between fork and exec is not
    // async-signal-safe.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test process died before prctl took effect, the child is already reparented and
        // would never get its SIGTERM, so it leaves with 127.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(fds[1], 1);
        if (!stderrFile.empty()) {
            // Appended, not truncated, so earlier runs' stderr in the same file is kept; if
            // opening fails the child keeps the inherited stderr.
            const int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so the read end reports end of file once the child's
    // copies of stdout are closed.
    m_stdout = fds[0];
    m_pid = pid;
    m_exitCode.reset();
    // A previous run's unread text is dropped; m_linesRead is kept and keeps growing.
    m_buffer.clear();
    return true;
}

bool ChildProcess::startUntilReady(const std::vector<std::string> &argv, const std::string &stderrFile,
                                   const std::string &readyPrefix, std::chrono::milliseconds timeout)
{
    const std::string name = argv.empty() ? std::string() : std::filesystem::path(argv[0]).filename().string();
    if (!start(argv, stderrFile)) {
        m_error = "cannot start " + name + ": " + m_error;
        return false;
    }
    if (waitForLine(readyPrefix, timeout))
        return true;
    stop();
    std::ifstream in(stderrFile);
    std::stringstream err;
    err << in.rdbuf();
    m_error = name + " did not start; stderr:\n" + err.str();
    return false;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered complete lines come first, so lines read in before end of file are still
        // returned after the pipe is closed; a trailing piece without a newline never is.
        if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            m_linesRead += line + "\n";
            return line;
        }
        if (m_stdout < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{m_stdout, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(m_stdout, buf, sizeof buf);
        // A read error is treated like end of file: the pipe is closed and the loop returns a
        // remaining full line, or nothing.
        if (n <= 0) {
            ::close(m_stdout);
            m_stdout = -1;
            continue;
        }
        m_buffer.append(buf, size_t(n));
    }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string &prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = readLine(left);
        if (!line)
            return std::nullopt;
        // rfind at position 0 tests for a prefix, so an empty prefix matches the next line.
        // Skipped lines are consumed but still recorded in m_linesRead.
        if (line->rfind(prefix, 0) == 0)
            return line;
    }
}

std::optional<nlohmann::ordered_json> ChildProcess::waitForJsonLine(const std::string &prefix,
                                                                   std::chrono::milliseconds timeout)
{
    auto line = waitForLine(prefix, timeout);
    if (!line)
        return std::nullopt;
    // No callback and exceptions off: text that is not JSON comes back discarded instead of
    // throwing.
    auto j = nlohmann::ordered_json::parse(line->substr(prefix.size()), nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // With no child the result is the recorded exit code, empty if no child ever ended.
    if (m_pid <= 0)
        return m_exitCode;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // r is 0 when the deadline passed and -1 on a waitpid error; both leave m_pid as it is.
    if (r != m_pid)
        return std::nullopt;
    m_exitCode = exitCodeOf(status);
    m_pid = -1;
    return m_exitCode;
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        pid_t r = 0;
        while ((r = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            // Reaping a child has nothing to wait on but time.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child that outlives the grace is killed and reaped, so its code ends up 137.
        m_exitCode = r == 0 ? killAndReap(m_pid) : exitCodeOf(status);
        m_pid = -1;
    }
    // The pipe is closed but m_buffer is kept, so lines already read in stay available to
    // readLine.
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
}

void ChildProcess::kill()
{
    if (m_pid > 0) {
        m_exitCode = killAndReap(m_pid);
        m_pid = -1;
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
    // Half a line of the killed process is no line of the next one.
    m_buffer.clear();
}

} // namespace ktv::test
