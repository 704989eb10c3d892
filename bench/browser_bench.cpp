// Start-up time and memory of the embedded browser, against the replacement
// cloud (ktv-cloud) on loopback.
//
//   ktv_browser_bench [--runs N] [--settle MS] [--page PATH] [--cash BIN_DIR]
//                     [--program PATH ARGS...]
//
// Each run starts a program as a child process and measures
// - the time from just before the process is started to the stdout line
//   holding "page loaded" (the load end of its page), and
// - the peak proportional set size (PSS) of all its processes: the program
//   and every descendant (Chromium's zygote, renderer and utility
//   processes), summed from /proc/<pid>/smaps_rollup, sampled every 20 ms
//   from the start until --settle ms (default 1000) after the load end.
//
// The reference is this executable itself in its bare mode (--bare URL): a
// plain QWebEngineView loading the demo page (--page, default "/?type=ZKSY").
// With --cash, the terminal `cash` of the build folder BIN_DIR is measured
// beside it: a program folder of its own (a copy of the program, its loading
// animation and the updater, and the committed deployment.json pointed at
// this run's cloud and broker, logged in as the demo cashier, message boxes
// unattended) is prepared once, before the runs and outside the time. The
// terminal prints "page loaded <address>" when its page has loaded, on LAN
// ports and an address of its own. A line holding "page load failed" fails
// the run.
// With --program, the given program is measured in the same run, the runs of
// the two alternating: "{cloud}" in its arguments becomes the cloud's base
// address ("http://127.0.0.1:<port>") and "{api}" the API base (base +
// "/PROD"); the same values are in the environment as KTV_BENCH_CLOUD_URL and
// KTV_BENCH_API_URL. It must print a line holding "page loaded" to stdout when
// its page has loaded. Both get the headless Qt WebEngine environment of the
// tests (offscreen, no sandbox, no background networking) unless set already.
//
// Prints every run and the medians (N runs, default 5, after one warm-up run
// of each that is not counted).

#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackBlock.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"
#include "support/WebEngineEnvironment.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

int runBare(int argc, char **argv, const char *url)
{
    ktv::test::prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1280, 800);
    view.show();
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        // The same words as the terminal's, so a failed load fails the run.
        std::printf(ok ? "page loaded\n" : "page load failed\n");
        std::fflush(stdout);
    });
    view.load(QUrl(QString::fromUtf8(url)));
    return app.exec();
}

struct ProcInfo {
    pid_t parent = 0;
    unsigned long long startTime = 0; // tells a reused pid from the one seen
};

// Every process's parent and start time, read from /proc/<pid>/stat (the
// fields after the command, which may itself hold spaces and parentheses).
std::map<pid_t, ProcInfo> processes()
{
    std::map<pid_t, ProcInfo> result;
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return result;
    while (dirent *entry = ::readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        // A process may end while it is read (the stream then throws).
        std::string text;
        try {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (...) {
            continue;
        }
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string field;
        ProcInfo info;
        rest >> field >> info.parent;
        // Fields 5 to 21, then the start time (field 22).
        for (int i = 5; i <= 21 && rest; ++i)
            rest >> field;
        rest >> info.startTime;
        result[pid] = info;
    }
    ::closedir(dir);
    return result;
}

// The process and all its descendants, with their start times.
std::map<pid_t, unsigned long long> processTree(pid_t root)
{
    const auto all = processes();
    std::map<pid_t, unsigned long long> tree;
    if (auto it = all.find(root); it != all.end())
        tree[root] = it->second.startTime;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto &[pid, info] : all)
            if (tree.count(info.parent) && !tree.count(pid)) {
                tree[pid] = info.startTime;
                grew = true;
            }
    }
    return tree;
}

long pssKb(pid_t pid)
{
    try {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line)) {
            if (line.rfind("Pss:", 0) == 0)
                return std::atol(line.c_str() + 4);
        }
    } catch (...) {
        // ended while read
    }
    return 0;
}

struct RunResult {
    bool ok = false;
    double loadMs = 0;
    double peakPssMb = 0;
};

RunResult measure(const std::vector<std::string> &argv, std::chrono::milliseconds settle, const std::string &label)
{
    RunResult result;
    ktv::test::ChildProcess child;
    const std::string stderrFile = "/tmp/ktv_browser_bench." + std::to_string(::getpid()) + "." + label + ".stderr";
    const auto start = SteadyClock::now();
    if (!child.start(argv, stderrFile)) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), child.lastError().c_str());
        return result;
    }
    long peakKb = 0;
    std::map<pid_t, unsigned long long> seen;
    std::optional<SteadyClock::time_point> loaded;
    const auto deadline = start + 120s;
    while (SteadyClock::now() < deadline) {
        const auto tree = processTree(child.pid());
        seen.insert(tree.begin(), tree.end());
        long sum = 0;
        for (const auto &entry : tree)
            sum += pssKb(entry.first);
        peakKb = std::max(peakKb, sum);
        if (loaded && SteadyClock::now() - *loaded >= settle)
            break;
        if (!loaded) {
            auto line = child.readLine(20ms);
            if (line && line->find("page load failed") != std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", label.c_str(), line->c_str());
                break;
            }
            if (line && line->find("page loaded") != std::string::npos) {
                loaded = SteadyClock::now();
                result.loadMs = std::chrono::duration<double, std::milli>(*loaded - start).count();
            } else if (!line && !child.running()) {
                break;
            }
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    child.stop();
    // Chromium's helpers end with their parent; one that lingers was started
    // by this run (same pid, same start time) and goes by its pid.
    std::this_thread::sleep_for(300ms);
    const auto now = processes();
    for (const auto &[pid, startTime] : seen) {
        auto it = now.find(pid);
        if (pid != child.pid() && it != now.end() && it->second.startTime == startTime)
            ::kill(pid, SIGKILL);
    }
    result.ok = loaded.has_value();
    result.peakPssMb = static_cast<double>(peakKb) / 1024.0;
    if (!result.ok)
        std::fprintf(stderr, "%s: no \"page loaded\" line (stderr in %s)\n", label.c_str(), stderrFile.c_str());
    else
        std::remove(stderrFile.c_str());
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The terminal's program folder for this run's cloud and broker.
bool prepareCashFolder(const std::filesystem::path &bin, const std::filesystem::path &folder, int cloudPort,
                       int mqttPort, std::string &error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &[from, to] : {std::pair{"cash", "cash"}, {"loading.gif", "loading.gif"}, {"ktv-autoupdate", "autoupdate"}}) {
        fs::copy_file(bin / from, folder / to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = "cannot copy " + (bin / from).string() + ": " + ec.message();
            return false;
        }
    }
    std::ifstream committed(bin / "deployment.json");
    auto deployment = nlohmann::ordered_json::parse(committed, nullptr, false);
    if (!deployment.is_object()) {
        error = (bin / "deployment.json").string() + " does not parse";
        return false;
    }
    const std::string cloud = "http://127.0.0.1:" + std::to_string(cloudPort);
    deployment["loginServer"] = cloud;
    deployment["updaterArchiveUrl"] = cloud + "/static/autoupdate.7z";
    deployment["mqttHost"] = "127.0.0.1";
    deployment["mqttPort"] = mqttPort;
    // The cashier of this run's own cloud, on a LAN of its own: an address
    // of a loopback block, free ports and the block's broadcast address, so
    // that a demo or another terminal running on this machine neither hears
    // it nor answers it.
    static const ktv::test::LoopbackBlock block;
    deployment["deviceMacOverride"] = "02:4B:54:56:00:01";
    deployment["deviceIpOverride"] = block.at(1);
    deployment["broadcastAddress"] = block.prefix() + ".255";
    deployment["lanUdpPort"] = ktv::test::freeUdpPort();
    deployment["lanHttpPort"] = ktv::test::freeLoopbackPort();
    deployment["instanceSuffix"] = "-bench-" + std::to_string(::getpid());
    deployment["unattendedMsgbox"] = true;
    deployment["shutdownCommand"] = "/bin/true";
    std::ofstream(folder / "deployment.json") << deployment.dump(2);
    return true;
}

struct Series {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> loadMs;
    std::vector<double> pssMb;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--bare")
        return runBare(argc, argv, argv[2]);

    int runs = 5;
    auto settle = 1000ms;
    std::string page = "/?type=ZKSY";
    std::vector<std::string> program;
    std::string cashBin;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--settle" && i + 1 < argc) {
            settle = std::chrono::milliseconds(std::max(0, std::atoi(argv[++i])));
        } else if (a == "--page" && i + 1 < argc) {
            page = argv[++i];
        } else if (a == "--cash" && i + 1 < argc) {
            cashBin = argv[++i];
        } else if (a == "--program" && i + 1 < argc) {
            program.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr,
                         "usage: ktv_browser_bench [--runs N] [--settle MS] [--page PATH] [--cash BIN_DIR]\n"
                         "                         [--program PATH ARGS...]\n");
            return 2;
        }
    }

    ktv::test::prepareWebEngineEnvironment();
    ktv::test::CloudProcess cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "replacement cloud: %s\n", cloud.lastError().c_str());
        return 1;
    }
    ktv::test::MosquittoBroker broker;
    ktv::test::TempDir cashFolder;
    if (!cashBin.empty()) {
        std::string error;
        if (!broker.start()) {
            std::fprintf(stderr, "broker: %s\n", broker.lastError().c_str());
            return 1;
        }
        if (!prepareCashFolder(cashBin, cashFolder.path(), cloud.port(), broker.port(), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    ::setenv("KTV_BENCH_CLOUD_URL", cloud.baseUrl().c_str(), 1);
    ::setenv("KTV_BENCH_API_URL", cloud.apiUrl().c_str(), 1);

    std::vector<Series> series;
    series.push_back({"bare QWebEngineView", {"/proc/self/exe", "--bare", cloud.baseUrl() + page}, {}, {}});
    // The bare mode is this very program.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        series[0].argv[0] = std::string(self, static_cast<std::size_t>(n));
    if (!cashBin.empty())
        series.push_back({"cash", {(cashFolder.path() / "cash").string()}, {}, {}});
    if (!program.empty()) {
        for (auto &arg : program)
            arg = replaceAll(replaceAll(arg, "{cloud}", cloud.baseUrl()), "{api}", cloud.apiUrl());
        series.push_back({program[0], program, {}, {}});
    }

    std::printf("page %s%s, %d runs after one warm-up, settle %lld ms\n", cloud.baseUrl().c_str(), page.c_str(), runs,
                static_cast<long long>(settle.count()));
    for (int run = 0; run <= runs; ++run) {
        for (auto &s : series) {
            const RunResult r = measure(s.argv, settle, run == 0 ? "warmup" : "run");
            if (!r.ok)
                return 1;
            if (run == 0)
                continue;
            s.loadMs.push_back(r.loadMs);
            s.pssMb.push_back(r.peakPssMb);
            std::printf("  run %d  %-28s load end %8.1f ms   peak PSS %7.1f MB\n", run, s.name.c_str(), r.loadMs,
                        r.peakPssMb);
            std::fflush(stdout);
        }
    }
    std::printf("median over %d runs:\n", runs);
    for (const auto &s : series)
        std::printf("  %-30s load end %8.1f ms   peak PSS %7.1f MB\n", s.name.c_str(), median(s.loadMs),
                    median(s.pssMb));
    for (std::size_t i = 1; i < series.size(); ++i) {
        const double ratio = median(series[i].loadMs) / median(series[0].loadMs);
        const double extra = median(series[i].pssMb) - median(series[0].pssMb);
        std::printf("  %s / bare: time x%.2f (goal <= 1.2), memory %+.1f MB (goal <= +40)\n", series[i].name.c_str(),
                    ratio, extra);
    }
    return 0;
}
