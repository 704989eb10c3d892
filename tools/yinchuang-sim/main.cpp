// ktv-yinchuang-sim: the YinChuang room boxes of a venue, on one address.
//
//   ktv-yinchuang-sim [--address 127.0.0.3] [--ports 7001,7003] [--code TEXT]
//                     [--suffix TEXT] [--room-state ON|OFF] [--room NAME]
//                     [--broadcast 127.255.255.255]
//
// Listens on both box ports of the address, and with --broadcast also on
// both ports of that (loopback) broadcast address, where the terminals' code
// requests arrive; several simulators may share it. Answers always leave
// from the box's own address. "GET_KONE_CODE" is answered,
// to the sender, with the code text (no "#"). Any other datagram is a coded
// command: its first 8 characters are the access code, checked against the
// first 8 hex digits of MD5(code text + suffix). "#0015#0000#" turns the
// room on, "#0014#0000#" off; "#GET_ROOM_STATUS" is answered, to the
// sender, with the room-state report "KONE#ROOM#<room>#ON" or "...#OFF".
//
// A datagram "SIM_REPORT <ip> <port> <text>" makes the box send <text> to
// <ip>:<port> at once (tests send reports and odd datagrams through it).
//
// Lines on stdout, one per event, flushed:
//   listening <address> <port> <port>
//   code-request <port> <sender-ip>:<sender-port>
//   command <port> <sender-ip> <ok|bad-code> <text after the code>
//   sent <ip>:<port> <text>
// Ends on SIGTERM or SIGINT.

#include "foundation/SysUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

struct Datagram {
    std::size_t socket = 0;
    timespec at{};
    std::string ip;
    int port = 0;
    std::string text;
};

void onSignal(int)
{
    g_stop = true;
}

int usage(const std::string &why)
{
    std::fprintf(stderr,
                 "ktv-yinchuang-sim: %s\n"
                 "usage: ktv-yinchuang-sim [--address A] [--ports P1,P2] [--code TEXT] [--suffix TEXT]\n"
                 "                         [--room-state ON|OFF] [--room NAME]\n",
                 why.c_str());
    return 2;
}

void say(const std::string &line)
{
    // Commands may carry line breaks; one event stays one line.
    std::string clean;
    for (char c : line)
        clean += (c == '\n') ? std::string("\\n") : (c == '\r') ? std::string("\\r") : std::string(1, c);
    std::printf("%s\n", clean.c_str());
    std::fflush(stdout);
}

int bindUdp(const std::string &address, int port, bool shared)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Every box of a venue hears the broadcast.
    if (shared)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool isLoopback(const std::string &address)
{
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void sendText(int fd, const std::string &text, const std::string &ip, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    if (!isLoopback(ip) || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
        return; // a simulator talks to loopback only
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    say("sent " + ip + ":" + std::to_string(port) + " " + text);
}

} // namespace

int main(int argc, char **argv)
{
    std::string address = "127.0.0.3";
    std::vector<int> ports{7001, 7003};
    std::string code = "KONE-SIM-0001";
    std::string suffix = "KtvLocal001";
    std::string room = "101";
    std::string broadcast;
    bool on = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--address" && (v = value())) {
            address = v;
        } else if (a == "--ports" && (v = value())) {
            const std::string text = v;
            const auto comma = text.find(',');
            if (comma == std::string::npos)
                return usage("--ports takes two ports: P1,P2");
            ports = {std::atoi(text.substr(0, comma).c_str()), std::atoi(text.substr(comma + 1).c_str())};
        } else if (a == "--code" && (v = value())) {
            code = v;
        } else if (a == "--suffix" && (v = value())) {
            suffix = v;
        } else if (a == "--broadcast" && (v = value())) {
            broadcast = v;
        } else if (a == "--room" && (v = value())) {
            room = v;
        } else if (a == "--room-state" && (v = value())) {
            on = std::string(v) == "ON";
        } else {
            return usage("unknown or incomplete option " + a);
        }
    }
    if (code.find('#') != std::string::npos)
        return usage("the code text cannot hold '#'");
    if (!isLoopback(address) || (!broadcast.empty() && !isLoopback(broadcast)))
        return usage("the simulator runs on loopback addresses only");
    for (int port : ports)
        if (port <= 0 || port > 65535)
            return usage("port out of range");

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    std::vector<pollfd> fds;
    // fds[0], fds[1]: the box ports; fds[2], fds[3]: the same ports on the
    // broadcast address.
    std::vector<std::string> bindings{address, address};
    if (!broadcast.empty())
        bindings.insert(bindings.end(), {broadcast, broadcast});
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const int port = ports[i % 2];
        const int fd = bindUdp(bindings[i], port, i >= 2);
        if (fd < 0) {
            std::fprintf(stderr, "ktv-yinchuang-sim: cannot bind %s:%d: %s\n", bindings[i].c_str(), port,
                         std::strerror(errno));
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    const std::string accessCode = ktv::StrtoMd5(code + suffix).substr(0, 8);
    say("listening " + address + " " + std::to_string(ports[0]) + " " + std::to_string(ports[1]));

    std::vector<char> buffer(65536);
    while (!g_stop) {
        const int ready = ::poll(fds.data(), fds.size(), 200);
        if (ready <= 0)
            continue;
        // Drain every socket and handle the datagrams in the order they
        // arrived (kernel receive time), so a test sees the terminal's
        // sending order across the two ports.
        std::vector<Datagram> batch;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            for (;;) {
                Datagram d;
                d.socket = i;
                sockaddr_in from{};
                char control[CMSG_SPACE(sizeof(timespec))] = {};
                iovec iov{buffer.data(), buffer.size()};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
                if (n < 0)
                    break;
                for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                        std::memcpy(&d.at, CMSG_DATA(c), sizeof d.at);
                char ipText[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, ipText, sizeof ipText);
                d.ip = ipText;
                d.port = ntohs(from.sin_port);
                d.text.assign(buffer.data(), std::size_t(n));
                batch.push_back(std::move(d));
            }
        }
        std::stable_sort(batch.begin(), batch.end(), [](const Datagram &a, const Datagram &b) {
            return a.at.tv_sec != b.at.tv_sec ? a.at.tv_sec < b.at.tv_sec : a.at.tv_nsec < b.at.tv_nsec;
        });
        for (const Datagram &d : batch) {
            const std::size_t i = d.socket;
            const std::string &ip = d.ip;
            const int port = d.port;
            const std::string &text = d.text;
            const std::string local = std::to_string(ports[i % 2]);
            // Answers leave from the box's own socket of that port.
            const int box = fds[i % 2].fd;

            if (text == "GET_KONE_CODE") {
                say("code-request " + local + " " + ip + ":" + std::to_string(port));
                sendText(box, code, ip, port);
                continue;
            }
            if (i >= 2)
                continue; // only code requests are broadcast
            if (text.rfind("SIM_REPORT ", 0) == 0) {
                // SIM_REPORT <ip> <port> <text>
                const std::string rest = text.substr(11);
                const auto s1 = rest.find(' ');
                const auto s2 = s1 == std::string::npos ? s1 : rest.find(' ', s1 + 1);
                if (s2 != std::string::npos)
                    sendText(box, rest.substr(s2 + 1), rest.substr(0, s1),
                             std::atoi(rest.substr(s1 + 1, s2 - s1 - 1).c_str()));
                continue;
            }
            const bool codeOk = text.size() >= 8 && text.compare(0, 8, accessCode) == 0;
            const std::string command = text.size() >= 8 ? text.substr(8) : text;
            say("command " + local + " " + ip + " " + (codeOk ? "ok" : "bad-code") + " " + command);
            if (!codeOk)
                continue;
            if (command == "#0015#0000#")
                on = true;
            else if (command == "#0014#0000#")
                on = false;
            // Both ports get every command; the report goes out once.
            else if (command == "#GET_ROOM_STATUS" && i % 2 == 0)
                sendText(box, "KONE#ROOM#" + room + "#" + (on ? "ON" : "OFF"), ip, port);
        }
    }
    for (const pollfd &p : fds)
        ::close(p.fd);
    return 0;
}
