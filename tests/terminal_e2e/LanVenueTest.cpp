// Terminals on one LAN, here the loopback network: each real `cash` has an
// address of its own (deviceIpOverride), all share the identity port and
// broadcast to 127.255.255.255. Two terminals of venue A run; a terminal of
// venue B that logs in later is stopped with the venue-conflict message and
// A's terminals run on; a new PC registers itself to the venue that
// answers; each page load sends six venue checks.

#include "TerminalWorld.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

namespace {

using namespace ktv::test;

// Every identity datagram broadcast on the LAN, with its sender: a socket
// on the broadcast address, so the terminals' unicast answers stay theirs.
class BroadcastListener {
public:
    struct Datagram {
        std::chrono::steady_clock::time_point at;
        std::string from;
        Json body;
    };

    bool start(const std::string &broadcast, int port)
    {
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

    // Venue checks ("type" 1) sent from `address` so far, with their times.
    std::vector<std::chrono::steady_clock::time_point> checksFrom(const std::string &address)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto &d : m_datagrams)
            if (d.from == address && d.body.value("type", -1) == 1 && !d.body.contains("csid"))
                out.push_back(d.at);
        return out;
    }

private:
    void run()
    {
        char buf[2048];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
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
                                   Json::parse(std::string(buf, std::size_t(n)), nullptr, false)});
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Datagram> m_datagrams;
};

TEST(LanVenueTest, LaterTerminalOfAnotherVenueStopsAndANewPcJoinsTheVenueThatAnswers)
{
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string venueBName = "月光KTV(B店)";
    const std::string venueBMac = "02:4B:54:56:0B:01";
    auto cloudB = world.startCloud({{}, "CS0002", venueBName, {{kCashierMac, venueBMac}}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const int identityPort = freeUdpPort();
    BroadcastListener lan;
    ASSERT_TRUE(lan.start("127.255.255.255", identityPort));
    auto onLan = [&](CashProcess::Options o, int host) {
        o.lanUdpPort = identityPort;
        o.deviceIp = world.block.at(host);
        return o;
    };

    CashProcess a1(onLan(world.terminal(kCashierMac), 11));
    CashProcess a2(onLan(world.terminal(kKitchenMac), 12));
    ASSERT_TRUE(a1.start()) << a1.lastError();
    ASSERT_TRUE(a2.start()) << a2.lastError();
    ASSERT_TRUE(a1.process().waitForLine("page loaded", kPageTimeout)) << a1.stderrText();
    const auto a1Loaded = std::chrono::steady_clock::now();
    ASSERT_TRUE(a2.process().waitForLine("page loaded", kPageTimeout)) << a2.stderrText();

    // Logged in seconds after A's terminals (login times are whole seconds).
    std::this_thread::sleep_for(1100ms);
    CashProcess b(onLan(world.terminal(venueBMac, *cloudB), 13));
    ASSERT_TRUE(b.start()) << b.lastError();
    // A PC the cloud does not know: its registration window asks the LAN.
    const std::string newPc = "02:4B:54:56:0A:99";
    CashProcess fresh(onLan(world.terminal(newPc), 14));
    ASSERT_TRUE(fresh.start()) << fresh.lastError();

    const auto box = b.process().waitForLine("msgbox ", kPageTimeout);
    ASSERT_TRUE(box.has_value()) << "venue B's terminal was not stopped; stderr:\n" << b.stderrText();
    const std::string expected = "局域网内不允许有多个场所的设备同时使用：<" + std::string(kVenueName) + ">的设备已经开启了，<" +
                                 venueBName + ">的设备不可使用!本机Mac:<" + venueBMac + ">";
    EXPECT_TRUE(std::regex_match(*box, std::regex("msgbox [0-9]+ .*"))) << *box;
    EXPECT_EQ(box->substr(box->find(' ', 7) + 1), expected);
    EXPECT_EQ(b.waitForExit(60s), std::optional<int>(0)) << b.stderrText();

    {
        SCOPED_TRACE("a new PC registers itself to the venue that answers");
        bool registered = false;
        for (int i = 0; i < 300 && !registered; ++i, std::this_thread::sleep_for(100ms)) {
            const auto devices = world.cloud->adminGet("/devices");
            for (const auto &d : devices.json["data"])
                registered = registered || d.value("Mac", "") == newPc;
        }
        EXPECT_TRUE(registered) << "the new PC did not register to venue A";
        bool createdForA = false;
        const auto created = world.cloud->adminGet("/received?path=/create/device");
        for (const auto &r : created.json["data"])
            createdForA = createdForA || (r["body"].value("Mac", "") == newPc && r["body"].value("CS_ID", "") == kVenueId);
        EXPECT_TRUE(createdForA);
        fresh.stop();
    }

    {
        SCOPED_TRACE("six venue checks per page load, five seconds apart");
        const auto lastPossible = a1Loaded + 31s;
        std::this_thread::sleep_until(lastPossible);
        const auto checks = lan.checksFrom(world.block.at(11));
        EXPECT_EQ(checks.size(), 6u);
        if (checks.size() >= 2) {
            const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(checks.back() - checks.front());
            EXPECT_GE(span, 24s);
            EXPECT_LE(span, 27s);
        }
    }

    // Venue A's terminals run on and were shown nothing.
    EXPECT_FALSE(a1.waitForExit(0ms).has_value());
    EXPECT_FALSE(a2.waitForExit(0ms).has_value());
    EXPECT_FALSE(a1.process().waitForLine("msgbox ", 500ms).has_value());
    EXPECT_FALSE(a2.process().waitForLine("msgbox ", 500ms).has_value());
}

} // namespace
