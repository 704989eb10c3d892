#include "bridge/RendererProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace ktv {

namespace {

// Browser -> zygote -> renderer, with the sandbox's own process in between
// where it is on; more than this is not one of ours.
constexpr int kMaxGenerations = 4;
// A renderer's command line is a few kilobytes of switches.
constexpr std::size_t kMaxCmdline = 64 * 1024;

std::string procPath(std::int64_t pid, const char *leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The parent pid from /proc/<pid>/stat; -1 when unreadable. The name field
// is in parentheses and may itself hold blanks and parentheses, so the
// fields are counted from the last ")".
std::int64_t parentOf(std::int64_t pid)
{
    std::ifstream in(procPath(pid, "stat"));
    std::string stat;
    if (!in || !std::getline(in, stat))
        return -1;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return -1;
    // ") S 1234 ..." : state, then the parent's pid.
    const std::string rest = stat.substr(close + 2);
    const auto blank = rest.find(' ');
    if (blank == std::string::npos)
        return -1;
    try {
        return std::stoll(rest.substr(blank + 1));
    } catch (...) {
        return -1;
    }
}

bool hasArgument(std::int64_t pid, std::string_view wanted)
{
    std::ifstream in(procPath(pid, "cmdline"), std::ios::binary);
    if (!in)
        return false;
    std::string text(kMaxCmdline, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (rest.substr(0, end) == wanted)
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

int openPidFd(std::int64_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

tl::expected<void, std::string> checkOwnRenderer(std::int64_t pid)
{
    const std::int64_t self = ::getpid();
    if (pid <= 1 || pid == self)
        return tl::unexpected("pid " + std::to_string(pid) + " is not a renderer");
    std::int64_t at = pid;
    bool descends = false;
    for (int i = 0; i < kMaxGenerations && at > 1; ++i) {
        at = parentOf(at);
        if (at == self) {
            descends = true;
            break;
        }
    }
    if (!descends)
        return tl::unexpected("pid " + std::to_string(pid) + " is not a process of this program");
    // Renderers are forked by the zygote and keep its command line; only a
    // renderer started without one says what it is. The zygote itself is
    // a child of this process, never of another zygote.
    if (hasArgument(pid, "--type=renderer"))
        return {};
    if (hasArgument(parentOf(pid), "--type=zygote"))
        return {};
    return tl::unexpected("pid " + std::to_string(pid) + " is not a renderer");
}

tl::expected<void, std::string> killOwnRenderer(std::int64_t pid)
{
    // Pinned first, checked second: whatever the pid names later, the
    // descriptor still names the process that was checked.
    const int fd = pid > 1 ? openPidFd(pid) : -1;
    if (fd < 0 && errno != ENOSYS && pid > 1)
        return tl::unexpected("pid " + std::to_string(pid) + ": " + std::strerror(errno));
    auto checked = checkOwnRenderer(pid);
    if (!checked) {
        if (fd >= 0)
            ::close(fd);
        return checked;
    }
    int rc = 0;
#ifdef SYS_pidfd_send_signal
    if (fd >= 0)
        rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
    else
        rc = ::kill(static_cast<pid_t>(pid), SIGKILL);
#else
    rc = ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (rc != 0)
        return tl::unexpected("pid " + std::to_string(pid) + ": " + std::strerror(error));
    return {};
}

} // namespace ktv
