// ktv-printer-sim: a network receipt printer that shows what it got.
//
//   ktv-printer-sim [--address 127.0.0.2] [--port 9100] [--out DIR] [--paper 80|58]
//                   [--refuse | --accept-never-read | --close-mid-job [--close-after N]]
//                   [--job-seconds N]
//   ktv-printer-sim --decode JOB.bin [--out DIR] [--paper 80|58]
//
// Every job (one connection) is kept as DIR/job-NNNN.bin (raw bytes),
// .txt (transcript of commands and text) and .png (the paper). Prints
// "listening <port>" once it accepts connections and "job <n> <DIR/job-NNNN>
// <bytes>" after each job. Numbers go on from the highest job already in
// DIR. Ends on SIGTERM or SIGINT.

#include "EscPosDecoder.h"
#include "PrinterListener.h"
#include "ReceiptRenderer.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
                 "                       [--job-seconds N]\n"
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
        else
            return usage("unknown or incomplete option " + a);
    }
    if (port < 0 || port > 65535)
        return usage("port out of range");
    if (jobSeconds < 1 || jobSeconds > 3600)
        return usage("--job-seconds takes 1 to 3600");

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

    ktv::printersim::PrinterListener listener(address, port, mode, closeAfter, jobSeconds);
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
    return 0;
}
