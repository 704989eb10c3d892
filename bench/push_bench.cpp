// Order-to-paper latency through the real terminal, and an exact count of
// the paper: a production terminal `cash` (02:4B:54:56:00:02, the kitchen's)
// runs against the replacement cloud and a mosquitto broker. Each order is
// placed at the cloud the way a waiter's phone does (POST /admin/order), and
// the cloud stores it and pushes it on "/print/<venue>". The kitchen printer
// and the cashier's printer are listeners in this process. One latency is
// the time from just before the order is placed to the last byte of the
// order's last copy at the printer: the cloud's push, the terminal's receipt
// confirmation, the hand-over to the print worker, the bill fetch, the
// layout and the network print are all inside it.
//
//   ktv_push_bench [--orders 200] [--warmup 5] [--burst N] [--settle 3] [--status 0|1]
//
// With --status 1 the printers answer as printers that can tell do: their
// real-time status (all well) before each order and the process-id answer
// after it, so the latency includes the status read and the wait for the
// printer's word. With 0 (the default) they answer nothing, as printers
// without status: the terminal asks once and then prints as it always did.
//
// Without --burst the orders go one at a time. With --burst N they go in
// bursts of N orders spread over one second (a party of rooms ordering at
// once), the next burst when the printer has fallen quiet after the last.
//
// Every copy is counted: the printers' bytes are cut into copies at the
// cutter command, and each copy is put down to its printer, its room and its
// title. A kitchen order must come out exactly once as "厨房联" and once as
// "传菜联" on the kitchen printer and nowhere else; after the last order the
// benchmark waits until the printers have been quiet for --settle seconds and
// then lists every missing, doubled or stray copy. Prints the median, p99,
// mean, min and max; the exit code is not 0 when a copy was wrong or an
// order lost.

#include "BenchWorld.h"

#include "foundation/Encoding.h"
#include "support/LoopbackBlock.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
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
// The demo venue's kitchen printer PFS002 prints two copies of an order.
const char *const kKitchenTitles[] = {"厨房联", "传菜联"};
constexpr const char *kKitchen = "kitchen";
constexpr const char *kCashier = "cashier";
// ESC/POS "GS V 1": the cutter, after every copy.
const std::string kCut("\x1d\x56\x01", 3);

// One copy on paper.
struct Copy {
    std::string printer;
    std::string room;  // "" when no room name was found
    std::string title; // "" when no known title was found
    Clock::time_point lastByte;
};

// Every copy printed so far, on any printer of the benchmark.
class Paper {
public:
    void add(std::vector<Copy> copies)
    {
        std::lock_guard lock(m_mutex);
        for (auto &c : copies)
            m_copies.push_back(std::move(c));
        m_lastByte = Clock::now();
        m_cv.notify_all();
    }

    void touch()
    {
        std::lock_guard lock(m_mutex);
        m_lastByte = Clock::now();
    }

    std::vector<Copy> copies()
    {
        std::lock_guard lock(m_mutex);
        return m_copies;
    }

    // The time of the last byte of the room's last expected copy once every
    // expected copy is on the kitchen printer, waiting until `deadline`.
    std::optional<Clock::time_point> waitComplete(const std::string &room, Clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (auto done = completeLocked(room))
                return done;
            if (Clock::now() >= deadline)
                return std::nullopt;
            m_cv.wait_for(lock, 20ms);
        }
    }

    std::optional<Clock::time_point> complete(const std::string &room)
    {
        std::lock_guard lock(m_mutex);
        return completeLocked(room);
    }

    // Waits until nothing has arrived on any printer for `quiet`.
    void waitQuiet(Clock::duration quiet)
    {
        std::unique_lock lock(m_mutex);
        while (Clock::now() - m_lastByte < quiet)
            m_cv.wait_for(lock, 20ms);
    }

private:
    std::optional<Clock::time_point> completeLocked(const std::string &room)
    {
        Clock::time_point last{};
        for (const char *title : kKitchenTitles) {
            bool found = false;
            for (const auto &c : m_copies) {
                if (c.printer == kKitchen && c.room == room && c.title == title) {
                    found = true;
                    last = std::max(last, c.lastByte);
                    break;
                }
            }
            if (!found)
                return std::nullopt;
        }
        return last;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Copy> m_copies;
    Clock::time_point m_lastByte = Clock::now();
};

// The room names of the orders: "B" (measured) or "W" (warm-up) and five
// digits.
std::string findRoom(const std::string &bytes)
{
    for (std::size_t i = 0; i + 6 <= bytes.size(); ++i) {
        if ((bytes[i] != 'B' && bytes[i] != 'W') || (i > 0 && std::isalnum(static_cast<unsigned char>(bytes[i - 1]))))
            continue;
        bool digits = true;
        for (std::size_t k = 1; k <= 5 && digits; ++k)
            digits = std::isdigit(static_cast<unsigned char>(bytes[i + k]));
        if (digits && (i + 6 == bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[i + 6]))))
            return bytes.substr(i, 6);
    }
    return {};
}

// Whether a piece between cuts holds anything a person would see.
bool hasText(const std::string &piece)
{
    return std::any_of(piece.begin(), piece.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// The copies in one connection's bytes.
std::vector<Copy> readCopies(const std::string &printer, const std::string &bytes, Clock::time_point lastByte)
{
    static const std::vector<std::pair<std::string, std::string>> titles = [] {
        std::vector<std::pair<std::string, std::string>> t;
        for (const char *title : kKitchenTitles)
            t.emplace_back(title, ktv::toAnsi(title));
        return t;
    }();
    std::vector<Copy> copies;
    std::size_t from = 0;
    while (from < bytes.size()) {
        std::size_t cut = bytes.find(kCut, from);
        const std::size_t end = cut == std::string::npos ? bytes.size() : cut;
        const std::string piece = bytes.substr(from, end - from);
        from = cut == std::string::npos ? bytes.size() : cut + kCut.size();
        if (!hasText(piece))
            continue;
        Copy c{printer, findRoom(piece), {}, lastByte};
        for (const auto &[utf8, ansi] : titles)
            if (piece.find(ansi) != std::string::npos)
                c.title = utf8;
        copies.push_back(std::move(c));
    }
    return copies;
}

// The status request (DLE EOT 1..4) and the process-id request (GS ( H)
// a terminal sends a printer that can tell.
const std::string kStatusQuery("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);
const std::string kProcessIdRequest("\x1d\x28\x48\x06\x00\x30\x30", 7);

// Answers the requests in `bytes` from `scan` on (all well, everything
// printed at once) and takes them out, as a printer does.
void answerRequests(int fd, std::string &bytes, std::size_t &scan)
{
    for (;;) {
        const std::size_t status = bytes.find(kStatusQuery, scan);
        const std::size_t pid = bytes.find(kProcessIdRequest, scan);
        if (status != std::string::npos && (pid == std::string::npos || status < pid)) {
            (void)::send(fd, "\x12\x12\x12\x12", 4, MSG_NOSIGNAL);
            bytes.erase(status, kStatusQuery.size());
            scan = status;
        } else if (pid != std::string::npos && bytes.size() >= pid + 11) {
            const std::string answer = std::string("\x37\x22", 2) + bytes.substr(pid + 7, 4) + std::string(1, '\0');
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            bytes.erase(pid, 11);
            scan = pid;
        } else {
            // A request cut by the read is completed by the next one.
            scan = bytes.size() > 11 ? bytes.size() - 11 : 0;
            return;
        }
    }
}

// A network receipt printer: accepts one connection at a time on port 9100
// and hands each connection's copies to the paper when it closes.
class PrinterListener {
public:
    PrinterListener(std::string name, Paper &paper, bool answers = false)
        : m_name(std::move(name)), m_paper(paper), m_answers(answers)
    {
    }

    bool start(const std::string &address)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9100);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0) {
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
            std::string bytes;
            std::size_t scan = 0;
            auto lastByte = Clock::now();
            char buf[16384];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 100) == 0) {
                    if (m_stop)
                        break;
                    continue;
                }
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                lastByte = Clock::now();
                // A ticket is a few kilobytes; a runaway sender is cut off.
                if (bytes.size() < (std::size_t(1) << 24))
                    bytes.append(buf, std::size_t(n));
                if (m_answers)
                    answerRequests(c, bytes, scan);
                m_paper.touch();
            }
            ::close(c);
            m_paper.add(readCopies(m_name, bytes, lastByte));
        }
    }

    std::string m_name;
    Paper &m_paper;
    bool m_answers;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Missing, doubled and stray copies of the measured orders (and copies no
// order can be found for; the warm-up orders' copies are not counted);
// prints each and returns how many there were.
int countFaults(const std::vector<Copy> &copies, const std::vector<std::string> &rooms)
{
    std::map<std::string, std::map<std::pair<std::string, std::string>, int>> tally;
    for (const auto &c : copies)
        ++tally[c.room][{c.printer, c.title}];
    int faults = 0;
    for (const auto &room : rooms) {
        auto &got = tally[room];
        for (const char *title : kKitchenTitles) {
            const int n = got[{kKitchen, title}];
            if (n != 1) {
                std::printf("  %s: %d copies \"%s\" on the %s printer (1 expected)\n", room.c_str(), n, title,
                            kKitchen);
                ++faults;
            }
        }
        for (const auto &[where, n] : got) {
            const bool expected = where.first == kKitchen &&
                                  std::any_of(std::begin(kKitchenTitles), std::end(kKitchenTitles),
                                              [&](const char *t) { return where.second == t; });
            if (!expected && n > 0) {
                std::printf("  %s: %d stray copies \"%s\" on the %s printer\n", room.c_str(), n,
                            where.second.c_str(), where.first.c_str());
                ++faults;
            }
        }
    }
    for (const auto &[where, n] : tally[""]) {
        std::printf("  %d copies \"%s\" without a room name on the %s printer\n", n, where.second.c_str(),
                    where.first.c_str());
        ++faults;
    }
    return faults;
}

} // namespace

int main(int argc, char **argv)
{
    int orders = 200;
    int warmup = 5;
    int burst = 0;
    int settle = 3;
    bool status = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--orders")
            orders = std::clamp(std::atoi(argv[i + 1]), 1, 99999);
        else if (a == "--warmup")
            warmup = std::max(0, std::atoi(argv[i + 1]));
        else if (a == "--burst")
            burst = std::clamp(std::atoi(argv[i + 1]), 0, 1000);
        else if (a == "--settle")
            settle = std::clamp(std::atoi(argv[i + 1]), 1, 600);
        else if (a == "--status")
            status = std::atoi(argv[i + 1]) != 0;
    }

    ktv::test::LoopbackBlock block;
    Paper paper;
    PrinterListener cashierPrinter(kCashier, paper, status);
    PrinterListener kitchenPrinter(kKitchen, paper, status);
    if (!cashierPrinter.start(block.at(2)) || !kitchenPrinter.start(block.at(3)))
        return 1;

    ktv::bench::BenchWorld world;
    if (!world.start({{{"127.0.0.2", block.at(2)}, {"127.0.0.3", block.at(3)}}, "", "", {}}))
        return 1;
    auto &cloud = world.cloud();
    // The kitchen terminal serves the kitchen's printers only.
    (void)cloud.admin("/printers", {{"Mac", kKitchenMac}, {"PrintSet", {"PFS002", "PFS003", "PFS004"}}});

    if (!world.startCash(kKitchenMac, block.at(12)))
        return 1;

    // One kitchen order placed at the cloud, which pushes it; the time just
    // before, or nothing when the cloud refused it or could not push.
    auto place = [&](const std::string &room) -> std::optional<Clock::time_point> {
        const auto placed = Clock::now();
        const auto reply =
            cloud.admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", room}}}});
        if (!reply.json.is_object() || reply.json.value("err", "") != "0" ||
            !reply.json["data"].value("published", false)) {
            std::fprintf(stderr, "the cloud did not place and push the order: %s\n", reply.body.c_str());
            return std::nullopt;
        }
        return placed;
    };

    // The print topic is subscribed a moment after the login and the workers
    // start with the first unprinted-list poll: warm-up orders (rooms "W...",
    // not counted) until the first reaches the paper. One not printed is
    // confirmed here so that the unprinted-list poll does not print it in
    // the middle of a measurement.
    int warmupNumber = 0;
    auto warm = [&](std::chrono::milliseconds timeout) {
        char room[16];
        std::snprintf(room, sizeof room, "W%05d", ++warmupNumber);
        const auto reply =
            cloud.admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", room}}}});
        const auto deadline = Clock::now() + timeout;
        bool printed = false;
        while (!printed && Clock::now() < deadline) {
            for (const auto &c : paper.copies())
                printed = printed || c.room == room;
            std::this_thread::sleep_for(20ms);
        }
        if (!printed && reply.json.is_object() && reply.json.value("err", "") == "0")
            (void)cloud.post("/print/confirm", {{"GroupID", reply.json["data"]["jobId"].value("GroupID", "")}});
        return printed;
    };
    const auto ready = Clock::now() + 60s;
    while (!warm(5s)) {
        if (Clock::now() > ready) {
            std::fprintf(stderr, "no ticket reached the printer within a minute\n");
            return 1;
        }
    }
    for (int i = 0; i < warmup; ++i)
        (void)warm(10s);
    paper.waitQuiet(1s);

    std::vector<std::string> rooms;
    std::vector<double> latencies;
    int lost = 0;
    auto roomName = [&] {
        char room[16];
        std::snprintf(room, sizeof room, "B%05d", int(rooms.size()) + 1);
        rooms.emplace_back(room);
        return rooms.back();
    };
    if (burst <= 0) {
        for (int i = 0; i < orders; ++i) {
            const std::string room = roomName();
            const auto placed = place(room);
            const auto last = placed ? paper.waitComplete(room, Clock::now() + 10s) : std::nullopt;
            if (last)
                latencies.push_back(ms(*last - *placed));
            else
                ++lost;
        }
    } else {
        const auto spacing = std::chrono::duration_cast<Clock::duration>(1s) / burst;
        for (int done = 0; done < orders;) {
            const int n = std::min(burst, orders - done);
            std::vector<std::pair<std::string, std::optional<Clock::time_point>>> placed;
            const auto start = Clock::now();
            for (int i = 0; i < n; ++i) {
                std::this_thread::sleep_until(start + spacing * i);
                const std::string room = roomName();
                placed.emplace_back(room, place(room));
            }
            const auto placing = Clock::now() - start;
            if (placing > 1s)
                std::fprintf(stderr, "a burst of %d orders took %.0f ms to place\n", n, ms(placing));
            const auto deadline = Clock::now() + 30s;
            for (const auto &[room, at] : placed) {
                const auto last = at ? paper.waitComplete(room, deadline) : std::nullopt;
                if (last)
                    latencies.push_back(ms(*last - *at));
                else
                    ++lost;
            }
            done += n;
            paper.waitQuiet(500ms);
        }
    }

    // A doubled copy may come after its order's last expected one.
    paper.waitQuiet(std::chrono::seconds(settle));
    world.cash().stop();

    const std::string title =
        burst > 0 ? "order-to-paper latency in bursts of " + std::to_string(burst) +
                        " orders a second, cloud order to the last byte of the order's last copy, through cash"
                  : std::string("order-to-paper latency, cloud order to the last byte of the order's last copy, "
                                "through cash");
    const int rc = ktv::bench::printLatencies(std::move(latencies), lost, title.c_str(), "orders",
                                              "no order printed");
    const int faults = countFaults(paper.copies(), rooms);
    std::printf("copies: %zu orders x %zu copies expected on the kitchen printer; %d wrong\n", rooms.size(),
                std::size(kKitchenTitles), faults);
    if (faults > 0)
        return 3;
    return rc;
}
