// A running terminal's LAN services against hostile peers on its LAN:
// slow peers and a crowd of idle connections, oversized requests, relay
// paths that would leave the cloud's API base, a print notice that asks for
// half a gigabyte of QR raster, and a flood of identity requests from one
// sender. The terminal answers each with its limit, keeps answering
// ordinary requests, stays within its memory and file figures, and logs
// each kind of refusal.

#include "TerminalWorld.h"

#include "support/LocalDeployment.h"
#include "support/RawHttpClient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using namespace ktv::test;

// The service's limits as the terminal runs them (named in the program's
// own headers; restated here as what this test expects of the program).
constexpr int kMaxConnections = 32;
constexpr auto kRequestDeadline = 10s;
// What the hostile run may add to the terminal's peak memory: the refused
// QR notice alone added half a gigabyte when nothing bounded it.
constexpr long kMemoryCeilingKiB = 64 * 1024;

std::string post(const std::string &path, const std::string &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A UDP socket of another PC on the identity port's LAN.
class UdpPeer {
public:
    // Answers come to the sender's address on the identity port itself.
    UdpPeer(const std::string &ip, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~UdpPeer() { ::close(m_fd); }
    bool bound() const { return m_bound; }
    void send(const std::string &bytes, const std::string &ip, int port) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // Datagrams that arrived so far.
    int drain() const
    {
        int n = 0;
        char buffer[2048];
        while (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
            ++n;
        return n;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

TEST(LanLimitsTest, TheTerminalAnswersHostilePeersWithItsLimitsAndGoesOn)
{
    TerminalWorld world;
    world.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto kitchen = world.startPrinter(TerminalWorld::kKitchenPrinter);
    CashProcess::Options options = world.terminal(kCashierMac);
    options.deviceIp = world.block.at(11);
    CashProcess cash(options);
    ASSERT_TRUE(cash.start()) << cash.lastError();
    TerminalWorld::waitPageReady(cash, *world.cloud, kCashierMac);
    const int pid = cash.process().pid();
    const int port = cash.lanHttpPort();
    const std::string lan = "127.0.0.1";
    const long peakBefore = statusKiB(pid, "VmHWM");
    const int filesBefore = openFiles(pid);
    ASSERT_GT(peakBefore, 0);
    ASSERT_GT(filesBefore, 0);

    {
        SCOPED_TRACE("twelve peers sending a byte every second hold no ordinary request back");
        std::vector<RawConnection> slow;
        for (int i = 0; i < 12; ++i)
            slow.emplace_back(lan, port, world.block.at(50));
        std::atomic<bool> stop{false};
        std::thread dribble([&] {
            const std::string request = post("/quvexHttpNotice", "{}");
            for (std::size_t i = 0; i < request.size() && !stop; ++i) {
                for (RawConnection &c : slow)
                    (void)c.send(request.substr(i, 1), 100ms);
                for (int t = 0; t < 10 && !stop; ++t)
                    std::this_thread::sleep_for(100ms);
            }
        });
        int answered = 0;
        for (int i = 0; i < 8; ++i) {
            httplib::Client client(lan, port);
            client.set_read_timeout(kRequestDeadline);
            const auto answer = client.Post("/quvexHttpNotice", "{}", "application/json");
            answered += answer && answer->body == R"({"err":0})";
        }
        EXPECT_EQ(answered, 8);
        // None of them outlives the request deadline.
        int closed = 0;
        for (RawConnection &c : slow)
            closed += c.closedByPeer(kRequestDeadline + 3s);
        stop = true;
        dribble.join();
        EXPECT_EQ(closed, 12);
    }
    {
        SCOPED_TRACE("300 idle connections: the service's share is held, the rest refused at once");
        std::vector<RawConnection> idle;
        for (int host = 0; host < 38; ++host)
            for (int i = 0; i < 8; ++i)
                idle.emplace_back(lan, port, world.block.at(100 + host));
        // Those beyond the service's share are answered 503 and closed as
        // soon as they are accepted; the held ones hear nothing until their
        // idle time is up, when they are closed without a word (on a slow
        // machine some may be, and others taken in their place, before every
        // refusal has been read).
        std::vector<std::string> answers(idle.size());
        std::vector<bool> closedUnanswered(idle.size(), false);
        int refused = 0;
        int idleClosed = 0;
        for (int round = 0; round < 300 && refused + idleClosed < int(idle.size()) - kMaxConnections; ++round) {
            refused = 0;
            idleClosed = 0;
            for (std::size_t i = 0; i < idle.size(); ++i) {
                if (answers[i].empty() && !closedUnanswered[i]) {
                    answers[i] = idle[i].readUntilClosed(1ms, 4096);
                    closedUnanswered[i] = answers[i].empty() && idle[i].closedByPeer(0ms);
                }
                refused += answers[i].rfind("HTTP/1.1 503 ", 0) == 0;
                idleClosed += closedUnanswered[i];
            }
        }
        const int filesHeld = openFiles(pid);
        int held = 0;
        for (std::size_t i = 0; i < idle.size(); ++i)
            held += answers[i].empty() && !closedUnanswered[i];
        EXPECT_LE(held, kMaxConnections) << "connections held at once";
        EXPECT_EQ(refused + idleClosed + held, int(idle.size())) << "every other answer is a 503";
        EXPECT_LE(filesHeld, filesBefore + kMaxConnections + 8) << "open files while the crowd waits";
        std::printf("[ figures  ] open files: %d before, %d with 304 idle connections\n", filesBefore, filesHeld);
        idle.clear();
    }
    {
        SCOPED_TRACE("oversized requests");
        std::string headerLines;
        for (int i = 0; i < 65536; ++i)
            headerLines += "X-Pad-" + std::to_string(i) + ": 0123456789012345678901234567890123456789\r\n";
        const struct Row {
            const char *name;
            std::string head;
            std::size_t filler;
            int status;
        } rows[] = {
            {"a body of 64 MiB",
             "POST /quvexHttpNotice/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n", 64u << 20,
             413},
            {"4 MiB of header lines", "POST /quvexHttpNotice HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headerLines + "\r\n", 0,
             431},
            {"a header line of 64 MiB", "POST /quvexHttpNotice HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ", 64u << 20, 431},
            {"a request line of 64 MiB", "GET /", 64u << 20, 414},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            const RawAnswer answer = rawExchange(lan, port, row.head, row.filler);
            EXPECT_EQ(answer.status(), row.status) << answer.bytes.substr(0, 200);
        }
    }
    {
        SCOPED_TRACE("relay paths that leave the API base reach nobody");
        const auto before = world.cloud->lastRecordId();
        for (const char *target : {"/../lan/escape", "/%2e%2e/lan/escape", "/..%2flan/escape", "/..%5clan/escape",
                                   "/%252e%252e/lan/escape", "/..;/lan/escape"}) {
            SCOPED_TRACE(target);
            const RawAnswer answer = rawExchange(
                lan, port,
                std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
            EXPECT_EQ(answer.status(), 403) << answer.bytes;
        }
        const auto outside = world.cloud->adminGet("/received?kind=outside&after=" + std::to_string(before));
        EXPECT_TRUE(outside.json["data"].empty()) << outside.body;
        const auto escaped = world.cloud->adminGet("/received?path=/lan/escape&after=" + std::to_string(before));
        EXPECT_TRUE(escaped.json["data"].empty()) << escaped.body;
    }
    {
        SCOPED_TRACE("a print notice of 1000 QR codes of the largest size");
        Json content = Json::array({{{"flag", "text"}, {"value", "E2E-QR-FLOOD"}}});
        for (int i = 0; i < 1000; ++i)
            content.push_back({{"flag", "qrCode"}, {"value", "x"}, {"size", "2048"}});
        const std::string body = Json({{"PFS_ID", "PFS002"}, {"content", content}}).dump();
        const RawAnswer answer = rawExchange(lan, port, post("/quvexHttpNotice/print", body));
        EXPECT_EQ(answer.status(), 413) << answer.bytes.substr(0, 300);
    }
    {
        SCOPED_TRACE("120 identity requests from one sender in about 2.4 s");
        UdpPeer flood(world.block.at(60), cash.lanUdpPort());
        ASSERT_TRUE(flood.bound());
        const std::string request = R"({"identity":")" + localDeployment().lanIdentity + R"(","type":1})";
        int answers = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 120; ++i) {
            flood.send(request, options.deviceIp, cash.lanUdpPort());
            std::this_thread::sleep_for(20ms);
            answers += flood.drain();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::this_thread::sleep_for(300ms);
        answers += flood.drain();
        EXPECT_GE(answers, 1);
        EXPECT_LE(answers, int(seconds) + 1) << "at most one answer per sender and second";
        std::printf("[ figures  ] identity: %d answers to 120 requests in %.1f s\n", answers, seconds);
    }

    // Alive, answering and printing, within its memory ceiling, each kind of
    // refusal in its daily log.
    ASSERT_FALSE(cash.waitForExit(0ms).has_value()) << cash.stderrText();
    const RawAnswer notice = rawExchange(
        lan, port,
        post("/quvexHttpNotice/print",
             Json({{"PFS_ID", "PFS002"},
                   {"content", Json::array({{{"flag", "text"}, {"value", "E2E-AFTER"}}, {{"flag", "cut"}, {"value", ""}}})}})
                 .dump()));
    EXPECT_EQ(notice.status(), 200);
    EXPECT_EQ(notice.body(), R"({"err":0})");
    const auto tickets = jobsUntilQuiet(*kitchen, 30s);
    ASSERT_EQ(tickets.size(), 1u) << "the refused notice printed nothing; the ordinary one printed";
    EXPECT_NE(tickets.front().find("E2E-AFTER"), std::string::npos);
    const long peakAfter = statusKiB(pid, "VmHWM");
    std::printf("[ figures  ] VmHWM: %ld KiB before, %ld KiB after the hostile run\n", peakBefore, peakAfter);
    EXPECT_LE(peakAfter - peakBefore, kMemoryCeilingKiB);
    const std::string log = cash.dailyLog();
    for (const char *limit : {"LAN connections over", "LAN request not complete within", "LAN request body over",
                              "LAN request headers over", "LAN request line over", "LAN relay path outside",
                              "LAN print notice over", "LAN identity requests over"})
        EXPECT_NE(log.find(std::string("输入超出限制: ") + limit), std::string::npos) << limit << "\n" << log;
}

} // namespace
