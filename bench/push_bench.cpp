// Push-to-paper latency through the real terminal: a production terminal
// `cash` (02:4B:54:56:00:02, the kitchen's) runs against the replacement
// cloud and a mosquitto broker; each order is stored at the cloud, its push
// is published on "/print/<venue>" straight through libmosquitto, and the
// kitchen printer is a listener in this process. One latency is the time
// from just before the publish to the last byte of the order's tickets at
// the printer: the terminal's receipt confirmation, the hand-over to the
// print worker, the bill fetch, the layout and the network print are all
// inside it.
//
//   ktv_push_bench [--orders 200] [--warmup 5]
//
// Orders go one at a time (a ticket's copies may come on several
// connections, so an order ends when the printer has been quiet for a
// moment after its last byte). Prints the median, p99, mean, min and max.

#include "BenchWorld.h"

#include "support/LoopbackBlock.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kKitchenMac = "02:4B:54:56:00:02";
// Long enough for a second copy's connection to follow the first.
constexpr auto kQuiet = 300ms;

// The kitchen printer: accepts one connection at a time on port 9100, as a
// network receipt printer does, and notes when each connection's bytes
// arrived.
class PrinterListener {
public:
    struct Connection {
        Clock::time_point accepted;
        Clock::time_point lastByte;
        std::string bytes;
        bool closed = false;
    };

    bool start(const std::string &address)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9100);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0) {
            std::fprintf(stderr, "cannot listen on %s:9100: %s\n", address.c_str(), std::strerror(errno));
            return false;
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }

    ~PrinterListener()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_connections.size();
    }

    // Waits until a closed connection from index `from` on holds `marker`
    // and the printer has then been quiet for kQuiet; the time of the last
    // byte of every connection since `from`.
    std::optional<Clock::time_point> waitOrder(std::size_t from, const std::string &marker,
                                               std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(m_mutex);
        for (;;) {
            bool seen = false;
            bool open = false;
            Clock::time_point last{};
            for (std::size_t i = from; i < m_connections.size(); ++i) {
                const auto &c = m_connections[i];
                open = open || !c.closed;
                seen = seen || (c.closed && c.bytes.find(marker) != std::string::npos);
                last = std::max(last, c.lastByte);
            }
            if (seen && !open && Clock::now() - last >= kQuiet)
                return last;
            if (Clock::now() >= deadline)
                return std::nullopt;
            m_cv.wait_for(lock, 20ms);
        }
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            std::size_t index;
            {
                std::lock_guard lock(m_mutex);
                m_connections.push_back({Clock::now(), Clock::now(), {}, false});
                index = m_connections.size() - 1;
            }
            char buf[16384];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 100) == 0) {
                    if (m_stop)
                        break;
                    continue;
                }
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                const auto now = Clock::now();
                std::lock_guard lock(m_mutex);
                auto &conn = m_connections[index];
                if (n <= 0) {
                    conn.closed = true;
                    break;
                }
                conn.bytes.append(buf, std::size_t(n));
                conn.lastByte = now;
            }
            ::close(c);
            m_cv.notify_all();
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Connection> m_connections;
};

// The cloud's push, published by an independent client (libmosquitto) so
// that the publish time is taken right before the bytes leave.
class Publisher {
public:
    bool start(int port)
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new("ktv-push-bench", true, nullptr);
        if (!m_mosq || mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~Publisher()
    {
        if (m_mosq) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, true);
            mosquitto_destroy(m_mosq);
        }
        mosquitto_lib_cleanup();
    }
    bool publish(const std::string &topic, const std::string &payload)
    {
        return mosquitto_publish(m_mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, false) ==
               MOSQ_ERR_SUCCESS;
    }

private:
    mosquitto *m_mosq = nullptr;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char **argv)
{
    int orders = 200;
    int warmup = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--orders")
            orders = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--warmup")
            warmup = std::max(0, std::atoi(argv[i + 1]));
    }

    ktv::test::LoopbackBlock block;
    PrinterListener printer;
    if (!printer.start(block.at(3)))
        return 1;

    ktv::bench::BenchWorld world;
    if (!world.start({{{"127.0.0.2", block.at(2)}, {"127.0.0.3", block.at(3)}}, "", "", {}}))
        return 1;
    auto &cloud = world.cloud();
    // The kitchen terminal serves the kitchen's printers only.
    (void)cloud.admin("/printers", {{"Mac", kKitchenMac}, {"PrintSet", {"PFS002", "PFS003", "PFS004"}}});
    const std::string venue = cloud.adminGet("/state").json["data"].value("venueId", "CS0001");

    if (!world.startCash(kKitchenMac, block.at(12)))
        return 1;

    Publisher publisher;
    if (!publisher.start(world.broker().port())) {
        std::fprintf(stderr, "cannot connect the publisher\n");
        return 1;
    }

    int number = 0;
    // One order: stored at the cloud without a push, then pushed by us.
    auto runOrder = [&](std::chrono::milliseconds timeout) -> std::optional<Clock::duration> {
        char room[16];
        std::snprintf(room, sizeof room, "B%05d", ++number);
        const auto reply = cloud.admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"push", false},
                                                  {"detail", {{"RoomName", room}}}});
        if (!reply.json.is_object() || reply.json.value("err", "") != "0") {
            std::fprintf(stderr, "the cloud refused the order: %s\n", reply.body.c_str());
            return std::nullopt;
        }
        const std::string payload = reply.json["data"]["jobId"].dump();
        const std::size_t from = printer.count();
        const auto published = Clock::now();
        if (!publisher.publish("/print/" + venue, payload))
            return std::nullopt;
        const auto last = printer.waitOrder(from, room, timeout);
        if (!last) {
            // Not printed (a push before the terminal subscribed is lost):
            // confirmed here, so the terminal's unprinted-list poll does not
            // print it in the middle of a later measurement.
            (void)cloud.post("/print/confirm", {{"GroupID", reply.json["data"]["jobId"].value("GroupID", "")}});
            return std::nullopt;
        }
        return *last - published;
    };

    // The print topic is subscribed a moment after the login and the workers
    // start with the first unprinted-list poll: wait for the first ticket.
    const auto ready = Clock::now() + 60s;
    while (!runOrder(5s)) {
        if (Clock::now() > ready) {
            std::fprintf(stderr, "no ticket reached the printer within a minute\n");
            return 1;
        }
    }
    for (int i = 0; i < warmup; ++i)
        (void)runOrder(10s);

    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < orders; ++i) {
        if (auto d = runOrder(10s))
            latencies.push_back(ms(*d));
        else
            ++lost;
    }
    world.cash().stop();
    return ktv::bench::printLatencies(
        std::move(latencies), lost,
        "push-to-paper latency, cloud publish to the last byte at the kitchen printer, through cash", "orders",
        "no order printed");
}
