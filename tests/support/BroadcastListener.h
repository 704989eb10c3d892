/*
 * Records every datagram that reaches a UDP socket bound to the given address and port, on a
 * thread that start launches after a successful bind. run polls with a 100 ms timeout so it
 * notices the destructor's stop flag, which is then followed by a join and a close. Each datagram
 * is kept with its arrival time, its sender's dotted address and its body parsed without
 * exceptions. The thread appends and the queries read under one mutex, so queries may run while
 * listening.
 */
#pragma once
// A listener on the LAN's broadcast address and identity port: every
// identity datagram the programs broadcast, with its sender and time. Bound
// to the broadcast address, so the programs' unicast answers stay theirs.

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktv::test {

class BroadcastListener {
public:
    struct Datagram {
        std::chrono::steady_clock::time_point at;
        std::string from;
        nlohmann::ordered_json body;
    };

    bool start(const std::string &broadcast, int port)
    {
        // Both reuse options let this socket share the port with the programs under test.
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, broadcast.c_str(), &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        // The thread captures this, so the object must stay in place until its destructor has
        // joined.
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~BroadcastListener()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Requests of the type (0: registration, 1: venue check) sent from
    // `address` so far, with their times.
    std::vector<std::chrono::steady_clock::time_point> requestsFrom(const std::string &address, int type)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        // A match needs the exact sender text, the type member and no "csid" member, so datagrams
        // carrying a csid are never counted as requests.
        for (const auto &d : m_datagrams)
            if (d.from == address && d.body.value("type", -1) == type && !d.body.contains("csid"))
                out.push_back(d.at);
        return out;
    }
    std::vector<std::chrono::steady_clock::time_point> checksFrom(const std::string &address)
    {
        return requestsFrom(address, 1);
    }
    // Every datagram so far, from anyone.
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_datagrams.size();
    }

private:
    void run()
    {
        char buf[2048];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The timeout bounds how long the destructor waits for the loop to see m_stop.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0)
                continue;
            char address[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            std::lock_guard lock(m_mutex);
            m_datagrams.push_back({std::chrono::steady_clock::now(), address,
                                   nlohmann::ordered_json::parse(std::string(buf, std::size_t(n)), nullptr, false)});
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Datagram> m_datagrams;
};

} // namespace ktv::test
