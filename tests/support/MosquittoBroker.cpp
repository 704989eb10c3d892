/*
 * Runs a mosquitto broker as a child process on a free loopback port, with its config, log and
 * captured output kept in m_dir. start() writes the config, forks and execs the broker, then polls
 * until the port accepts a TCP connection. stop() and kill() send a signal and reap the child.
 * m_pid holds the child while one runs and is -1 once it has been reaped. m_error holds the reason
 * for the last failed start.
 */
#include "support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace ktv::test {

namespace {

bool portAccepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

MosquittoBroker::MosquittoBroker(std::string extraConfig, bool verboseLog)
    : m_extraConfig(std::move(extraConfig)), m_verbose(verboseLog)
{
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

std::string MosquittoBroker::binary()
{
    // Uses the system path when the binary is there; otherwise execvp looks the name up through
    // PATH.
    if (::access("/usr/sbin/mosquitto", X_OK) == 0)
        return "/usr/sbin/mosquitto";
    return "mosquitto";
}

std::string MosquittoBroker::log() const
{
    return readFile(m_dir / "mosquitto.log");
}

void MosquittoBroker::writeConfig()
{
    std::ofstream conf(m_dir / "mosquitto.conf", std::ios::trunc);
    conf << "listener " << m_port << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "log_dest file " << (m_dir / "mosquitto.log").string() << "\n"
         << "log_timestamp_format %H:%M:%S\n";
    if (m_verbose)
        conf << "log_type all\n";
    // Run as root, mosquitto would switch to its own user, which cannot
    // write into this private folder.
    if (::geteuid() == 0)
        conf << "user root\n";
    // Extra settings are written last, after the defaults above.
    conf << m_extraConfig << "\n";
}

bool MosquittoBroker::start()
{
    if (running())
        return true;
    // A port found free can be taken before the broker binds it; a few
    // fresh ports make that race harmless. A restart keeps its port.
    const bool keepPort = m_port != 0;
    // A fresh start tries up to five ports, while a restart tries its kept port once. A failed
    // spawn returns at once with the fork error.
    for (int attempt = 0; attempt < (keepPort ? 1 : 5); ++attempt) {
        if (!keepPort)
            m_port = freeLoopbackPort();
        if (m_port == 0) {
            m_error = "no free loopback port";
            continue;
        }
        writeConfig();
        if (!spawn())
            return false;
        if (waitAccepting(std::chrono::seconds(5)))
            return true;
        // A broker that never accepted connections is killed and reaped before the next port is
        // tried. If it has already exited, m_pid is -1 and this does nothing.
        kill();
    }
    // An error set during the attempts, such as a start-up exit together with its output, is kept;
    // only a plain timeout gets this generic message.
    if (m_error.empty())
        m_error = "mosquitto did not accept connections; log:\n" + log();
    return false;
}

bool MosquittoBroker::spawn()
{
    const std::string bin = binary();
    const std::string conf = (m_dir / "mosquitto.conf").string();
    const std::string out = (m_dir / "mosquitto.out").string();
    // argv is built before fork, so the child only reads strings that are already prepared.
    std::vector<char *> argv{const_cast<char *>(bin.c_str()), const_cast<char *>("-c"),
                             const_cast<char *>(conf.c_str()), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The broker dies
        // with the test process, so a crashed test leaves nothing behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the child has already been reparented and
        // the death signal will never come, so it exits instead.
        if (::getppid() != parent)
            ::_exit(127);
        // The broker's stdout and stderr go to mosquitto.out, appended across restarts, so they
        // can be quoted in the start-up failure message.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    m_error.clear();
    return true;
}

bool MosquittoBroker::waitAccepting(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG checks without blocking; a reaped child means the broker quit during start-up.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "mosquitto exited at start-up; output:\n" + readFile(m_dir / "mosquitto.out") + log();
            return false;
        }
        if (portAccepts(m_port))
            return true;
        // Polling a child process: there is nothing to wait on but time.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void MosquittoBroker::waitExit(int signal)
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    int status = 0;
    // Blocks until the child is reaped, retrying whenever a signal interrupts waitpid.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

void MosquittoBroker::stop()
{
    waitExit(SIGTERM);
}

void MosquittoBroker::kill()
{
    waitExit(SIGKILL);
}

} // namespace ktv::test
