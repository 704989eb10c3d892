// ktv-sequencer-sim: one room's power sequencer of any of the five makes, on
// a loopback address.
//
//   ktv-sequencer-sim --make 1|2|3|4|5 [--address 127.0.0.1] [--port P]
//                     [--mac 12HEXDIGITS] [--announce HOST:PORT]
//                     [--set-tool-announce HOST:PORT] [--announce-every MS]
//
// Listens on address:port (default port: the make's device port) and
// answers like the make:
//   1 LeiShi: a switch frame 55 AA 06 04 01 <01 on|02 off> 01 FF is
//     answered with the state report 55 AA 05 03 <00|01> 01 FF; the
//     announcement acknowledgement (55 AA 04 07 ...) and the address
//     assignment (55 AA 02 11 ...) are recorded. --announce sends the
//     announcement 55 AA 03 07 <mac> FF to the agent's main port,
//     --set-tool-announce 55 AA 01 07 <mac> FF to its set-tool port, once at
//     start or every --announce-every milliseconds.
//   2 MoFei: {"cmdid" : "8000","roomstate" : R} sets the room state ("?"
//     only asks) and is answered with {"cmdid":"8001","CHSta":...,"ACSta":R}
//     written with line breaks, blanks and NUL padding as the boxes do.
//     CHSta is "0000" for R "1", "1111" for "5", "1010" for "10".
//   3 BoRui: A0 00 A9 03 FE is answered with A0 A9 00 03 08 <8 channel
//     bytes 00|01> FE; A0 00 A9 08 02 01 01 FE turns all channels on,
//     ... 02 02 01 ... channels 1 to 4, A0 00 A9 00 FE all off.
//   4, 5: nothing is answered; BEAIKO frames are decoded in the record.
// A datagram "SIM_SEND <ip> <port> <hex>" makes the device send those bytes
// from its socket (tests send odd datagrams through it).
//
// Lines on stdout, one per event, each a word and a JSON object:
//   listening {"make","address","port"}
//   received {"from","hex","text"?,"event",...}
//   sent {"to","hex"}
// Ends on SIGTERM or SIGINT. Sends to loopback addresses only.

#include "SimLines.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop = true;
}

int usage(const std::string &why)
{
    std::fprintf(stderr,
                 "ktv-sequencer-sim: %s\n"
                 "usage: ktv-sequencer-sim --make 1|2|3|4|5 [--address A] [--port P] [--mac HEX12]\n"
                 "                         [--announce HOST:PORT] [--set-tool-announce HOST:PORT]\n"
                 "                         [--announce-every MS]\n",
                 why.c_str());
    return 2;
}

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string fromHex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string dottedFromHex(const std::string &hex8)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex8.size() && i < 8; i += 2)
        out += (out.empty() ? "" : ".") + std::to_string(std::strtol(hex8.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

bool splitHostPort(const std::string &text, std::string &host, int &port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    port = std::atoi(text.substr(colon + 1).c_str());
    return ktv::sim::isLoopback(host) && port > 0 && port <= 65535;
}

int defaultPort(const std::string &make)
{
    if (make == "1")
        return 5000;
    if (make == "2")
        return 7692;
    if (make == "3")
        return 8089;
    if (make == "4")
        return 8080;
    return 6800;
}

struct Device {
    std::string make;
    int fd = -1;
    std::string mac = "0211223344AA";
    bool leiShiOn = false;
    std::string moFeiGear = "1";
    std::string boRuiChannels = "00000000"; // one '0'/'1' per channel

    void send(const std::string &bytes, const std::string &ip, int port) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        if (!ktv::sim::isLoopback(ip) || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
            return; // a simulator talks to loopback only
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ktv::sim::printLine("sent " + json{{"to", ip + ":" + std::to_string(port)}, {"hex", toHex(bytes)}}.dump());
    }

    std::string moFeiChannels() const
    {
        if (moFeiGear == "5")
            return "1111";
        if (moFeiGear == "10")
            return "1010";
        return "0000";
    }

    // The record of one datagram; fills the answer when the make answers.
    json handle(const std::string &bytes, std::string &answer)
    {
        const std::string hex = toHex(bytes);
        json record{{"hex", hex}};
        if (make == "1") {
            if (hex == "55AA06040101" "01FF" || hex == "55AA0604010201FF") {
                leiShiOn = hex[11] == '1';
                record["event"] = leiShiOn ? "switch-on" : "switch-off";
                answer = fromHex(std::string("55AA0503") + (leiShiOn ? "01" : "00") + "01FF");
            } else if (hex.rfind("55AA0407", 0) == 0) {
                record["event"] = "ack";
                record["mac"] = hex.substr(8, 12);
            } else if (hex.rfind("55AA0211", 0) == 0 && hex.size() == 42) {
                record["event"] = "set-ip";
                record["ip"] = dottedFromHex(hex.substr(8, 8));
                record["netmask"] = dottedFromHex(hex.substr(16, 8));
                record["gateway"] = dottedFromHex(hex.substr(24, 8));
                record["server"] = dottedFromHex(hex.substr(32, 8));
            } else {
                record["event"] = "unknown";
            }
        } else if (make == "2") {
            record["text"] = bytes;
            const auto command = json::parse(bytes, nullptr, false);
            if (!command.is_discarded() && command.is_object() && command.value("cmdid", "") == "8000" &&
                command.contains("roomstate") && command["roomstate"].is_string()) {
                const std::string state = command["roomstate"];
                if (state != "?")
                    moFeiGear = state;
                record["event"] = state == "?" ? "query" : "roomstate";
                record["roomstate"] = state;
                answer = "{\r\n  \"cmdid\" : \"8001\",\r\n  \"CHSta\" : \"" + moFeiChannels() +
                         "\",\r\n  \"ACSta\" : \"" + moFeiGear + "\"\r\n}\r\n";
                answer.append(4, '\0');
            } else {
                record["event"] = "unknown";
            }
        } else if (make == "3") {
            if (hex == "A000A903FE") {
                record["event"] = "query";
                std::string reply = "A0A9000308";
                for (char c : boRuiChannels)
                    reply += c == '1' ? "01" : "00";
                answer = fromHex(reply + "FE");
            } else if (hex == "A000A908020101FE") {
                record["event"] = "all-on";
                boRuiChannels = "11111111";
            } else if (hex == "A000A908020201FE") {
                record["event"] = "half-on";
                boRuiChannels = "11110000";
            } else if (hex == "A000A900FE") {
                record["event"] = "all-off";
                boRuiChannels = "00000000";
            } else if (hex.rfind("CF", 0) == 0 || hex.rfind("FB", 0) == 0) {
                record["event"] = "follow-up";
            } else {
                record["event"] = "unknown";
            }
        } else if (make == "4") {
            record["event"] = bytes.size() == 1 ? "command" : "unknown";
        } else if (make == "5") {
            if (bytes.size() == 35 && bytes.compare(0, 10, "BEAIKO-NET") == 0) {
                record["event"] = "command";
                record["command"] = hex.substr(36, 2);
                record["target"] = dottedFromHex(hex.substr(54, 8));
            } else {
                record["event"] = "unknown";
            }
        }
        return record;
    }
};

} // namespace

int main(int argc, char **argv)
{
    Device device;
    std::string address = "127.0.0.1";
    int port = 0;
    std::string announceTo;
    std::string setToolAnnounceTo;
    int announceEvery = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--make" && (v = value()))
            device.make = v;
        else if (a == "--address" && (v = value()))
            address = v;
        else if (a == "--port" && (v = value()))
            port = std::atoi(v);
        else if (a == "--mac" && (v = value()))
            device.mac = v;
        else if (a == "--announce" && (v = value()))
            announceTo = v;
        else if (a == "--set-tool-announce" && (v = value()))
            setToolAnnounceTo = v;
        else if (a == "--announce-every" && (v = value()))
            announceEvery = std::atoi(v);
        else
            return usage("unknown or incomplete option " + a);
    }
    if (device.make.size() != 1 || device.make[0] < '1' || device.make[0] > '5')
        return usage("--make takes 1 to 5");
    if (!ktv::sim::isLoopback(address))
        return usage("the simulator runs on loopback addresses only");
    if (device.mac.size() != 12 || device.mac.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return usage("--mac takes 12 hexadecimal digits");
    if (port == 0)
        port = defaultPort(device.make);
    if (port <= 0 || port > 65535)
        return usage("port out of range");
    std::string announceHost, setToolHost;
    int announcePort = 0, setToolPort = 0;
    if (!announceTo.empty() && !splitHostPort(announceTo, announceHost, announcePort))
        return usage("--announce takes a loopback HOST:PORT");
    if (!setToolAnnounceTo.empty() && !splitHostPort(setToolAnnounceTo, setToolHost, setToolPort))
        return usage("--set-tool-announce takes a loopback HOST:PORT");

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    device.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(std::uint16_t(port));
    if (device.fd < 0 || ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(device.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "ktv-sequencer-sim: cannot bind %s:%d: %s\n", address.c_str(), port,
                     std::strerror(errno));
        return 1;
    }
    ktv::sim::printLine("listening " + json{{"make", device.make}, {"address", address}, {"port", port}}.dump());

    auto announce = [&] {
        if (device.make != "1")
            return;
        if (announcePort > 0)
            device.send(fromHex("55AA0307" + device.mac + "FF"), announceHost, announcePort);
        if (setToolPort > 0)
            device.send(fromHex("55AA0107" + device.mac + "FF"), setToolHost, setToolPort);
    };
    announce();
    auto lastAnnounce = std::chrono::steady_clock::now();

    std::vector<char> buffer(65536);
    pollfd fds{device.fd, POLLIN, 0};
    while (!g_stop) {
        if (announceEvery > 0 &&
            std::chrono::steady_clock::now() - lastAnnounce >= std::chrono::milliseconds(announceEvery)) {
            announce();
            lastAnnounce = std::chrono::steady_clock::now();
        }
        if (::poll(&fds, 1, 100) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(device.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0)
            continue;
        char ipText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ipText, sizeof ipText);
        const std::string ip = ipText;
        const int fromPort = ntohs(from.sin_port);
        const std::string bytes(buffer.data(), std::size_t(n));

        if (bytes.rfind("SIM_SEND ", 0) == 0) {
            // SIM_SEND <ip> <port> <hex>
            const std::string rest = bytes.substr(9);
            const auto s1 = rest.find(' ');
            const auto s2 = s1 == std::string::npos ? s1 : rest.find(' ', s1 + 1);
            if (s2 != std::string::npos)
                device.send(fromHex(rest.substr(s2 + 1)), rest.substr(0, s1),
                            std::atoi(rest.substr(s1 + 1, s2 - s1 - 1).c_str()));
            continue;
        }
        std::string answer;
        json record = device.handle(bytes, answer);
        json line{{"from", ip + ":" + std::to_string(fromPort)}};
        line.update(record);
        ktv::sim::printLine("received " + line.dump(-1, ' ', false, json::error_handler_t::replace));
        if (!answer.empty())
            device.send(answer, ip, fromPort);
    }
    ::close(device.fd);
    return 0;
}
