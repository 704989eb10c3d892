// The receipt printer simulator as a real process: what a network printer
// receives becomes a transcript and a picture of the paper, several printers
// share a port on different loopback addresses, and the fault modes fail the
// way broken printers do.

#include "support/PrinterSimProcess.h"

#include "foundation/Encoding.h"

#include <gtest/gtest.h>
#include <zint.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

using ktv::test::PrinterSimProcess;
using namespace std::chrono_literals;

namespace {

std::string gbk(const std::string &utf8)
{
    return ktv::convertEncoding(utf8, "UTF-8", "GBK", "?");
}

// The QR record as the terminal sends it: GS v 0 0, width in bytes and
// height (little endian), rows MSB first with 1 for black, then 36 zero
// bytes of padding.
std::string qrRaster(const std::string &text, int size)
{
    std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> sym(ZBarcode_Create(), &ZBarcode_Delete);
    sym->symbology = BARCODE_QRCODE;
    sym->scale = 2.0f; // 4 pixels per module
    if (ZBarcode_Encode_and_Buffer(sym.get(), reinterpret_cast<const unsigned char *>(text.data()), int(text.size()), 0) >= ZINT_ERROR)
        return {};
    const int w = sym->bitmap_width, h = sym->bitmap_height;
    if (w > size || h > size)
        return {};
    const int b = (size + 7) / 8;
    std::string buf(size_t(b * size + 40), '\0');
    buf[0] = char(b & 0xFF);
    buf[1] = char(b >> 8);
    buf[2] = char(size & 0xFF);
    buf[3] = char(size >> 8);
    const int ox = (size - w) / 2, oy = (size - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (static_cast<unsigned char>(sym->bitmap[(y * w + x) * 3]) < 128) {
                const int px = ox + x, py = oy + y;
                buf[size_t(4 + py * b + px / 8)] |= char(0x80 >> (px % 8));
            }
    return std::string("\x1d\x76\x30\x00", 4) + buf;
}

struct SendResult {
    bool connected = false;
    size_t sent = 0;
    int error = 0;
};

// Connects, sends, closes; like the terminal's network channel, with a
// send timeout so a printer that never reads cannot hang the test.
SendResult sendJob(const std::string &address, int port, const std::string &bytes)
{
    SendResult r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        r.error = errno;
        ::close(fd);
        return r;
    }
    r.connected = true;
    while (r.sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + r.sent, bytes.size() - r.sent, MSG_NOSIGNAL);
        if (n <= 0) {
            r.error = errno;
            break;
        }
        r.sent += size_t(n);
    }
    ::close(fd);
    return r;
}

bool zbarAvailable()
{
    return ::access("/usr/bin/zbarimg", X_OK) == 0;
}

std::string zbarDecode(const std::string &png)
{
    std::string cmd = "/usr/bin/zbarimg -q --raw '" + png + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
        out.append(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(PrinterSimTest, KnownStreamGivesTranscriptAndAPictureWhoseQrDecodes)
{
    PrinterSimProcess printer("127.0.0.2");
    ASSERT_TRUE(printer.start()) << printer.lastError();

    const std::string qrText = "https://ktv.example/pay?bill=MT20240501008&amount=646";
    const std::string raster = qrRaster(qrText, 200);
    ASSERT_FALSE(raster.empty());
    const std::string job =
        std::string("\x1b\x40", 2) + "\x1b\x61\x01" + "\x1d\x21\x11" + gbk("消费账单(补打)") + "\n" +
        std::string("\x1b\x61\x00", 3) + std::string("\x1d\x21\x00", 3) + "\x1b\x33\x46" + gbk("房台号:V08豪华包") +
        "\x1b\x24\x2c\x01" + gbk("订房人:王经理") + "\n" + gbk("━━━━━━━━━━━━━━━━━━━━━") + "\n" +
        gbk("青岛纯生啤酒") + "\x1b\x24\x2e\x01" + "12" + gbk("瓶") + "\n" +
        "\x1b\x70\x07" + "\n" +
        gbk("SIZE 60 mm,40 mm\r\nCLS\r\nTEXT 20,20,\"TSS24.BF2\",0,2,2,\"果盘(大)\"\r\nPRINT 1,1\r\n") +
        "\x1b\x61\x01" + raster + "\n\n" + "\x1d\x56\x01";
    auto sent = sendJob(printer.address(), printer.port(), job);
    ASSERT_TRUE(sent.connected) << std::strerror(sent.error);
    ASSERT_EQ(sent.sent, job.size());

    auto kept = printer.waitJob();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->number, 1);
    EXPECT_EQ(kept->bytes, job.size());
    EXPECT_EQ(kept->raw(), job);
    EXPECT_EQ(kept->transcript(),
              "ESC @\n"
              "ESC a 1\n"
              "GS ! 0x11\n"
              "TEXT 消费账单(补打)\n"
              "LF\n"
              "ESC a 0\n"
              "GS ! 0x00\n"
              "ESC 3 70\n"
              "TEXT 房台号:V08豪华包\n"
              "ESC $ 300\n"
              "TEXT 订房人:王经理\n"
              "LF\n"
              "TEXT ━━━━━━━━━━━━━━━━━━━━━\n"
              "LF\n"
              "TEXT 青岛纯生啤酒\n"
              "ESC $ 302\n"
              "TEXT 12瓶\n"
              "LF\n"
              "UNKNOWN 1B 70 07\n"
              "LF\n"
              "TSPL SIZE 60 mm,40 mm\n"
              "TSPL CLS\n"
              "TSPL TEXT 20,20,\"TSS24.BF2\",0,2,2,\"果盘(大)\"\n"
              "TSPL PRINT 1,1\n"
              "ESC a 1\n"
              "GS v 0 0 200x200 dots\n"
              "NUL x36\n"
              "LF\n"
              "LF\n"
              "GS V 1\n");
    // scripts/bootstrap.sh installs zbar-tools; a missing decoder is a set-up
    // fault to see, not a reason to pass.
    ASSERT_TRUE(zbarAvailable()) << "zbarimg (zbar-tools) is not installed";
    EXPECT_EQ(zbarDecode(kept->png()), qrText);
}

TEST(PrinterSimTest, PrintersOnTwoLoopbackAddressesShareAPort)
{
    PrinterSimProcess front("127.0.0.2");
    ASSERT_TRUE(front.start()) << front.lastError();
    PrinterSimProcess kitchen("127.0.0.3", front.port());
    ASSERT_TRUE(kitchen.start()) << kitchen.lastError();

    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(sendJob("127.0.0.2", front.port(), gbk("前台") + std::to_string(i) + "\n").error, 0);
        ASSERT_EQ(sendJob("127.0.0.3", front.port(), gbk("厨房") + std::to_string(i) + "\n").error, 0);
        auto a = front.waitJob();
        auto b = kitchen.waitJob();
        ASSERT_TRUE(a && b);
        // One connection is one job, numbered in arrival order.
        EXPECT_EQ(a->number, i);
        EXPECT_EQ(a->transcript(), "TEXT 前台" + std::to_string(i) + "\nLF\n");
        EXPECT_EQ(b->transcript(), "TEXT 厨房" + std::to_string(i) + "\nLF\n");
    }
}

TEST(PrinterSimTest, RefusesAddressesOutsideLoopback)
{
    PrinterSimProcess outside("192.0.2.1");
    EXPECT_FALSE(outside.start());
}

TEST(PrinterSimTest, FaultModesFailLikeBrokenPrinters)
{
    const std::string big(1 << 22, 'x'); // more than any socket buffer holds
    {
        SCOPED_TRACE("--refuse");
        PrinterSimProcess printer("127.0.0.2", 0, {"--refuse"});
        ASSERT_TRUE(printer.start()) << printer.lastError();
        auto r = sendJob(printer.address(), printer.port(), "x");
        EXPECT_FALSE(r.connected);
        EXPECT_EQ(r.error, ECONNREFUSED);
    }
    {
        SCOPED_TRACE("--accept-never-read");
        PrinterSimProcess printer("127.0.0.2", 0, {"--accept-never-read"});
        ASSERT_TRUE(printer.start()) << printer.lastError();
        auto r = sendJob(printer.address(), printer.port(), big);
        EXPECT_TRUE(r.connected);
        EXPECT_LT(r.sent, big.size());
        EXPECT_EQ(r.error, EAGAIN);
        EXPECT_FALSE(printer.waitJob(std::chrono::milliseconds(300)));
    }
    {
        SCOPED_TRACE("--close-mid-job");
        PrinterSimProcess printer("127.0.0.2", 0, {"--close-mid-job", "--close-after", "16"});
        ASSERT_TRUE(printer.start()) << printer.lastError();
        auto r = sendJob(printer.address(), printer.port(), big);
        EXPECT_TRUE(r.connected);
        EXPECT_LT(r.sent, big.size());
        EXPECT_TRUE(r.error == ECONNRESET || r.error == EPIPE) << std::strerror(r.error);
        auto kept = printer.waitJob();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->raw(), big.substr(0, 16));
        EXPECT_EQ(kept->transcript().rfind("# connection reset by the printer after 16 bytes\n", 0), 0u);
    }
}

// Width and height of a PNG picture, from its header.
std::pair<int, int> pngSize(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24] = {};
    in.read(reinterpret_cast<char *>(h), sizeof h);
    if (!in || h[1] != 'P' || h[2] != 'N' || h[3] != 'G')
        return {0, 0};
    auto be = [&](int at) { return int(h[at]) << 24 | int(h[at + 1]) << 16 | int(h[at + 2]) << 8 | int(h[at + 3]); };
    return {be(16), be(20)};
}

// The printer still prints an ordinary job after whatever came before.
void expectPrintsNormally(PrinterSimProcess &printer)
{
    ASSERT_EQ(sendJob(printer.address(), printer.port(), gbk("正常小票") + "\n").error, 0);
    auto job = printer.waitJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->transcript(), "TEXT 正常小票\nLF\n");
}

// The simulator runs under every printing test and the demo: what a sender
// sends may make a job fail, never the printer.
TEST(PrinterSimTest, JobLargerThanTheLimitIsCutThere)
{
    constexpr size_t kLimit = 1024 * 1024;
    PrinterSimProcess printer("127.0.0.2");
    ASSERT_TRUE(printer.start()) << printer.lastError();
    struct Row {
        const char *name;
        size_t sent, kept;
        bool cut;
    };
    // NUL padding is cheap to draw, so the size alone is what is tested.
    for (const Row &row : {Row{"exactly the limit", kLimit, kLimit, false},
                           Row{"past the limit", kLimit + 256 * 1024, kLimit, true}}) {
        SCOPED_TRACE(row.name);
        sendJob(printer.address(), printer.port(), std::string(row.sent, '\0'));
        auto job = printer.waitJob();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->bytes, row.kept);
        EXPECT_EQ(job->raw().size(), row.kept);
        const std::string transcript = job->transcript();
        EXPECT_EQ(transcript.rfind("# job larger than", 0) == 0, row.cut) << transcript.substr(0, 120);
        expectPrintsNormally(printer);
    }
}

// However long the paper a job asks for, the picture stops at 2.5 m with a
// note, and is drawn in moments.
TEST(PrinterSimTest, SheetStopsAtItsLongest)
{
    constexpr int kMaxSheetDots = 20000;
    constexpr int kFrame = 2 * 16 + 8 + 40; // margins and the note
    PrinterSimProcess printer("127.0.0.2");
    ASSERT_TRUE(printer.start()) << printer.lastError();
    auto raster = [](int widthBytes, int rows) {
        std::string r("\x1d\x76\x30\x00", 4);
        r += char(widthBytes & 0xFF);
        r += char(widthBytes >> 8);
        r += char(rows & 0xFF);
        r += char(rows >> 8);
        return r + std::string(size_t(widthBytes) * size_t(rows), '\xAA');
    };
    std::string tsplWithoutEnds;
    while (tsplWithoutEnds.size() < 1000000)
        tsplWithoutEnds += "TEXT \n";
    struct Row {
        const char *name;
        std::string job;
    };
    const std::vector<Row> rows = {
        {"widest line spacing, 100 line feeds", "\x1b\x33\xff" + std::string(100, '\n')},
        {"50 KB of line feeds", std::string(50 * 1024, '\n')},
        {"a raster 65535 dots high", raster(1, 65535)},
        {"a raster 65535 bytes wide", raster(65535, 15)},
        {"a megabyte of TSPL words without CR LF", tsplWithoutEnds},
        {"a megabyte of text in one run", std::string(1000000, 'x')},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto sent = sendJob(printer.address(), printer.port(), row.job);
        ASSERT_EQ(sent.sent, row.job.size());
        // Seconds even on a busy machine; unbounded, these took minutes
        // and gigabytes.
        auto job = printer.waitJob(30s);
        ASSERT_TRUE(job) << "no job within 30 s";
        auto [width, height] = pngSize(job->png());
        EXPECT_EQ(width, 576 + 32);
        EXPECT_GT(height, 0);
        EXPECT_LE(height, kMaxSheetDots + kFrame);
        expectPrintsNormally(printer);
    }
}

// TSPL sizes and multipliers come as decimal text; one too big for the
// conversion to dots, or a font scaled a hundred thousand times, is ignored
// as a printer ignores it, and the label still shows what was valid.
TEST(PrinterSimTest, LabelSizesAndMultipliersAreCheckedBeforeTheyMultiply)
{
    PrinterSimProcess printer("127.0.0.2");
    ASSERT_TRUE(printer.start()) << printer.lastError();
    const std::vector<std::string> jobs = {
        "SIZE 1e300 mm,1e300 mm\r\nCLS\r\nTEXT 20,20,\"TSS24.BF2\",0,2,2,\"A\"\r\nPRINT 1,1\r\n",
        "SIZE 99999999999 mm,40 mm\r\nPRINT 1,1\r\n",
        "SIZE 60 mm,40 mm\r\nCLS\r\nTEXT 20,20,\"TSS24.BF2\",0,100000,100000,\"B\"\r\n"
        "TEXT 20,20,\"TSS24.BF2\",0,99999999999,2,\"C\"\r\nTEXT 20,80,\"TSS24.BF2\",0,2,2,\"D\"\r\nPRINT 1,1\r\n",
    };
    for (const auto &bytes : jobs) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(sendJob(printer.address(), printer.port(), bytes).error, 0);
        auto job = printer.waitJob(20s);
        ASSERT_TRUE(job);
        EXPECT_NE(job->transcript().find("TSPL PRINT 1,1"), std::string::npos);
        EXPECT_GT(pngSize(job->png()).second, 0);
        expectPrintsNormally(printer);
    }
}

// The printer serves one connection at a time, as a network printer does; a
// sender that stays connected, silent or trickling, is cut off after the
// job time limit and the next job prints.
TEST(PrinterSimTest, IdlePeerCannotHoldThePrinter)
{
    struct Row {
        const char *name;
        bool trickle;
    };
    for (const Row &row : {Row{"silent", false}, Row{"one byte every 200 ms", true}}) {
        SCOPED_TRACE(row.name);
        PrinterSimProcess printer("127.0.0.2", 0, {"--job-seconds", "2"});
        ASSERT_TRUE(printer.start()) << printer.lastError();

        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(printer.port()));
        ::inet_pton(AF_INET, printer.address().c_str(), &addr.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
        std::atomic<bool> done{false};
        std::thread holder([&] {
            while (!done) {
                if (row.trickle && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(200ms);
            }
        });
        std::this_thread::sleep_for(300ms); // the holder is the one being served

        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(sendJob(printer.address(), printer.port(), gbk("下一张") + "\n").error, 0);
        auto first = printer.waitJob(10s);
        if (row.trickle) {
            ASSERT_TRUE(first) << "the trickled job";
            EXPECT_EQ(first->transcript().rfind("# connection open longer than 2 s", 0), 0u) << first->transcript();
            first = printer.waitJob(10s);
        }
        ASSERT_TRUE(first) << "the next job";
        EXPECT_EQ(first->transcript(), "TEXT 下一张\nLF\n");
        // Well before a silent sender's 15 s would have ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        done = true;
        holder.join();
        ::close(fd);
    }
}

} // namespace

namespace {

// A printer restarted on the same folder (the demo's, after a stop) numbers
// on from the receipts already there and leaves them as they were.
TEST(PrinterSimTest, ARestartNumbersOnAndKeepsTheEarlierReceipts)
{
    PrinterSimProcess printer("127.0.0.2");
    ASSERT_TRUE(printer.start()) << printer.lastError();
    for (const char *text : {"第一张", "第二张"})
        ASSERT_EQ(sendJob(printer.address(), printer.port(), gbk(text) + "\n").error, 0);
    auto first = printer.waitJob();
    auto second = printer.waitJob();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->number, 2);
    const std::string secondTranscript = second->transcript();

    printer.stop();
    ASSERT_TRUE(printer.start()) << printer.lastError();
    ASSERT_EQ(sendJob(printer.address(), printer.port(), gbk("重启后") + "\n").error, 0);
    auto third = printer.waitJob();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->number, 3);
    EXPECT_EQ(std::filesystem::path(third->prefix).filename(), "job-0003");
    EXPECT_EQ(third->transcript(), "TEXT 重启后\nLF\n");
    EXPECT_EQ(second->transcript(), secondTranscript) << "the earlier receipt was overwritten";
    EXPECT_EQ(first->transcript(), "TEXT 第一张\nLF\n");
}

} // namespace

namespace {

// A raw connection to the simulator that can read its answers.
class PrinterLink {
public:
    PrinterLink(const std::string &address, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~PrinterLink() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    void send(const std::string &bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Up to n bytes, whatever came within `wait`.
    std::string read(size_t n, std::chrono::milliseconds wait = 3s)
    {
        timeval tv{long(wait.count() / 1000), long(wait.count() % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[64];
        while (got.size() < n) {
            const ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, size_t(r));
        }
        return got;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

const std::string kStatusQuery("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);

std::string processId(const std::string &id)
{
    return std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + id;
}
std::string processIdAnswer(const std::string &id)
{
    return std::string("\x37\x22", 2) + id + std::string(1, '\0');
}

} // namespace

// Status and process-id requests are answered on the connection and kept
// out of the printed job; the same bytes inside a picture are picture. A
// job sent while the paper is out is held and printed, and its process id
// answered, once the paper is back.
TEST(PrinterSimTest, AnswersStatusAndProcessIdAndHoldsJobsWhileOutOfPaper)
{
    PrinterSimProcess sim("127.0.0.2");
    ASSERT_TRUE(sim.start()) << sim.lastError();
    PrinterLink link("127.0.0.2", sim.port());
    ASSERT_TRUE(link.connected());
    link.send(kStatusQuery);
    EXPECT_EQ(link.read(4), std::string("\x12\x12\x12\x12", 4));

    // One row of a picture whose bytes read as a status request.
    const std::string picture = std::string("\x1d\x76\x30\x00\x03\x00\x01\x00", 8) + "\x10\x04\x01";
    link.send(picture + "AB\n" + processId("0042"));
    EXPECT_EQ(link.read(7), processIdAnswer("0042")) << "the picture's bytes were answered as a request";
    auto first = sim.waitJob();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->raw(), picture + "AB\n");

    ASSERT_TRUE(sim.setState("paper=out"));
    link.send("CD\n" + processId("0043"));
    EXPECT_EQ(link.read(7, 500ms), "") << "no answer while the paper is out";
    link.send(std::string("\x10\x04\x04", 3));
    EXPECT_EQ(link.read(1), "\x7E") << "paper end and near end";
    EXPECT_FALSE(sim.waitJob(300ms));
    ASSERT_TRUE(sim.setState("paper=present"));
    EXPECT_EQ(link.read(7), processIdAnswer("0043"));
    auto held = sim.waitJob();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->raw(), "CD\n");
}

// A printer that cannot tell keeps the requests as bytes it does not
// understand; one set to drop what comes while stopped prints nothing of it.
TEST(PrinterSimTest, PrintersThatCannotTellOrThatDropJobs)
{
    PrinterSimProcess mute("127.0.0.2", 0, {"--no-status", "--no-process-id"});
    ASSERT_TRUE(mute.start()) << mute.lastError();
    {
        PrinterLink link("127.0.0.2", mute.port());
        link.send(kStatusQuery + "AB\n" + processId("0001"));
        EXPECT_EQ(link.read(1, 500ms), "");
    }
    auto job = mute.waitJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->raw(), kStatusQuery + "AB\n" + processId("0001"));
    EXPECT_NE(job->transcript().find("DLE EOT 1\n"), std::string::npos) << job->transcript();
    EXPECT_NE(job->transcript().find("GS ( H process id 30 30 30 31\n"), std::string::npos) << job->transcript();

    PrinterSimProcess dropping("127.0.0.2", 0, {"--when-stopped", "drop", "--paper-state", "out"});
    ASSERT_TRUE(dropping.start()) << dropping.lastError();
    EXPECT_TRUE(sendJob("127.0.0.2", dropping.port(), "LOST\n").connected);
    EXPECT_FALSE(dropping.waitJob(500ms));
    ASSERT_TRUE(dropping.setState("paper=present"));
    EXPECT_FALSE(dropping.waitJob(1s)) << "a dropped job stays dropped";
    EXPECT_TRUE(sendJob("127.0.0.2", dropping.port(), "KEPT\n").connected);
    auto kept = dropping.waitJob();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->raw(), "KEPT\n");
}
