// ktv-printer-sim: a network receipt printer that shows what it got.
//
//   ktv-printer-sim [--address 127.0.0.2] [--port 9100] [--out DIR] [--paper 80|58]
//                   [--refuse | --accept-never-read | --close-mid-job [--close-after N]]
//                   [--job-seconds N] [--no-status] [--no-process-id] [--when-stopped hold|drop]
//                   [--paper-state present|near-end|out] [--admin-port N]
//   ktv-printer-sim --decode JOB.bin [--out DIR] [--paper 80|58]
//
// Every job (one connection) is kept as DIR/job-NNNN.bin (raw bytes),
// .txt (transcript of commands and text) and .png (the paper). Prints
// "listening <port>" once it accepts connections and "job <n> <DIR/job-NNNN>
// <bytes>" after each job. Numbers go on from the highest job already in
// DIR. Ends on SIGTERM or SIGINT.
//
// It answers real-time status (DLE EOT n) and process-id requests (GS ( H)
// as a printer that can tell does, unless told not to (--no-status,
// --no-process-id). With --admin-port it serves HTTP on that port of its
// address (0: a free one, printed as "admin <port>" after the "listening"
// line): GET /state shows the sensors, POST /state?paper=present|near-end|
// out&cover=open|closed&offline=0|1&fault=0|1 changes them ("state <json>"
// is printed). While out of paper, with the cover open, offline or in
// fault it holds what it receives until it is well again, or with
// --when-stopped drop drops it ("dropped <bytes>").

#include "EscPosDecoder.h"
#include "PrinterListener.h"
#include "ReceiptRenderer.h"

#include <QGuiApplication>

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

ktv::printersim::PrinterListener *g_listener = nullptr;

// The highest NNNN of the "job-NNNN.*" files in `dir`; 0 when there are none.
int lastJobNumber(const std::filesystem::path &dir)
{
    int last = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stem = it->path().stem().string();
        if (stem.size() < 5 || stem.compare(0, 4, "job-") != 0)
            continue;
        int n = 0;
        bool digits = true;
        for (std::size_t i = 4; i < stem.size() && digits; ++i) {
            digits = stem[i] >= '0' && stem[i] <= '9' && n < 100000000;
            n = n * 10 + (stem[i] - '0');
        }
        if (digits && n > last)
            last = n;
    }
    return last;
}

void onSignal(int)
{
    if (g_listener)
        g_listener->stop();
}

int usage(const std::string &why)
{
    std::fprintf(stderr,
                 "ktv-printer-sim: %s\n"
                 "usage: ktv-printer-sim [--address A] [--port N] [--out DIR] [--paper 80|58]\n"
                 "                       [--refuse | --accept-never-read | --close-mid-job [--close-after N]]\n"
                 "                       [--job-seconds N] [--no-status] [--no-process-id]\n"
                 "                       [--when-stopped hold|drop] [--paper-state present|near-end|out]\n"
                 "                       [--admin-port N]\n"
                 "       ktv-printer-sim --decode JOB.bin [--out DIR] [--paper 80|58]\n",
                 why.c_str());
    return 2;
}

bool writeFile(const std::filesystem::path &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// Writes the three files of one job; false when one of them failed.
bool keepJob(const std::filesystem::path &prefix, const std::string &bytes, const std::string &note, int paperDots)
{
    auto ops = ktv::printersim::decodeJob(bytes);
    std::string text = note.empty() ? std::string() : "# " + note + "\n";
    text += ktv::printersim::transcript(ops);
    bool ok = writeFile(prefix.string() + ".bin", bytes);
    ok = writeFile(prefix.string() + ".txt", text) && ok;
    QImage image = ktv::printersim::renderJob(ops, paperDots);
    ok = image.save(QString::fromStdString(prefix.string() + ".png"), "PNG") && ok;
    return ok;
}

// One sensor setting of the admin interface; false when the value is not
// one of its words.
bool setSensor(ktv::printersim::PrinterState &state, const std::string &name, const std::string &value)
{
    using ktv::printersim::Paper;
    if (name == "paper") {
        if (value == "present")
            state.paper = int(Paper::Present);
        else if (value == "near-end")
            state.paper = int(Paper::NearEnd);
        else if (value == "out")
            state.paper = int(Paper::Out);
        else
            return false;
        return true;
    }
    auto flag = [&](std::atomic<bool> &f, const char *on, const char *off) {
        if (value == on)
            f = true;
        else if (value == off)
            f = false;
        else
            return false;
        return true;
    };
    if (name == "cover")
        return flag(state.coverOpen, "open", "closed");
    if (name == "offline")
        return flag(state.offline, "1", "0");
    if (name == "fault")
        return flag(state.fault, "1", "0");
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    std::string address = "127.0.0.2";
    int port = 9100;
    std::string out;
    std::string decode;
    int paperDots = 576;
    auto mode = ktv::printersim::FaultMode::None;
    size_t closeAfter = 16;
    int jobSeconds = ktv::printersim::PrinterListener::kDefaultJobSeconds;
    ktv::printersim::PrinterAnswers answers;
    ktv::printersim::PrinterState state;
    int adminPort = -1;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--address" && (v = value()))
            address = v;
        else if (a == "--port" && (v = value()))
            port = std::atoi(v);
        else if (a == "--out" && (v = value()))
            out = v;
        else if (a == "--decode" && (v = value()))
            decode = v;
        else if (a == "--paper" && (v = value()))
            paperDots = std::string(v) == "58" ? 384 : 576;
        else if (a == "--refuse")
            mode = ktv::printersim::FaultMode::Refuse;
        else if (a == "--accept-never-read")
            mode = ktv::printersim::FaultMode::AcceptNeverRead;
        else if (a == "--close-mid-job")
            mode = ktv::printersim::FaultMode::CloseMidJob;
        else if (a == "--close-after" && (v = value()))
            closeAfter = size_t(std::max(1, std::atoi(v)));
        else if (a == "--job-seconds" && (v = value()))
            jobSeconds = std::atoi(v);
        else if (a == "--no-status")
            answers.status = false;
        else if (a == "--no-process-id")
            answers.processId = false;
        else if (a == "--when-stopped" && (v = value()) && (std::string(v) == "hold" || std::string(v) == "drop"))
            answers.holdWhileStopped = std::string(v) == "hold";
        else if (a == "--paper-state" && (v = value()) && setSensor(state, "paper", v))
            continue;
        else if (a == "--admin-port" && (v = value()))
            adminPort = std::atoi(v);
        else
            return usage("unknown or incomplete option " + a);
    }
    if (port < 0 || port > 65535)
        return usage("port out of range");
    if (jobSeconds < 1 || jobSeconds > 3600)
        return usage("--job-seconds takes 1 to 3600");
    if (adminPort > 65535)
        return usage("admin port out of range");

    QGuiApplication app(argc, argv);

    if (!decode.empty()) {
        std::ifstream in(decode, std::ios::binary);
        if (!in)
            return usage("cannot read " + decode);
        std::stringstream ss;
        ss << in.rdbuf();
        std::filesystem::path dir = out.empty() ? std::filesystem::path(decode).parent_path() : std::filesystem::path(out);
        std::filesystem::create_directories(dir.empty() ? "." : dir);
        auto prefix = (dir.empty() ? std::filesystem::path(".") : dir) / std::filesystem::path(decode).stem();
        if (!keepJob(prefix, ss.str(), {}, paperDots))
            return 1;
        std::printf("decoded %s\n", prefix.string().c_str());
        return 0;
    }

    ktv::printersim::PrinterListener listener(address, port, mode, closeAfter, jobSeconds, &state, answers);
    auto bound = listener.bind();
    if (!bound) {
        std::fprintf(stderr, "ktv-printer-sim: %s\n", bound.error().c_str());
        return 1;
    }
    if (out.empty())
        out = "printer-" + address + "-" + std::to_string(*bound);
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "ktv-printer-sim: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    g_listener = &listener;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("listening %d\n", *bound);
    std::fflush(stdout);

    // The admin interface: the sensors changed while jobs come in, as the
    // staff open the cover or the roll runs out.
    httplib::Server admin;
    std::thread adminThread;
    if (adminPort >= 0) {
        // The admin requests are tiny; anything bigger is not one.
        admin.set_payload_max_length(4096);
        auto show = [&state](const httplib::Request &, httplib::Response &res) {
            res.set_content(state.describe(), "application/json");
        };
        admin.Get("/state", show);
        admin.Post("/state", [&state](const httplib::Request &req, httplib::Response &res) {
            for (const auto &[name, value] : req.params) {
                if (!setSensor(state, name, value)) {
                    res.status = 400;
                    res.set_content("unknown setting " + name + "=" + value + "\n", "text/plain");
                    return;
                }
            }
            std::printf("state %s\n", state.describe().c_str());
            std::fflush(stdout);
            res.set_content(state.describe(), "application/json");
        });
        const int boundAdmin = adminPort == 0 ? admin.bind_to_any_port(address) : adminPort;
        if (boundAdmin <= 0 || (adminPort > 0 && !admin.bind_to_port(address, adminPort))) {
            std::fprintf(stderr, "ktv-printer-sim: cannot serve the admin interface on %s\n", address.c_str());
            return 1;
        }
        std::printf("admin %d\n", boundAdmin);
        std::fflush(stdout);
        adminThread = std::thread([&admin] { admin.listen_after_bind(); });
    }

    // Numbering goes on from the jobs a previous run left in the folder:
    // starting again at 1 would overwrite the receipts someone may still
    // want to look at.
    int jobs = lastJobNumber(out);
    listener.run([&](const std::string &bytes, ktv::printersim::JobEnd end) {
        using ktv::printersim::JobEnd;
        char name[32];
        std::snprintf(name, sizeof name, "job-%04d", ++jobs);
        auto prefix = std::filesystem::path(out) / name;
        const std::string size = std::to_string(bytes.size());
        std::string note;
        if (end == JobEnd::Dropped) {
            --jobs;
            std::printf("dropped %zu\n", bytes.size());
            std::fflush(stdout);
            return;
        }
        if (end == JobEnd::CutShort)
            note = "connection reset by the printer after " + size + " bytes";
        else if (end == JobEnd::TooBig)
            note = "job larger than " + size + " bytes: the rest was refused and the connection reset";
        else if (end == JobEnd::TooLong)
            note = "connection open longer than " + std::to_string(jobSeconds) + " s: reset after " + size + " bytes";
        if (!keepJob(prefix, bytes, note, paperDots))
            std::fprintf(stderr, "ktv-printer-sim: cannot write %s.*\n", prefix.string().c_str());
        std::printf("job %d %s %zu\n", jobs, prefix.string().c_str(), bytes.size());
        std::fflush(stdout);
    });
    if (adminThread.joinable()) {
        admin.stop();
        adminThread.join();
    }
    return 0;
}
