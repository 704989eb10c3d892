// MQTT push client benchmarks.
//
// ParsePublishStream: the codec alone on a recorded stream of QoS 1 PUBLISH
// packets with 100-byte payloads, fed in socket-sized chunks; items/s is
// messages per second.
//
// EndToEndQos1: one burst of 100,000 QoS 1 messages of 100 bytes, published
// by `mosquitto_pub -l` through a local mosquitto, received at the same time
// by our session and by `mosquitto_sub` (libmosquitto), both subscribed to
// the burst's topic on the same broker. Each receiver's rate is counted from
// its first to its last message of the burst, so both are measured under
// the same load. Three rounds (KTV_BENCH_ROUNDS overrides); the counters give
// the median rates, the median of the rounds' ratios (ours / mosquitto_sub),
// the CPU time each receiver spent per message, and the lost and doubled
// messages of all rounds. mosquitto_pub's input stays open until the burst
// has been delivered: when its input ends it drops the QoS 1 messages it
// still has queued.

#include "mqtt/TMQTTClient.h"
#include "mqtt/TMQTTParser.h"
#include "support/EventLoopWait.h"
#include "support/MosquittoBroker.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ktv::test::waitUntil;

constexpr int kPayloadSize = 100;
const char *const kTopic = "/print/10001";

std::string payload(int seq)
{
    char head[16];
    std::snprintf(head, sizeof head, "%08d:", seq);
    std::string p(head);
    p.resize(kPayloadSize, 'x');
    return p;
}

void ParsePublishStream(benchmark::State &state)
{
    const auto chunk = static_cast<std::size_t>(state.range(0));
    constexpr int kMessages = 10000;
    std::string stream;
    ktv::TMQTTParser encoder;
    encoder.OnSend = [&](std::uint16_t, std::int32_t, const std::string &s) { stream += s; };
    for (int i = 0; i < kMessages; ++i)
        (void)encoder.SendPublish(static_cast<std::uint16_t>(i % 65535 + 1), kTopic, payload(i),
                                  ktv::qtAT_LEAST_ONCE, false, false);

    ktv::TMQTTParser parser;
    std::size_t received = 0, payloadBytes = 0;
    parser.OnPublish = [&](std::uint16_t, const std::string &, const std::string &m) {
        ++received;
        payloadBytes += m.size();
    };
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            auto r = parser.Parse(std::string_view(stream).substr(pos, chunk));
            benchmark::DoNotOptimize(r);
        }
    }
    if (received != static_cast<std::size_t>(kMessages) * state.iterations())
        state.SkipWithError("messages lost in parsing");
    state.SetItemsProcessed(static_cast<std::int64_t>(received));
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
    benchmark::DoNotOptimize(payloadBytes);
}
BENCHMARK(ParsePublishStream)->Arg(1460)->Arg(16384)->Arg(65536);

// One receiver's view of a burst. Written by one thread only; the
// completion count is read by the main thread.
struct Receiver {
    explicit Receiver(int n) : seen(static_cast<std::size_t>(n), false) {}

    void add(const char *p, std::size_t len)
    {
        // "%08d:" then padding; anything else (the probe) is not counted.
        if (len < 9 || p[8] != ':')
            return;
        int seq = 0;
        for (int i = 0; i < 8; ++i) {
            if (p[i] < '0' || p[i] > '9')
                return;
            seq = seq * 10 + (p[i] - '0');
        }
        if (seq >= static_cast<int>(seen.size()))
            return;
        const auto now = std::chrono::steady_clock::now();
        ++total;
        if (total == 1)
            first = now;
        if (!seen[static_cast<std::size_t>(seq)]) {
            seen[static_cast<std::size_t>(seq)] = true;
            last = now;
            distinct.fetch_add(1, std::memory_order_release);
        }
    }

    double rate() const
    {
        const double secs = std::chrono::duration<double>(last - first).count();
        const std::size_t d = distinct.load(std::memory_order_acquire);
        return secs > 0 && d > 1 ? double(d - 1) / secs : 0;
    }

    std::vector<bool> seen;
    std::size_t total = 0;
    std::atomic<std::size_t> distinct{0};
    std::chrono::steady_clock::time_point first, last;
};

// `mosquitto_pub -l` fed through a pipe by a thread of its own, so that the
// event-loop thread the session runs on does nothing but receive. The pipe
// stays open until close(): when its input ends, mosquitto_pub drops the
// QoS 1 messages it still has queued.
class Publisher {
public:
    bool start(int port, const std::string &topic, int n)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        const std::string portText = std::to_string(port);
        std::vector<const char *> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", portText.c_str(), "-q", "1",
                                       "-t", topic.c_str(), "-l", nullptr};
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execvp(argv[0], const_cast<char *const *>(argv.data()));
            ::_exit(127);
        }
        ::close(fds[0]);
        m_fd = fds[1];
        m_writer = std::thread([this, n] {
            std::string lines;
            lines.reserve(static_cast<std::size_t>(n) * (kPayloadSize + 1));
            for (int i = 0; i < n; ++i)
                lines += payload(i) + "\n";
            std::size_t done = 0;
            while (done < lines.size()) {
                const ssize_t w = ::write(m_fd, lines.data() + done, lines.size() - done);
                if (w <= 0)
                    return;
                done += static_cast<std::size_t>(w);
            }
        });
        return true;
    }

    void close()
    {
        if (m_writer.joinable())
            m_writer.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    ~Publisher()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
        close();
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_writer;
};

// `mosquitto_sub` with its output read by a thread of its own, which also
// takes the arrival times.
class Subscriber {
public:
    explicit Subscriber(int n) : received(n) {}

    bool start(int port, const std::string &topic)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        const std::string portText = std::to_string(port);
        std::vector<const char *> argv{"mosquitto_sub", "-h", "127.0.0.1", "-p", portText.c_str(), "-q", "1",
                                       "-t", topic.c_str(), nullptr};
        pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execvp(argv[0], const_cast<char *const *>(argv.data()));
            ::_exit(127);
        }
        ::close(fds[1]);
        m_fd = fds[0];
        m_reader = std::thread([this] {
            std::string partial;
            char buf[65536];
            for (;;) {
                const ssize_t r = ::read(m_fd, buf, sizeof buf);
                if (r <= 0)
                    return;
                partial.append(buf, static_cast<std::size_t>(r));
                std::size_t start = 0, nl;
                while ((nl = partial.find('\n', start)) != std::string::npos) {
                    if (partial.compare(start, nl - start, "probe") == 0)
                        probeSeen = true;
                    else
                        received.add(partial.data() + start, nl - start);
                    start = nl + 1;
                }
                partial.erase(0, start);
            }
        });
        return true;
    }

    ~Subscriber()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    Receiver received;
    std::atomic<bool> probeSeen{false};
    pid_t pid = -1;

private:
    int m_fd = -1;
    std::thread m_reader;
};

// CPU time of the calling thread: the session's event-loop thread.
double threadCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of another process so far, from /proc.
double processCpuSeconds(pid_t pid)
{
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return 0;
    char buf[1024];
    const std::size_t len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[len] = 0;
    // Fields after the command name, which is in parentheses: utime is the
    // 14th field and stime the 15th.
    const char *p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Round {
    double ours = 0, theirs = 0, oursCpu = 0, theirCpu = 0;
    std::size_t oursLost = 0, oursDoubled = 0, subLost = 0, subDoubled = 0;
};

// One burst received by both. Empty error on success.
std::string runRound(int port, int n, const std::string &topic, Round &out)
{
    ktv::TMQTTClient client;
    client.SetHost(ktv::test::MosquittoBroker::host());
    client.SetPort(port);
    client.SetAutoSubscribe(true);
    ktv::TMQTTTimings t;
    t.ConnectDelay = 10ms;
    client.SetTimings(t);
    Receiver ours(n);
    bool oursProbe = false;
    client.OnMsg = [&](const std::string &, const std::string &m, ktv::TMQTTQOSType, bool) {
        if (m == "probe")
            oursProbe = true;
        else
            ours.add(m.data(), m.size());
    };
    (void)client.Subscribe(topic, ktv::qtAT_LEAST_ONCE);
    client.Activate(true);
    if (!waitUntil([&] { return client.Online() && client.InFlight().Count() == 0; }, 10s))
        return "session did not come online";

    Subscriber sub(n);
    if (!sub.start(port, topic))
        return "mosquitto_sub did not start";
    // mosquitto_sub says nothing when it has subscribed; a probe it prints
    // shows it has.
    for (int i = 0; i < 50 && !(sub.probeSeen && oursProbe); ++i) {
        QProcess::execute("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t",
                                            QString::fromStdString(topic), "-m", "probe"});
        waitUntil([&] { return sub.probeSeen && oursProbe; }, 200ms);
    }
    if (!sub.probeSeen || !oursProbe)
        return "mosquitto_sub did not subscribe";

    const double oursCpu0 = threadCpuSeconds();
    const double subCpu0 = processCpuSeconds(sub.pid);
    Publisher pub;
    if (!pub.start(port, topic, n))
        return "mosquitto_pub did not start";
    const auto done = [&](const Receiver &r) { return r.distinct.load() == static_cast<std::size_t>(n); };
    double oursCpu = 0, subCpu = 0;
    waitUntil(
        [&] {
            if (done(ours) && oursCpu == 0)
                oursCpu = threadCpuSeconds() - oursCpu0;
            if (done(sub.received) && subCpu == 0)
                subCpu = processCpuSeconds(sub.pid) - subCpu0;
            return oursCpu > 0 && subCpu > 0;
        },
        180s);
    pub.close();
    // Late duplicates would show up here.
    waitUntil([] { return false; }, 300ms);
    client.Activate(false);
    waitUntil([&] { return !client.Online(); }, 2s);

    out.ours = ours.rate();
    out.theirs = sub.received.rate();
    out.oursCpu = oursCpu * 1e6 / n;
    out.theirCpu = subCpu * 1e6 / n;
    out.oursLost = static_cast<std::size_t>(n) - ours.distinct.load();
    out.oursDoubled = ours.total - ours.distinct.load();
    out.subLost = static_cast<std::size_t>(n) - sub.received.distinct.load();
    out.subDoubled = sub.received.total - sub.received.distinct.load();
    return {};
}

void EndToEndQos1(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const char *roundsEnv = std::getenv("KTV_BENCH_ROUNDS");
    const int rounds = roundsEnv && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : static_cast<int>(state.range(1));
    // No per-packet logging and no cap on queued messages: the broker must be
    // the fast part, and a burst must not be cut at the default 1000.
    ktv::test::MosquittoBroker broker("max_queued_messages 0", false);
    if (!broker.start()) {
        state.SkipWithError(broker.lastError().c_str());
        return;
    }
    std::vector<Round> results;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            Round r;
            const std::string error = runRound(broker.port(), n, "/bench/burst" + std::to_string(i), r);
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            results.push_back(r);
            std::fprintf(stderr,
                         "round %d: ours %.0f msg/s (%.1f us CPU/msg), mosquitto_sub %.0f msg/s (%.1f us CPU/msg), "
                         "ratio %.3f\n",
                         i + 1, r.ours, r.oursCpu, r.theirs, r.theirCpu, r.theirs > 0 ? r.ours / r.theirs : 0);
        }
    }
    std::vector<double> ours, theirs, ratios, oursCpu, theirCpu;
    Round sum;
    for (const auto &r : results) {
        ours.push_back(r.ours);
        theirs.push_back(r.theirs);
        ratios.push_back(r.theirs > 0 ? r.ours / r.theirs : 0);
        oursCpu.push_back(r.oursCpu);
        theirCpu.push_back(r.theirCpu);
        sum.oursLost += r.oursLost;
        sum.oursDoubled += r.oursDoubled;
        sum.subLost += r.subLost;
        sum.subDoubled += r.subDoubled;
    }
    state.counters["ours_msg_per_s"] = median(ours);
    state.counters["mosquitto_sub_msg_per_s"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["ours_cpu_us_per_msg"] = median(oursCpu);
    state.counters["sub_cpu_us_per_msg"] = median(theirCpu);
    state.counters["ours_lost"] = static_cast<double>(sum.oursLost);
    state.counters["ours_doubled"] = static_cast<double>(sum.oursDoubled);
    state.counters["sub_lost"] = static_cast<double>(sum.subLost);
    state.counters["sub_doubled"] = static_cast<double>(sum.subDoubled);
}
// 100,000 messages per burst; three rounds, medians reported.
BENCHMARK(EndToEndQos1)->Args({100000, 3})->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
