// Print path benchmarks.
//
// RenderChuPinDanEscPos: a production ticket of 40 printed lines (the demo
// venue's bill with more items) as the worker renders it for a network
// printer: the content array the layout built, read into line records and
// encoded to ESC/POS bytes. BuildAndRenderChuPinDan adds the layout
// (concatChuPinDan) in front; FetchedChuPinDanToEscPos starts from the
// fetch's reply text. items/s is tickets per second.
//
// Queue-to-paper latency (run after the benchmarks): 1,000 production jobs,
// one at a time, through a real print worker: from inPrint to the last byte
// at the printer, with the replacement cloud (ktv-cloud) on loopback for the
// fetch and the confirmation. The printer is a loopback sink in this
// process that timestamps the end of each connection: ktv-printer-sim
// renders a PNG of every job before it reports it, which would add its own
// drawing time to ours. Prints the median, p99 and maximum.
// KTV_BENCH_JOBS overrides the number of jobs.

#include "foundation/HttpApi.h"
#include "foundation/JsonValue.h"
#include "foundation/TSysset.h"
#include "printing/layouts/ChuPinDan.h"
#include "printing/EscPosEncoder.h"
#include "printing/PrintJobId.h"
#include "printing/PrintLine.h"
#include "printing/PrintWorkers.h"
#include "support/CloudProcess.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace ktv;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

Json chuPinDetail()
{
    Json items = Json::array();
    const char *names[] = {"青岛纯生啤酒", "果盘(大)", "爆米花", "鸡米花", "芝华士12年", "绿茶", "薯条", "牛肉干",
                           "冰红茶", "炸鸡翅", "开心果", "矿泉水", "小吃拼盘", "红酒", "柠檬水"};
    for (int i = 0; i < 15; ++i)
        items.push_back({{"FoodName", names[i]}, {"Quantity", std::to_string(1 + i % 3)}, {"Unit", "份"},
                         {"Price", "18"}, {"Amount", std::to_string(18 * (1 + i % 3))},
                         {"Note", i % 2 ? "少冰" : ""}, {"F_TaoCanFlag", "0"}, {"F_TaoCanChild", "0"},
                         {"F_TaoCanName", ""}, {"Input", "张小梅"}, {"F_Flag", ""}, {"F_TransClerk", ""},
                         {"F_LuoDanCi", "1"}});
    return {{"RoomName", "V08豪华包"}, {"MT_No", "MT20240501008"}, {"PrintNo", "0017"}, {"DingFangRen", "王经理"},
            {"FanFangRen", "李娜"},   {"KeRenShu", "6"},            {"TotalQuantity", "30"}, {"Total", "360"},
            {"Date", "1714557600"},    {"Flag", "0"},                {"child", items}};
}

struct Ticket {
    TSysset sysset;
    LayoutPrinter printer;
    // Read once, as the queue holds it.
    PrintJobId id{
        R"({"GroupID":"G1","PFS_ID":"PFS002","MT_ID":"MT1","F_ID":"F1","Hand":"","Reprint":"","YiShuaKa":""})"};
    Json detail = chuPinDetail();

    Ticket()
    {
        printer.PrinterMode = "1";
        TPrintSet set;
        set.PrinterID = "PFS002";
        set.PrinterName = "厨房";
        set.PrinterNumber = "1";
        set.PrinterFirstName = "厨房联";
        printer.FPrintSets.push_back(set);
    }
    Json content() const
    {
        auto built = concatChuPinDan("01", id, detail, DanJuContext{sysset, printer});
        return built ? std::move(built->content) : Json::array();
    }
};

// What the worker does with a content array on a network printer.
tl::expected<std::string, std::string> render(const Json &content)
{
    auto lines = parsePrintContentJson(content);
    if (!lines)
        return tl::unexpected(lines.error());
    return encodeEscPos(*lines);
}

void RenderChuPinDanEscPos(benchmark::State &state)
{
    const Ticket ticket;
    const Json content = ticket.content();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = render(content);
        bytes += out->size();
        benchmark::DoNotOptimize(out);
    }
    const auto once = render(content);
    state.counters["printed_lines"] = double(std::count(once->begin(), once->end(), '\n'));
    state.counters["records"] = double(content.size());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(RenderChuPinDanEscPos)->Unit(benchmark::kMicrosecond);

void BuildAndRenderChuPinDan(benchmark::State &state)
{
    const Ticket ticket;
    for (auto _ : state) {
        auto out = render(ticket.content());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BuildAndRenderChuPinDan)->Unit(benchmark::kMicrosecond);

// The bill as the fetch brings it (the reply text) to the printer's bytes.
void FetchedChuPinDanToEscPos(benchmark::State &state)
{
    const Ticket ticket;
    const std::string reply = ticket.detail.dump();
    for (auto _ : state) {
        const Json detail = parseJson(reply);
        auto built = concatChuPinDan("01", ticket.id, detail, DanJuContext{ticket.sysset, ticket.printer});
        auto out = render(built->content);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FetchedChuPinDanToEscPos)->Unit(benchmark::kMicrosecond);

// A receipt printer that reads every connection to its end and notes when
// the last byte came.
class PrinterSink {
public:
    PrinterSink()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(0x7F000005); // 127.0.0.5
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0)
            std::perror("printer sink");
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~PrinterSink()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    // The time the n-th job (from 1) ended; waits up to 10 s.
    bool waitJob(std::size_t n, SteadyClock::time_point &at)
    {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_ends.size() >= n; }))
            return false;
        at = m_ends[n - 1];
        return true;
    }

private:
    void run()
    {
        char buf[65536];
        while (!m_stop) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            while (::read(c, buf, sizeof buf) > 0) {
            }
            const auto end = SteadyClock::now();
            ::close(c);
            std::lock_guard lock(m_lock);
            m_ends.push_back(end);
            m_changed.notify_all();
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SteadyClock::time_point> m_ends;
    std::thread m_thread;
};

class StateCounter final : public PrinterStateReport {
public:
    void reportPrinterState(PrinterState s) override
    {
        std::lock_guard lock(m_lock);
        ++m_count;
        m_failed += s == PrinterState::NetworkFailed;
        m_changed.notify_all();
    }
    bool wait(int n)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_count >= n; });
    }
    int failed() const { return m_failed; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_count = 0;
    int m_failed = 0;
};

int queueToPaperLatency()
{
    const char *env = std::getenv("KTV_BENCH_JOBS");
    const int jobs = env ? std::max(1, std::atoi(env)) : 1000;

    test::CloudProcess cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "cannot start ktv-cloud: %s\n", cloud.lastError().c_str());
        return 1;
    }
    PrinterSink sink;
    test::TempDir folder;
    TSysset sysset;
    sysset.URL = cloud.apiUrl();
    sysset.sSysDate = "2024-05-01";
    sysset.deviceType = "1";
    sysset.Print = {{"ID", "PFS001"}, {"Mode", "1"}, {"IP", "127.0.0.5"}, {"BillSize", "0"}};
    sysset.PrintSet = Json::array({{{"ID", "PFS002"}, {"Name", "厨房"}, {"Number", "1"}, {"Mode", "1"},
                                    {"IP", "127.0.0.5"}, {"FirstName", "厨房联"}}});
    HttpApi api;
    api.setToken("0123456789abcdef0123456789abcdef");
    StateCounter states;
    PrintWorkerContext context{sysset, api};
    context.stateReport = &states;
    context.noConfirmFolder = folder.path();
    context.network.port = sink.port();
    PrintWorkers workers(context);
    (void)workers.initPrintThreads();
    const auto worker = workers.at(workers.findPrintThread());
    worker->initPrinterAndResumeThread();

    std::vector<std::string> ids;
    for (int i = 0; i < jobs; ++i) {
        auto r = cloud.admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}, {"push", false}});
        ids.push_back(r.json["data"]["jobId"].dump());
    }

    std::vector<double> ms;
    for (int i = 0; i < jobs; ++i) {
        const auto queued = SteadyClock::now();
        worker->inPrint("01", ids[std::size_t(i)]);
        SteadyClock::time_point printed;
        if (!sink.waitJob(std::size_t(i) + 1, printed) || !states.wait(i + 1)) {
            std::fprintf(stderr, "job %d did not reach the printer\n", i);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(printed - queued).count());
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))]; };
    double sum = 0;
    for (double v : ms)
        sum += v;
    std::printf("queue-to-paper latency over %d production jobs (fetch from ktv-cloud, ESC/POS to loopback):\n"
                "  median %.2f ms  p99 %.2f ms  max %.2f ms  mean %.2f ms  failed prints %d\n",
                jobs, pct(0.5), pct(0.99), sorted.back(), sum / double(ms.size()), states.failed());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return queueToPaperLatency();
}
